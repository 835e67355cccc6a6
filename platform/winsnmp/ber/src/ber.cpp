/*
 * Encodes and decodes SNMPv1 and SNMPv2c messages in BER. Decoding walks the input with Reader:
 * header splits off one tag-length item into a child Reader bounded to exactly that item's body,
 * so every nested read stays inside its parent. The read helpers turn each body into Message
 * fields and hand back the first fault as an Error. Encoding runs the other way through RevWriter,
 * writing each item's content before its header, from the last item to the first, and reversing
 * the buffer once at the end. Both directions use versionHasPdu to check that the PDU type belongs
 * to the version.
 */
#include "snmpber/ber.h"

#include <algorithm>
#include <limits>

namespace snmpber {
namespace {

constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagOctets = 0x04;
constexpr uint8_t kTagNull = 0x05;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagSequence = 0x30;

// v1 allows 0xA0 to 0xA4 (Get through the v1 trap); v2c allows 0xA0 to 0xA8 except the v1 trap, so
// GetBulk 0xA5 exists only in v2c.
bool isV1Pdu(uint8_t t) { return t >= kGet && t <= kTrapV1; }
bool isV2Pdu(uint8_t t) { return t >= kGet && t <= kReport && t != kTrapV1; }

bool versionHasPdu(int32_t version, uint8_t type) {
    if (version == kVersion1) return isV1Pdu(type);
    if (version == kVersion2c) return isV2Pdu(type);
    return false;
}

// ---------------------------------------------------------------- decoding

struct Reader {
    // p is the next unread byte and end is one past the last byte this reader may touch; reads
    // never move p past end.
    const uint8_t* p;
    const uint8_t* end;

    size_t left() const { return static_cast<size_t>(end - p); }

    // One tag-length header; `content` then spans exactly the item's body.
    Error header(uint8_t& tag, Reader& content) {
        // At least two bytes are needed: the tag and the first length byte.
        if (left() < 2) return Error::Truncated;
        tag = *p++;
        if ((tag & 0x1F) == 0x1F) return Error::BadTag;   // multi-byte tags: none in SNMP
        uint8_t first = *p++;
        size_t len = 0;
        // Short form is one byte 0 to 127; long form gives in its low 7 bits the count of length
        // bytes that follow, at most 4, e.g. 82 01 00 is 256.
        if (first < 0x80) {
            len = first;
        } else {
            size_t n = first & 0x7F;
            if (n == 0 || n > 4) return Error::BadLength;  // indefinite or absurd
            if (left() < n) return Error::Truncated;
            for (size_t i = 0; i < n; ++i) len = (len << 8) | *p++;
        }
        // The length is checked against what is left after the header, so the body never reaches
        // past the parent.
        if (len > left()) return Error::Truncated;
        content.p = p;
        content.end = p + len;
        // The parent skips over the body; the caller reads it through `content`.
        p += len;
        return Error::None;
    }

