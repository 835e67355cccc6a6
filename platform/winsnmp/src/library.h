// What the WinSNMP layer's files share: the handle tables of a started
// library, what they hold, and the helpers that change them. Every helper
// here expects the caller to hold Library::mu (REQUIRES says so); the
// exported calls take it through Locked().
//
// Threads and the lock:
// - callers' threads: each exported call runs under Library::mu, and lets
//   it go only to send a datagram;
// - the receive thread (ReceiveLoop): reads the sockets, routes what
//   arrives, retransmits and times out requests, posts the sessions'
//   events; it holds Library::mu but while it waits in poll() and while it
//   reads and decodes a batch of datagrams;
// - a window's thread whose queue serves a session (ReadServedSession):
//   reads that session's socket under Library::mu.
// Library::mu is the layer's only lock: no other lock is taken under it. A
// post to a window (PostMessageA) happens under it; the window layer's
// queue lock is a leaf below it.
#pragma once

#include <winsnmp/winsnmp.h>

#include "snmpber/ber.h"

#include "locks/mutex.h"

#include <netinet/in.h>

#include <array>
#include <cassert>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qvwinsnmp {

using snmpber::Syntax;
using Clock = std::chrono::steady_clock;

constexpr smiUINT32 kDefaultTimeout = 300;   // hundredths of a second
constexpr smiUINT32 kDefaultRetry = 3;
constexpr size_t kMaxQueued = 4096;          // per session, unread PDUs
// Per session, the memory the unread PDUs hold once decoded. A PDU of more
// than kLargeQueuedBytes may fill only half of it, so that a flood of huge
// notifications leaves room for ordinary ones.
constexpr size_t kMaxQueuedBytes = size_t{64} << 20;
constexpr size_t kLargeQueuedBytes = size_t{64} << 10;
constexpr int32_t kVersionV1 = SNMPAPI_VERSION_V1;
constexpr int32_t kVersionV2c = SNMPAPI_VERSION_V2C;

const snmpber::Oid kSysUpTime0 = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const snmpber::Oid kSnmpTrapOid0 = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
const snmpber::Oid kSnmpTrapEnterprise0 = {1, 3, 6, 1, 6, 3, 1, 1, 4, 3, 0};
const snmpber::Oid kSnmpTraps = {1, 3, 6, 1, 6, 3, 1, 1, 5};

struct Address {
    uint32_t ip = 0;     // network order
    uint16_t port = 0;   // host order
    bool operator==(const Address&) const = default;
};

inline sockaddr_in ToSockaddr(const Address& a) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = a.ip;
    s.sin_port = htons(a.port);
    return s;
}

struct Entity {
    HSNMP_SESSION session = 0;
    Address addr;
    bool portSet = false;    // SnmpSetPort called, or learnt from a datagram
    smiUINT32 timeout = kDefaultTimeout;
    smiUINT32 retry = kDefaultRetry;
    int32_t version = kVersionV2c;
    int listenFd = -1;
};

struct Context {
    HSNMP_SESSION session = 0;
    std::vector<uint8_t> community;
};

struct TrapFields {
    snmpber::Oid enterprise;
    std::array<uint8_t, 4> agentAddress{};
    int32_t generic = 0;
    int32_t specific = 0;
    uint32_t timeStamp = 0;
};

struct Pdu {
    HSNMP_SESSION session = 0;
    smiINT type = SNMP_PDU_GETNEXT;
    smiINT32 requestId = 0;
    smiINT errorStatus = 0;
    smiINT errorIndex = 0;
    std::vector<snmpber::VarBind> bindings;
    std::optional<TrapFields> trap;
};

struct Vbl {
    HSNMP_SESSION session = 0;
    std::vector<snmpber::VarBind> bindings;
};

// A PDU received for a session, waiting for SnmpRecvMsg.
struct Incoming {
    Address source;
    int32_t version = kVersionV2c;
    HSNMP_ENTITY listener = 0;   // the listening entity it reached, if any
    Address local;
    snmpber::Message msg;
    size_t bytes = 0;            // what it holds, counted in Session::queuedBytes
};

struct Outstanding {
    smiINT32 requestId;
    Address peer;
    int fd;
    std::vector<uint8_t> wire;
    std::chrono::milliseconds interval;
    smiUINT32 retriesLeft;
    Clock::time_point due;
};

