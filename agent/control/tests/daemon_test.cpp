// CSnmpAgent against the running agent server (QUORVIX-TEST-MIB): values
// written through the wrapper are read back with net-snmp's snmpget, reads
// come back as VARIANTs, callbacks arrive as events, and traps reach
// snmptrapd.
#include "daemonfixture.h"

#include <vendrax.h>

#include <testsupport/agentdaemon.h>
#include <testsupport/netsnmp.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using qvole::Variant;
using vdxtest::AgentOnDaemon;
using vdxtest::EventLog;

const std::string kRoot = "1.3.6.1.4.1.32473.3";
// Builds OIDs under kRoot + ".1.1."; for example RO(5) is "1.3.6.1.4.1.32473.3.1.1.5". RW does the
// same under ".1.2.".
std::string RO(int n) { return kRoot + ".1.1." + std::to_string(n); }
std::string RW(int n) { return kRoot + ".1.2." + std::to_string(n); }
// These carry no ".0": the agent calls use them as they are, and Get adds ".0" for snmpget.
const std::string kInteger = RW(1), kString = RW(2), kOid = RW(3), kIp = RW(4), kGauge = RW(5), kTicks = RW(6),
                  kOpaque = RW(7);

Variant I2(SHORT n) {
    // vt and iVal are set by hand so the write receives a VT_I2, unlike I4.
    Variant v;
    v.vt = VT_I2;
    v.iVal = n;
    return v;
}
Variant I4(LONG n) { return Variant(n); }
Variant Text(const char* s) { return Variant(std::string_view(s)); }
template <typename T>
Variant Array(VARTYPE vt, std::vector<T> elements) {
    Variant v;
    v.vt = VARTYPE(VT_ARRAY | vt);
    v.parray = SafeArrayCreateVector(vt, 0, ULONG(elements.size()));
    void* data = nullptr;
    SafeArrayAccessData(v.parray, &data);
    for (size_t i = 0; i < elements.size(); ++i) static_cast<T*>(data)[i] = elements[i];
    SafeArrayUnaccessData(v.parray);
    return v;
}
Variant Bytes(std::vector<BYTE> b) { return Array<BYTE>(VT_UI1, std::move(b)); }
Variant Longs(std::vector<LONG> l) { return Array<LONG>(VT_I4, std::move(l)); }

class AgentDaemonTest : public AgentOnDaemon {
protected:
    // Starts the agent on kRoot with the test module; "vendrax e2e" is the client name that
    // EnumClients reports later.
    AgentDaemonTest() : AgentOnDaemon(kRoot, "QUORVIX-TEST-MIB", "test", "vendrax e2e") {}

