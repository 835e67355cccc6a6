/*
 * Runs the SNMP daemon: it loads extension agents, gives their views to the router, binds one UDP
 * socket and serves requests on a set of worker threads. One worker at a time holds the receiver
 * role (roleFree_, receiverTerm_) and serves each datagram it reads on its own thread. A watchdog
 * watches one slot per request in flight. It hands the socket to another worker when a request
 * holds the receiver too long, and answers genErr once a request passes its deadline. A trap
 * thread waits on the agents' trap events, and Stop sets stopping_ and wakes every waiting thread
 * before joining them.
 */
#include "service.h"

#include "log.h"

#include <win32/windows.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <algorithm>
#include <cstring>

namespace snmpsvc {

using snmpber::Message;
using snmpber::Value;
using snmpber::VarBind;

namespace {

// The fixed bindings of a v2c trap, and the base OID under which generic traps are numbered.
const Oid kSysUpTime0 = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const Oid kSnmpTrapOid0 = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
const Oid kSnmpTrapEnterprise0 = {1, 3, 6, 1, 6, 3, 1, 1, 4, 3, 0};
const Oid kSnmpTraps = {1, 3, 6, 1, 6, 3, 1, 1, 5};

// A manager's address, the source its log lines are limited by.
std::string HostText(const sockaddr_in& a) {
    char buf[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return buf;
}

std::string AddrText(const sockaddr_in& a) {
    return HostText(a) + ":" + std::to_string(ntohs(a.sin_port));
}

// A request that holds the receiving thread this long hands the socket to
// an idle request thread; shorter than any wait a manager would notice.
constexpr auto kHandOffAfter = std::chrono::milliseconds(10);

// Centiseconds since the service started.
uint32_t UptimeTicks(DWORD reference) {
    // Unsigned subtraction stays correct across the wrap of the 32-bit millisecond tick counter.
    // Dividing by 10 gives centiseconds: 12345 ms gives 1234.
    return uint32_t(GetTickCount() - reference) / 10u;
}

// Wakes every waiter on `cv` after a change it waits for (stopping_): taking
// the lock between the change and the signal keeps a waiter that has looked
// but not yet slept from missing it.
void WakeAll(qv::Mutex& mu, qv::CondVar& cv) EXCLUDES(mu) {
    { qv::MutexLock lock(mu); }
    cv.SignalAll();
}

}  // namespace

// live_ starts as a copy of the start-up settings. settings_ itself is never replaced, so it keeps
// the values the socket was bound with.
Service::Service(Settings settings)
    : settings_(std::move(settings)), live_(std::make_shared<const Settings>(settings_)) {}

// Hands out a shared snapshot. Callers keep using it even if Reload swaps live_ meanwhile.
std::shared_ptr<const Settings> Service::Live() const {
    qv::MutexLock lock(liveMutex_);
    return live_;
}

// Without a pool, as before Start, there is nothing to drain.
bool Service::Drain(Clock::time_point deadline) {
    return !pool_ || pool_->Drain(deadline);
}

Service::~Service() {
    Stop();
    // Helper threads first: a call that overran its bound ends before the
    // agents' libraries go.
    if (pool_ && !pool_->Drain(Clock::now() + std::chrono::seconds(10)))
        Log(LogLevel::Warning, "calls into extension agents are still running at exit");
    // Adapters refer to the agents, so they are destroyed first, and agents_ goes after the pool.
    adapters_.clear();
    pool_.reset();
    agents_.clear();
    if (sock_ >= 0)
        close(sock_);
}

bool Service::Start() {
    pool_ = std::make_unique<CallPool>(64);
    uptimeReference_ = GetTickCount();
    // Start-up calls get the request timeout or 10 s, whichever is longer.
    const auto initBound = std::chrono::milliseconds(std::max<uint32_t>(settings_.requestTimeoutMs, 10000));

    for (const auto& entry : settings_.agents) {
        auto agent = ExtensionAgent::Load(entry.name, entry.pathname, *pool_);
        // An entry that fails to load is skipped.
        if (!agent)
            continue;
        agent->SetRequestLimit(settings_.agentRequestLimit,
                               std::chrono::milliseconds(settings_.agentRequestWaitMs),
                               std::chrono::milliseconds(settings_.requestTimeoutMs));
        if (!agent->Init(uptimeReference_, Clock::now() + initBound)) {
            Log(LogLevel::Error, "extension agent %s: not started; skipped", entry.name.c_str());
            // Keep one that may still be inside its start-up call: it cannot
            // be unloaded safely.
            continue;
        }
        auto adapter = std::make_unique<AgentAdapter>(*agent);
        size_t added = 0;
        // Views the router refuses because of an overlap are not counted, and the agent stays
        // loaded even with none.
        for (const auto& v : agent->views())
            added += router_.AddView(v, adapter.get()) ? 1 : 0;
        if (added == 0)
            Log(LogLevel::Warning, "extension agent %s: no view left to serve", entry.name.c_str());
        Log(LogLevel::Info, "extension agent %s loaded from %s", entry.name.c_str(), entry.pathname.c_str());
        adapters_.push_back(std::move(adapter));
        agents_.push_back(std::move(agent));
    }

    WarnAboutAccess(settings_);

    sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock_ < 0) {
        Log(LogLevel::Error, "socket: %s", strerror(errno));
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(settings_.port);
    // bindAddress must be a dotted IPv4 literal.
    if (inet_pton(AF_INET, settings_.bindAddress.c_str(), &addr.sin_addr) != 1) {
        Log(LogLevel::Error, "bad bind address \"%s\"", settings_.bindAddress.c_str());
        return false;
    }
    if (bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        Log(LogLevel::Error, "cannot bind %s:%u: %s", settings_.bindAddress.c_str(), unsigned(settings_.port),
            strerror(errno));
        return false;
    }
    socklen_t len = sizeof addr;
    // Reads back the bound port, so a configured port 0 reports the port the system chose.
    getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);

