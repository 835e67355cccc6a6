// The server's own lock over the clients' state, shared by the serving
// threads and the command thread.
#include "servergate.h"

#include <cassert>

ServerGate& ServerGate::Instance() {
    static ServerGate gate;
    return gate;
}

void ServerGate::Enter() {
    std::unique_lock<std::mutex> lk(mu_);
    const std::thread::id self = std::this_thread::get_id();
    if (held_ && holder_ == self) {
        ++depth_;
        return;
    }
    ++waiting_;
    changed_.wait(lk, [&] { return !held_; });
    --waiting_;
    held_ = true;
    holder_ = self;
    depth_ = 1;
}

void ServerGate::Leave() {
    std::lock_guard<std::mutex> lk(mu_);
    assert(held_ && holder_ == std::this_thread::get_id() && depth_ > 0);
    assert(round_ == 0);
    if (--depth_ > 0)
        return;
    held_ = false;
    holder_ = std::thread::id();
    changed_.notify_all();
}

ServerGate::Admission ServerGate::BeginCommand(uint32_t command, uint32_t reserved, AgentHandle sender) {
    std::lock_guard<std::mutex> lk(mu_);
    assert(!commandRunning_);
    if (round_ != 0) {
        // Only the client called back may send, and only in this round.
        if ((reserved & ~CW_ROUND_BUSY) != round_ || (command != CW_CONNECT_AGENT && sender != roundClient_))
            return Admission::Refused;
        commandRunning_ = true;
        return Admission::Lent;
    }
    if (held_ || waiting_ > 0)
        return Admission::Refused;
    held_ = true;
    commandRunning_ = true;
    return Admission::Own;
}

bool ServerGate::TryHold() {
    std::lock_guard<std::mutex> lk(mu_);
    if (held_ || waiting_ > 0)
        return false;
    held_ = true;
    return true;
}

void ServerGate::EndCommand(Admission admission) {
    std::lock_guard<std::mutex> lk(mu_);
    commandRunning_ = false;
    if (admission == Admission::Own) {
        assert(held_ && holder_ == std::thread::id());
        held_ = false;
    }
    changed_.notify_all();
}

void ServerGate::OpenRound(uint32_t round, AgentHandle client) {
    std::lock_guard<std::mutex> lk(mu_);
    assert(held_ && holder_ == std::this_thread::get_id());
    assert(round != 0 && round_ == 0);
    round_ = round;
    roundClient_ = client;
}

void ServerGate::CloseRound() {
    std::unique_lock<std::mutex> lk(mu_);
    assert(held_ && holder_ == std::this_thread::get_id());
    round_ = 0;
    roundClient_ = 0;
    // The holder goes on only with the state its own again.
    changed_.wait(lk, [&] { return !commandRunning_; });
}
