// The library's tables: handles, errors, the receive thread's wake-up, and
// the sockets it must let go before they close.
#include "library.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qvwinsnmp {

std::atomic<smiUINT32> g_dropped{0};

Library& Lib() {
    // Never destroyed: the receive thread may outlive static destruction.
    static Library* lib = new Library;
    return *lib;
}

SNMPAPI_STATUS Fail(Library& lib, SNMPAPI_STATUS code, HSNMP_SESSION session) {
    lib.lastError = code;
    if (auto it = lib.sessions.find(session); it != lib.sessions.end()) it->second.lastError = code;
    return SNMPAPI_FAILURE;
}

uint32_t NewHandle(Library& lib, Kind kind) {
    do {
        ++lib.nextHandle;
    } while (lib.nextHandle == 0 || lib.kinds.count(lib.nextHandle));
    lib.kinds[lib.nextHandle] = kind;
    return lib.nextHandle;
}

void Wake(Library& lib) {
    if (lib.wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t r = write(lib.wakeFd, &one, sizeof one);
        (void)r;
    }
}

void Retire(Library& lib, int fd) {
    if (fd >= 0) lib.retired.push_back(fd);
}

void Flush(Library& lib, std::unique_lock<std::mutex>& lock) {
    if (lib.retired.empty()) return;
    if (lib.receiver.joinable() && !lib.stopping) {
        uint64_t seen = lib.passes;
        Wake(lib);
        lib.passed.wait(lock, [&] { return lib.passes != seen || lib.stopping; });
    }
    for (int fd : lib.retired) close(fd);
    lib.retired.clear();
}

int OpenUdp(const Address& bindTo, uint16_t* boundPort, SNMPAPI_STATUS* err) {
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
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        *boundPort = ntohs(sa.sin_port);
    }
    return fd;
}

bool FreeEntityLocked(Library& lib, HSNMP_ENTITY h) {
    auto it = lib.entities.find(h);
    if (it == lib.entities.end()) return false;
    const bool listening = it->second.listenFd >= 0;
    Retire(lib, it->second.listenFd);
    lib.entities.erase(it);
    lib.kinds.erase(h);
    return listening;
}

void UpdateTrapSocket(Library& lib) {
    bool wanted = std::any_of(lib.sessions.begin(), lib.sessions.end(), [](auto& p) { return p.second.registered; });
    if (!wanted && lib.trapFd >= 0) {
        Retire(lib, lib.trapFd);
        lib.trapFd = -1;
    }
}

void CloseSessionLocked(Library& lib, HSNMP_SESSION h) {
    auto owned = [&](auto& table) {
        for (auto it = table.begin(); it != table.end();) {
            if (it->second.session == h) {
                lib.kinds.erase(it->first);
                it = table.erase(it);
            } else {
                ++it;
            }
        }
    };
    std::vector<HSNMP_ENTITY> ents;
    for (auto& [eh, e] : lib.entities)
        if (e.session == h) ents.push_back(eh);
    for (auto eh : ents) FreeEntityLocked(lib, eh);
    owned(lib.contexts);
    owned(lib.pdus);
    owned(lib.vbls);
    auto it = lib.sessions.find(h);
    if (it != lib.sessions.end()) {
        if (it->second.served) QvRemoveQueueSource(it->second.fd);
        Retire(lib, it->second.fd);
        lib.sessions.erase(it);
        lib.kinds.erase(h);
    }
    UpdateTrapSocket(lib);
}

HSNMP_ENTITY MakeEntity(Library& lib, HSNMP_SESSION session, const Address& a, int32_t version, bool portSet) {
    HSNMP_ENTITY h = NewHandle(lib, Kind::Entity);
    Entity& e = lib.entities[h];
    e.session = session;
    e.addr = a;
    e.version = version;
    e.portSet = portSet;
    return h;
}

HSNMP_CONTEXT MakeContext(Library& lib, HSNMP_SESSION session, std::vector<uint8_t> community) {
    HSNMP_CONTEXT h = NewHandle(lib, Kind::Context);
    Context& c = lib.contexts[h];
    c.session = session;
    c.community = std::move(community);
    return h;
}

}  // namespace qvwinsnmp