    Error expect(uint8_t want, Reader& content) {
        uint8_t tag = 0;
        if (Error e = header(tag, content); e != Error::None) return e;
        // On a wrong tag the header is already consumed; callers stop at the first error.
        return tag == want ? Error::None : Error::BadTag;
    }
};

// Two's-complement content into a 64-bit number; redundant sign bytes are
// tolerated, a value wider than 64 bits is not.
Error signedContent(const Reader& r, int64_t& v) {
    const uint8_t* p = r.p;
    size_t n = r.left();
    if (n == 0) return Error::BadInteger;
    // Drops a leading byte that only repeats the sign of the next: 00 7F becomes 7F and FF 80
    // becomes 80, but 00 80 stays since 80 alone would be negative.
    while (n > 1 && ((p[0] == 0x00 && !(p[1] & 0x80)) || (p[0] == 0xFF && (p[1] & 0x80)))) {
        ++p;
        --n;
    }
    if (n > 8) return Error::BadInteger;
    // A negative value starts from all ones so the shifted-in bytes sign-extend; a single FF gives
    // -1.
    uint64_t u = (p[0] & 0x80) ? ~uint64_t{0} : 0;
    for (size_t i = 0; i < n; ++i) u = (u << 8) | p[i];
    v = static_cast<int64_t>(u);
    return Error::None;
}

Error unsignedContent(const Reader& r, uint64_t& v) {
    const uint8_t* p = r.p;
    size_t n = r.left();
    // A set top bit would make the two's-complement value negative; zero padding is then stripped,
    // so 00 FF FF FF FF reads as 4294967295.
    if (n == 0 || (p[0] & 0x80)) return Error::BadInteger;   // empty or negative
    while (n > 1 && p[0] == 0x00) {
        ++p;
        --n;
    }
    if (n > 8) return Error::BadInteger;
    uint64_t u = 0;
    for (size_t i = 0; i < n; ++i) u = (u << 8) | p[i];
    v = u;
    return Error::None;
}

Error readInt32(Reader& r, int32_t& out) {
    Reader c{};
    if (Error e = r.expect(kTagInteger, c); e != Error::None) return e;
    int64_t v = 0;
    if (Error e = signedContent(c, v); e != Error::None) return e;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return Error::BadInteger;
    out = static_cast<int32_t>(v);
    return Error::None;
}

Error unsigned32Content(const Reader& c, uint32_t& out) {
    uint64_t v = 0;
    if (Error e = unsignedContent(c, v); e != Error::None) return e;
    if (v > std::numeric_limits<uint32_t>::max()) return Error::BadInteger;
    out = static_cast<uint32_t>(v);
    return Error::None;
}

Error oidContent(const Reader& c, Oid& out) {
    // Cleared first, so on failure `out` holds the arcs read so far.
    out.clear();
    // Empty content is refused here; only readOid can allow it.
    if (c.left() == 0) return Error::BadOid;
    const uint8_t* p = c.p;
    bool first = true;
    while (p < c.end) {
        // A sub-identifier beginning with 0x80 would carry a leading zero 7-bit group.
        if (*p == 0x80) return Error::BadOid;   // non-minimal sub-identifier
        uint64_t v = 0;
        bool done = false;
        while (p < c.end) {
            uint8_t b = *p++;
            v = (v << 7) | (b & 0x7F);
            // The cap is the largest first sub-identifier, arc 2 with second arc 0xFFFFFFFF, and
            // it also keeps the 7-bit shifts from overflowing 64 bits.
            if (v > uint64_t{0xFFFFFFFF} + 80) return Error::BadOid;
            if (!(b & 0x80)) {
                done = true;
                break;
            }
        }
        // The content ended while the last byte's top bit still promised more.
        if (!done) return Error::BadOid;
        if (first) {
            first = false;
            // The first sub-identifier packs two arcs as 40a + b: 0 to 39 is arc 0, 40 to 79 arc
            // 1, higher arc 2, e.g. 43 gives 1.3 and 100 gives 2.20.
            uint32_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
            out.push_back(a);
            out.push_back(static_cast<uint32_t>(v - 40u * a));
        } else {
            if (v > 0xFFFFFFFF) return Error::BadOid;
            // The count includes both arcs from the first sub-identifier, so an OID never exceeds
            // kMaxOidLength arcs.
            if (out.size() >= kMaxOidLength) return Error::OidTooLong;
            out.push_back(static_cast<uint32_t>(v));
        }
    }
    return Error::None;
}

// An OID; with `allowEmpty` also one of length 0.
Error readOid(Reader& r, Oid& out, bool allowEmpty = false) {
    Reader c{};
    if (Error e = r.expect(kTagOid, c); e != Error::None) return e;
    if (allowEmpty && c.left() == 0) {
        out.clear();
        return Error::None;
    }
    return oidContent(c, out);
}

Error readValue(Reader& r, int32_t version, Value& v) {
    uint8_t tag = 0;
    Reader c{};
    if (Error e = r.header(tag, c); e != Error::None) return e;
    // Cleared only after a good header, so no field of an earlier value survives into this one.
    v = Value{};
    switch (tag) {
    case kTagInteger: {
        int64_t x = 0;
        if (Error e = signedContent(c, x); e != Error::None) return e;
        if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max())
            return Error::BadInteger;
        v.syntax = Syntax::Integer;
        v.integer = static_cast<int32_t>(x);
        return Error::None;
    }
    case kTagBitString:
    case kTagOctets:
    case static_cast<uint8_t>(Syntax::Opaque):
    case static_cast<uint8_t>(Syntax::NsapAddr):
        // A BIT STRING tag becomes Bits; the other three keep their tag as the syntax, and all
        // take the body raw.
        v.syntax = tag == kTagBitString ? Syntax::Bits : static_cast<Syntax>(tag);
        v.bytes.assign(c.p, c.end);
        return Error::None;
    case static_cast<uint8_t>(Syntax::IpAddress):
        if (c.left() != 4) return Error::BadValue;
        v.syntax = Syntax::IpAddress;
        v.bytes.assign(c.p, c.end);
        return Error::None;
    case kTagNull:
        if (c.left() != 0) return Error::BadValue;
        // Null keeps the default syntax set by the reset above.
        return Error::None;
    case kTagOid:
        v.syntax = Syntax::Oid;
        return oidContent(c, v.oid);
    case static_cast<uint8_t>(Syntax::Counter32):
    case static_cast<uint8_t>(Syntax::Gauge32):
    case static_cast<uint8_t>(Syntax::TimeTicks):
    case static_cast<uint8_t>(Syntax::UInteger32):
        v.syntax = static_cast<Syntax>(tag);
        return unsigned32Content(c, v.unsigned32);
    case static_cast<uint8_t>(Syntax::Counter64):
        // Counter64 and the three exception values do not exist in v1, so a v1 message carrying
        // them fails with BadValue.
        if (version == kVersion1) return Error::BadValue;
        v.syntax = Syntax::Counter64;
        return unsignedContent(c, v.counter64);
    case static_cast<uint8_t>(Syntax::NoSuchObject):
    case static_cast<uint8_t>(Syntax::NoSuchInstance):
    case static_cast<uint8_t>(Syntax::EndOfMibView):
        if (version == kVersion1) return Error::BadValue;
        if (c.left() != 0) return Error::BadValue;
        v.syntax = static_cast<Syntax>(tag);
        return Error::None;
    default:
        return Error::BadTag;
    }
}

Error readBindings(Reader& r, int32_t version, DecodeRules rules, std::vector<VarBind>& out) {
    Reader list{};
    if (Error e = r.expect(kTagSequence, list); e != Error::None) return e;
    out.clear();
    // Bindings are read until the list's body is used up, so an empty list gives none; each must
    // be a SEQUENCE of name then value with nothing after.
    while (list.left() > 0) {
        Reader vb{};
        if (Error e = list.expect(kTagSequence, vb); e != Error::None) return e;
        VarBind b;
        if (Error e = readOid(vb, b.oid, rules.emptyNames); e != Error::None) return e;
        if (Error e = readValue(vb, version, b.value); e != Error::None) return e;
        if (vb.left() != 0) return Error::TrailingData;
        out.push_back(std::move(b));
    }
    return Error::None;
}

// ---------------------------------------------------------------- encoding

// Builds the message back to front, so that every length is known when its
// header is written; the buffer is reversed once at the end.
class RevWriter {
public:
    // The buffer is emptied, so marks count from the message's last byte.
    explicit RevWriter(std::vector<uint8_t>& buf) : b_(buf) { b_.clear(); }
    size_t mark() const { return b_.size(); }
    void byte(uint8_t x) { b_.push_back(x); }
    void bytes(const uint8_t* p, size_t n) {
        // Written last byte first so they read in order after the final reversal.
        for (size_t i = n; i > 0; --i) b_.push_back(p[i - 1]);
    }
    // Closes the item whose content began at `start`.
    void close(size_t start, uint8_t tag) {
        // Short form below 128; otherwise the length bytes go least significant first, then 0x80 |
        // count, e.g. 300 bytes end as 82 01 2C after reversal.
        size_t len = b_.size() - start;
        if (len < 0x80) {
            byte(static_cast<uint8_t>(len));
        } else {
            uint8_t n = 0;
            for (size_t l = len; l; l >>= 8, ++n) byte(static_cast<uint8_t>(l & 0xFF));
            byte(static_cast<uint8_t>(0x80 | n));
        }
        byte(tag);
    }
    void finish() { std::reverse(b_.begin(), b_.end()); }

private:
    std::vector<uint8_t>& b_;
};

void putSigned(RevWriter& w, uint8_t tag, int64_t v) {
    size_t start = w.mark();
    // Least significant byte first (we write backwards); stop when the rest
    // is pure sign extension of the byte just written.
    for (;;) {
        uint8_t lo = static_cast<uint8_t>(v & 0xFF);
        w.byte(lo);
        int64_t rest = v >> 8;
        // Stops once the rest is the sign of `lo`: 128 writes 80, then 00 because 80 alone reads
        // negative, giving 00 80; -1 stops after one FF.
        if ((rest == 0 && !(lo & 0x80)) || (rest == -1 && (lo & 0x80))) break;
        v = rest;
    }
    w.close(start, tag);
}

void putUnsigned(RevWriter& w, uint8_t tag, uint64_t v) {
    size_t start = w.mark();
    uint8_t lo = 0;
    do {
        lo = static_cast<uint8_t>(v & 0xFF);
        w.byte(lo);
        v >>= 8;
    } while (v);
    // An extra zero keeps a value with the top bit set positive, e.g. 200 becomes 00 C8.
    if (lo & 0x80) w.byte(0x00);
    w.close(start, tag);
}

void putBase128(RevWriter& w, uint64_t v) {
    // The last 7-bit group goes first without the continuation bit and the earlier groups follow
    // with it, so 200 comes out as 81 48 after reversal.
    w.byte(static_cast<uint8_t>(v & 0x7F));
    v >>= 7;
    while (v) {
        w.byte(static_cast<uint8_t>(0x80 | (v & 0x7F)));
        v >>= 7;
    }
}

Error putOid(RevWriter& w, const Oid& oid) {
    if (oid.size() > kMaxOidLength) return Error::OidTooLong;
    // A missing first or second arc counts as 0, so an empty OID encodes as 0.0.
    uint32_t a = oid.size() > 0 ? oid[0] : 0;
    uint32_t b = oid.size() > 1 ? oid[1] : 0;
    // Arcs 0 and 1 need a second arc under 40 to keep 40a + b unambiguous; arc 2 takes any second
    // arc.
    if (a > 2 || (a < 2 && b >= 40)) return Error::BadOid;
    size_t start = w.mark();
    for (size_t i = oid.size(); i > 2; --i) putBase128(w, oid[i - 1]);
    // 64-bit because 2 × 40 plus a second arc up to 0xFFFFFFFF overflows 32 bits.
    putBase128(w, uint64_t{a} * 40 + b);
    w.close(start, kTagOid);
    return Error::None;
}

Error putValue(RevWriter& w, int32_t version, const Value& v) {
    size_t start = w.mark();
    switch (v.syntax) {
    case Syntax::Integer:
        putSigned(w, kTagInteger, v.integer);
        return Error::None;
    case Syntax::Bits:
    case Syntax::OctetString:
    case Syntax::Opaque:
    case Syntax::NsapAddr:
    case Syntax::IpAddress:
        if (v.syntax == Syntax::IpAddress && v.bytes.size() != 4) return Error::BadValue;
        w.bytes(v.bytes.data(), v.bytes.size());
        // Bits goes out under the OCTET STRING tag, so decoding it back gives OctetString.
        w.close(start, v.syntax == Syntax::Bits ? kTagOctets : static_cast<uint8_t>(v.syntax));
        return Error::None;
    case Syntax::Null:
        w.close(start, kTagNull);
        return Error::None;
    case Syntax::Oid:
        return putOid(w, v.oid);
    case Syntax::Counter32:
    case Syntax::Gauge32:
    case Syntax::TimeTicks:
    case Syntax::UInteger32:
        putUnsigned(w, static_cast<uint8_t>(v.syntax), v.unsigned32);
        return Error::None;
    case Syntax::Counter64:
        if (version == kVersion1) return Error::BadValue;
        putUnsigned(w, static_cast<uint8_t>(v.syntax), v.counter64);
        return Error::None;
    case Syntax::NoSuchObject:
    case Syntax::NoSuchInstance:
    case Syntax::EndOfMibView:
        if (version == kVersion1) return Error::BadValue;
        w.close(start, static_cast<uint8_t>(v.syntax));
        return Error::None;
    }
    // Reached only by a syntax value outside the enum's named members.
    return Error::BadValue;
}

}  // namespace

