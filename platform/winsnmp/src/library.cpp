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

SNMPAPI_STATUS Fail(Library& L, SNMPAPI_STATUS code, HSNMP_SESSION session) {
    L.lastError = code;
    if (auto it = L.sessions.find(session); it != L.sessions.end()) it->second.lastError = code;
    return SNMPAPI_FAILURE;
}

uint32_t NewHandle(Library& L, Kind kind) {
    do {
        ++L.nextHandle;
    } while (L.nextHandle == 0 || L.kinds.count(L.nextHandle));
    L.kinds[L.nextHandle] = kind;
    return L.nextHandle;
}

void Wake(Library& L) {
    if (L.wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t r = write(L.wakeFd, &one, sizeof one);
        (void)r;
    }
}

void Retire(Library& L, int fd) {
    if (fd >= 0) L.retired.push_back(fd);
}

void Flush(Library& L, std::unique_lock<std::mutex>& lock) {
    if (L.retired.empty()) return;
    if (L.receiver.joinable() && !L.stopping) {
        uint64_t seen = L.passes;
        Wake(L);
        L.passed.wait(lock, [&] { return L.passes != seen || L.stopping; });
    }
    for (int fd : L.retired) close(fd);
    L.retired.clear();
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

bool FreeEntityLocked(Library& L, HSNMP_ENTITY h) {
    auto it = L.entities.find(h);
    if (it == L.entities.end()) return false;
    const bool listening = it->second.listenFd >= 0;
    Retire(L, it->second.listenFd);
    L.entities.erase(it);
    L.kinds.erase(h);
    return listening;
}

void UpdateTrapSocket(Library& L) {
    bool wanted = std::any_of(L.sessions.begin(), L.sessions.end(), [](auto& p) { return p.second.registered; });
    if (!wanted && L.trapFd >= 0) {
        Retire(L, L.trapFd);
        L.trapFd = -1;
    }
}

void CloseSessionLocked(Library& L, HSNMP_SESSION h) {
    auto owned = [&](auto& table) {
        for (auto it = table.begin(); it != table.end();) {
            if (it->second.session == h) {
                L.kinds.erase(it->first);
                it = table.erase(it);
            } else {
                ++it;
            }
        }
    };
    std::vector<HSNMP_ENTITY> ents;
    for (auto& [eh, e] : L.entities)
        if (e.session == h) ents.push_back(eh);
    for (auto eh : ents) FreeEntityLocked(L, eh);
    owned(L.contexts);
    owned(L.pdus);
    owned(L.vbls);
    auto it = L.sessions.find(h);
    if (it != L.sessions.end()) {
        if (it->second.served) QvRemoveQueueSource(it->second.fd);
        Retire(L, it->second.fd);
        L.sessions.erase(it);
        L.kinds.erase(h);
    }
    UpdateTrapSocket(L);
}

HSNMP_ENTITY MakeEntity(Library& L, HSNMP_SESSION session, const Address& a, int32_t version, bool portSet) {
    HSNMP_ENTITY h = NewHandle(L, Kind::Entity);
    Entity& e = L.entities[h];
    e.session = session;
    e.addr = a;
    e.version = version;
    e.portSet = portSet;
    return h;
}

HSNMP_CONTEXT MakeContext(Library& L, HSNMP_SESSION session, std::vector<uint8_t> community) {
    HSNMP_CONTEXT h = NewHandle(L, Kind::Context);
    Context& c = L.contexts[h];
    c.session = session;
    c.community = std::move(community);
    return h;
}

}  // namespace qvwinsnmp
