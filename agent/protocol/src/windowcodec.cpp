/*
 * Converts between WinSNMP OID and value descriptors and the fixed inline arrays of a shared
 * command window. It also keeps the window header and a client's private event name. Packing
 * copies the caller's data into the record and zero-fills the unused tail. Viewing loads each
 * length word once, bounds that copy, and points the descriptor into the record without copying.
 * Each helper takes its limit and refusal code as parameters, so one body serves both requests and
 * replies.
 */
#include "windowcodec.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/random.h>
#include <utility>

namespace {

// A peer may rewrite the window while we read it: take each length word once
// and decide on that copy only.
uint32_t LoadOnce(const uint32_t& word) { return __atomic_load_n(&word, __ATOMIC_RELAXED); }

// Syntaxes that carry no number at all.
bool IsEmptySyntax(uint32_t syntax) {
    switch (syntax) {
    case SNMP_SYNTAX_NULL:
    case SNMP_SYNTAX_NOSUCHOBJECT:
    case SNMP_SYNTAX_NOSUCHINSTANCE:
    case SNMP_SYNTAX_ENDOFMIBVIEW:
        return true;
    default:
        return false;
    }
}

// Every check runs before any write, so a refused pack leaves the record untouched; max must not
// exceed CW_OID_CAPACITY or the tail length would wrap. Example: len 3 copies 12 bytes and zeroes
// the remaining words.
uint32_t PackOid(const smiOID& oid, InlineOid& out, uint32_t max, uint32_t refusal) {
    const uint32_t len = oid.len;
    if (len > max || (len != 0 && oid.ptr == nullptr)) return refusal;
    out.length = len;
    out.pointerWord = 0;
    if (len != 0) std::memcpy(out.ids, oid.ptr, len * sizeof(uint32_t));
    std::memset(out.ids + len, 0, (CW_OID_CAPACITY - len) * sizeof(uint32_t));
    return RC_SUCCESS;
}

// Only the single loaded length is checked and used, so a peer rewriting it afterwards cannot
// widen the view.
uint32_t ViewOid(InlineOid& in, smiOID& out, uint32_t max, uint32_t refusal) {
    const uint32_t len = LoadOnce(in.length);
    if (len > max) {
        out.len = 0;
        out.ptr = nullptr;
        return refusal;
    }
    out.len = len;
    out.ptr = in.ids;
    return RC_SUCCESS;
}

}  // namespace

void InitCommandWindow(CommandWindow& window) {
    std::memset(&window, 0, sizeof window);
    window.header.magic = CW_MAGIC;
    window.header.size = CW_WINDOW_SIZE;
    window.header.version = CW_VERSION;
    window.header.command = CW_NO_COMMAND;
}

bool IsValidHeader(const CommandWindowHeader& header) {
    return LoadOnce(header.magic) == CW_MAGIC && LoadOnce(header.size) == CW_WINDOW_SIZE &&
           LoadOnce(header.version) == CW_VERSION;
}

// Only words that differ are stored, with release ordering, so an intact header is never written.
void RepairHeader(CommandWindowHeader& header) {
    const std::pair<uint32_t*, uint32_t> words[] = {
        {&header.magic, CW_MAGIC}, {&header.size, CW_WINDOW_SIZE}, {&header.version, CW_VERSION}};
    for (const auto& [word, value] : words) {
        if (LoadOnce(*word) != value)
            __atomic_store_n(word, value, __ATOMIC_RELEASE);
    }
}

uint32_t PackRequestOid(const smiOID& oid, InlineOid& out) {
    return PackOid(oid, out, CW_MAX_REQUEST_OID, RC_BAD_OID);
}

uint32_t PackReplyOid(const smiOID& oid, InlineOid& out) {
    return PackOid(oid, out, CW_MAX_REPLY_OID, RC_BAD_DATA_OBJECT);
}

uint32_t ViewRequestOid(InlineOid& in, smiOID& out) {
    return ViewOid(in, out, CW_MAX_REQUEST_OID, RC_BAD_OID);
}

// The client bounds replies by CW_MAX_ACCEPTED_OID, not the packing limit; the tests expect a
// reply OID of 128 to pack but be refused here.
uint32_t ViewReplyOid(InlineOid& in, smiOID& out) {
    return ViewOid(in, out, CW_MAX_ACCEPTED_OID, RC_BAD_DATA_OBJECT);
}

// The syntax picks the layout: octets put their length in word1 and the bytes in data; an OID puts
// its count in word1 and count*4 bytes in data; Counter64 sends high then low half; empty syntaxes
// send zeros; others send uNumber in word1.
uint32_t PackValue(const smiVALUE& value, InlineValue& out) {
    const uint32_t syntax = value.syntax;
    uint32_t word1 = 0;
    uint32_t word2 = 0;
    const void* data = nullptr;
    size_t bytes = 0;
    if (QvSnmpSyntaxHoldsOctets(syntax)) {
        word1 = value.value.string.len;
        if (word1 > CW_MAX_VALUE_OCTETS) return RC_BAD_DATA_OBJECT;
        data = value.value.string.ptr;
        bytes = word1;
    } else if (syntax == SNMP_SYNTAX_OID) {
        word1 = value.value.oid.len;
        if (word1 > CW_MAX_VALUE_OID) return RC_BAD_DATA_OBJECT;
        data = value.value.oid.ptr;
        bytes = size_t{word1} * sizeof(uint32_t);
    } else if (syntax == SNMP_SYNTAX_CNTR64) {
        word1 = value.value.hNumber.hipart;
        word2 = value.value.hNumber.lopart;
    } else if (!IsEmptySyntax(syntax)) {
        word1 = value.value.uNumber;
    }
    // A null pointer is refused only behind a non-zero length, and before any write, so empty
    // strings and OIDs need no data.
    if (bytes != 0 && data == nullptr) return RC_BAD_DATA_OBJECT;

    out.syntax = syntax;
    out.word1 = word1;
    out.word2 = word2;
    if (bytes != 0) std::memcpy(out.data.octets, data, bytes);
    std::memset(out.data.octets + bytes, 0, CW_VALUE_DATA_SIZE - bytes);
    return RC_SUCCESS;
}