    // snmpget's view of a scalar: the text after "= ".
    std::string Get(const std::string& oid) {
        // Queries the instance (oid + ".0") with community "public" and keeps what follows "= ",
        // with trailing newlines removed; for example "... = INTEGER: 5\n" gives "INTEGER: 5". On
        // failure it returns the tool's output after "(failed) ", so the mismatch shows why.
        const auto r = Tool("snmpget", "public", {oid + ".0"});
        const auto at = r.out.find("= ");
        if (r.exitCode != 0 || at == std::string::npos) return "(failed) " + r.out + r.err;
        std::string value = r.out.substr(at + 2);
        while (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
    }

    // The object's current value as the agent server holds it (read in this
    // process: cheaper than snmpget where only "unchanged" matters).
    std::string Current(const std::string& oid) {
        // Only compared for equality before and after a write: the vt number, then the number for
        // VT_I4, the raw bytes (element count times element size) for arrays, and nothing else for
        // other types.
        Variant v;
        if (!agent_.GetValue(oid.c_str(), &v)) return "(unreadable)";
        std::string out = std::to_string(v.vt) + ":";
        if (v.vt == VT_I4) return out + std::to_string(v.lVal);
        if (!(v.vt & VT_ARRAY)) return out;
        const size_t n = v.parray->rgsabound[0].cElements;
        return out + std::string(static_cast<const char*>(v.parray->pvData), n * v.parray->cbElements);
    }
};

// One row of the conversion table: the target object, the VARIANT written to it, and snmpget's
// expected display.
struct Write {
    const char* what;
    std::string oid;
    Variant value;
    const char* shown;  // nullptr: refused, the value stays as it was
};

TEST_F(AgentDaemonTest, VariantsConvertByTheObjectsSyntax) {
    Variant byRef;
    LONG target = 5;
    // The VARIANT points at target instead of holding the number, and the write must refuse it.
    byRef.vt = VT_BYREF | VT_I4;
    byRef.plVal = &target;
    Variant nullArray;
    // It has the byte-array type, but no array is created for it.
    nullArray.vt = VT_ARRAY | VT_UI1;

    const Write writes[] = {
        {"INTEGER from I2 -1", kInteger, I2(-1), "INTEGER: -1"},
        {"INTEGER from I4", kInteger, I4(123456), "INTEGER: 123456"},
        {"INTEGER from BSTR", kInteger, Text("5"), nullptr},
        {"INTEGER from a byte array", kInteger, Bytes({1}), nullptr},
        {"Gauge32 from I4", kGauge, I4(7), "Gauge32: 7"},
        {"TimeTicks from I2", kTicks, I2(100), "Timeticks: (100) 0:00:01.00"},
        {"OCTET STRING from BSTR", kString, Text("hello world"), "STRING: \"hello world\""},
        {"OCTET STRING from I2", kString, I2(0x4241), "STRING: \"AB\""},
        {"OCTET STRING from I4", kString, I4(0x44434241), "STRING: \"ABCD\""},
        {"OCTET STRING from a byte array", kString, Bytes({'h', 'i'}), "STRING: \"hi\""},
        {"OCTET STRING from a long array", kString, Longs({1}), nullptr},
        {"OCTET STRING from a null array", kString, nullArray, nullptr},
        {"OBJECT IDENTIFIER from a long array", kOid, Longs({1, 3, 6, 1, 4, 1, 32473}), "OID: .1.3.6.1.4.1.32473"},
        {"OBJECT IDENTIFIER from dotted BSTR", kOid, Text("1.3.6.1.2.1"), "OID: .1.3.6.1.2.1"},
        {"OBJECT IDENTIFIER from bad BSTR", kOid, Text("1.x"), nullptr},
        {"OBJECT IDENTIFIER from a byte array", kOid, Bytes({1, 3}), nullptr},
        {"IpAddress from I4", kIp, I4(0x0A000001), "IpAddress: 10.0.0.1"},
        {"IpAddress from BSTR", kIp, Text("192.168.1.20 and more"), "IpAddress: 192.168.1.20"},
        {"IpAddress from an out-of-range BSTR", kIp, Text("300.1.2.3"), nullptr},
        {"IpAddress from three numbers", kIp, Text("1.2.3"), nullptr},
        {"IpAddress from five bytes", kIp, Bytes({1, 2, 3, 4, 5}), "IpAddress: 1.2.3.4"},
        {"IpAddress from three bytes", kIp, Bytes({1, 2, 3}), nullptr},
        {"IpAddress from I2", kIp, I2(1), nullptr},
        {"Opaque from I4", kOpaque, I4(1), nullptr},
        {"by-reference VARIANT", kInteger, byRef, nullptr},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.what);
        // The snapshot lets a refused write be checked as leaving the value unchanged.
        const std::string before = Current(w.oid);
        int ok = -1;
        Quiet([&] { ok = agent_.SetValue(w.oid.c_str(), w.value); });
        EXPECT_EQ(ok, w.shown ? TRUE : FALSE);
        if (w.shown) {
            EXPECT_EQ(Get(w.oid), w.shown);
        } else {
            // For refused rows the value is read in-process rather than through snmpget.
            EXPECT_EQ(Current(w.oid), before);
        }
    }
    // An array whose element size is unlike its type is refused unread.
    Variant mislabelled = Bytes({1, 2, 3, 4});
    // Claims two bytes per element on a byte array. It is set back to 1 before the Variant goes
    // out of scope.
    mislabelled.parray->cbElements = 2;
    const std::string before = Current(kString);
    Quiet([&] { EXPECT_EQ(agent_.SetValue(kString.c_str(), mislabelled), FALSE); });
    mislabelled.parray->cbElements = 1;
    EXPECT_EQ(Current(kString), before);
    // Conversion refusals fire no Error event.
    EXPECT_TRUE(log_.errors().empty());  // refused types fire nothing

