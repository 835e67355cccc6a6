// Entities and contexts.
#include "library.h"
#include "settings.h"
#include "values.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

using namespace qvwinsnmp;

// Parses dotted IPv4 text with inet_pton into a new entity of session `h`, addressed to the agent
// port. Host names and other text fail, and the IPX node form gets its own status.
HSNMP_ENTITY SnmpStrToEntity(HSNMP_SESSION h, LPCSTR text) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        // The session is checked before the text, so an unknown session is recorded only as the
        // library's last error, since no session is passed to Fail.
        if (!Find(lib.sessions, h)) return Fail(lib, SNMPAPI_SESSION_INVALID);
        if (!text) return Fail(lib, SNMPAPI_ENTITY_UNKNOWN, h);
        in_addr a{};
        if (inet_pton(AF_INET, text, &a) != 1) {
            // IPX network:node ("00000000:000000000000"): no such transport here.
            const char* colon = std::strchr(text, ':');
            if (colon && colon - text == 8 && std::strlen(colon + 1) == 12 &&
                std::strspn(text, "0123456789abcdefABCDEF") == 8 && std::strspn(colon + 1, "0123456789abcdefABCDEF") == 12)
                return Fail(lib, SNMPAPI_TL_NOT_SUPPORTED, h);
            return Fail(lib, SNMPAPI_ENTITY_UNKNOWN, h);
        }
        // Only SNMPAPI_UNTRANSLATED_V1 makes a v1 entity; every other translate mode gives v2c.
        int32_t version = lib.translateMode == SNMPAPI_UNTRANSLATED_V1 ? kVersionV1 : kVersionV2c;
        // portSet stays false because the port is the default agent port, not one chosen through
        // SnmpSetPort.
        return MakeEntity(lib, h, Address{a.s_addr, qvwinsnmp::AgentPort()}, version, false);
    });
}

// Writes only the dotted address; the port is not part of the text.
SNMPAPI_STATUS SnmpEntityToStr(HSNMP_ENTITY h, smiUINT32 size, LPSTR out) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        Entity* e = Find(lib.entities, h);
        if (!e) return Fail(lib, SNMPAPI_ENTITY_INVALID);
        // A size of 0 is refused because the truncating branch writes out[size - 1].
        if (!out || size == 0) return Fail(lib, SNMPAPI_SIZE_INVALID, e->session);
        char text[INET_ADDRSTRLEN];
        in_addr a{e->addr.ip};
        inet_ntop(AF_INET, &a, text, sizeof text);
        size_t n = std::strlen(text);
        if (n + 1 > size) {
            std::memcpy(out, text, size - 1);
            out[size - 1] = '\0';
            return Fail(lib, SNMPAPI_OUTPUT_TRUNCATED, e->session);
        }
        std::memcpy(out, text, n + 1);
        return SNMPAPI_SUCCESS;
    });
}

SNMPAPI_STATUS SnmpFreeEntity(HSNMP_ENTITY h) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        if (!Find(lib.entities, h)) return Fail(lib, SNMPAPI_ENTITY_INVALID);
        // Only a listening socket changes what the receive thread watches.
        if (FreeEntityLocked(lib, h)) {
            Wake(lib);
            Flush(lib);
        }
        return SNMPAPI_SUCCESS;
    });
}

SNMPAPI_STATUS SnmpSetPort(HSNMP_ENTITY h, UINT port) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        Entity* e = Find(lib.entities, h);
        if (!e) return Fail(lib, SNMPAPI_ENTITY_INVALID);
        // Port 0 is accepted.
        if (port > 65535) return Fail(lib, SNMPAPI_TL_INVALID_PARAM, e->session);
        // A listening socket is already bound to the old port, so changing the port then would
        // leave the entity and its socket disagreeing.
        if (e->listenFd >= 0) return Fail(lib, SNMPAPI_TL_IN_USE, e->session);   // stop listening first
        e->addr.port = static_cast<uint16_t>(port);
        e->portSet = true;
        return SNMPAPI_SUCCESS;
    });
}

HSNMP_CONTEXT SnmpStrToContext(HSNMP_SESSION h, smiLPCOCTETS text) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        if (!Find(lib.sessions, h)) return Fail(lib, SNMPAPI_SESSION_INVALID);
        // A zero length with a null pointer is allowed and makes an empty community.
        if (!text || (text->len && !text->ptr)) return Fail(lib, SNMPAPI_CONTEXT_INVALID, h);
        if (text->len > snmpber::kMaxMessageSize) return Fail(lib, SNMPAPI_SIZE_INVALID, h);
        // The byte copy may throw std::bad_alloc, which Locked turns into SNMPAPI_ALLOC_ERROR
        // before anything was filed.
        return MakeContext(lib, h, std::vector<uint8_t>(text->ptr, text->ptr + text->len));
    });
}

SNMPAPI_STATUS SnmpContextToStr(HSNMP_CONTEXT h, smiLPOCTETS out) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        Context* c = Find(lib.contexts, h);
        if (!c) return Fail(lib, SNMPAPI_CONTEXT_INVALID);
        if (!out) return Fail(lib, SNMPAPI_OPERATION_INVALID, c->session);
        // A CopyOut failure is reported as an allocation error on the context's session.
        if (!CopyOut(c->community.data(), c->community.size(), out->len, out->ptr))
            return Fail(lib, SNMPAPI_ALLOC_ERROR, c->session);
        return SNMPAPI_SUCCESS;
    });
}

SNMPAPI_STATUS SnmpFreeContext(HSNMP_CONTEXT h) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        // A context holds no socket, so erasing it from contexts and kinds is enough and keeps
        // HandlesAgree true.
        if (!lib.contexts.erase(h)) return Fail(lib, SNMPAPI_CONTEXT_INVALID);
        lib.kinds.erase(h);
        return SNMPAPI_SUCCESS;
    });
}