    // The workers, the watchdog and the trap thread start only after a successful bind, and every
    // early return above leaves them unstarted.
    for (uint32_t i = 0; i < settings_.workerThreads; ++i)
        SpawnWorker();
    watchdog_ = std::thread([this] { Watchdog(); });
    trapThread_ = std::thread([this] { TrapLoop(); });
    Log(LogLevel::Info, "listening on %s:%u with %zu extension agent(s)", settings_.bindAddress.c_str(),
        unsigned(port_), agents_.size());
    return true;
}

bool Service::Stop(Clock::time_point deadline) {
    // Only the first call shuts the socket for reading and wakes the waiters. Every call waits for
    // the workers.
    if (!stopping_.exchange(true)) {
        // Wakes the receiver out of recvfrom (an unconnected socket answers
        // ENOTCONN, and is shut for reading all the same); replies and traps
        // still go out.
        if (sock_ >= 0)
            shutdown(sock_, SHUT_RD);
        WakeAll(roleMutex_, roleCv_);
        WakeAll(trapMutex_, trapCv_);
        WakeAll(slotsMutex_, watchCv_);
    }
    {
        qv::MutexLock lock(workersMutex_);
        // With a finite deadline still running out, the workers are left unjoined and false is
        // returned, so a later call can wait again.
        if (!AwaitWorkers(deadline))
            return false;
        for (auto& w : workers_)
            w->thread.join();
        workers_.clear();
    }
    if (watchdog_.joinable())
        watchdog_.join();
    if (trapThread_.joinable())
        trapThread_.join();
    return true;
}

bool Service::AwaitWorkers(Clock::time_point deadline) {
    while (liveWorkers_.load() != 0) {
        // time_point::max() means an unbounded wait. A timed-out wait still reports success if the
        // count has reached zero.
        if (deadline == Clock::time_point::max())
            workersCv_.Wait(workersMutex_);
        else if (!workersCv_.WaitUntil(workersMutex_, deadline))
            return liveWorkers_.load() == 0;
    }
    return true;
}

void Service::SpawnWorker() {
    qv::MutexLock lock(workersMutex_);
    // No thread starts once stopping_ is set, so the list Stop joins cannot grow under it.
    if (stopping_)
        return;
    // Threads that left after a late request are reaped here.
    for (auto it = workers_.begin(); it != workers_.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            // Finished threads have already left Worker, so the join returns at once.
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    auto w = std::make_unique<WorkerThread>();
    WorkerThread* self = w.get();
    // The count is raised before the thread starts, so Surplus and AwaitWorkers see the new thread
    // at once.
    ++liveWorkers_;
    w->thread = std::thread([this, self] { Worker(self); });
    workers_.push_back(std::move(w));
}

// Waits for the free receiver role, claims it, and serves through Receive until one of three
// things happens. Stopping ends the loop. A hand-off sends the thread back to wait for the role.
// Being surplus makes the thread leave without a second decrement, since Surplus already counted
// it out.
void Service::Worker(WorkerThread* self) {
    std::vector<uint8_t> buf(65536);
    std::vector<uint8_t> reply;
    for (;;) {
        uint64_t term;
        {
            qv::MutexLock lock(roleMutex_);
            // roleFree_ is set by HandOff, and stopping_ is announced by Stop's wake-up.
            while (!stopping_ && !roleFree_)
                roleCv_.Wait(roleMutex_);
            if (stopping_)
                break;
            roleFree_ = false;
            // Each claim raises receiverTerm_. This thread holds the role only while the counter
            // still equals its own term.
            term = receiverTerm_.fetch_add(1) + 1;
        }
        const ReceiverEnd end = Receive(term, buf, reply);
        if (end == ReceiverEnd::Surplus) {
            // A replacement took this thread's place while it was held up:
            // the surplus thread leaves.
            self->done = true;
            // Surplus already lowered liveWorkers_, so this exit only marks the thread done and
            // wakes AwaitWorkers.
            workersCv_.SignalAll();
            return;
        }
        if (end == ReceiverEnd::Stopping)
            break;
    }
    self->done = true;
    qv::MutexLock lock(workersMutex_);
    assert(liveWorkers_.load() > 0);
    --liveWorkers_;
    workersCv_.SignalAll();
}

Service::ReceiverEnd Service::Receive(uint64_t term, std::vector<uint8_t>& buf, std::vector<uint8_t>& reply) {
    // The receiver serves each request itself: no hand-off between threads
    // and no other thread woken while agents answer quickly.
    while (!stopping_) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(sock_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        // Checked again after recvfrom, which returns once Stop shuts the socket for reading.
        if (stopping_)
            break;
        if (n < 0) {
            // Interrupted or empty reads are retried silently, and other errors are logged and
            // retried.
            if (errno != EINTR && errno != EAGAIN)
                Log(LogLevel::Warning, "recvfrom: %s", strerror(errno));
            continue;
        }
        // A reply goes out only when HandleDatagram produced one. A dropped request gets nothing
        // back.
        if (HandleDatagram(buf.data(), size_t(n), from, reply, term)) {
            if (sendto(sock_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen) < 0)
                LogPeer(PeerLine::ReplyFailed, LogLevel::Warning, HostText(from), "reply to %s: %s",
                        AddrText(from).c_str(), strerror(errno));
        }
        // With more live workers than configured, this thread passes the role on and leaves.
        if (Surplus()) {
            HandOff(term);
            return ReceiverEnd::Surplus;
        }
        // The watchdog raised the term while this request was held up, so the role is already free
        // for another worker.
        if (receiverTerm_.load() != term)
            return ReceiverEnd::HandedOff;   // held up: another thread has the socket now
    }
    return ReceiverEnd::Stopping;
}

// Frees the role only when `term` still holds it and it is not already free, so repeated calls for
// one request free it at most once. With term 7, receiverTerm_ goes to 8, and the next worker to
// claim the role gets 9.
void Service::HandOff(uint64_t term) {
    {
        qv::MutexLock lock(roleMutex_);
        if (receiverTerm_.load() != term || roleFree_)
            return;
        roleFree_ = true;
        receiverTerm_.fetch_add(1);
    }
    roleCv_.Signal();
}

bool Service::Surplus() {
    qv::MutexLock lock(workersMutex_);
    // Checked and lowered under workersMutex_, so of several extra threads only the excess leave.
    if (liveWorkers_.load() <= settings_.workerThreads)
        return false;
    --liveWorkers_;
    return true;
}

void Service::Watchdog() {
    // slotsMutex_ is held throughout, except while waiting and while spawning replacements.
    qv::MutexLock lock(slotsMutex_);
    while (!stopping_) {
        const auto now = Clock::now();
        auto next = now + std::chrono::seconds(1);
        size_t replacements = 0;
        for (const auto& slot : slots_) {
            qv::MutexLock sl(slot->m);
            if (!slot->busy || slot->answered)
                continue;
            // A request served on the receiving thread past kHandOffAfter, or past its deadline,
            // frees the receiver role. handedOff ensures this happens once per slot.
            if (slot->fromWorker && !slot->handedOff) {
                if (slot->handOffAt <= now || slot->deadline <= now) {
                    slot->handedOff = true;
                    HandOff(slot->receiverTerm);
                } else {
                    next = std::min(next, slot->handOffAt);
                }
            }
            // Not yet due, so the next wake-up is no later than this deadline.
            if (slot->deadline > now) {
                next = std::min(next, slot->deadline);
                continue;
            }
            // `answered` tells the request thread that its own answer is late and must be dropped.
            slot->answered = true;
            AnswerOverdue(*slot);
            // Each overdue request on a worker thread ties that thread to its agent, so one
            // replacement worker is wanted.
            if (slot->fromWorker)
                ++replacements;
        }
        if (replacements) {
            // Spawning takes workersMutex_, and slotsMutex_ is released meanwhile so request
            // threads can add and remove slots.
            qv::MutexUnlock unlocked(slotsMutex_);
            // Keep serving while held-up threads wait for their agent; the
            // number of threads stays bounded.
            for (size_t i = 0; i < replacements; ++i) {
                // The thread count stays below the configured number plus 60.
                if (liveWorkers_.load() < settings_.workerThreads + 60)
                    SpawnWorker();
            }
            continue;
        }
        // While requests keep coming, look again within the hand-off bound:
        // a request that holds the receiver is seen in time without waking
        // this thread for every request. Idle, the next request wakes it.
        watchdogTicking_ = requestSeen_;
        // `requestSeen_` is cleared each pass, so the watchdog stops ticking after a pass with no
        // new request.
        requestSeen_ = false;
        if (watchdogTicking_)
            next = std::min(next, now + kHandOffAfter);
        watchCv_.WaitUntil(slotsMutex_, next);
    }
}

void Service::AnswerOverdue(const Slot& slot) {
    LogPeer(PeerLine::NoAnswerInTime, LogLevel::Warning, HostText(slot.from),
            "request from %s: no answer from the agents in time", AddrText(slot.from).c_str());
    snmpber::Message m = slot.header;
    m.errorStatus = SNMP_ERRORSTATUS_GENERR;
    // progress + 1 names the binding the router was working on: progress 2 gives errorIndex 3.
    m.errorIndex = slot.progress.load() + 1;
    m.bindings = slot.rq->bindings;   // the router only reads the request
    std::vector<uint8_t> out;
    // Called with slot.m held and busy still set, so slot.rq still points at the live request. An
    // answer that will not encode within maxMessageSize is not sent.
    if (snmpber::encode(m, out) == snmpber::Error::None && out.size() <= settings_.maxMessageSize)
        sendto(sock_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&slot.from), sizeof slot.from);
}

bool Service::HandleDatagram(const uint8_t* data, size_t size, const sockaddr_in& from,
                             std::vector<uint8_t>& reply, uint64_t receiverTerm) {
    reply.clear();
    Message rq;
    // A datagram that is not admitted or not authorized is dropped without a reply.
    if (!Admit(data, size, from, rq) || !Authorize(rq, from))
        return false;

    Message rsp;
    rsp.version = rq.version;
    rsp.community = rq.community;
    rsp.pduType = snmpber::kResponse;
    rsp.requestId = rq.requestId;
    // Encoding the response header with no bindings measures the fixed part of the answer.
    std::vector<uint8_t> empty;
    if (snmpber::encode(rsp, empty) != snmpber::Error::None)
        return false;
    const size_t limit = settings_.maxMessageSize;
    // Room for the bindings, with slack for longer length fields.
    const size_t overhead = empty.size() + 8;

    RouterRequest r;
    r.version = rq.version;
    r.pduType = rq.pduType;
    if (rq.pduType == snmpber::kGetBulk) {
        // In a GetBulk PDU the error status and error index fields carry non-repeaters and
        // max-repetitions.
        r.nonRepeaters = rq.errorStatus;
        r.maxRepetitions = rq.errorIndex;
    }
    r.bindings = std::move(rq.bindings);
    // The GetBulk budget is what is left of maxMessageSize after the overhead, or 0 when the
    // overhead alone exceeds it.
    r.bulkBudget = limit > overhead ? limit - overhead : 0;
    r.deadline = Clock::now() + std::chrono::milliseconds(settings_.requestTimeoutMs);

    // A Set whose echoed bindings cannot fit is answered tooBig before any agent is called, so
    // nothing is stored.
    if (r.pduType == snmpber::kSet && !SetAnswerFits(rsp, r.bindings))
        return TooBig(rsp, std::move(r.bindings), from, reply);
    RouterResponse out;
    // A late answer is dropped because the watchdog has already answered.
    if (!RouteWatched(r, rsp, from, receiverTerm, out))
        return false;
    return Encode(rsp, std::move(out), std::move(r.bindings), from, reply);
}

bool Service::Admit(const uint8_t* data, size_t size, const sockaddr_in& from, Message& rq) const {
    // Manager filtering comes first, so datagrams from managers not permitted are never decoded.
    if (!Live()->ManagerPermitted(from.sin_addr)) {
        LogPeer(PeerLine::RefusedManager, LogLevel::Debug, HostText(from), "request from %s: manager not permitted",
                AddrText(from).c_str());
        return false;
    }
    // A binding named by an empty OID is answered for on its own, as any
    // name outside the views is.
    if (auto e = snmpber::decode(data, size, rq, snmpber::DecodeRules{.emptyNames = true}); e != snmpber::Error::None) {
        LogPeer(e == snmpber::Error::BadVersion ? PeerLine::BadVersion : PeerLine::Malformed, LogLevel::Debug,
                HostText(from), "datagram from %s dropped: %s", AddrText(from).c_str(), snmpber::errorText(e));
        return false;
    }
    switch (rq.pduType) {
    case snmpber::kGet:
    case snmpber::kGetNext:
    case snmpber::kSet:
        return true;
    case snmpber::kGetBulk:
        if (rq.version != snmpber::kVersion1)
            return true;
        // GetBulk in SNMPv1 is logged and ignored like any other unsupported PDU.
        [[fallthrough]];
    default:
        LogPeer(PeerLine::IgnoredPdu, LogLevel::Debug, HostText(from), "PDU 0x%02X from %s ignored", rq.pduType,
                AddrText(from).c_str());
        return false;
    }
}

bool Service::Authorize(const Message& rq, const sockaddr_in& from) {
    const std::string community(rq.community.begin(), rq.community.end());
    const auto live = Live();
    const Community* c = live->FindCommunity(community);
    // Both an unknown community and one with no access drop the request, and either may send an
    // authentication trap.
    if (!c || c->access == Access::None) {
        AuthenticationFailure(from, PeerLine::UnknownCommunity, "unknown community");
        return false;
    }
    // Only a read-write community may Set.
    if (rq.pduType == snmpber::kSet && c->access != Access::ReadWrite) {
        AuthenticationFailure(from, PeerLine::ReadOnlySet, "Set with a read-only community");
        return false;
    }
    return true;
}

bool Service::RouteWatched(RouterRequest& r, const Message& header, const sockaddr_in& from,
                           uint64_t receiverTerm, RouterResponse& out) {
    // The request is routed on this thread; the watchdog answers for it if
    // an agent holds it past the bound.
    auto slot = std::make_shared<Slot>(r, header, from, receiverTerm,
                                       std::min(r.deadline, Clock::now() + kHandOffAfter));
    bool wakeWatchdog;
    {
        qv::MutexLock lock(slotsMutex_);
        slots_.push_back(slot);
        requestSeen_ = true;
        // The watchdog is signalled only when it is not already ticking, so busy traffic wakes no
        // one per request.
        wakeWatchdog = !watchdogTicking_;
        watchdogTicking_ = true;
    }
    if (wakeWatchdog)
        watchCv_.SignalAll();
    // Progress is hooked up only after the slot is listed, and it is unhooked before the slot's
    // request goes away.
    r.progress = &slot->progress;
    out = router_.Handle(r);
    r.progress = nullptr;
    bool late;
    {
        // answered is read and busy cleared under the same lock, so either the watchdog has
        // already answered or it never will for this slot.
        qv::MutexLock lock(slot->m);
        late = slot->answered;
        slot->busy = false;
        // r is local to HandleDatagram, so the slot must stop pointing at it before returning.
        slot->rq = nullptr;
    }
    {
        // The slot is removed even when late, so the watchdog never sees it again.
        qv::MutexLock lock(slotsMutex_);
        const auto it = std::find(slots_.begin(), slots_.end(), slot);
        assert(it != slots_.end());   // only its own request thread takes a slot out
        slots_.erase(it);
    }
    if (late)
        LogPeer(PeerLine::LateAnswer, LogLevel::Info, HostText(from), "late answer for %s dropped",
                AddrText(from).c_str());
    return !late;
}

bool Service::Encode(Message& rsp, RouterResponse out, std::vector<VarBind> request, const sockaddr_in& from,
                     std::vector<uint8_t>& reply) const {
    const size_t limit = settings_.maxMessageSize;
    rsp.errorStatus = out.errorStatus;
    rsp.errorIndex = out.errorIndex;
    rsp.bindings = std::move(out.bindings);
    // An answer that encodes within maxMessageSize is sent as it is.
    snmpber::Error e = snmpber::encode(rsp, reply);
    if (e == snmpber::Error::None && reply.size() <= limit)
        return true;
    // Encoding errors other than size give genErr with the request's bindings echoed, and even
    // that is dropped if it fails or does not fit.
    if (e != snmpber::Error::None && e != snmpber::Error::TooLarge) {
        LogPeer(PeerLine::Unencodable, LogLevel::Warning, HostText(from), "response to %s cannot be encoded: %s",
                AddrText(from).c_str(), snmpber::errorText(e));
        rsp.errorStatus = SNMP_ERRORSTATUS_GENERR;
        rsp.errorIndex = 0;
        rsp.bindings = std::move(request);
        return snmpber::encode(rsp, reply) == snmpber::Error::None && reply.size() <= limit;
    }
    // An oversized answer is replaced by tooBig.
    return TooBig(rsp, std::move(request), from, reply);
}

bool Service::TooBig(snmpber::Message& rsp, std::vector<snmpber::VarBind> request, const sockaddr_in& from,
                     std::vector<uint8_t>& reply) const {
    // SNMPv1 echoes the request's bindings, SNMPv2c sends none.
    rsp.errorStatus = SNMP_ERRORSTATUS_TOOBIG;
    rsp.errorIndex = 0;
    // The request's bindings are moved in, so this is the last use of `request`.
    if (rsp.version == snmpber::kVersion1)
        rsp.bindings = std::move(request);
    else
        rsp.bindings.clear();
    // If even tooBig does not fit, nothing is sent.
    if (snmpber::encode(rsp, reply) == snmpber::Error::None && reply.size() <= settings_.maxMessageSize)
        return true;
    LogPeer(PeerLine::TooBig, LogLevel::Warning, HostText(from), "response to %s too big even as tooBig: dropped",
            AddrText(from).c_str());
    return false;
}

bool Service::SetAnswerFits(const snmpber::Message& rsp, const std::vector<snmpber::VarBind>& request) const {
    // A Set's answer carries its bindings back: when that cannot be sent,
    // nothing may be stored.
    snmpber::Message m = rsp;
    m.bindings = request;
    std::vector<uint8_t> out;
    return snmpber::encode(m, out) == snmpber::Error::None && out.size() <= settings_.maxMessageSize;
}

void Service::AuthenticationFailure(const sockaddr_in& from, PeerLine kind, const char* why) {
    // A dropped datagram, logged with -v only.
    LogPeer(kind, LogLevel::Debug, HostText(from), "request from %s dropped: %s", AddrText(from).c_str(), why);
    // Reads the live flag, so a reload turns these traps on or off at once.
    if (!Live()->authenticationTraps)
        return;
    TrapRecord t;
    t.enterprise = kServiceEnterprise;
    t.genericTrap = SNMP_GENERICTRAP_AUTHFAILURE;
    t.specificTrap = 0;
    t.timeStamp = UptimeTicks(uptimeReference_);
    SendTrap(t);
}

void Service::SendTrap(const TrapRecord& trap) {
    const auto live = Live();
    // Each destination gets its own message, built in that destination's version.
    for (const auto& d : live->trapDestinations) {
        Message m;
        m.community.assign(d.community.begin(), d.community.end());
        if (d.v2c) {
            m.version = snmpber::kVersion2c;
            m.pduType = snmpber::kTrapV2;
            // The tick count is masked to 31 bits so the request id stays non-negative.
            m.requestId = int32_t(GetTickCount() & 0x7FFFFFFF);
            Oid trapOid;
            // Generic traps below enterpriseSpecific are numbered under snmpTraps as the generic
            // value plus one, so generic 2 becomes snmpTraps.3. Any other trap becomes the
            // enterprise OID followed by 0 and the specific number.
            if (trap.genericTrap >= 0 && trap.genericTrap < SNMP_GENERICTRAP_ENTERSPECIFIC) {
                trapOid = kSnmpTraps;
                trapOid.push_back(uint32_t(trap.genericTrap) + 1);
            } else {
                trapOid = trap.enterprise;
                trapOid.push_back(0);
                trapOid.push_back(uint32_t(trap.specificTrap));
            }
            // Uptime and the trap OID lead the bindings, then come the agent's bindings, with the
            // enterprise appended last.
            m.bindings.push_back({kSysUpTime0, Value::Unsigned(snmpber::Syntax::TimeTicks, trap.timeStamp)});
            m.bindings.push_back({kSnmpTrapOid0, Value::ObjectId(trapOid)});
            m.bindings.insert(m.bindings.end(), trap.bindings.begin(), trap.bindings.end());
            m.bindings.push_back({kSnmpTrapEnterprise0, Value::ObjectId(trap.enterprise)});
        } else {
            m.version = snmpber::kVersion1;
            m.pduType = snmpber::kTrapV1;
            m.enterprise = trap.enterprise;
            in_addr a{};
            // The agent address is set only when bindAddress parses as IPv4.
            if (inet_pton(AF_INET, settings_.bindAddress.c_str(), &a) == 1)
                std::memcpy(m.agentAddress.data(), &a, 4);
            m.genericTrap = trap.genericTrap;
            m.specificTrap = trap.specificTrap;
            m.timeStamp = trap.timeStamp;
            // Counter64 bindings are left out of v1 traps; all others are kept.
            for (const auto& b : trap.bindings) {
                if (b.value.syntax != snmpber::Syntax::Counter64)   // SNMPv1 has no Counter64
                    m.bindings.push_back(b);
            }
        }
        std::vector<uint8_t> out;
        if (auto e = snmpber::encode(m, out); e != snmpber::Error::None) {
            Log(LogLevel::Warning, "trap for %s cannot be encoded: %s", d.host.c_str(), snmpber::errorText(e));
            continue;
        }
        // When sock_ is negative, a socket is opened for this one trap and closed after the send.
        int s = sock_;
        int own = -1;
        if (s < 0)
            s = own = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0 || sendto(s, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&d.address),
                            sizeof d.address) < 0)
            Log(LogLevel::Warning, "trap to %s: %s", d.host.c_str(), strerror(errno));
        if (own >= 0)
            close(own);
    }
}

