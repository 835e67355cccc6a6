// The error codes the service chooses itself, against net-snmp's snmpd
// given the same request: a name outside every view, and a binding named by
// an empty OID (06 00), which the encoder cannot make, so the requests are
// put together by hand.
#include "daemonprocess.h"

#include <testsupport/netsnmp.h>

#include <cstdio>

namespace snmpsvc::test {
namespace {

// Writes each byte as two lowercase hex digits, so {0x06, 0x00} becomes "0600"; every piece of a
// request below is built as such text.
std::string Hex(const std::vector<uint8_t>& b) {
    std::string s;
    char x[3];
    for (uint8_t c : b) {
        snprintf(x, sizeof x, "%02x", c);
        s += x;
    }
    return s;
}

// Puts a BER tag and length in front of hex content. The length counts bytes, which is half the
// hex characters. Below 0x80 it is one byte; otherwise it takes the long form 81 plus one byte, so
// content must stay under 256 bytes. For example, Tlv("02", "0101") gives "02020101", and 200
// bytes of content get the length "81c8".
std::string Tlv(const std::string& tag, const std::string& hex) {
    const size_t n = hex.size() / 2;
    char len[8];
    snprintf(len, sizeof len, n < 0x80 ? "%02zx" : "81%02zx", n);
    return tag + len + hex;
}

std::string OidHex(const Oid& o) {
    // The first two arcs share one byte, 40 * first + second, so 1.3 encodes as 0x2b.
    std::vector<uint8_t> b = {uint8_t(o[0] * 40 + o[1])};
    for (size_t i = 2; i < o.size(); ++i) {
        std::vector<uint8_t> digits;
        // Each later arc is split into 7-bit groups, most significant first, with the high bit set
        // on every group except the last. For example, 200 becomes 81 48. The loop runs once even
        // for 0, which gives a single 00.
        for (uint32_t v = o[i]; digits.empty() || v; v >>= 7)
            digits.insert(digits.begin(), uint8_t((v & 0x7F) | (digits.empty() ? 0 : 0x80)));
        b.insert(b.end(), digits.begin(), digits.end());
    }
    return Tlv("06", Hex(b));
}

// Binding parts made by hand: the empty name, a NULL value and INTEGER 1.
const std::string kEmpty = "0600";
const std::string kNull = "0500";
const std::string kInt1 = "020101";

std::vector<uint8_t> Request(int32_t version, const std::string& community, uint8_t pdu,
                             const std::vector<std::pair<std::string, std::string>>& bindings) {
    std::string list;
    for (const auto& [name, value] : bindings)
        list += Tlv("30", name + value);
    char tag[3];
    snprintf(tag, sizeof tag, "%02x", pdu);
    // The PDU tag is the pdu byte itself. The body holds a fixed request id, error status 0 and
    // error index 0, then the list of bindings.
    const std::string body = Tlv(tag, "020201a2" "020100" "020100" + Tlv("30", list));
    // The version field is 0 for v1 and 1 for any other version.
    const std::string msg = Tlv("30", Tlv("02", version == snmpber::kVersion1 ? "00" : "01") +
                                          Tlv("04", Hex({community.begin(), community.end()})) + body);
    std::vector<uint8_t> out;
    // Turns the hex text back into bytes, two characters at a time.
    for (size_t i = 0; i + 1 < msg.size(); i += 2)
        out.push_back(uint8_t(std::stoi(msg.substr(i, 2), nullptr, 16)));
    return out;
}

// What the two agents are compared on: status, index, and per binding an
// exception's name, "null", or "value".
std::string Answer(const snmpber::Message& m) {
    std::string s = std::to_string(m.errorStatus) + "/" + std::to_string(m.errorIndex);
    for (const auto& b : m.bindings) {
        switch (b.value.syntax) {
        case Syntax::NoSuchObject: s += " noSuchObject"; break;
        case Syntax::NoSuchInstance: s += " noSuchInstance"; break;
        case Syntax::EndOfMibView: s += " endOfMibView"; break;
        case Syntax::Null: s += " null"; break;
        // Any other syntax counts as a value. A value under an empty name is spelled out, so it
        // cannot pass as an ordinary one.
        default: s += b.oid.empty() ? " value at an empty name" : " value";
        }
    }
    return s;
}

TEST(SnmpSvcCodes, AsSnmpdAnswersThem) {
    qvtest::IsolatedSystem sys;
    DaemonProcess ours;
    ASSERT_TRUE(ours.started()) << ours.log();
    qvtest::Snmpd snmpd("view sys included .1.3.6.1.2.1.1\n"
                        "rocommunity public default -V sys\n"
                        "rwcommunity private default -V sys\n");
    ASSERT_TRUE(snmpd.started()) << snmpd.output();

    // A readable object in each agent's view, and a name outside them all.
    const std::string oursHere = OidHex(A({1, 0}));
    // snmpd's readable object lies inside its view "sys", while ours belongs to agent A; the
    // outside name is in neither.
    const std::string theirsHere = OidHex({1, 3, 6, 1, 2, 1, 1, 1, 0});
    const std::string outside = OidHex({1, 3, 6, 1, 4, 1, 32473, 98, 0});
    const int32_t v1 = snmpber::kVersion1, v2 = snmpber::kVersion2c;
    // The want strings follow Answer's format. In the v1 Get case the whole request fails at index
    // 2, the empty name, and both bindings come back as null.
    struct Case {
        const char* name;
        int32_t version;
        uint8_t pdu;
        bool withReadable;          // a readable binding first
        std::string second, value;  // the binding under test
        std::string want;
    } cases[] = {
        {"v2c Set outside every view", v2, snmpber::kSet, false, outside, kInt1, "6/1 value"},
        {"v1 Set outside every view", v1, snmpber::kSet, false, outside, kInt1, "2/1 value"},
        {"v2c Get of an empty name", v2, snmpber::kGet, true, kEmpty, kNull, "0/0 value noSuchObject"},
        {"v1 Get of an empty name", v1, snmpber::kGet, true, kEmpty, kNull, "2/2 null null"},
        {"v2c Set of an empty name", v2, snmpber::kSet, false, kEmpty, kInt1, "6/1 value"},
        {"v1 Set of an empty name", v1, snmpber::kSet, false, kEmpty, kInt1, "2/1 value"},
        {"v2c GetNext of an empty name", v2, snmpber::kGetNext, false, kEmpty, kNull, "0/0 value"},
        {"v1 GetNext of an empty name", v1, snmpber::kGetNext, false, kEmpty, kNull, "0/0 value"},
    };
    LoopbackSocket s;
    ASSERT_TRUE(s.bound());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets use the read-write community and all other PDUs use the read-only one, so a refusal
        // can only come from the name.
        const std::string community = c.pdu == snmpber::kSet ? "private" : "public";
        // The list is built per agent because the readable name differs between them. That name
        // goes first, so the binding under test sits at index 2 when it is there and at index 1
        // otherwise.
        auto bindings = [&](const std::string& readable) {
            std::vector<std::pair<std::string, std::string>> b;
            if (c.withReadable)
                b.push_back({readable, kNull});
            b.push_back({c.second, c.value});
            return b;
        };
        snmpber::Message mine, theirs;
        // Both agents get the same request except for the readable name, sent from one socket;
        // Exchange decodes with empty names allowed.
        ASSERT_TRUE(Exchange(s, ours.port(), Request(c.version, community, c.pdu, bindings(oursHere)), mine));
        ASSERT_TRUE(Exchange(s, snmpd.port(), Request(c.version, community, c.pdu, bindings(theirsHere)), theirs));
        // snmpd is checked against the expectation first, so a change in snmpd shows up as such
        // before ours is compared.
        EXPECT_EQ(Answer(theirs), c.want);
        EXPECT_EQ(Answer(mine), c.want);
    }
}

}  // namespace
}  // namespace snmpsvc::test
