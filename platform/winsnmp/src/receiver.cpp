// The receive thread.
#include "receiver.h"

#include "traps.h"

#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace qvwinsnmp {

void Drop() { g_dropped.fetch_add(1, std::memory_order_relaxed); }

// The trap socket tells each datagram's destination address and its buffer
// overflows, and asks for the largest receive buffer allowed, so that a
// burst of notifications waits in the kernel rather than being lost.
void PrepareTrapSocket(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    int size = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
        if (std::fscanf(f, "%d", &size) != 1) size = 0;
        std::fclose(f);
    }
    // SO_RCVBUF doubles what it is given, up to the limit.
    if (size > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

namespace {

// What a block of `n` bytes costs the allocator: its header, rounded up
// to 16 bytes, never less than 32.
size_t Block(size_t n) { return n ? std::max<size_t>(32, (n + 8 + 15) / 16 * 16) : 0; }

template <class T>
size_t Held(const std::vector<T>& v) {
    return Block(v.capacity() * sizeof(T));
}

// The memory a decoded PDU holds, its place in the queue included.
size_t HeldBytes(const Incoming& in) {
    const snmpber::Message& m = in.msg;
    size_t n = sizeof(Incoming) + Held(m.community) + Held(m.enterprise) + Held(m.bindings);
    for (const snmpber::VarBind& b : m.bindings) n += Held(b.oid) + Held(b.value.bytes) + Held(b.value.oid);
    return n;
}

// Whether a PDU of `bytes` fits the session's queue.
bool HasRoom(const Session& s, size_t bytes) {
    const size_t limit = bytes > kLargeQueuedBytes ? kMaxQueuedBytes / 2 : kMaxQueuedBytes;
    return s.queue.size() < kMaxQueued && s.queuedBytes + bytes <= limit;
}

// False when the session's queue or its thread's queue had no room.
bool Deliver(Session& s, Incoming in) {
    if (!HasRoom(s, in.bytes)) {
        Drop();
        return false;
    }
    s.queue.push_back(std::move(in));
    s.queuedBytes += s.queue.back().bytes;
    if (!PostMessageA(s.window, s.message, 0, 0)) {
        s.queuedBytes -= s.queue.back().bytes;
        s.queue.pop_back();
        Drop();
        return false;
    }
    return true;
}

// The library confirms an inform that a session took, from the trap port,
// so that the sender stops retrying; one that no session took stays
// unanswered and is sent again.
void ConfirmInform(int fd, const snmpber::Message& inform, const Address& to) {
    snmpber::Message r;
    r.version = inform.version;
    r.community = inform.community;
    r.pduType = snmpber::kResponse;
    r.requestId = inform.requestId;
    r.bindings = inform.bindings;
    std::vector<uint8_t> wire;
    if (snmpber::encode(r, wire) != snmpber::Error::None) return;
    sockaddr_in sa = ToSockaddr(to);
    sendto(fd, wire.data(), wire.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

// The trap socket's count of datagrams the kernel dropped for want of
// buffer room: what grew since the last reading is lost for every session
// registered now.
void CountTrapOverflows(Library& lib, uint32_t overflows) REQUIRES(lib.mu) {
    uint32_t grown = overflows - lib.trapOverflows;
    lib.trapOverflows = overflows;
    if (grown == 0) return;
    for (auto& [h, s] : lib.sessions)
        if (s.registered) s.lost += grown;
}

bool IsNotification(uint8_t t) {
    return t == snmpber::kTrapV1 || t == snmpber::kTrapV2 || t == snmpber::kInform;
}

enum class Source { Session, Listener, Trap };

// A datagram as the PDU it holds, with what it costs in the queue; none,
// and counted as dropped, when it is not one or finds no memory. Touches
// nothing of the library's, so that the receive thread decodes without its
// lock.
std::optional<Incoming> Decode(const uint8_t* data, size_t n, const sockaddr_in& from, const Address& local) {
    try {
        Incoming in;
        if (snmpber::decode(data, n, in.msg) != snmpber::Error::None) {
            Drop();
            return std::nullopt;
        }
        in.source.ip = from.sin_addr.s_addr;
        in.source.port = ntohs(from.sin_port);
        in.version = in.msg.version == snmpber::kVersion1 ? kVersionV1 : kVersionV2c;
        in.local = local;
        in.bytes = HeldBytes(in);
        std::vector<snmpber::VarBind> probe;
        if (in.msg.pduType == snmpber::kTrapV1 && !V1ToV2Bindings(in.msg, probe)) {
            Drop();
            return std::nullopt;
        }
        return in;
    } catch (const std::bad_alloc&) {
        Drop();
        return std::nullopt;
    }
}

// Hands a decoded PDU to the session it is for.
void Route(Library& lib, Source src, uint32_t owner, Incoming in) REQUIRES(lib.mu) {
    const uint8_t type = in.msg.pduType;
    switch (src) {
    case Source::Session: {
        Session* s = Find(lib.sessions, owner);
        if (!s || (type != snmpber::kResponse && type != snmpber::kReport)) {
            Drop();
            return;
        }
        auto it = std::find_if(s->outstanding.begin(), s->outstanding.end(), [&](const Outstanding& o) {
            // A request to 0.0.0.0 is answered from whichever local address.
            return o.requestId == in.msg.requestId && o.peer.port == in.source.port &&
                   (o.peer.ip == 0 || o.peer.ip == in.source.ip);
        });
        if (it == s->outstanding.end()) {   // late, cancelled, or never asked
            Drop();
            return;
        }
        // Delivered first: a reply that finds no memory leaves its request
        // waiting, to be timed out or sent again.
        Deliver(*s, std::move(in));
        s->outstanding.erase(it);
        return;
    }
    case Source::Listener: {
        Entity* e = Find(lib.entities, owner);
        Session* s = e ? Find(lib.sessions, e->session) : nullptr;
        if (!s) {
            Drop();
            return;
        }
        in.listener = owner;
        in.local = e->addr;
        Deliver(*s, std::move(in));
        return;
    }
    case Source::Trap: {
        if (!IsNotification(type)) {
            Drop();
            return;
        }
        bool any = false, taken = false;
        for (auto& [h, s] : lib.sessions) {
            if (!s.registered) continue;
            any = true;
            if (Deliver(s, in)) {
                taken = true;
            } else {
                ++s.lost;
            }
        }
        if (!any) Drop();
        if (taken && type == snmpber::kInform) ConfirmInform(lib.trapFd, in.msg, in.source);
        return;
    }
    }
}

// One datagram with the address it was sent to (IP_PKTINFO) and the
// socket's overflow count (SO_RXQ_OVFL), when the socket reports them.
struct Datagram {
    size_t size = 0;
    sockaddr_in from{};
    std::optional<uint32_t> to;        // network order
    std::optional<uint32_t> overflows;
};

// Datagrams are read in batches: a reply costs one call, not a second that
// finds the socket empty; a burst of notifications costs one per batch.
constexpr unsigned kBatch = 8;
// At most this many batches per wake, so one busy socket cannot starve the rest.
constexpr int kBatchesPerWake = 8;

struct Batch {
    std::vector<uint8_t> data = std::vector<uint8_t>(kBatch * snmpber::kMaxMessageSize);
    Datagram datagrams[kBatch];
    alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(uint32_t))];
    iovec iov[kBatch];
    mmsghdr headers[kBatch];

    const uint8_t* Bytes(unsigned i) const { return data.data() + size_t{i} * snmpber::kMaxMessageSize; }
};

void ReadControl(msghdr& mh, Datagram& d) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            d.to = info.ipi_addr.s_addr;
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            uint32_t n;
            std::memcpy(&n, CMSG_DATA(c), sizeof n);
            d.overflows = n;
        }
    }
}