void Service::TrapLoop() {
    std::vector<HANDLE> handles;
    std::vector<ExtensionAgent*> owners;
    for (auto& a : agents_) {
        // Only agents with both a trap event and a trap function are polled, and no more than
        // MAXIMUM_WAIT_OBJECTS of them.
        if (a->trapEvent() && a->hasTrap() && handles.size() < MAXIMUM_WAIT_OBJECTS) {
            handles.push_back(a->trapEvent());
            owners.push_back(a.get());
        } else if (a->trapEvent() && a->hasTrap()) {
            Log(LogLevel::Warning, "extension agent %s: too many trap events; its traps are not polled",
                a->name().c_str());
        }
    }
    // With no events to wait on, the thread parks until Stop.
    while (!stopping_) {
        if (handles.empty()) {
            AwaitStop();
            return;
        }
        // The 200 ms bound lets the loop notice stopping_.
        DWORD r = WaitForMultipleObjects(DWORD(handles.size()), handles.data(), FALSE, 200);
        if (r == WAIT_TIMEOUT)
            continue;
        // A value past the signalled range, such as a failure or an abandoned wait, ends polling
        // for good.
        if (r >= WAIT_OBJECT_0 + handles.size()) {
            Log(LogLevel::Error, "waiting for trap events failed (%u): traps are not polled", unsigned(r));
            AwaitStop();
            return;
        }
        // The signalled index picks the owning agent, since owners and handles run in step.
        ExtensionAgent* a = owners[r - WAIT_OBJECT_0];
        // Bounded, so that an agent that never says FALSE cannot hold us.
        for (int i = 0; i < 1024 && !stopping_; ++i) {
            TrapRecord t;
            bool more = false;
            auto o = a->Trap(t, more, Clock::now() + std::chrono::milliseconds(settings_.requestTimeoutMs));
            // A timeout or no further trap ends this round. Any other non-Ok outcome skips that
            // trap and keeps polling.
            if (o == ExtensionAgent::Outcome::TimedOut || !more)
                break;
            if (o == ExtensionAgent::Outcome::Ok)
                SendTrap(t);
        }
    }
}

void Service::AwaitStop() {
    qv::MutexLock lock(trapMutex_);
    // Woken by Stop's wake-up on trapMutex_ and trapCv_.
    while (!stopping_)
        trapCv_.Wait(trapMutex_);
}

}  // namespace snmpsvc
