// The library's tables: handles, errors, the receive thread's wake-up, and
// the sockets it must let go before they close.
#include "library.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qvwinsnmp {

// This is shared by every thread and is never reset once the library starts.
std::atomic<smiUINT32> g_dropped{0};

Library& Lib() {
    // Never destroyed: the receive thread may outlive static destruction.
    static Library* lib = new Library;
    return *lib;
}

// A session of 0, or one no longer in the table, updates only the library's last error.
SNMPAPI_STATUS Fail(Library& lib, SNMPAPI_STATUS code, HSNMP_SESSION session) REQUIRES(lib.mu) {
    lib.lastError = code;
    if (auto it = lib.sessions.find(session); it != lib.sessions.end()) it->second.lastError = code;
    return SNMPAPI_FAILURE;
}

// The kinds table is consulted first, and a kind whose record is missing from its table also
// answers 0.
HSNMP_SESSION SessionOf(Library& lib, uint32_t handle) REQUIRES(lib.mu) {
    const auto kind = lib.kinds.find(handle);
    if (kind == lib.kinds.end()) return 0;
    auto owner = [&](auto& table) -> HSNMP_SESSION {
        auto* record = Find(table, handle);
        return record ? record->session : 0;
    };
    switch (kind->second) {
    case Kind::Session: return handle;
    case Kind::Entity: return owner(lib.entities);
    case Kind::Context: return owner(lib.contexts);
    case Kind::Pdu: return owner(lib.pdus);
    case Kind::Vbl: return owner(lib.vbls);
    }
    return 0;
}

// The counter wraps past its maximum: from 0xFFFFFFFF the next value is 0, which is skipped, then
// 1 unless it is in use. Handles still filed are skipped as well.
uint32_t UnusedHandle(Library& lib) REQUIRES(lib.mu) {
    do {
        ++lib.nextHandle;
    } while (lib.nextHandle == 0 || lib.kinds.count(lib.nextHandle));
    return lib.nextHandle;
}

void FreeHandleLocked(Library& lib, uint32_t h) REQUIRES(lib.mu) {
    const auto kind = lib.kinds.find(h);
    if (kind == lib.kinds.end()) return;
    switch (kind->second) {
    // Sessions are not freed here and stay in kinds; CloseSessionLocked frees them.
    case Kind::Session: return;
    // FreeEntityLocked erases the kinds entry itself, hence the return; the socket is retired but
    // the thread is not woken.
    case Kind::Entity: FreeEntityLocked(lib, h); return;
    case Kind::Context: lib.contexts.erase(h); break;
    case Kind::Pdu: lib.pdus.erase(h); break;
    case Kind::Vbl: lib.vbls.erase(h); break;
    }
    lib.kinds.erase(kind);
}

void Wake(Library& lib) REQUIRES(lib.mu) {
    if (lib.wakeFd >= 0) {
        uint64_t one = 1;
        // The write's result is ignored, because a failed wake only delays the rebuild until
        // poll() next returns.
        ssize_t r = write(lib.wakeFd, &one, sizeof one);
        (void)r;
    }
}

void ReserveRetirement(Library& lib) REQUIRES(lib.mu) {
    // Every open socket belongs to a session, a listening entity or the
    // trap port.
    lib.retired.reserve(lib.retired.size() + lib.sessions.size() + lib.entities.size() + 2);
}

void Retire(Library& lib, int fd) REQUIRES(lib.mu) {
    // Negative descriptors are ignored, so callers can pass listenFd or fd unchecked.
    if (fd >= 0) lib.retired.push_back(fd);
}

void Flush(Library& lib) REQUIRES(lib.mu) {
    if (lib.retired.empty()) return;
    // With no receive thread, or while it stops, no poll() can hold the sockets, so they close at
    // once.
    if (lib.receiver.joinable() && !lib.stopping) {
        uint64_t seen = lib.passes;
        Wake(lib);
        while (lib.passes == seen && !lib.stopping) lib.passed.Wait(lib.mu);
    }
    for (int fd : lib.retired) close(fd);
    lib.retired.clear();
}

int OpenUdp(const Address& bindTo, uint16_t* boundPort, SNMPAPI_STATUS* err) {
    // The socket is non-blocking, so a read on a drained socket never stalls a thread holding the
    // lock.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = SNMPAPI_TL_RESOURCE_ERROR;
        return -1;
    }
    sockaddr_in sa = ToSockaddr(bindTo);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        *err = errno == EADDRINUSE ? SNMPAPI_TL_IN_USE : SNMPAPI_TL_RESOURCE_ERROR;
        close(fd);
        return -1;
    }
    if (boundPort) {
        socklen_t len = sizeof sa;
        // When binding to port 0, this reports the port the kernel chose.
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        *boundPort = ntohs(sa.sin_port);
    }
    return fd;
}

bool FreeEntityLocked(Library& lib, HSNMP_ENTITY h) REQUIRES(lib.mu) {
    auto it = lib.entities.find(h);
    if (it == lib.entities.end()) return false;
    // The flag is read before Retire and the erase, which invalidate the record.
    const bool listening = it->second.listenFd >= 0;
    Retire(lib, it->second.listenFd);
    lib.entities.erase(it);
    lib.kinds.erase(h);
    return listening;
}

void UpdateTrapSocket(Library& lib) REQUIRES(lib.mu) {
    // The trap socket stays open while any session is still registered.
    bool wanted = std::any_of(lib.sessions.begin(), lib.sessions.end(), [](auto& p) { return p.second.registered; });
    if (!wanted && lib.trapFd >= 0) {
        Retire(lib, lib.trapFd);
        lib.trapFd = -1;
    }
}

void CloseSessionLocked(Library& lib, HSNMP_SESSION h) REQUIRES(lib.mu) {
    // Erases every record of table that belongs to session `h` from both its table and kinds,
    // after running `free` on it.
    auto owned = [&](auto& table, auto free) {
        lib.mu.AssertHeld();
        for (auto it = table.begin(); it != table.end();) {
            if (it->second.session == h) {
                free(it->second);
                lib.kinds.erase(it->first);
                it = table.erase(it);
            } else {
                ++it;
            }
        }
    };
    owned(lib.entities, [&](Entity& e) {
        lib.mu.AssertHeld();
        Retire(lib, e.listenFd);
    });
    owned(lib.contexts, [](Context&) {});
    owned(lib.pdus, [](Pdu&) {});
    owned(lib.vbls, [](Vbl&) {});
    auto it = lib.sessions.find(h);
    if (it != lib.sessions.end()) {
        // A served session's socket is removed from its window's queue before it is retired.
        if (it->second.served) QvRemoveQueueSource(it->second.fd);
        Retire(lib, it->second.fd);
        lib.sessions.erase(it);
        lib.kinds.erase(h);
    }
    // This runs after the session is erased, so its own registration no longer keeps the trap
    // socket open.
    UpdateTrapSocket(lib);
}

HSNMP_ENTITY MakeEntity(Library& lib, HSNMP_SESSION session, const Address& a, int32_t version, bool portSet) REQUIRES(lib.mu) {
    Entity e;
    e.session = session;
    e.addr = a;
    e.version = version;
    e.portSet = portSet;
    // AddHandle files the entity in both entities and kinds, or in neither if memory runs out.
    return AddHandle(lib, Kind::Entity, lib.entities, std::move(e));
}

HSNMP_CONTEXT MakeContext(Library& lib, HSNMP_SESSION session, std::vector<uint8_t> community) REQUIRES(lib.mu) {
    return AddHandle(lib, Kind::Context, lib.contexts, Context{session, std::move(community)});
}

}  // namespace qvwinsnmp
