// The WinSNMP side of askwatch: session, listening entities, and the
// handling of each arriving request.
#include "listener.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include <valuetext.h>
#include <winsnmp/holders.h>

// The context NotificationWndProc forwards to; while it is null, notifications are dropped.
CListenContext* g_listenContext = nullptr;

namespace {

// Names for the translate mode SnmpStartup reports; any other value prints as empty text.
const char* TranslateModeName(smiUINT32 mode) {
    switch (mode) {
    case 0: return "Translated";
    case 1: return "Untranslated V1";
    case 2: return "Untranslated V2";
    default: return "";
    }
}

const char* RetransmitModeName(smiUINT32 mode) {
    switch (mode) {
    case 0: return "Not executing the retransmission policy.";
    case 1: return "Executing the retransmission policy.";
    default: return "";
    }
}

// Descriptors of a value that WinSNMP handed out.
void FreeValue(smiVALUE& value) { QvSnmpFreeValueDescriptors(value); }

}  // namespace

CListenContext::CListenContext(HWND window, UINT message) : window_(window), message_(message) {}

CListenContext::~CListenContext() { Cleanup(); }

// Must succeed before Listen. started_ lets Cleanup call SnmpCleanup only after a successful
// SnmpStartup. Returns 1 on success, 0 on failure.
int CListenContext::Startup() {
    if (!SnmpStartup(&major_, &minor_, &level_, &translateMode_, &retransmitMode_)) return 0;
    started_ = true;
    if (g_options.printVersion) {
        printf("\n\nWinSNMP module version:\n");
        printf("\n  Major version: %d", static_cast<int>(major_));
        printf("\n  Minor version: %d", static_cast<int>(minor_));
        printf("\n  Level: %d", static_cast<int>(level_));
        printf("\n  Translate mode: %s", TranslateModeName(translateMode_));
        printf("\n  Retransmit mode: %s", RetransmitModeName(retransmitMode_));
        printf("\n");
        printf("\nVendor information:\n");
        printf("\n");
        smiVENDORINFO vendor;
        // Zeroed so that fields SnmpGetVendorInfo leaves unset print as empty text.
        memset(&vendor, 0, sizeof vendor);
        SnmpGetVendorInfo(&vendor);
        // The fields need not be terminated.
        printf("  Vendor name: %.*s\n", static_cast<int>(sizeof vendor.vendorName), vendor.vendorName);
        printf("  Vendor contact: %.*s\n", static_cast<int>(sizeof vendor.vendorContact),
               vendor.vendorContact);
        printf("  Version: %.*s (%.*s)\n", static_cast<int>(sizeof vendor.vendorVersionId),
               vendor.vendorVersionId, static_cast<int>(sizeof vendor.vendorVersionDate),
               vendor.vendorVersionDate);
        printf("  Vendor IANA enterprise number: %u\n", vendor.vendorEnterprise);
    }
    return 1;
}

// Copies the required community with its length; with a null `community`, CheckCommunity accepts
// any.
int CListenContext::Listen(uint16_t udpPort, uint16_t ipxPort, const char* community) {
    if (community) {
        size_t n = strlen(community);
        communityText_ = static_cast<char*>(malloc(n + 1));
        if (communityText_) {
            memcpy(communityText_, community, n + 1);
            communityLength_ = static_cast<uint32_t>(n);
        }
    }

    // The session reports arriving messages by sending `message_` to `window_`.
    session_.reset(SnmpOpen(window_, message_));
    if (!session_) {
        printf("\nSession creation failed: %d", static_cast<int>(SnmpGetLastError(0)));
        return 0;
    }

    // Both transports go through the same steps. A transport whose entity cannot be made or cannot
    // listen is reported and skipped, and Listen still returns 1 once the session exists, even if
    // neither listens.
    struct Transport {
        const char* address;
        uint16_t port;
        const char* creationFailed;
        const char* listenFailed;
        qvsnmp::ScopedEntity* entity;
    } transports[] = {
        {"0.0.0.0", udpPort, "\nIP entity creation failed: %d", "\nIP/UDP entity listen failed: %d",
         &udpEntity_},
        {"00000000:000000000000", ipxPort, "\nIPX entity creation failed: %d",
         "\nIPX entity listen failed: %d", &ipxEntity_},
    };
    for (const Transport& t : transports) {
        qvsnmp::ScopedEntity entity(SnmpStrToEntity(session_.get(), t.address));
        if (!entity) {
            printf(t.creationFailed, static_cast<int>(SnmpGetLastError(0)));
            continue;
        }
        SnmpSetRetry(entity.get(), 4);
        SnmpSetTimeout(entity.get(), 500);
        // The retransmit mode takes no entity and applies to the whole application, so each pass
        // sets the same value again.
        SnmpSetRetransmitMode(SNMPAPI_OFF);
        SnmpSetPort(entity.get(), t.port);
        if (!SnmpListen(entity.get(), SNMPAPI_ON)) {
            printf(t.listenFailed, static_cast<int>(SnmpGetLastError(0)));
            continue;
        }
        *t.entity = std::move(entity);
    }
    return 1;
}