// The number of datagrams read into `b` (0 when none waits). Sizes are the
// datagrams' own (MSG_TRUNC), so an oversized one shows as such.
unsigned ReceiveBatch(int fd, Batch& b) {
    for (unsigned i = 0; i < kBatch; ++i) {
        b.datagrams[i] = Datagram{};
        b.iov[i] = iovec{b.data.data() + size_t{i} * snmpber::kMaxMessageSize, snmpber::kMaxMessageSize};
        msghdr& mh = b.headers[i].msg_hdr;
        mh = msghdr{};
        mh.msg_name = &b.datagrams[i].from;
        mh.msg_namelen = sizeof b.datagrams[i].from;
        mh.msg_iov = &b.iov[i];
        mh.msg_iovlen = 1;
        mh.msg_control = b.control[i];
        mh.msg_controllen = sizeof b.control[i];
        b.headers[i].msg_len = 0;
    }
    const int n = recvmmsg(fd, b.headers, kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) {
        b.datagrams[i].size = b.headers[i].msg_len;
        ReadControl(b.headers[i].msg_hdr, b.datagrams[i]);
    }
    return static_cast<unsigned>(n);
}

// A datagram that finds no memory is dropped and counted, as one that finds
// no room: the receiving side goes on.
template <class Step>
void OrDrop(Step&& step) {
    try {
        step();
    } catch (const std::bad_alloc&) {
        Drop();
    }
}

