/*
 * Tests the BER codec for SNMP messages in both directions. Captured datagrams from the test-data
 * golden file must decode and then re-encode to the same bytes, and their decoded fields are
 * checked. Hand-built messages exercise every value syntax and the edges of each integer width in
 * a round trip. The tests also confirm that encoding refuses what cannot be sent and that decoding
 * rejects malformed, truncated and oversized input with a specific Error. FromHex and Golden
 * supply the input bytes, and Decoded and O shorten the assertions.
 */
#include "snmpber/ber.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>

using namespace snmpber;
using namespace std::string_literals;

namespace {

// Reads two hex digits at a time, so a trailing odd digit is dropped. std::stoi throws on a pair
// that is not hex, which aborts the test rather than yielding a byte.
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Each line that is neither blank nor a '#' comment holds a name and then a hex string. A repeated
// name keeps its last line. A missing file gives an empty map rather than an error, which the size
// check in the first test catches.
std::map<std::string, std::vector<uint8_t>> Golden() {
    std::map<std::string, std::vector<uint8_t>> out;
    std::ifstream in(std::string(QV_WINSNMP_TESTDATA) + "/golden.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string name, hex;
        ls >> name >> hex;
        out[name] = FromHex(hex);
    }
    return out;
}

Oid O(std::initializer_list<uint32_t> l) { return Oid(l); }

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Uses EXPECT rather than ASSERT so that a failed decode is reported but still returns the partly
// filled Message, letting the caller's own checks run.
Message Decoded(const std::vector<uint8_t>& d) {
    Message m;
    EXPECT_EQ(decode(d, m), Error::None);
    return m;
}

}  // namespace

// Every captured datagram decodes and encodes back to the same bytes.
TEST(BerGolden, DecodeAndReencodeByteForByte) {
    auto golden = Golden();
    // At least eight entries shows the file was found and read. An empty map would otherwise pass
    // the loop vacuously.
    ASSERT_GE(golden.size(), 8u);
    for (const auto& [name, bytes] : golden) {
        SCOPED_TRACE(name);
        Message m;
        ASSERT_EQ(decode(bytes, m), Error::None);
        std::vector<uint8_t> again;
        ASSERT_EQ(encode(m, again), Error::None);
        // Byte-for-byte equality means the encoder must reproduce the captured length forms and
        // integer widths exactly, not just an equivalent encoding.
        EXPECT_EQ(again, bytes);
    }
}