    // One sub-identifier: SNMP cannot carry it; the value shows through GetValue.
    Quiet([&] { ASSERT_EQ(agent_.SetValue(kOid.c_str(), I4(5)), TRUE); });
    Variant read;
    ASSERT_EQ(agent_.GetValue(kOid.c_str(), &read), TRUE);
    // The value comes back as a one-element VT_I4 array holding 5.
    ASSERT_EQ(read.vt, VT_ARRAY | VT_I4);
    ASSERT_EQ(read.parray->rgsabound[0].cElements, 1u);
    EXPECT_EQ(static_cast<LONG*>(read.parray->pvData)[0], 5);
}

// Exercises the CString, number and byte-buffer overloads of SetValue, with the same
// write-then-check loop as the VARIANT table.
TEST_F(AgentDaemonTest, TextNumberAndByteForms) {
    const BYTE octets[] = {0, 1, 2};
    // Eight bytes are read as two four-byte sub-identifiers, low byte first, which gives .1.3; six
    // bytes are not a whole number of them and are refused.
    const BYTE twoIds[] = {1, 0, 0, 0, 3, 0, 0, 0};
    const BYTE address[] = {10, 9, 8, 7};
    struct Form {
        const char* what;
        std::string oid;
        std::function<int()> write;
        const char* shown;  // nullptr: refused, unchanged
    };
    const Form forms[] = {
        {"text to OCTET STRING", kString, [&] { return agent_.SetValue(kString.c_str(), CString("plain")); },
         "STRING: \"plain\""},
        {"text to OBJECT IDENTIFIER", kOid, [&] { return agent_.SetValue(kOid.c_str(), CString("1.3.6.1.6")); },
         "OID: .1.3.6.1.6"},
        {"bad text to OBJECT IDENTIFIER", kOid, [&] { return agent_.SetValue(kOid.c_str(), CString("x.y")); },
         nullptr},
        {"text to IpAddress", kIp, [&] { return agent_.SetValue(kIp.c_str(), CString("10.1.2.3")); },
         "IpAddress: 10.1.2.3"},
        {"out-of-range text to IpAddress", kIp, [&] { return agent_.SetValue(kIp.c_str(), CString("300.1.2.3")); },
         nullptr},
        {"text to INTEGER", kInteger, [&] { return agent_.SetValue(kInteger.c_str(), CString("5")); }, nullptr},
        {"number to INTEGER", kInteger, [&] { return agent_.SetValue(kInteger.c_str(), -42); }, "INTEGER: -42"},
        {"number to Gauge32", kGauge, [&] { return agent_.SetValue(kGauge.c_str(), 9); }, "Gauge32: 9"},
        {"number to OCTET STRING", kString, [&] { return agent_.SetValue(kString.c_str(), 5); }, nullptr},
        {"bytes to OCTET STRING", kString, [&] { return agent_.SetValue(kString.c_str(), octets, 3); },
         "Hex-STRING: 00 01 02 "},
        {"8 bytes to OBJECT IDENTIFIER", kOid, [&] { return agent_.SetValue(kOid.c_str(), twoIds, 8); },
         "OID: .1.3"},
        {"6 bytes to OBJECT IDENTIFIER", kOid, [&] { return agent_.SetValue(kOid.c_str(), twoIds, 6); }, nullptr},
        {"4 bytes to IpAddress", kIp, [&] { return agent_.SetValue(kIp.c_str(), address, 4); },
         "IpAddress: 10.9.8.7"},
        {"3 bytes to IpAddress", kIp, [&] { return agent_.SetValue(kIp.c_str(), address, 3); }, nullptr},
        {"negative length", kString, [&] { return agent_.SetValue(kString.c_str(), octets, -1); }, nullptr},
        {"bytes to INTEGER", kInteger, [&] { return agent_.SetValue(kInteger.c_str(), octets, 3); }, nullptr},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.what);
        const std::string before = Current(f.oid);
        int ok = -1;
        Quiet([&] { ok = f.write(); });
        EXPECT_EQ(ok, f.shown ? TRUE : FALSE);
        if (f.shown) {
            EXPECT_EQ(Get(f.oid), f.shown);
        } else {
            EXPECT_EQ(Current(f.oid), before);
        }
    }
    EXPECT_TRUE(log_.errors().empty());
    // An OID the server does not serve: the lookup's Error event.
    Quiet([&] { EXPECT_EQ(agent_.SetValue((kRoot + ".9.9").c_str(), CString("x")), FALSE); });
    ASSERT_EQ(log_.errors().size(), 1u);
    // Data 310 is the server's refusal of the unserved OID; the earlier refused conversions fired
    // nothing.
    EXPECT_EQ(log_.errors()[0].data, 310);
}