const char* errorText(Error e) {
    switch (e) {
    case Error::None: return "no error";
    case Error::Truncated: return "truncated";
    case Error::BadTag: return "unexpected tag";
    case Error::BadLength: return "bad length";
    case Error::TrailingData: return "trailing data";
    case Error::BadInteger: return "integer out of range";
    case Error::BadOid: return "bad object identifier";
    case Error::OidTooLong: return "object identifier too long";
    case Error::BadValue: return "bad value";
    case Error::BadVersion: return "unsupported version";
    case Error::BadPduType: return "bad PDU type";
    case Error::TooLarge: return "message too large";
    }
    return "unknown error";
}

Error encode(const Message& m, std::vector<uint8_t>& out) {
    // These two checks come before RevWriter clears `out`, so on them it keeps its old contents;
    // any later failure leaves it partly written.
    if (m.version != kVersion1 && m.version != kVersion2c) return Error::BadVersion;
    if (!versionHasPdu(m.version, m.pduType)) return Error::BadPduType;
    RevWriter w(out);
    // Message, PDU and list all end at the buffer's start, so all three marks are 0; each close
    // later puts its header in front of everything written since.
    size_t msgStart = w.mark();
    size_t pduStart = w.mark();

    size_t listStart = w.mark();
    // Bindings go in from the last and, within each, value before name, so all read in order after
    // reversal.
    for (size_t i = m.bindings.size(); i > 0; --i) {
        const VarBind& b = m.bindings[i - 1];
        size_t vbStart = w.mark();
        if (Error e = putValue(w, m.version, b.value); e != Error::None) return e;
        if (Error e = putOid(w, b.oid); e != Error::None) return e;
        w.close(vbStart, kTagSequence);
    }
    w.close(listStart, kTagSequence);

    // The trap fields are written in reverse of their wire order: enterprise, agent address,
    // generic, specific, time stamp.
    if (m.pduType == kTrapV1) {
        putUnsigned(w, static_cast<uint8_t>(Syntax::TimeTicks), m.timeStamp);
        putSigned(w, kTagInteger, m.specificTrap);
        putSigned(w, kTagInteger, m.genericTrap);
        size_t a = w.mark();
        w.bytes(m.agentAddress.data(), m.agentAddress.size());
        w.close(a, static_cast<uint8_t>(Syntax::IpAddress));
        if (Error e = putOid(w, m.enterprise); e != Error::None) return e;
    } else {
        putSigned(w, kTagInteger, m.errorIndex);
        putSigned(w, kTagInteger, m.errorStatus);
        putSigned(w, kTagInteger, m.requestId);
    }
    w.close(pduStart, m.pduType);

    size_t c = w.mark();
    w.bytes(m.community.data(), m.community.size());
    w.close(c, kTagOctets);
    putSigned(w, kTagInteger, m.version);
    w.close(msgStart, kTagSequence);
    // Checked before reversal, so on TooLarge `out` holds the bytes still reversed.
    if (out.size() > kMaxMessageSize) return Error::TooLarge;
    w.finish();
    return Error::None;
}

