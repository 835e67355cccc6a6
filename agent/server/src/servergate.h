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
// For clang's analysis the gate is a capability: GateHold and an admitted
// command acquire it, the state it guards is GUARDED_BY(g_serverGate), and a
// function that needs it says REQUIRES(g_serverGate). The lent hold is not
// modelled: the holder's thread keeps the capability through the round, in
// which it only waits.
// Lock order: the named mutex, then the gate. The gate's inner mutex is
// never held while waiting for anything else.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <thread>

#include <commandwindow.h>
#include <locks/mutex.h>

class CAPABILITY("gate") ServerGate {
public:
    static ServerGate& Instance();

    // Serving threads: Enter waits until the gate is free; a thread that
    // holds it already enters again.
    void Enter() ACQUIRE() EXCLUDES(mu_);
    void Leave() RELEASE() EXCLUDES(mu_);

    // The command thread. How a command was let in: on the gate taken for
    // it, or inside the holder's round.
    enum class Admission { Refused, Own, Lent };
    // `reserved` is the round word the sender left in the window, `sender`
    // the record's first word. True when the command may run, with `how`.
    bool BeginCommand(uint32_t command, uint32_t reserved, AgentHandle sender, Admission* how)
        TRY_ACQUIRE(true) EXCLUDES(mu_);
    // The gate alone, when free: for the command thread's upkeep of the window.
    bool TryHold() TRY_ACQUIRE(true) EXCLUDES(mu_);
    void EndCommand(Admission admission) RELEASE() EXCLUDES(mu_);

    // The holder, around one callback round to `client`.
    void OpenRound(uint32_t round, AgentHandle client) REQUIRES(this) EXCLUDES(mu_);
    // No command of the round is let in any more; returns once the one that
    // runs has ended. Commands never wait, so neither does this for long.
    void CloseRound() REQUIRES(this) EXCLUDES(mu_);

private:
    // The calling thread is the serving thread that holds the gate.
    bool HeldBySelf() const REQUIRES(mu_) { return held_ && holder_ == std::this_thread::get_id(); }

    qv::Mutex mu_;
    qv::CondVar changed_;
    bool held_ GUARDED_BY(mu_) = false;          // a serving thread or an own command has the gate
    std::thread::id holder_ GUARDED_BY(mu_){};   // the serving thread that has it
    int depth_ GUARDED_BY(mu_) = 0;              // its nested Enters
    int waiting_ GUARDED_BY(mu_) = 0;            // serving threads waiting in Enter
    uint32_t round_ GUARDED_BY(mu_) = 0;         // the holder's round in progress, 0: none
    AgentHandle roundClient_ GUARDED_BY(mu_) = 0;
    bool commandRunning_ GUARDED_BY(mu_) = false;
};

// The gate of the process; ServerGate::Instance() answers it too.
extern ServerGate g_serverGate;

// Marks, for its scope, that the store's lock is held: the server's gate,
// by this process's thread that serves a request, notifies the clients,
// starts or ends the server, or by the command thread for the command it
// runs. Debug builds count the marks, and AssertHeld checks one where the
// store is used; release builds keep nothing.
class StoreLockMark {
public:
#ifndef NDEBUG
    StoreLockMark() { ++depth_; }
    ~StoreLockMark() { --depth_; }
    static bool Held() { return depth_ > 0; }
#else
    // User-provided, so that a mark is no unused variable where it is empty.
    StoreLockMark() {}
    static bool Held() { return true; }
#endif
    StoreLockMark(const StoreLockMark&) = delete;
    StoreLockMark& operator=(const StoreLockMark&) = delete;

    // The fact the analysis takes from here on: the gate is held (a debug
    // build checks that a mark is in place).
    static void AssertHeld() ASSERT_CAPABILITY(g_serverGate) { assert(Held()); }

private:
#ifndef NDEBUG
    static inline std::atomic<int> depth_{0};
#endif
};

// A serving thread's hold of the gate for its scope, marked for the store.
class SCOPED_CAPABILITY GateHold {
public:
    GateHold() ACQUIRE(g_serverGate) { g_serverGate.Enter(); }
    ~GateHold() RELEASE() { g_serverGate.Leave(); }
    GateHold(const GateHold&) = delete;
    GateHold& operator=(const GateHold&) = delete;

private:
    StoreLockMark mark_;
};