TEST_F(AgentDaemonTest, GetValueGivesTheVariantOfEachSyntax) {
    // Sets known values first; their results are not checked here, because the reads below are
    // what matter.
    Quiet([&] {
        agent_.SetValue(kInteger.c_str(), -5);
        agent_.SetValue(RO(5).c_str(), 3);  // Counter32
        agent_.SetValue(kString.c_str(), CString("abc"));
        agent_.SetValue(kIp.c_str(), CString("1.2.3.4"));
        // The last sub-identifier, 4294967295, comes back below as -1, the same 32 bits read as a
        // signed LONG element.
        agent_.SetValue(kOid.c_str(), CString("1.3.6.1.4.1.4294967295"));
    });
    struct Read {
        const char* what;
        std::string oid;
        VARTYPE vt;
        std::vector<LONG> elements;  // the number, or the array's elements
    };
    const Read reads[] = {
        {"INTEGER", kInteger, VT_I4, {-5}},
        {"Counter32", RO(5), VT_I4, {3}},
        {"OCTET STRING", kString, VT_ARRAY | VT_UI1, {'a', 'b', 'c'}},
        {"empty OCTET STRING", RO(2), VT_ARRAY | VT_UI1, {}},
        {"IpAddress", kIp, VT_ARRAY | VT_UI1, {1, 2, 3, 4}},
        {"OBJECT IDENTIFIER", kOid, VT_ARRAY | VT_I4, {1, 3, 6, 1, 4, 1, -1}},
        {"Counter64", RO(9), VT_EMPTY, {}},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.what);
        // Starts as I4(99), so the check on vt proves that GetValue replaced the VARIANT.
        Variant v = I4(99);
        ASSERT_EQ(agent_.GetValue(r.oid.c_str(), &v), TRUE);
        ASSERT_EQ(v.vt, r.vt);
        if (r.vt == VT_I4) {
            EXPECT_EQ(v.lVal, r.elements[0]);
        }
        if (!(r.vt & VT_ARRAY)) continue;
        // The bounds are preset to impossible values, so an array the calls cannot read fails the
        // checks; an empty array has upper bound -1 and size 0.
        LONG lower = -1, upper = -2;
        SafeArrayGetLBound(v.parray, 1, &lower);
        SafeArrayGetUBound(v.parray, 1, &upper);
        EXPECT_EQ(lower, 0);
        ASSERT_EQ(upper + 1, LONG(r.elements.size()));
        for (LONG i = 0; i <= upper; ++i) {
            LONG got = 0;
            // Byte arrays are read into a BYTE, since SafeArrayGetElement copies one element's
            // size.
            if (r.vt == (VT_ARRAY | VT_UI1)) {
                BYTE b = 0;
                SafeArrayGetElement(v.parray, &i, &b);
                got = b;
            } else {
                SafeArrayGetElement(v.parray, &i, &got);
            }
            EXPECT_EQ(got, r.elements[size_t(i)]) << i;
        }
    }
    Variant opaque;
    // Opaque, which the write table refused, still reads back as a byte array.
    ASSERT_EQ(agent_.GetValue(kOpaque.c_str(), &opaque), TRUE);
    EXPECT_EQ(opaque.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(agent_.GetValue(kInteger.c_str(), nullptr), FALSE);
}

TEST_F(AgentDaemonTest, PreresolveHandlerRefreshesTheValueThatSnmpReads) {
    const DataHandle handle = agent_.GetDataHandle(kString.c_str());
    ASSERT_NE(handle, 0u);
    std::atomic<int> refreshes{0};
    // Each pre-get event writes a new "fresh N" through the event's data handle before the server
    // answers, so each snmpget shows the next number.
    log_.onCallback = [&](const vdxtest::Event& e) {
        if (e.name != "PreresolveCallback") return;
        const std::string text = "fresh " + std::to_string(++refreshes);
        Quiet([&] { agent_.SetValue(DataHandle(e.data), Text(text.c_str())); });
    };
    ASSERT_EQ(agent_.RegisterCallback(handle, EVT_PRE_GET, nullptr, log_.control()), 1);
    // Two reads showing 1 then 2 prove the handler ran once for each request.
    EXPECT_EQ(Get(kString), "STRING: \"fresh 1\"");
    EXPECT_EQ(Get(kString), "STRING: \"fresh 2\"");
    const auto events = log_.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].oid, kString);
    EXPECT_EQ(events[0].wParam, long(EVT_PRE_GET));
    EXPECT_NE(events[0].thread, std::this_thread::get_id());
    log_.onCallback = nullptr;
}