void CListenContext::PrintEntityPort(HSNMP_ENTITY entity) {
    smiUINT32 port = 0;
    SnmpGetEntityPort(entity, &port);
    printf(" port: %d", static_cast<int>(port));
}

void CListenContext::PrintListenInfo() {
    if (udpEntity_) {
        smiUINT32 port = 0;
        SnmpGetEntityPort(udpEntity_.get(), &port);
        printf("\nListening for IP/UDP SNMP requests on port %d", static_cast<int>(port));
    }
    if (ipxEntity_) {
        smiUINT32 port = 0;
        SnmpGetEntityPort(ipxEntity_.get(), &port);
        printf("\nListening for IPX SNMP requests on port %d", static_cast<int>(port));
    }
    printf("\nValid community: %s", communityText_ ? communityText_ : "None");
}

// What one received request holds, released when it goes. The agent-side
// entity is one of the listening entities, which stay; any other is owned.
struct CListenContext::Request {
    qvsnmp::ScopedEntity source;
    HSNMP_ENTITY destination = 0;
    qvsnmp::ScopedEntity foreignDestination;
    qvsnmp::ScopedContext context;
    qvsnmp::ScopedPdu pdu;
    qvsnmp::ScopedVbl bindings;
    smiINT32 requestId = 0;
};

// A nonzero wParam carries an error; NOOP and transport timeouts pass silently. Otherwise one
// message is received and counted, then endpoints, community and PDU are checked in turn, each
// printing why and stopping at the first failure; only a request passing all three has its
// bindings printed and is answered.
void CListenContext::OnSnmpNotification(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    (void)window;
    (void)message;
    (void)lParam;
    if (wParam != 0) {
        if (wParam != SNMPAPI_NOOP && wParam != SNMPAPI_TL_TIMEOUT)
            printf("\nMessage received ... Unhandled WinSNMP error %d.", static_cast<int>(wParam));
        return;
    }
    Request request;
    if (!Receive(request)) return;
    ++requestCount_;
    printf("\n\nSNMP request # %d received", static_cast<int>(requestCount_));
    if (PrintEndpoints(request) && CheckCommunity(request) && ReadRequest(request)) {
        PrintBindings(request.bindings.get());
        AnswerNoSuchName(request);
    }
    fflush(stdout);
}

bool CListenContext::Receive(Request& request) {
    HSNMP_ENTITY destination = 0;
    // SnmpRecvMsg fills the holders directly; a NOOP error only means nothing was waiting.
    if (!SnmpRecvMsg(session_.get(), request.source.out(), &destination, request.context.out(), request.pdu.out())) {
        SNMPAPI_STATUS error = SnmpGetLastError(session_.get());
        if (error != SNMPAPI_NOOP)
            printf("\nMessage received ... Unhandled WinSNMP  SnmpRecvMsg error %d.", static_cast<int>(error));
        return false;
    }
    request.destination = destination;
    // The listening entities belong to the members and serve later requests, so only a destination
    // that is neither is handed to the request to release.
    if (destination != udpEntity_.get() && destination != ipxEntity_.get())
        request.foreignDestination.reset(destination);
    return true;
}

// The transport, then both ends; false at the first one that cannot be told.
bool CListenContext::PrintEndpoints(const Request& request) {
    // A request that reached neither listening entity stops here, so it is never answered.
    const HSNMP_ENTITY destination = request.destination;
    if (destination && destination == udpEntity_.get()) {
        printf("\nTransport layer: %s", "IP/UDP");
    } else if (destination && destination == ipxEntity_.get()) {
        printf("\nTransport layer: %s", "IPX");
    } else {
        printf("\nBad agent entity.");
        return false;
    }
    // One 30-byte buffer serves both ends in turn.
    char text[30];
    if (!SnmpEntityToStr(request.source.get(), sizeof text, text)) {
        printf("\nBad manager entity.");
        return false;
    }
    printf("\nManager (remote side): %s", text);
    PrintEntityPort(request.source.get());
    if (!SnmpEntityToStr(destination, sizeof text, text)) {
        printf("\nBad agent entity.");
        return false;
    }
    printf("\nAgent (this side): %s", text);
    PrintEntityPort(destination);
    return true;
}