TEST(BerGolden, FieldsOfTrapsBulkAndInform) {
    auto g = Golden();
    Message v1 = Decoded(g["v1trap"]);
    EXPECT_EQ(v1.version, kVersion1);
    EXPECT_EQ(v1.pduType, kTrapV1);
    EXPECT_EQ(v1.community, Bytes("public"));
    EXPECT_EQ(v1.enterprise, O({1, 3, 6, 1, 4, 1, 32473, 2}));
    EXPECT_EQ(v1.agentAddress, (std::array<uint8_t, 4>{10, 1, 2, 3}));
    EXPECT_EQ(v1.genericTrap, 6);
    EXPECT_EQ(v1.specificTrap, 17);
    EXPECT_EQ(v1.timeStamp, 12345u);
    ASSERT_EQ(v1.bindings.size(), 2u);
    EXPECT_EQ(v1.bindings[0].value, Value::Octets(Syntax::OctetString, Bytes("trap host")));
    EXPECT_EQ(v1.bindings[1].value, Value::Int(-42));

    Message v2 = Decoded(g["v2trap"]);
    EXPECT_EQ(v2.pduType, kTrapV2);
    ASSERT_EQ(v2.bindings.size(), 7u);
    EXPECT_EQ(v2.bindings[0].value, Value::Unsigned(Syntax::TimeTicks, 777));
    EXPECT_EQ(v2.bindings[1].oid, O({1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}));
    EXPECT_EQ(v2.bindings[1].value, Value::ObjectId(O({1, 3, 6, 1, 6, 3, 1, 1, 5, 3})));
    EXPECT_EQ(v2.bindings[3].value, Value::Unsigned(Syntax::Counter32, 4000000000u));
    // The largest 64-bit value needs nine content bytes, because a leading zero keeps it from
    // reading as negative.
    EXPECT_EQ(v2.bindings[4].value, Value::Counter64(std::numeric_limits<uint64_t>::max()));
    EXPECT_EQ(v2.bindings[5].value, Value::Octets(Syntax::IpAddress, {192, 168, 0, 1}));
    EXPECT_EQ(v2.bindings[6].value, Value::Octets(Syntax::OctetString, {0x00, 0xff, 0x10}));

    Message bulk = Decoded(g["getbulk"]);
    EXPECT_EQ(bulk.pduType, kGetBulk);
    EXPECT_EQ(bulk.errorStatus, 1);     // non-repeaters
    EXPECT_EQ(bulk.errorIndex, 25);     // max-repetitions

    Message inform = Decoded(g["inform"]);
    EXPECT_EQ(inform.pduType, kInform);
    EXPECT_EQ(inform.community, Bytes("private"));
    EXPECT_EQ(inform.bindings[3].value, Value::Unsigned(Syntax::TimeTicks, 360000));
    EXPECT_EQ(inform.bindings[4].value, Value::Unsigned(Syntax::Gauge32, 7));

    Message set = Decoded(g["set"]);
    EXPECT_EQ(set.bindings[1].value, Value::Unsigned(Syntax::Gauge32, 4294967295u));
}

// Every syntax and the edges of each integer width survive a round trip.
TEST(BerRoundTrip, EverySyntaxAndEdge) {
    Message m;
    m.version = kVersion2c;
    // The "s" literal keeps the embedded NUL, so the community is four bytes and must not be cut
    // at the zero.
    m.community = Bytes("c\0mm"s);
    m.pduType = kResponse;
    // The smallest int32 is the widest negative request id and checks sign handling in the
    // four-byte form.
    m.requestId = std::numeric_limits<int32_t>::min();
    m.errorStatus = 5;
    m.errorIndex = 3;
    std::vector<Value> values = {
        Value::Int(0), Value::Int(-1), Value::Int(127), Value::Int(128), Value::Int(-128), Value::Int(-129),
        Value::Int(std::numeric_limits<int32_t>::max()), Value::Int(std::numeric_limits<int32_t>::min()),
        Value::Octets(Syntax::OctetString, {}), Value::Octets(Syntax::OctetString, std::vector<uint8_t>(300, 0xAB)),
        Value::Null(), Value::ObjectId(O({0, 0})), Value::ObjectId(O({2, 999, 4294967295u})),
        Value::Octets(Syntax::IpAddress, {127, 0, 0, 1}),
        Value::Unsigned(Syntax::Counter32, 0), Value::Unsigned(Syntax::Counter32, 0x80000000u),
        Value::Unsigned(Syntax::Gauge32, 4294967295u), Value::Unsigned(Syntax::TimeTicks, 255),
        Value::Octets(Syntax::Opaque, {1, 2, 3}), Value::Octets(Syntax::NsapAddr, {0x47, 0}),
        Value::Counter64(0), Value::Counter64(0x8000000000000000ull),
        Value::Unsigned(Syntax::UInteger32, 65536),
        Value::Exception(Syntax::NoSuchObject), Value::Exception(Syntax::NoSuchInstance),
        Value::Exception(Syntax::EndOfMibView),
    };
    // Builds an OID of exactly kMaxOidLength arcs. Setting the first two arcs to 1 and 3 keeps it
    // within the arc rules that the encode cases below reject.
    Oid longest(kMaxOidLength, 7);
    longest[0] = 1;
    longest[1] = 3;
    for (size_t i = 0; i < values.size(); ++i)
        m.bindings.push_back({i == 0 ? longest : O({1, 3, 6, 1, 4, 1, 32473, static_cast<uint32_t>(i), 0}), values[i]});

    std::vector<uint8_t> wire;
    ASSERT_EQ(encode(m, wire), Error::None);
    Message back;
    ASSERT_EQ(decode(wire, back), Error::None);
    EXPECT_EQ(back, m);

    // A v1 trap keeps its own fields.
    Message t;
    t.version = kVersion1;
    t.pduType = kTrapV1;
    t.community = Bytes("public");
    t.enterprise = O({1, 3, 6, 1, 4, 1, 32473, 2});
    t.agentAddress = {192, 0, 2, 1};
    t.genericTrap = 6;
    t.specificTrap = 1;
    t.timeStamp = 4294967295u;
    t.bindings.push_back({O({1, 1, 1, 1}), Value::Null()});
    // Reuses wire and back from the v2c round trip above, so the equality also depends on encode
    // and decode replacing earlier contents.
    ASSERT_EQ(encode(t, wire), Error::None);
    ASSERT_EQ(decode(wire, back), Error::None);
    EXPECT_EQ(back, t);
}