TEST_F(AgentDaemonTest, CleanupThenStartupAgain) {
    // Quiet returns the captured trace; a clean end contains no "<ERROR>".
    const std::string trace = Quiet([&] { EXPECT_EQ(agent_.Cleanup(), TRUE); });
    EXPECT_EQ(trace.find("<ERROR>"), std::string::npos) << trace;
    // The same object starts again and must serve writes that snmpget can see.
    ASSERT_EQ(Start(), TRUE);
    Quiet([&] { EXPECT_EQ(agent_.SetValue(kInteger.c_str(), 77), TRUE); });
    EXPECT_EQ(Get(kInteger), "INTEGER: 77");
    SubtreeHandle subtree = 0;
    EXPECT_EQ(agent_.EnumSubtree(0, &subtree), "");  // the snapshot
    EXPECT_EQ(agent_.EnumSubtree(1, &subtree), "QUORVIX-TEST-MIB");
    EXPECT_EQ(subtree, CSnmpAgent::m_hSubtree);
    long id = 0, client = 0, process = 0, pid = 0, thread = 0, tid = 0, when = 0;
    CString file;
    // Index 0 takes the snapshot; its result is not checked.
    agent_.EnumClients(0, &id, &client, &process, &pid, &thread, &tid, &when, file);
    // Entry 1 is this process: its client name, its pid and an executable file name holding
    // "vendrax_e2e_tests".
    EXPECT_EQ(agent_.EnumClients(1, &id, &client, &process, &pid, &thread, &tid, &when, file), "vendrax e2e");
    EXPECT_EQ(pid, long(getpid()));
    EXPECT_NE(file.find("vendrax_e2e_tests"), std::string::npos) << file;
    // Past the last client the result is empty and pid is cleared to 0.
    EXPECT_EQ(agent_.EnumClients(2, &id, &client, &process, &pid, &thread, &tid, &when, file), "");
    EXPECT_EQ(pid, 0);
}

// ---- Traps

class AgentTrapTest : public AgentDaemonTest {
protected:
    // Adds a trap receiver whose line format starts each trap with "TRAP v" and joins the bindings
    // with "|". Its port is handed to the agent through QUORVIX_SNMP_TRAP_PORT.
    void SetUp() override {
        AgentDaemonTest::SetUp();
        trapd_ = std::make_unique<qvtest::Snmptrapd>(
            0, "TRAP v%s community %u enterprise %N agent %a generic %w specific %q: %V|%v\n");
        ASSERT_TRUE(trapd_->started()) << trapd_->out() << trapd_->err();
        trapPortEnv_ =
            std::make_unique<qvtest::ScopedEnv>("QUORVIX_SNMP_TRAP_PORT", std::to_string(trapd_->port()).c_str());
    }
    void TearDown() override {
        // The receiver is stopped before the base fixture's teardown runs.
        trapd_.reset();
        AgentDaemonTest::TearDown();
    }
    // The n-th trap line (from 1) once it arrived; "" after the bound.
    std::string Trap(size_t n) {
        std::string line;
        qvtest::WaitUntil([&] {
            const std::string out = trapd_->out();
            size_t at = 0;
            for (size_t i = 0; i < n; ++i) {
                at = out.find("TRAP v", at);
                if (at == std::string::npos) return false;
                // Steps one past each earlier match so the next find moves on, while at stays on
                // the n-th match itself.
                if (i + 1 < n) ++at;
            }
            const size_t end = out.find('\n', at);
            if (end == std::string::npos) return false;
            line = out.substr(at, end - at);
            return true;
        }, std::chrono::seconds(60));
        return line;
    }

    std::unique_ptr<qvtest::ScopedEnv> trapPortEnv_;
    std::unique_ptr<qvtest::Snmptrapd> trapd_;
};