struct Session {
    HWND window = nullptr;
    UINT message = 0;
    int fd = -1;                 // requests out, responses in
    // Read by the window's thread while it serves its queue (a reply then
    // wakes one thread, not two); the receive thread reads it only before
    // one of its requests times out or is sent again.
    bool served = false;
    uint16_t localPort = 0;
    bool registered = false;
    SNMPAPI_STATUS lastError = 0;
    smiUINT32 lost = 0;          // notifications that found no room

    std::deque<Incoming> queue;
    size_t queuedBytes = 0;      // sum of the queue's Incoming::bytes
    std::vector<Outstanding> outstanding;
};

// Takes the oldest PDU off a session's queue, and its bytes off the count.
inline void PopQueued(Session& s) {
    assert(!s.queue.empty() && s.queuedBytes >= s.queue.front().bytes);
    s.queuedBytes -= s.queue.front().bytes;
    s.queue.pop_front();
    // The count is the queue's sum: a drained queue holds nothing.
    assert(!s.queue.empty() || s.queuedBytes == 0);
}

enum class Kind : uint8_t { Session, Entity, Context, Pdu, Vbl };

struct Library {
    qv::Mutex mu;
    int started GUARDED_BY(mu) = 0;
    smiUINT32 translateMode GUARDED_BY(mu) = SNMPAPI_TRANSLATED;
    smiUINT32 retransmitMode GUARDED_BY(mu) = SNMPAPI_ON;
    SNMPAPI_STATUS lastError GUARDED_BY(mu) = 0;
    uint32_t nextHandle GUARDED_BY(mu) = 0;
    std::unordered_map<uint32_t, Kind> kinds GUARDED_BY(mu);
    std::unordered_map<uint32_t, Session> sessions GUARDED_BY(mu);
    std::unordered_map<uint32_t, Entity> entities GUARDED_BY(mu);
    std::unordered_map<uint32_t, Context> contexts GUARDED_BY(mu);
    std::unordered_map<uint32_t, Pdu> pdus GUARDED_BY(mu);
    std::unordered_map<uint32_t, Vbl> vbls GUARDED_BY(mu);
    int trapFd GUARDED_BY(mu) = -1;
    uint16_t trapPort GUARDED_BY(mu) = 0;
    uint32_t trapOverflows GUARDED_BY(mu) = 0;  // the trap socket's last overflow count
    int wakeFd GUARDED_BY(mu) = -1;
    std::thread receiver GUARDED_BY(mu);
    bool stopping GUARDED_BY(mu) = false;
    // Sockets taken out of the tables, closed once the receive thread has
    // left the poll() that may still hold them (a socket held there keeps
    // its port bound).
    std::vector<int> retired GUARDED_BY(mu);
    uint64_t passes GUARDED_BY(mu) = 0;
    // When the receive thread's poll() returns at the latest; max while it
    // sleeps until woken. A request due earlier must wake it.
    Clock::time_point armed GUARDED_BY(mu) = Clock::time_point::max();
    qv::CondVar passed;   // a receive pass ended (passes moved)
    int32_t nextRequestId GUARDED_BY(mu) = 1;
};

// Datagrams dropped since start-up (QvSnmpGetDroppedCount).
extern std::atomic<smiUINT32> g_dropped;


Library& Lib();
inline bool Started(Library& lib) REQUIRES(lib.mu) { return lib.started > 0; }
// For asserts: every handle is filed once, under its kind and in that
// kind's table, whenever the lock is free to be taken.
inline bool HandlesAgree(const Library& lib) REQUIRES(lib.mu) {
    return lib.kinds.size() ==
           lib.sessions.size() + lib.entities.size() + lib.contexts.size() + lib.pdus.size() + lib.vbls.size();
}
// Records `code` as the library's last error and the session's, if any;
// answers SNMPAPI_FAILURE.
SNMPAPI_STATUS Fail(Library& lib, SNMPAPI_STATUS code, HSNMP_SESSION session = 0) REQUIRES(lib.mu);
// The session a handle of any kind belongs to (the session itself for a
// session), or 0.
HSNMP_SESSION SessionOf(Library& lib, uint32_t handle) REQUIRES(lib.mu);

