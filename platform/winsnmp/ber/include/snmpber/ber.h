// BER codec for SNMPv1 and SNMPv2c messages.
//
// A message is decoded into plain owned C++ values, and encoded back. The
// decoder treats its input as untrusted: every length is checked against
// the bytes that remain, integers must fit their type, OIDs are bounded,
// and any fault is reported as an Error, never as an exception or a read
// outside the buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace snmpber {

// Message versions as they appear on the wire.
inline constexpr int32_t kVersion1 = 0;
inline constexpr int32_t kVersion2c = 1;

// PDU tags.
inline constexpr uint8_t kGet = 0xA0;
inline constexpr uint8_t kGetNext = 0xA1;
inline constexpr uint8_t kResponse = 0xA2;
inline constexpr uint8_t kSet = 0xA3;
inline constexpr uint8_t kTrapV1 = 0xA4;
inline constexpr uint8_t kGetBulk = 0xA5;
inline constexpr uint8_t kInform = 0xA6;
inline constexpr uint8_t kTrapV2 = 0xA7;
inline constexpr uint8_t kReport = 0xA8;

// Value syntaxes; the numbers are the WinSNMP syntax codes (and, but for
// BITS, the wire tags).
enum class Syntax : uint8_t {
    Integer = 0x02,
    Bits = 0x03,          // sent as OCTET STRING, as SMIv2 does
    OctetString = 0x04,
    Null = 0x05,
    Oid = 0x06,
    IpAddress = 0x40,
    Counter32 = 0x41,
    Gauge32 = 0x42,
    TimeTicks = 0x43,
    Opaque = 0x44,
    NsapAddr = 0x45,
    Counter64 = 0x46,
    UInteger32 = 0x47,
    NoSuchObject = 0x80,
    NoSuchInstance = 0x81,
    EndOfMibView = 0x82,
};

// The longest OID that is encoded or accepted.
inline constexpr size_t kMaxOidLength = 128;
// The largest message handled (a UDP datagram's payload).
inline constexpr size_t kMaxMessageSize = 65507;

using Oid = std::vector<uint32_t>;

// A typed value. Which member counts depends on `syntax`:
//   Integer                                  -> integer
//   Counter32, Gauge32, TimeTicks, UInteger32 -> unsigned32
//   Counter64                                -> counter64
//   OctetString, Bits, Opaque, NsapAddr,
//   IpAddress (exactly 4 bytes)              -> bytes
//   Oid                                      -> oid
//   Null and the three exceptions            -> nothing
struct Value {
    Syntax syntax = Syntax::Null;
    int32_t integer = 0;
    uint32_t unsigned32 = 0;
    uint64_t counter64 = 0;
    std::vector<uint8_t> bytes;
    Oid oid;

    static Value Null() { return {}; }
    static Value Int(int32_t v) { Value x; x.syntax = Syntax::Integer; x.integer = v; return x; }
    static Value Unsigned(Syntax s, uint32_t v) { Value x; x.syntax = s; x.unsigned32 = v; return x; }
    static Value Counter64(uint64_t v) { Value x; x.syntax = Syntax::Counter64; x.counter64 = v; return x; }
    static Value Octets(Syntax s, std::vector<uint8_t> b) { Value x; x.syntax = s; x.bytes = std::move(b); return x; }
    static Value ObjectId(Oid o) { Value x; x.syntax = Syntax::Oid; x.oid = std::move(o); return x; }
    static Value Exception(Syntax s) { Value x; x.syntax = s; return x; }

    // Back to Null, keeping the arrays' room for the next value.
    void Clear() {
        syntax = Syntax::Null;
        integer = 0;
        unsigned32 = 0;
        counter64 = 0;
        bytes.clear();
        oid.clear();
    }

    bool operator==(const Value&) const = default;
};

struct VarBind {
    Oid oid;
    Value value;
    bool operator==(const VarBind&) const = default;
};

struct Message {
    int32_t version = kVersion2c;       // kVersion1 or kVersion2c
    std::vector<uint8_t> community;
    uint8_t pduType = kGet;

    // Every PDU but the SNMPv1 trap.
    int32_t requestId = 0;
    int32_t errorStatus = 0;            // GetBulk: non-repeaters
    int32_t errorIndex = 0;             // GetBulk: max-repetitions

    // SNMPv1 trap only.
    Oid enterprise;
    std::array<uint8_t, 4> agentAddress{};
    int32_t genericTrap = 0;
    int32_t specificTrap = 0;
    uint32_t timeStamp = 0;

    std::vector<VarBind> bindings;

    bool operator==(const Message&) const = default;
};

enum class Error : uint8_t {
    None = 0,
    Truncated,          // a length runs past the end of the data
    BadTag,             // an unexpected or unknown tag
    BadLength,          // indefinite, over-long or malformed length
    TrailingData,       // bytes after the message or inside a closed item
    BadInteger,         // an integer that does not fit its type
    BadOid,             // malformed OID encoding or arcs
    OidTooLong,         // more than kMaxOidLength sub-identifiers
    BadValue,           // e.g. an IpAddress that is not 4 bytes, a NULL with content
    BadVersion,         // not SNMPv1 or SNMPv2c
    BadPduType,         // unknown PDU, or one the version does not have
    TooLarge,           // the message exceeds kMaxMessageSize
};

// A short English text for an error ("truncated", ...).
const char* errorText(Error e);

// Encodes `msg` into `out` (replacing its contents). Fails with BadOid,
// OidTooLong, BadValue, BadVersion or BadPduType for a message that cannot
// be put on the wire, and with TooLarge beyond kMaxMessageSize.
Error encode(const Message& msg, std::vector<uint8_t>& out);

// What the decoder takes beyond strict BER, for a receiver that answers
// for each binding itself.
struct DecodeRules {
    // A binding's name of length 0 (06 00) is an empty OID instead of
    // BadOid, so that the binding can be answered on its own rather than
    // the whole message being dropped. OID values and the trap's enterprise
    // stay strict.
    bool emptyNames = false;
};

// Decodes one whole message. On failure `out` is left in an unspecified
// but valid state.
Error decode(std::span<const uint8_t> data, Message& out, DecodeRules rules = {});
inline Error decode(const uint8_t* data, size_t size, Message& out, DecodeRules rules = {}) {
    return decode(std::span<const uint8_t>(data, size), out, rules);
}

}  // namespace snmpber