TEST_F(AgentTrapTest, FirstTrapIsSnmpV1WithTheKnownBindingsInOrder) {
    Quiet([&] {
        agent_.SetValue(kInteger.c_str(), 31);
        agent_.SetValue(kString.c_str(), CString("bound"));
    });
    agent_.SetBinding(kString.c_str());
    // The binding list keeps the order of the SetBinding calls; this OID is dropped because the
    // server does not know it.
    agent_.SetBinding((kRoot + ".9.9").c_str());  // unknown to the server: left out
    agent_.SetBinding(kInteger.c_str());
    ASSERT_EQ(agent_.SendTrap("127.0.0.1", "trapcomm", "1.3.6.1.4.1.32473.3", 42), TRUE);
    // "v0" is SNMPv1; the bindings show their values at send time, string first, then integer.
    EXPECT_EQ(Trap(1), "TRAP v0 community trapcomm enterprise .1.3.6.1.4.1.32473.3 agent 0.0.0.0 generic 6 "
                       "specific .1: ." + kString + " = STRING: \"bound\"|." + kInteger + " = INTEGER: 31")
        << trapd_->out();

    // Without a community: the setting's default, then the setting.
    agent_.ResetBinding();
    // After ResetBinding the trap carries no bindings, and with no community given the default one
    // is used.
    ASSERT_EQ(agent_.SendTrap("127.0.0.1", nullptr, "1.3.6.1.4.1.32473", 0), TRUE);
    EXPECT_EQ(Trap(2), "TRAP v0 community zarden enterprise .1.3.6.1.4.1.32473 agent 0.0.0.0 generic 6 specific .1: ")
        << trapd_->out();
    // Once the registry setting exists, a trap without a community uses it; an enterprise that is
    // not an OID still sends.
    qvtest::SetRegistryText("Software\\Quorvix\\QV-Vendra\\Control", "Trap Community", "fromsetting");
    ASSERT_EQ(agent_.SendTrap("127.0.0.1", nullptr, "not an oid", 0), TRUE);
    EXPECT_NE(Trap(3).find("community fromsetting "), std::string::npos) << trapd_->out();
}

TEST_F(AgentTrapTest, BindingsOfAnotherConnectionAreNeitherSentNorReset) {
    Quiet([&] { agent_.SetValue(kInteger.c_str(), 8); });
    agent_.SetBinding(kInteger.c_str());
    // Bindings are kept per m_hAgent, so swapping the static makes kString belong to a connection
    // that is not the current one.
    const AgentHandle current = CSnmpAgent::m_hAgent;
    CSnmpAgent::m_hAgent = current + 1000;  // as if another connection were current
    agent_.SetBinding(kString.c_str());
    CSnmpAgent::m_hAgent = current;
    agent_.ResetBinding();  // drops only the current connection's binding
    // Bound before its value is set, yet the trap shows 4, so values are read when the trap is
    // sent.
    agent_.SetBinding(kGauge.c_str());
    Quiet([&] { agent_.SetValue(kGauge.c_str(), 4); });
    ASSERT_EQ(agent_.SendTrap("127.0.0.1", "c", "1.3.6.1.4.1.32473.3", 0), TRUE);
    EXPECT_EQ(Trap(1), "TRAP v0 community c enterprise .1.3.6.1.4.1.32473.3 agent 0.0.0.0 generic 6 specific .1: ." +
                           kGauge + " = Gauge32: 4")
        << trapd_->out();
    // Drops the other connection's binding so it does not carry into later tests.
    CSnmpAgent::m_hAgent = current + 1000;
    agent_.ResetBinding();
    CSnmpAgent::m_hAgent = current;
}

TEST_F(AgentTrapTest, SampleTrapCarriesTheDestinationAsAgent) {
    // The sample trap goes to the first address and reports that address as its agent, with a
    // single NULL binding; an address that cannot be parsed fails.
    EXPECT_EQ(agent_.test("127.0.0.1", "0.0.0.0"), TRUE);
    EXPECT_EQ(Trap(1), "TRAP v0 community zarden enterprise .1.3.6.1.4 agent 127.0.0.1 generic 6 specific .0: "
                       ".1.1.1.1 = NULL")
        << trapd_->out();
    EXPECT_EQ(agent_.test("no address", "0.0.0.0"), FALSE);
}

}  // namespace