// Prints the request's community; false when it cannot be read or differs
// from the one required.
bool CListenContext::CheckCommunity(const Request& request) {
    qvsnmp::ScopedOctets community;
    if (!SnmpContextToStr(request.context.get(), community.out())) {
        printf("\nBad community.");
        return false;
    }
    const smiOCTETS& c = community.get();
    // At most 30 bytes, up to a NUL, with control bytes escaped: any host
    // may send a community.
    const uint32_t n = c.len < 30 ? c.len : 30;
    const char* bytes = reinterpret_cast<const char*>(c.ptr);
    const size_t shown = n ? strnlen(bytes, n) : 0;
    printf("\nCommunity: %s", valuetext::EscapeControls(bytes, shown).c_str());
    // The comparison uses the full received length and every byte, not the shown part: with
    // "public" required, "public\0x" (length 8) does not match. A required community of length 0
    // accepts only an empty one.
    if (communityText_ &&
        (c.len != communityLength_ || (communityLength_ && memcmp(c.ptr, communityText_, communityLength_) != 0))) {
        printf("\nCommunity does not match.");
        return false;
    }
    return true;
}

// Takes the request id and the bindings; false for a PDU that is not read
// or is a response (nothing answers a response).
bool CListenContext::ReadRequest(Request& request) {
    smiINT type = 0, errorStatus = 0, errorIndex = 0;
    HSNMP_VBL bindings = 0;
    // The request id is kept for the answer so the manager can match it; the bindings handle is
    // adopted before the type check, so it is released even for a refused response.
    if (!SnmpGetPduData(request.pdu.get(), &type, &request.requestId, &errorStatus, &errorIndex, &bindings))
        return false;
    request.bindings.reset(bindings);
    if (type == SNMP_PDU_RESPONSE) {
        printf("\nPDU type response - refused.");
        return false;
    }
    return true;
}

void CListenContext::PrintBindings(HSNMP_VBL bindings) {
    SNMPAPI_STATUS count = SnmpCountVbl(bindings);
    printf("\nInput bindings (%d):", static_cast<int>(count));
    // WinSNMP numbers bindings from 1. A binding that cannot be read leaves its numbered line
    // empty and frees nothing.
    for (smiUINT32 i = 1; i <= count; ++i) {
        printf("\n  %2d: ", static_cast<int>(i));
        qvsnmp::ScopedOid oid;
        smiVALUE value;
        memset(&value, 0, sizeof value);
        if (!SnmpGetVb(bindings, i, oid.out(), &value)) continue;
        PrintVarBind(&oid.get(), &value, FORMAT_OID_NUMERIC | FORMAT_MARKER | FORMAT_SYNTAX | FORMAT_VALUE);
        FreeValue(value);
    }
}

// Every request is answered noSuchName on its first binding, from the
// entity it reached.
void CListenContext::AnswerNoSuchName(Request& request) {
    // The received PDU is reused: it becomes a response with status noSuchName at index 1, keeping
    // the request id and bindings, and goes back from the entity that received it to the source
    // under the same context.
    printf("\nReturning '%s' error for binding # %d", "no such name", 1);
    const smiINT answerType = SNMP_PDU_RESPONSE;
    const smiINT answerStatus = SNMP_ERROR_NOSUCHNAME;
    const smiINT answerIndex = 1;
    const HSNMP_VBL bindings = request.bindings.get();
    SnmpSetPduData(request.pdu.get(), &answerType, &request.requestId, &answerStatus, &answerIndex, &bindings);
    SnmpSendMsg(session_.get(), request.destination, request.source.get(), request.context.get(), request.pdu.get());
}

int CListenContext::PrintVarBind(const smiOID* oid, const smiVALUE* value, uint32_t options) {
    return valuetext::PrintBinding(oid, value, options, valuetext::ListenerStyle());
}

// Releases the community copy, then both entities before the session they were made in, and calls
// SnmpCleanup only after a successful Startup. A second call finds everything released and returns
// 0; the destructor calls it.
int CListenContext::Cleanup() {
    if (communityText_) {
        free(communityText_);
        communityText_ = nullptr;
        communityLength_ = 0;
    }
    udpEntity_.reset();
    ipxEntity_.reset();
    session_.reset();
    if (!started_) return 0;
    started_ = false;
    return SnmpCleanup() ? 1 : 0;
}

// Only ASKWATCH_NOTIFICATION_MESSAGE reaches the context; creation and destruction are
// acknowledged with 0 and everything else goes to DefWindowProcA.
LRESULT CALLBACK NotificationWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE:
    case WM_DESTROY:
        return 0;
    case ASKWATCH_NOTIFICATION_MESSAGE:
        if (g_listenContext) g_listenContext->OnSnmpNotification(window, message, wParam, lParam);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}