// Bits has no tag of its own on the wire: it decodes as a plain OctetString with the same bytes,
// so this syntax is not preserved by a round trip.
TEST(BerRoundTrip, BitsTravelAsOctetString) {
    Message m;
    m.pduType = kSet;
    m.bindings.push_back({O({1, 3, 6}), Value::Octets(Syntax::Bits, {0xC0})});
    std::vector<uint8_t> wire;
    ASSERT_EQ(encode(m, wire), Error::None);
    Message back = Decoded(wire);
    EXPECT_EQ(back.bindings[0].value, Value::Octets(Syntax::OctetString, {0xC0}));
}

TEST(BerEncode, RefusesWhatCannotGoOnTheWire) {
    struct Case {
        const char* name;
        int32_t version;
        uint8_t pdu;
        Oid oid;
        Value value;
        Error want;
    };
    const Oid ok = O({1, 3, 6, 1});
    std::vector<Case> cases = {
        {"ipaddress of 3 bytes", kVersion2c, kGet, ok, Value::Octets(Syntax::IpAddress, {1, 2, 3}), Error::BadValue},
        {"oid of 129 arcs", kVersion2c, kGet, Oid(129, 1), Value::Null(), Error::OidTooLong},
        {"first arc 3", kVersion2c, kGet, O({3, 1}), Value::Null(), Error::BadOid},
        {"second arc 40 under 1", kVersion2c, kGet, O({1, 40}), Value::Null(), Error::BadOid},
        {"counter64 in v1", kVersion1, kGet, ok, Value::Counter64(1), Error::BadValue},
        {"exception in v1", kVersion1, kResponse, ok, Value::Exception(Syntax::NoSuchObject), Error::BadValue},
        {"getbulk in v1", kVersion1, kGetBulk, ok, Value::Null(), Error::BadPduType},
        {"v1 trap in v2c", kVersion2c, kTrapV1, ok, Value::Null(), Error::BadPduType},
        {"version 3", 3, kGet, ok, Value::Null(), Error::BadVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Message m;
        m.version = c.version;
        m.pduType = c.pdu;
        m.bindings.push_back({c.oid, c.value});
        std::vector<uint8_t> out;
        EXPECT_EQ(encode(m, out), c.want);
    }
    // The string alone is kMaxMessageSize bytes, so with the headers around it the message must
    // exceed the limit and be refused as TooLarge.
    Message big;
    big.bindings.push_back({ok, Value::Octets(Syntax::OctetString, std::vector<uint8_t>(kMaxMessageSize, 0))});
    std::vector<uint8_t> out;
    EXPECT_EQ(encode(big, out), Error::TooLarge);
}

// Hand-made faults, each inside an otherwise valid v2c Get of one binding.
TEST(BerDecode, RejectsMalformedMessages) {
    // Builds a tag-length-value in hex, using the short length form under 0x80, 0x81 with one byte
    // under 0x100, and 0x82 with two bytes otherwise. For example, 300 content bytes give the
    // length "82012c".
    auto tlv = [](const std::string& tagHex, const std::string& contentHex) {
        size_t n = contentHex.size() / 2;
        char len[32];
        if (n < 0x80) snprintf(len, sizeof len, "%02zx", n);
        else if (n < 0x100) snprintf(len, sizeof len, "81%02zx", n);
        else snprintf(len, sizeof len, "82%04zx", n);
        return tagHex + len + contentHex;
    };
    // Wraps a binding list in a full message: version, community, and a Get PDU holding request
    // id, error status, error index and the bindings. Each case then differs from a valid frame
    // only in the part it names.
    auto get = [&](const std::string& vbHex) {
        return FromHex(tlv("30", "020101" "040163" + tlv("a0", "020101" "020100" "020100" + tlv("30", vbHex))));
    };
    auto bind = [&](const std::string& oid, const std::string& value) { return tlv("30", oid + value); };
    const std::string oid = "06032b0601";
    // Proves the unaltered frame decodes, so every failure below comes from its one fault and not
    // from the framing.
    ASSERT_EQ([&] { Message m; return decode(get(bind(oid, "0500")), m); }(), Error::None);

    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        Error want;
    };
    // The first byte carries the first two arcs, so it plus 127 single-byte arcs makes 129, one
    // past the limit.
    std::string arcs = "2b";
    for (int i = 0; i < 127; ++i) arcs += "01";
    const std::string oid129 = tlv("06", arcs);
    std::vector<Case> cases = {
        {"integer of 5 bytes", get(bind(oid, "02050100000000")), Error::BadInteger},
        {"empty integer", get(bind(oid, "0200")), Error::BadInteger},
        {"negative counter", get(bind(oid, "4101ff")), Error::BadInteger},
        {"counter32 above 2^32", get(bind(oid, "41050100000000")), Error::BadInteger},
        {"counter64 above 2^64", get(bind(oid, "4609010000000000000000")), Error::BadInteger},
        {"ipaddress of 3 bytes", get(bind(oid, "4003010203")), Error::BadValue},
        {"null with content", get(bind(oid, "050100")), Error::BadValue},
        {"exception with content", get(bind(oid, "800100")), Error::BadValue},
        {"unknown value tag", get(bind(oid, "4900")), Error::BadTag},
        {"empty oid", get(bind("0600", "0500")), Error::BadOid},
        {"non-minimal sub-identifier", get(bind("06032b8001", "0500")), Error::BadOid},
        {"unterminated sub-identifier", get(bind("06032b0681", "0500")), Error::BadOid},
        {"sub-identifier above 2^32", get(bind("06072b9080808000", "0500")), Error::BadOid},
        {"binding with extra item", get(bind(oid, "05000500")), Error::TrailingData},
        {"binding name not an oid", get(bind("040161", "0500")), Error::BadTag},
        {"multi-byte tag", get(bind(oid, "1f0100")), Error::BadTag},
        {"version 3", FromHex(tlv("30", "020103" "040163" + tlv("a0", "020101020100020100" "3000"))), Error::BadVersion},
        {"trailing byte", [&] { auto d = get(bind(oid, "0500")); d.push_back(0); return d; }(), Error::TrailingData},
        {"indefinite length", FromHex("3080020101040163a000"), Error::BadLength},
        {"length of 5 bytes", FromHex("30850000000010"), Error::BadLength},
        {"length past the end", FromHex("3081ff020101"), Error::Truncated},
        {"not a sequence", FromHex("0400"), Error::BadTag},
        {"empty", {}, Error::Truncated},
        {"getbulk in v1", FromHex(tlv("30", "020100" "040163" + tlv("a5", "020101020100020100" "3000"))), Error::BadPduType},
        {"v1 trap in v2c", FromHex(tlv("30", "020101" "040163" + tlv("a4", "020101020100020100" "3000"))), Error::BadPduType},
        {"unknown pdu tag", FromHex(tlv("30", "020101" "040163" + tlv("a9", "020101020100020100" "3000"))), Error::BadPduType},
        {"pdu too short", FromHex(tlv("30", "020101" "040163" + tlv("a0", "020101020100"))), Error::Truncated},
    };
    cases.push_back({"oid of 129 arcs", get(bind(oid129, "0500")), Error::OidTooLong});
    // Dropping the leading byte leaves 127 single-byte arcs, and the first of them also carries
    // two arcs, giving 128, which must still decode.
    cases.push_back({"oid of 128 arcs", get(bind(tlv("06", arcs.substr(2)), "0500")), Error::None});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Message m;
        EXPECT_EQ(decode(c.data, m), c.want);
    }
}