Error decode(std::span<const uint8_t> data, Message& m, DecodeRules rules) {
    if (data.size() > kMaxMessageSize) return Error::TooLarge;
    Reader all{data.data(), data.data() + data.size()};
    Reader msg{};
    if (Error e = all.expect(kTagSequence, msg); e != Error::None) return e;
    // One outer SEQUENCE must span the whole input.
    if (all.left() != 0) return Error::TrailingData;

    int32_t version = 0;
    if (Error e = readInt32(msg, version); e != Error::None) return e;
    if (version != kVersion1 && version != kVersion2c) return Error::BadVersion;
    // `m` is reset only once the version is good; the earlier failures leave it as it was.
    m = Message{};
    m.version = version;

    Reader community{};
    if (Error e = msg.expect(kTagOctets, community); e != Error::None) return e;
    m.community.assign(community.p, community.end);

    uint8_t type = 0;
    Reader pdu{};
    if (Error e = msg.header(type, pdu); e != Error::None) return e;
    if (!versionHasPdu(version, type)) return Error::BadPduType;
    // The PDU must be the message's last item.
    if (msg.left() != 0) return Error::TrailingData;
    m.pduType = type;

    if (type == kTrapV1) {
        if (Error e = readOid(pdu, m.enterprise); e != Error::None) return e;
        Reader addr{};
        if (Error e = pdu.expect(static_cast<uint8_t>(Syntax::IpAddress), addr); e != Error::None) return e;
        if (addr.left() != 4) return Error::BadValue;
        std::copy(addr.p, addr.end, m.agentAddress.begin());
        if (Error e = readInt32(pdu, m.genericTrap); e != Error::None) return e;
        if (Error e = readInt32(pdu, m.specificTrap); e != Error::None) return e;
        Reader ts{};
        if (Error e = pdu.expect(static_cast<uint8_t>(Syntax::TimeTicks), ts); e != Error::None) return e;
        if (Error e = unsigned32Content(ts, m.timeStamp); e != Error::None) return e;
    } else {
        // For GetBulk the second and third integers are non-repeaters and max-repetitions, stored
        // in errorStatus and errorIndex.
        if (Error e = readInt32(pdu, m.requestId); e != Error::None) return e;
        if (Error e = readInt32(pdu, m.errorStatus); e != Error::None) return e;
        if (Error e = readInt32(pdu, m.errorIndex); e != Error::None) return e;
    }
    // The rules affect only the bindings' names.
    if (Error e = readBindings(pdu, version, rules, m.bindings); e != Error::None) return e;
    if (pdu.left() != 0) return Error::TrailingData;
    return Error::None;
}

}  // namespace snmpber
