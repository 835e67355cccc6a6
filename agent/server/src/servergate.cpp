// The server's own lock over the clients' state, shared by the serving
// threads and the command thread.
#include "servergate.h"

#include <cassert>

// The process's only gate; Instance hands out this object rather than a local static.
ServerGate g_serverGate;

ServerGate& ServerGate::Instance() {
    return g_serverGate;
}

// A thread that already holds the gate only deepens its count. Any other thread counts itself in
// waiting_ while it waits, so BeginCommand and TryHold refuse a new own command until this thread
// has had its turn.
void ServerGate::Enter() {
    qv::MutexLock lk(mu_);
    if (HeldBySelf()) {
        ++depth_;
        return;
    }
    ++waiting_;
    while (held_)
        changed_.Wait(mu_);
    --waiting_;
    assert(waiting_ >= 0 && round_ == 0 && !commandRunning_);
    held_ = true;
    holder_ = std::this_thread::get_id();
    depth_ = 1;
}

void ServerGate::Leave() {
    qv::MutexLock lk(mu_);
    assert(HeldBySelf() && depth_ > 0);
    assert(round_ == 0);
    // Only the outermost Leave frees the gate and wakes Enter's waiters; inner ones return after
    // the decrement.
    if (--depth_ > 0)
        return;
    held_ = false;
    holder_ = std::thread::id();
    changed_.SignalAll();
}

bool ServerGate::BeginCommand(uint32_t command, uint32_t reserved, AgentHandle sender, Admission* how) {
    qv::MutexLock lk(mu_);
    assert(!commandRunning_);
    *how = Admission::Refused;
    // During a round the command is lent the holder's gate: the round word, with the busy bit
    // masked off, must equal round_. For example, round_ 5 admits reserved 5|CW_ROUND_BUSY. The
    // sender must be the round's client unless the command is CW_CONNECT_AGENT.
    if (round_ != 0) {
        // Only the client called back may send, and only in this round.
        assert(held_ && holder_ != std::thread::id());
        if ((reserved & ~CW_ROUND_BUSY) != round_ || (command != CW_CONNECT_AGENT && sender != roundClient_))
            return false;
        commandRunning_ = true;
        *how = Admission::Lent;
        return true;
    }
    if (held_ || waiting_ > 0)
        return false;
    held_ = true;
    commandRunning_ = true;
    *how = Admission::Own;
    return true;
}

bool ServerGate::TryHold() {
    qv::MutexLock lk(mu_);
    if (held_ || waiting_ > 0)
        return false;
    held_ = true;
    return true;
}

// An own command clears held_, which serving threads wait on. The signal wakes both them and a
// CloseRound waiting for the lent command to end.
void ServerGate::EndCommand(Admission admission) {
    qv::MutexLock lk(mu_);
    assert(admission != Admission::Refused);
    commandRunning_ = false;
    if (admission == Admission::Own) {
        assert(held_ && holder_ == std::thread::id() && round_ == 0);
        held_ = false;
    }
    changed_.SignalAll();
}

void ServerGate::OpenRound(uint32_t round, AgentHandle client) {
    qv::MutexLock lk(mu_);
    assert(HeldBySelf());
    assert(round != 0 && round_ == 0 && !commandRunning_);
    round_ = round;
    roundClient_ = client;
}

void ServerGate::CloseRound() {
    qv::MutexLock lk(mu_);
    assert(HeldBySelf());
    // Zeroing round_ first makes BeginCommand refuse further round commands before this waits out
    // the one that runs.
    round_ = 0;
    roundClient_ = 0;
    // The holder goes on only with the state its own again.
    while (commandRunning_)
        changed_.Wait(mu_);
}