// Reads one batch of `fd` and decodes it into `decoded`; answers how many
// datagrams it read.
unsigned ReceiveAndDecode(Batch& batch, int fd, uint16_t localPort, std::optional<Incoming>* decoded) {
    const unsigned n = ReceiveBatch(fd, batch);
    for (unsigned i = 0; i < n; ++i) {
        const Datagram& d = batch.datagrams[i];
        decoded[i].reset();
        if (d.size > snmpber::kMaxMessageSize) Drop();
        else decoded[i] = Decode(batch.Bytes(i), d.size, d.from, Address{d.to.value_or(0), localPort});
    }
    return n;
}

// Reads up to kBatchesPerWake batches of `fd`. With `letGo`, the library's
// lock is let go while a batch is read and decoded (a socket retired
// meanwhile stays open until the receive thread's next pass), so that a
// flood of large PDUs does not keep every other call waiting.
void ReadSocket(Library& lib, int fd, Source src, uint32_t owner, uint16_t localPort, bool letGo = false)
    REQUIRES(lib.mu) {
    static thread_local std::unique_ptr<Batch> batch;
    if (!batch) {
        // Without memory for it the datagrams wait in the socket.
        try {
            batch = std::make_unique<Batch>();
        } catch (const std::bad_alloc&) {
            return;
        }
    }
    std::optional<Incoming> decoded[kBatch];
    for (int round = 0; round < kBatchesPerWake; ++round) {
        unsigned n;
        if (letGo) {
            qv::MutexUnlock gap(lib.mu);
            n = ReceiveAndDecode(*batch, fd, localPort, decoded);
        } else {
            n = ReceiveAndDecode(*batch, fd, localPort, decoded);
        }
        for (unsigned i = 0; i < n; ++i) {
            const Datagram& d = batch->datagrams[i];
            if (src == Source::Trap && d.overflows) CountTrapOverflows(lib, *d.overflows);
            if (decoded[i]) OrDrop([&] {
                lib.mu.AssertHeld();
                Route(lib, src, owner, std::move(*decoded[i]));
            });
        }
        if (n < kBatch || (letGo && lib.stopping)) return;
    }
}

// A served session's replies wait in its socket while its window's thread
// is busy: they are taken before one of its requests times out or is sent
// again, as they would have been on arrival.
void ReadServedBeforeDue(Library& lib, Clock::time_point now) REQUIRES(lib.mu) {
    for (auto& [h, s] : lib.sessions) {
        if (!s.served) continue;
        if (std::any_of(s.outstanding.begin(), s.outstanding.end(), [&](const Outstanding& o) { return o.due <= now; }))
            ReadSocket(lib, s.fd, Source::Session, h, s.localPort);
    }
}

