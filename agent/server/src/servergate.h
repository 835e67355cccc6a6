// The lock of the server's own threads over what the clients' commands
// change: the client list, the sessions with their private events, and the
// MIB store. The named mutex only orders the clients' use of the window:
// any process admitted to the window can write a command without taking
// it, so it guards nothing of this process.
//
// Who holds the gate:
// - a serving thread (an SNMP request, the notification thread, start-up,
//   the unloading thread) for its whole access, after the named mutex;
// - the command thread for one command that arrives outside a callback
//   round while no other thread holds or waits for the gate. A command that
//   arrives while a serving thread holds it is not run: its sender cannot
//   hold the named mutex, which that thread has;
// - the command thread, lent by the holder, for the commands of the
//   holder's callback round: the holder waits for the client's answer
//   meanwhile and goes on only once no command of the round runs any more.
// Lock order: the named mutex, then the gate. The gate's inner mutex is
// never held while waiting for anything else.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <commandwindow.h>
#include "mibstore.h"

class ServerGate {
public:
    static ServerGate& Instance();

    // Serving threads: Enter waits until the gate is free; a thread that
    // holds it already enters again.
    void Enter();
    void Leave();

    // The command thread. How a command was let in: not at all, on the
    // gate taken for it, or inside the holder's round.
    enum class Admission { Refused, Own, Lent };
    // `reserved` is the round word the sender left in the window, `sender`
    // the record's first word.
    Admission BeginCommand(uint32_t command, uint32_t reserved, AgentHandle sender);
    // The gate alone, when free: for the command thread's upkeep of the window.
    bool TryHold();
    void EndCommand(Admission admission);

    // The holder, around one callback round to `client`.
    void OpenRound(uint32_t round, AgentHandle client);
    // No command of the round is let in any more; returns once the one that
    // runs has ended. Commands never wait, so neither does this for long.
    void CloseRound();

private:
    std::mutex mu_;   // guards every field below
    std::condition_variable changed_;
    bool held_ = false;          // a serving thread or an own command has the gate
    std::thread::id holder_{};   // the serving thread that has it
    int depth_ = 0;              // its nested Enters
    int waiting_ = 0;            // serving threads waiting in Enter
    uint32_t round_ = 0;         // the holder's round in progress, 0: none
    AgentHandle roundClient_ = 0;
    bool commandRunning_ = false;
};

// A serving thread's hold of the gate for its scope, marked for the store.
class GateHold {
public:
    GateHold() { ServerGate::Instance().Enter(); }
    ~GateHold() { ServerGate::Instance().Leave(); }
    GateHold(const GateHold&) = delete;
    GateHold& operator=(const GateHold&) = delete;

private:
    StoreLockMark mark_;
};