// A binding named by an empty OID (06 00) passes only where the receiver
// asks for it, and only as a binding's name.
TEST(BerDecode, EmptyBindingNamesOnlyWhereAsked) {
    // v2c Get of {06 00: NULL, 1.3.6.1: NULL}.
    const auto get = FromHex("3022020101040163a01a020101020100020100300f300406000500300706032b06010500");
    // v2c Set of {1.3.6.1: OID of length 0}.
    const auto set = FromHex("301c020101040163a3140201010201000201003009300706032b06010600");
    // v1 trap with an empty enterprise.
    const auto trap = FromHex("301b020100040163a413060040047f0000010201060201014301003000");
    Message m;
    // Without DecodeRules, a binding named by the empty OID is refused. The same bytes pass only
    // when emptyNames is set.
    EXPECT_EQ(decode(get, m), Error::BadOid);
    ASSERT_EQ(decode(get, m, DecodeRules{.emptyNames = true}), Error::None);
    ASSERT_EQ(m.bindings.size(), 2u);
    EXPECT_TRUE(m.bindings[0].oid.empty());
    EXPECT_EQ(m.bindings[1].oid, (Oid{1, 3, 6, 1}));
    // emptyNames covers only binding names: an empty OID as a value, or as a v1 trap's enterprise,
    // is still BadOid.
    EXPECT_EQ(decode(set, m, DecodeRules{.emptyNames = true}), Error::BadOid);
    EXPECT_EQ(decode(trap, m, DecodeRules{.emptyNames = true}), Error::BadOid);
}