// Runs the body of a call, `body(lib)`, under the library's lock (the body
// states it with lib.mu.AssertHeld(), which the analysis cannot see through
// the call): refused with SNMPAPI_NOT_INITIALIZED before SnmpStartup.
// Memory that runs out inside the body answers SNMPAPI_ALLOC_ERROR (also as
// the last error of the session `handle` belongs to); the body must then
// have changed nothing, which the helpers below make possible. The body may
// let the lock go for a scope (qv::MutexUnlock); it is held again when the
// answer is recorded.
template <class Body>
SNMPAPI_STATUS Locked(uint32_t handle, Body&& body) {
    Library& lib = Lib();
    qv::MutexLock lock(lib.mu);
    if (!Started(lib)) return Fail(lib, SNMPAPI_NOT_INITIALIZED);
    assert(HandlesAgree(lib));
    try {
        const SNMPAPI_STATUS answer = body(lib);
        assert(HandlesAgree(lib));
        return answer;
    } catch (const std::bad_alloc&) {
        assert(HandlesAgree(lib));
        return Fail(lib, SNMPAPI_ALLOC_ERROR, SessionOf(lib, handle));
    }
}

template <class T>
T* Find(std::unordered_map<uint32_t, T>& table, uint32_t h) {
    auto it = table.find(h);
    return it == table.end() ? nullptr : &it->second;
}

// A handle no table holds yet.
uint32_t UnusedHandle(Library& lib) REQUIRES(lib.mu);

// Files `record` in `table` under a new handle of `kind`: in both the
// table and the kinds, or (std::bad_alloc) in neither.
template <class T>
uint32_t AddHandle(Library& lib, Kind kind, std::unordered_map<uint32_t, T>& table, T record) REQUIRES(lib.mu) {
    const uint32_t h = UnusedHandle(lib);
    assert(!table.count(h));
    const auto it = table.emplace(h, std::move(record)).first;
    try {
        lib.kinds.emplace(h, kind);
    } catch (...) {
        table.erase(it);
        throw;
    }
    return h;
}

// Frees a handle of any kind but a session (an entity as FreeEntityLocked
// does); unknown handles are left alone.
void FreeHandleLocked(Library& lib, uint32_t h) REQUIRES(lib.mu);

// Handles a call makes for its caller: freed again when the call ends
// early (memory ran out), kept once handed out.
class NewHandles {
public:
    explicit NewHandles(Library& lib) : lib_(lib) {}
    ~NewHandles() {
        for (size_t i = 0; i < count_; ++i) FreeHandleLocked(lib_, made_[i]);
    }
    NewHandles(const NewHandles&) = delete;
    NewHandles& operator=(const NewHandles&) = delete;
    uint32_t Keep(uint32_t h) {
        assert(count_ < std::size(made_));
        made_[count_++] = h;
        return h;
    }
    void HandOut() { count_ = 0; }

private:
    Library& lib_;
    uint32_t made_[4] = {};
    size_t count_ = 0;
};

// Makes the receive thread rebuild what it watches and waits for.
void Wake(Library& lib) REQUIRES(lib.mu);
// Room to retire every socket open now and one more, so that closing never
// needs memory: called before a socket is opened.
void ReserveRetirement(Library& lib) REQUIRES(lib.mu);
// Closes `fd` once the receive thread has left the poll() that may hold it.
void Retire(Library& lib, int fd) REQUIRES(lib.mu);
void Flush(Library& lib) REQUIRES(lib.mu);
int OpenUdp(const Address& bindTo, uint16_t* boundPort, SNMPAPI_STATUS* err);

// True when the entity was listening: its socket is retired, and the receive
// thread must let it go.
bool FreeEntityLocked(Library& lib, HSNMP_ENTITY h) REQUIRES(lib.mu);
// Closes the trap socket when no session is registered any more.
void UpdateTrapSocket(Library& lib) REQUIRES(lib.mu);
// Frees the session and everything it owns; needs no memory.
void CloseSessionLocked(Library& lib, HSNMP_SESSION h) REQUIRES(lib.mu);
HSNMP_ENTITY MakeEntity(Library& lib, HSNMP_SESSION session, const Address& a, int32_t version, bool portSet) REQUIRES(lib.mu);
HSNMP_CONTEXT MakeContext(Library& lib, HSNMP_SESSION session, std::vector<uint8_t> community) REQUIRES(lib.mu);

}  // namespace qvwinsnmp