// All three words are loaded once before deciding. Zeroing out means a refused view keeps only its
// syntax. Any syntax not listed reads word1 as a number, never as a length.
uint32_t ViewValue(InlineValue& in, smiVALUE& out) {
    const uint32_t syntax = LoadOnce(in.syntax);
    const uint32_t word1 = LoadOnce(in.word1);
    const uint32_t word2 = LoadOnce(in.word2);
    std::memset(&out, 0, sizeof out);
    out.syntax = syntax;
    if (QvSnmpSyntaxHoldsOctets(syntax)) {
        if (word1 > CW_MAX_VALUE_OCTETS) return RC_BAD_DATA_OBJECT;
        out.value.string.len = word1;
        out.value.string.ptr = in.data.octets;
    } else if (syntax == SNMP_SYNTAX_OID) {
        if (word1 > CW_MAX_VALUE_OID) return RC_BAD_DATA_OBJECT;
        out.value.oid.len = word1;
        out.value.oid.ptr = in.data.ids;
    } else if (syntax == SNMP_SYNTAX_CNTR64) {
        out.value.hNumber.hipart = word1;
        out.value.hNumber.lopart = word2;
    } else {
        out.value.uNumber = word1;
    }
    return RC_SUCCESS;
}

// Never refuses: an OID that is too long or lacks data is stored as length 0, and the strict bound
// keeps at most CW_OID_CAPACITY-1 sub-identifiers.
void FillInfoOid(const smiOID& oid, InfoOid& out) {
    uint32_t len = oid.len;
    if (len >= CW_OID_CAPACITY || (len != 0 && oid.ptr == nullptr)) len = 0;
    out.length = len;
    if (len != 0) std::memcpy(out.ids, oid.ptr, len * sizeof(uint32_t));
    std::memset(out.ids + len, 0, (CW_OID_CAPACITY - len) * sizeof(uint32_t));
}

uint32_t ViewInfoOid(InfoOid& in, smiOID& out) {
    const uint32_t len = LoadOnce(in.length);
    if (len >= CW_OID_CAPACITY) {
        out.len = 0;
        out.ptr = nullptr;
        return RC_BAD_DATA_OBJECT;
    }
    out.len = len;
    out.ptr = in.ids;
    return RC_SUCCESS;
}

std::string PrivateEventName(uint32_t transport, uint32_t threadId, uint32_t processId) {
    char text[CW_EVENT_NAME_SIZE];
    int n = std::snprintf(text, sizeof text, CW_PRIVATE_EVENT_FORMAT, CW_RESPONSE_EVENT_NAME,
                          transport, threadId, processId);
    // A negative snprintf count, meaning an encoding error, gives an empty string.
    return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

// Gathers 12 bytes, resuming after short reads and retrying on EINTR; any other failure returns an
// empty string, which IsPrivateEventName rejects.
std::string RandomPrivateEventName() {
    uint32_t bits[3] = {};
    size_t got = 0;
    while (got < sizeof bits) {
        const ssize_t n = getrandom(reinterpret_cast<char*>(bits) + got, sizeof bits - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
        else if (errno != EINTR) return {};
    }
    return PrivateEventName(bits[0], bits[1], bits[2]);
}

bool IsPrivateEventName(std::string_view name) {
    const std::string_view prefix = CW_RESPONSE_EVENT_NAME;
    // The total length must be the prefix plus three groups of '_' and eight lowercase hex digits;
    // uppercase hex is refused below.
    if (name.size() != prefix.size() + 3 * 9 || name.substr(0, prefix.size()) != prefix)
        return false;
    for (size_t group = 0; group < 3; ++group) {
        size_t at = prefix.size() + group * 9;
        if (name[at] != '_') return false;
        for (size_t i = at + 1; i < at + 9; ++i) {
            char c = name[i];
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        }
    }
    return true;
}

void SetPrivateEventName(ConnectAgentRequest& request, std::string_view name) {
    SetText(request.eventName, name);
    request.eventNameLength = static_cast<uint32_t>(TextOf(request.eventName).size());
}

bool ReadPrivateEventName(const ConnectAgentRequest& request, std::string& name) {
    name.clear();
    // Decide on our own copy: the sender can still write to the window.
    char copy[CW_EVENT_NAME_SIZE];
    const uint32_t length = LoadOnce(request.eventNameLength);
    std::memcpy(copy, request.eventName, sizeof copy);
    // Checking a bounded length and a zero at copy[length] proves a terminator inside the copy;
    // the text must then be exactly that long.
    if (length >= CW_EVENT_NAME_SIZE || copy[length] != 0) return false;
    std::string_view text = TextOf(copy);
    if (text.size() != length || !IsPrivateEventName(text)) return false;
    name.assign(text);
    return true;
}