// Cutting any captured datagram short, or flipping any byte, never reads
// outside the data (the sanitizer build checks) and a cut one always fails.
TEST(BerDecode, EveryTruncationFailsAndCorruptionIsSafe) {
    for (const auto& [name, bytes] : Golden()) {
        SCOPED_TRACE(name);
        // Every proper prefix, from zero bytes up to one short of the whole, must be refused.
        for (size_t n = 0; n < bytes.size(); ++n) {
            std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
            Message m;
            EXPECT_NE(decode(cut, m), Error::None) << "length " << n;
        }
        for (size_t i = 0; i < bytes.size(); ++i) {
            // XOR with 0x00 leaves the byte unchanged, 0x80 flips its top bit and 0xFF inverts it.
            // The decode result is ignored because only out-of-bounds reads matter here.
            for (uint8_t x : {0x00, 0x80, 0xFF}) {
                std::vector<uint8_t> bad = bytes;
                bad[i] ^= x;
                Message m;
                (void)decode(bad, m);
            }
        }
    }
}

TEST(BerDecode, OversizedInputIsRefused) {
    // One byte over the limit is refused as TooLarge. The all-zero content shows the size is
    // judged ahead of the content.
    std::vector<uint8_t> huge(kMaxMessageSize + 1, 0);
    Message m;
    EXPECT_EQ(decode(huge, m), Error::TooLarge);
}