void TimeOut(Library& lib, Clock::time_point now) REQUIRES(lib.mu) {
    for (auto& [h, s] : lib.sessions) {
        for (size_t i = 0; i < s.outstanding.size();) {
            Outstanding& o = s.outstanding[i];
            if (o.due > now) {
                ++i;
                continue;
            }
            if (o.retriesLeft > 0) {
                --o.retriesLeft;
                sockaddr_in to = ToSockaddr(o.peer);
                sendto(o.fd, o.wire.data(), o.wire.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
                o.due = now + o.interval;
                ++i;
                continue;
            }
            PostMessageA(s.window, s.message, SNMPAPI_TL_TIMEOUT, static_cast<LPARAM>(o.requestId));
            s.outstanding.erase(s.outstanding.begin() + static_cast<long>(i));
        }
    }
}

// The longest sleep of the receive thread, whatever is due.
constexpr long long kMaxPollMs = 60000;

struct Watch {
    int fd;
    Source src;
    uint32_t owner;
    uint16_t port;
};

// What the next poll() watches, and how long it may sleep (-1: until woken).
// The deadline is kept in Library::armed so that a request due later sends
// no wake-up; with nothing outstanding the earlier deadline stays armed, so
// that a walk's next request, sent just after the reply, wakes nothing.
int PrepareWatch(Library& lib, std::vector<pollfd>& fds, std::vector<Watch>& watch) REQUIRES(lib.mu) {
    fds.clear();
    watch.clear();
    fds.push_back({lib.wakeFd, POLLIN, 0});
    watch.push_back({lib.wakeFd, Source::Session, 0, 0});
    std::optional<Clock::time_point> next;
    for (auto& [h, s] : lib.sessions) {
        if (!s.served) {
            fds.push_back({s.fd, POLLIN, 0});
            watch.push_back({s.fd, Source::Session, h, s.localPort});
        }
        for (auto& o : s.outstanding)
            if (!next || o.due < *next) next = o.due;
    }
    for (auto& [h, e] : lib.entities) {
        if (e.listenFd < 0) continue;
        fds.push_back({e.listenFd, POLLIN, 0});
        watch.push_back({e.listenFd, Source::Listener, h, e.addr.port});
    }
    if (lib.trapFd >= 0) {
        fds.push_back({lib.trapFd, POLLIN, 0});
        watch.push_back({lib.trapFd, Source::Trap, 0, lib.trapPort});
    }
    const Clock::time_point now = Clock::now();
    if (!next && lib.armed != Clock::time_point::max() && lib.armed > now) next = lib.armed;
    if (!next) {
        lib.armed = Clock::time_point::max();
        return -1;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    const int timeoutMs = static_cast<int>(std::clamp<long long>(ms, 0, kMaxPollMs));
    lib.armed = now + std::chrono::milliseconds(timeoutMs);
    return timeoutMs;
}

void ReadReady(Library& lib, const std::vector<pollfd>& fds, const std::vector<Watch>& watch)
    REQUIRES(lib.mu) {
    if (fds[0].revents & POLLIN) {
        uint64_t v;
        ssize_t n = read(lib.wakeFd, &v, sizeof v);
        (void)n;
    }
    for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
        const Watch& w = watch[i];
        // The socket may have been closed by a call since poll began.
        bool live = false;
        if (w.src == Source::Session) {
            Session* s = Find(lib.sessions, w.owner);
            live = s && s->fd == w.fd;
        } else if (w.src == Source::Listener) {
            Entity* e = Find(lib.entities, w.owner);
            live = e && e->listenFd == w.fd;
        } else {
            live = lib.trapFd == w.fd;
        }
        if (live) ReadSocket(lib, w.fd, w.src, w.owner, w.port, true);
    }
}

}  // namespace

void ReadServedSession(void* context) {
    Library& lib = Lib();
    qv::MutexLock lock(lib.mu);
    const auto h = static_cast<HSNMP_SESSION>(reinterpret_cast<uintptr_t>(context));
    Session* s = Started(lib) ? Find(lib.sessions, h) : nullptr;
    if (s && s->served) ReadSocket(lib, s->fd, Source::Session, h, s->localPort);
}

// One lock per pass: what arrived, the time-outs and the next watch are
// handled together, so the calls of other threads wait for it once.
void ReceiveLoop() {
    Library& lib = Lib();
    std::vector<pollfd> fds;
    std::vector<Watch> watch;
    qv::MutexLock lock(lib.mu);
    for (;;) {
        if (lib.stopping) return;
        const Clock::time_point now = Clock::now();
        ReadServedBeforeDue(lib, now);
        TimeOut(lib, now);
        const int timeoutMs = PrepareWatch(lib, fds, watch);
        int r, error;
        {
            qv::MutexUnlock gap(lib.mu);
            r = poll(fds.data(), fds.size(), timeoutMs);
            error = errno;
        }
        ++lib.passes;
        lib.passed.SignalAll();
        if (lib.stopping || (r < 0 && error != EINTR)) return;
        ReadReady(lib, fds, watch);
        assert(HandlesAgree(lib));
    }
}

}  // namespace qvwinsnmp
