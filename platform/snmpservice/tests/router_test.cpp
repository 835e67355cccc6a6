// Routing by view, in-process, with the two test agents.
#include "fixture.h"

#include <dlfcn.h>

#include <atomic>
#include <thread>

namespace snmpsvc::test {
namespace {

// Short names for the two message versions, so each Run call can pick one per case.
constexpr int32_t V1 = snmpber::kVersion1;
constexpr int32_t V2 = snmpber::kVersion2c;

// Every object both agents serve, in OID order: what a walk must give.
std::vector<Oid> AllObjects() {
    // Six scalars first; the list must stay in OID order, because the walk tests compare against
    // it element by element.
    std::vector<Oid> o = {A({1, 0}), A({2, 0}), A({3, 0}), A({4, 0}), A({5, 0}), A({6, 0})};
    // Column-major fill (column 1 rows 1 to 3, then column 2, and so on) matches OID order, since
    // the column number precedes the row in each name. That gives 9 cells, 23 objects in all.
    for (uint32_t col = 1; col <= 3; ++col)
        for (uint32_t row = 1; row <= 3; ++row)
            o.push_back(A({10, 1, col, row}));
    o.push_back(A({20, 0}));
    o.push_back(A({30, 0}));
    // B's objects follow every A(...) name, so a walk must cross from one view into the other
    // without gaps.
    o.insert(o.end(), {B({1, 0}), B({2, 0}), B({3, 1, 1, 1}), B({3, 1, 1, 2}), B({3, 1, 2, 1}), B({3, 1, 2, 2})});
    return o;
}

TEST(SnmpSvcRouter, GetAnswersByVersion) {
    Agents ag;
    // SNMPv2c: values, and an exception for each kind of miss.
    auto r = ag.Run(V2, snmpber::kGet,
                    {Null(A({1, 0})), Null(A({1})), Null({1, 3, 6, 1, 4, 1, 32473, 98, 1, 0}), Null(B({1, 0})),
                     Null(A({3, 0})), Null(A({4, 0})), Null(A({5, 0}))});
    ASSERT_EQ(r.errorStatus, 0);
    // Seven bindings go in and seven come out, in request order. A v2c miss never turns into a
    // PDU-level error.
    ASSERT_EQ(r.bindings.size(), 7u);
    EXPECT_EQ(r.bindings[0].value, Text("static text of agent A"));
    // NoSuchInstance and NoSuchObject tell apart the two kinds of miss; the empty-name test below
    // shows NoSuchObject is what a name outside every view gets.
    EXPECT_EQ(r.bindings[1].value.syntax, Syntax::NoSuchInstance);
    EXPECT_EQ(r.bindings[2].value.syntax, Syntax::NoSuchObject);
    EXPECT_EQ(r.bindings[3].value, Text("agent B"));
    // 0x100000005 is 2^32 + 5, too wide for any 32-bit syntax, so only Counter64 can carry it.
    EXPECT_EQ(r.bindings[4].value, Value::Counter64(0x100000005ull));
    EXPECT_EQ(r.bindings[5].value, Value::ObjectId({1, 3, 6, 1, 4, 1, 32473}));
    EXPECT_EQ(r.bindings[6].value, Value::Octets(Syntax::IpAddress, {127, 0, 0, 1}));
    // The names of the first three bindings come back exactly as asked, misses included.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(r.bindings[i].oid, (std::vector<Oid>{A({1, 0}), A({1}), {1, 3, 6, 1, 4, 1, 32473, 98, 1, 0}})[i]);

    // SNMPv1: the first miss is the error, with the request's bindings.
    struct Case {
        Oid second;
        int32_t status;
    } cases[] = {
        {A({2, 0}), 0},
        {A({2}), SNMP_ERRORSTATUS_NOSUCHNAME},
        {{1, 3, 6, 1, 4, 1, 32473, 98}, SNMP_ERRORSTATUS_NOSUCHNAME},
        {A({3, 0}), SNMP_ERRORSTATUS_NOSUCHNAME},   // Counter64 has no SNMPv1 form
    };
    for (const auto& c : cases) {
        auto v1 = ag.Run(V1, snmpber::kGet, {Null(A({1, 0})), Null(c.second), Null(B({1, 0}))});
        EXPECT_EQ(v1.errorStatus, c.status) << OidText(c.second);
        if (c.status) {
            // errorIndex is 1-based, so 2 names the varying binding.
            EXPECT_EQ(v1.errorIndex, 2);
            // On a v1 error the request's bindings come back unchanged: the first one keeps its
            // Null instead of the text it would have been answered with.
            EXPECT_EQ(v1.bindings[0].value.syntax, Syntax::Null);
        } else {
            EXPECT_EQ(v1.bindings[1].value, Value::Int(42));
        }
    }
}

TEST(SnmpSvcRouter, GetNextWalksBothViewsAsOne) {
    Agents ag;
    const std::vector<Oid> expected = AllObjects();
    for (int32_t version : {V1, V2}) {
        std::vector<Oid> seen;
        // Starting at the shared prefix makes the first GetNext land on the first object.
        Oid cur = {1, 3, 6, 1, 4, 1, 32473};
        // At most 100 steps, well above the 23 objects, so a router that loops fails the test
        // instead of hanging it.
        for (int i = 0; i < 100; ++i) {
            auto r = ag.Run(version, snmpber::kGetNext, {Null(cur)});
            // SNMPv1 has no end-of-view value; the walk ends with noSuchName on the only binding.
            if (version == V1 && r.errorStatus == SNMP_ERRORSTATUS_NOSUCHNAME) {
                EXPECT_EQ(r.errorIndex, 1);
                break;
            }
            ASSERT_EQ(r.errorStatus, 0);
            ASSERT_EQ(r.bindings.size(), 1u);
            if (r.bindings[0].value.syntax == Syntax::EndOfMibView) {
                EXPECT_EQ(version, V2);
                // The end-of-view binding keeps the name that was asked for.
                EXPECT_EQ(r.bindings[0].oid, cur);
                break;
            }
            cur = r.bindings[0].oid;
            seen.push_back(cur);
        }
        std::vector<Oid> want = expected;
        if (version == V1)   // the Counter64 scalar is stepped over
            want.erase(want.begin() + 2);
        EXPECT_EQ(seen, want) << "version " << version;
    }
    // From inside a view, from between views and from the agent's own
    // end-of-view OID.
    auto r = ag.Run(V2, snmpber::kGetNext, {Null(A({10, 1, 2, 3})), Null(A({31})), Null(B({})), Null(B({3, 1, 2, 2}))});
    ASSERT_EQ(r.errorStatus, 0);
    // From row 3 of column 2 the next name is row 1 of column 3.
    EXPECT_EQ(r.bindings[0].oid, A({10, 1, 3, 1}));
    EXPECT_EQ(r.bindings[1].oid, B({1, 0}));   // not agent A's object outside its view
    // The empty suffix comes before every name under it, so the first object of B is next.
    EXPECT_EQ(r.bindings[2].oid, B({1, 0}));
    // Nothing follows B's last object, so this one is the end of the whole tree.
    EXPECT_EQ(r.bindings[3].value.syntax, Syntax::EndOfMibView);
}

// A binding named by an empty OID lies outside every view: answered as
// such a name is, beside the other bindings.
TEST(SnmpSvcRouter, EmptyNameIsAnsweredAsANameOutsideTheViews) {
    Agents ag;
    auto r = ag.Run(V2, snmpber::kGet, {Null(A({1, 0})), Null({})});
    // An empty name does not fail the whole v2c request; only its own binding gets the exception.
    ASSERT_EQ(r.errorStatus, 0);
    ASSERT_EQ(r.bindings.size(), 2u);
    // The empty name comes back empty, not replaced by some other name.
    EXPECT_TRUE(r.bindings[1].oid.empty());
    EXPECT_EQ(r.bindings[1].value.syntax, Syntax::NoSuchObject);
    r = ag.Run(V1, snmpber::kGet, {Null(A({1, 0})), Null({})});
    // In v1 the same miss becomes the PDU error, pointing at the empty name's position.
    EXPECT_EQ(r.errorStatus, SNMP_ERRORSTATUS_NOSUCHNAME);
    EXPECT_EQ(r.errorIndex, 2);
    // Everything comes after it: a GetNext answers the first object.
    for (int32_t version : {V1, V2}) {
        // Both versions must answer a GetNext from the empty name with A({1, 0}).
        r = ag.Run(version, snmpber::kGetNext, {Null({})});
        ASSERT_EQ(r.errorStatus, 0);
        EXPECT_EQ(r.bindings[0].oid, AllObjects().front());
    }
}

TEST(SnmpSvcRouter, GetBulkRepeatsAndStopsAtTheBudget) {
    Agents ag;
    // One non-repeater, two repeaters, three repetitions.
    auto r = ag.Run(V2, snmpber::kGetBulk, {Null(A({1})), Null(A({10, 1, 1})), Null(B({3, 1, 2, 1}))}, 1, 3);
    ASSERT_EQ(r.errorStatus, 0);
    std::vector<Oid> oids;
    for (const auto& b : r.bindings)
        oids.push_back(b.oid);
    EXPECT_EQ(oids, (std::vector<Oid>{A({1, 0}), A({10, 1, 1, 1}), B({3, 1, 2, 2}), A({10, 1, 1, 2}),
                                      B({3, 1, 2, 2}), A({10, 1, 1, 3}), B({3, 1, 2, 2})}));
    // The second repeater starts at B's next-to-last cell, so only its first step finds an object.
    // Indices 4 and 6 are end-of-view, still named by B's last cell.
    EXPECT_EQ(r.bindings[4].value.syntax, Syntax::EndOfMibView);
    EXPECT_EQ(r.bindings[6].value.syntax, Syntax::EndOfMibView);

    // Everything at the end: stops after one round however many are asked.
    r = ag.Run(V2, snmpber::kGetBulk, {Null(B({9}))}, 0, 1000000);
    ASSERT_EQ(r.bindings.size(), 1u);
    EXPECT_EQ(r.bindings[0].value.syntax, Syntax::EndOfMibView);

    // A small budget cuts the answer short but keeps it well-formed.
    r = ag.Run(V2, snmpber::kGetBulk, {Null({1, 3})}, 0, 50, 100);
    EXPECT_EQ(r.errorStatus, 0);
    size_t used = 0;
    for (const auto& b : r.bindings)
        used += EncodedBindingSize(b);
    EXPECT_LE(used, 100u);
    // More than one binding shows the budget trimmed the answer rather than emptying it; fewer
    // than all objects shows it trimmed at all.
    EXPECT_GT(r.bindings.size(), 1u);
    EXPECT_LT(r.bindings.size(), AllObjects().size());

    // Negative counts are taken as 0.
    r = ag.Run(V2, snmpber::kGetBulk, {Null(A({1})), Null(A({2}))}, -5, -1);
    EXPECT_EQ(r.errorStatus, 0);
    EXPECT_TRUE(r.bindings.empty());
}

TEST(SnmpSvcRouter, SetStoresAndMapsErrorsPerVersion) {
    Agents ag;
    // One Set reaches both agents at once.
    auto r = ag.Run(V2, snmpber::kSet, {VarBind{A({2, 0}), Value::Int(-7)}, VarBind{B({3, 1, 2, 1}), Text("new")}});
    ASSERT_EQ(r.errorStatus, 0);
    // The response echoes the stored values.
    EXPECT_EQ(r.bindings[0].value, Value::Int(-7));
    r = ag.Run(V2, snmpber::kGet, {Null(A({2, 0})), Null(B({3, 1, 2, 1}))});
    EXPECT_EQ(r.bindings[0].value, Value::Int(-7));
    EXPECT_EQ(r.bindings[1].value, Text("new"));

    // Each case gives the expected status per version; the v1 codes are the coarser counterparts
    // of the v2c ones, for example noCreation and noAccess both become noSuchName.
    struct Case {
        VarBind vb;
        int32_t v1, v2;
    } cases[] = {
        {VarBind{A({1, 0}), Text("x")}, SNMP_ERRORSTATUS_READONLY, SNMP_ERRORSTATUS_NOTWRITABLE},
        {VarBind{A({2, 0}), Text("x")}, SNMP_ERRORSTATUS_BADVALUE, SNMP_ERRORSTATUS_WRONGVALUE},
        {VarBind{A({2, 1}), Value::Int(1)}, SNMP_ERRORSTATUS_NOSUCHNAME, SNMP_ERRORSTATUS_NOCREATION},
        {VarBind{{1, 3, 6, 1, 4, 1, 32473, 98, 0}, Value::Int(1)}, SNMP_ERRORSTATUS_NOSUCHNAME,
         SNMP_ERRORSTATUS_NOACCESS},
        {VarBind{{}, Value::Int(1)}, SNMP_ERRORSTATUS_NOSUCHNAME, SNMP_ERRORSTATUS_NOACCESS},
        {VarBind{B({1, 0}), Text("x")}, SNMP_ERRORSTATUS_READONLY, SNMP_ERRORSTATUS_NOTWRITABLE},
    };
    for (const auto& c : cases) {
        for (int32_t version : {V1, V2}) {
            // The first binding is a valid write, so every failure must point at index 2. Both
            // bindings still come back.
            r = ag.Run(version, snmpber::kSet, {VarBind{A({6, 0}), Text("kept?")}, c.vb});
            EXPECT_EQ(r.errorStatus, version == V1 ? c.v1 : c.v2) << OidText(c.vb.oid);
            EXPECT_EQ(r.errorIndex, 2);
            EXPECT_EQ(r.bindings.size(), 2u);
        }
    }
    // Agent B refuses in its test phase, before agent A stores anything.
    ASSERT_EQ(ag.Run(V2, snmpber::kSet, {VarBind{A({6, 0}), Text("")}}).errorStatus, 0);
    r = ag.Run(V2, snmpber::kSet, {VarBind{A({6, 0}), Text("never")}, VarBind{B({2, 0}), Value::Int(3)}});
    EXPECT_EQ(r.errorStatus, SNMP_ERRORSTATUS_WRONGVALUE);
    EXPECT_EQ(r.errorIndex, 2);
    r = ag.Run(V2, snmpber::kGet, {Null(A({6, 0}))});
    // Still empty: agent A stored nothing from the refused Set.
    EXPECT_EQ(r.bindings[0].value, Text(""));
    // Agent B has stored when agent A refuses: B's value is undone.
    r = ag.Run(V2, snmpber::kGet, {Null(B({2, 0}))});
    // Remember B's value so the undo can be checked against it.
    const Value before = r.bindings[0].value;
    r = ag.Run(V2, snmpber::kSet,
               {VarBind{B({2, 0}), Value::Unsigned(Syntax::Gauge32, 55)}, VarBind{A({1, 0}), Text("x")}});
    // A({1, 0}) is read-only, the same as the first refusal case above. B had already taken 55 by
    // then.
    EXPECT_EQ(r.errorStatus, SNMP_ERRORSTATUS_NOTWRITABLE);
    EXPECT_EQ(r.errorIndex, 2);
    r = ag.Run(V2, snmpber::kGet, {Null(B({2, 0}))});
    EXPECT_EQ(r.bindings[0].value, before);
}

TEST(SnmpSvcRouter, NoAgentCallBeginsPastTheDeadline) {
    Agents ag;
    for (uint8_t pdu : {snmpber::kGet, snmpber::kGetNext, snmpber::kGetBulk, snmpber::kSet}) {
        // A deadline of -1 ms has already passed when Run starts, so no agent may be called for
        // any PDU type.
        auto r = ag.Run(V2, pdu, {VarBind{B({2, 0}), Value::Unsigned(Syntax::Gauge32, 1)}}, 0, 5, 1400,
                        std::chrono::milliseconds(-1));
        EXPECT_EQ(r.errorStatus, SNMP_ERRORSTATUS_GENERR) << int(pdu);
        // genErr points at the first, and only, binding.
        EXPECT_EQ(r.errorIndex, 1);
    }
}

TEST(SnmpSvcRouter, ConcurrentWalksSeeTheSameTree) {
    Agents ag;
    const auto expected = AllObjects();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Eight walks from {1, 3} at once; each counts as good only if it sees exactly the full
        // list, Counter64 included, as v2c allows.
        threads.emplace_back([&] {
            std::vector<Oid> seen;
            Oid cur = {1, 3};
            for (int i = 0; i < 100; ++i) {
                auto r = ag.Run(V2, snmpber::kGetNext, {Null(cur)});
                // A walk ends on any error or on end-of-view; an early stop leaves seen short, so
                // it does not count as good.
                if (r.errorStatus || r.bindings[0].value.syntax == Syntax::EndOfMibView)
                    break;
                cur = r.bindings[0].oid;
                seen.push_back(cur);
            }
            if (seen == expected)
                ++good;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(good, 8);
}

TEST(SnmpSvcRouter, OverlappingViewsOfAnotherAgentAreRefused) {
    Agents ag;
    // A({10}) lies inside a view lb does not own, so lb may not take it.
    EXPECT_FALSE(ag.router.AddView(A({10}), ag.lb.get()));
    EXPECT_FALSE(ag.router.AddView({1, 3, 6, 1, 4, 1, 32473, 99}, ag.lb.get()));
    // A name inside a view its own agent already holds is accepted but adds no view, so the count
    // stays at 2.
    EXPECT_TRUE(ag.router.AddView(A({10}), ag.la.get()));   // inside its own view: nothing new
    EXPECT_EQ(ag.router.viewCount(), 2u);
    // An empty prefix, which every OID starts with, would overlap every view.
    EXPECT_FALSE(ag.router.AddView({}, ag.la.get()));
}

TEST(SnmpSvcAgent, FaultyAgentsAreRefused) {
    CallPool pool;
    // Load gives nullptr both for a file that cannot be opened and for the noquery library.
    EXPECT_EQ(ExtensionAgent::Load("missing", "/nonexistent/libnothing.so", pool), nullptr);
    EXPECT_EQ(ExtensionAgent::Load("noquery", AgentLib("noquery"), pool), nullptr);
    // The refuse library loads, but its Init returns false before the ten-second deadline.
    auto refuse = ExtensionAgent::Load("refuse", AgentLib("refuse"), pool);
    ASSERT_NE(refuse, nullptr);
    EXPECT_FALSE(refuse->Init(0, Clock::now() + std::chrono::seconds(10)));
}

// An agent that calls back into the service from inside a query: the
// inner query has a list of its own, and each answer keeps its own names.
TEST(SnmpSvcAgent, AQueryFromInsideAQueryKeepsBothLists) {
    Agents ag;
    void* lib = nullptr;
    // lib receives a library handle that must be closed with dlclose once the test is done with
    // the hook.
    auto callInside = AgentACallInside(lib);
    ASSERT_NE(callInside, nullptr);
    // State for the inner query. Outcome starts as Failed and status as -1, so an inner query that
    // never ran cannot pass.
    struct Inner {
        ExtensionAgent* agent;
        std::vector<VarBind> bindings;
        ExtensionAgent::Outcome outcome = ExtensionAgent::Outcome::Failed;
        int32_t status = -1, index = -1;
    } inner{ag.b.get(), {Null(B({1, 0}))}};
    // The callback captures nothing; its state travels through the void* argument instead.
    callInside(
        [](void* p) {
            auto& in = *static_cast<Inner*>(p);
            in.outcome = in.agent->Query(SNMP_PDU_GET, in.bindings, in.status, in.index);
        },
        &inner);
    std::vector<VarBind> outer = {Null(A({1, 0})), Null(A({2, 0}))};
    int32_t status = -1, index = -1;
    // The callback's inner query runs inside this outer one. The checks below show neither list
    // was overwritten by the other.
    EXPECT_EQ(ag.a->Query(SNMP_PDU_GET, outer, status, index), ExtensionAgent::Outcome::Ok);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(outer.size(), 2u);
    EXPECT_EQ(outer[0].oid, A({1, 0}));
    EXPECT_EQ(outer[0].value, Text("static text of agent A"));
    EXPECT_EQ(outer[1].oid, A({2, 0}));
    EXPECT_EQ(outer[1].value, Value::Int(42));
    EXPECT_EQ(inner.outcome, ExtensionAgent::Outcome::Ok);
    ASSERT_EQ(inner.bindings.size(), 1u);
    EXPECT_EQ(inner.bindings[0].oid, B({1, 0}));
    EXPECT_EQ(inner.bindings[0].value, Text("agent B"));
    dlclose(lib);
}

TEST(SnmpSvcAgent, EveryCodecSyntaxCrossesBothWays) {
    // One value of each syntax the codec handles, plus an exception and an empty string, the edge
    // cases of the octet path.
    const Value values[] = {
        Value::Int(-5), Value::Unsigned(Syntax::Counter32, 1), Value::Unsigned(Syntax::Gauge32, 2),
        Value::Unsigned(Syntax::TimeTicks, 3), Value::Unsigned(Syntax::UInteger32, 4), Value::Counter64(1ull << 40),
        Text("abc"), Value::Octets(Syntax::Opaque, {1, 2}), Value::Octets(Syntax::IpAddress, {10, 0, 0, 1}),
        Value::ObjectId({1, 3, 6}), Value::Null(), Value::Exception(Syntax::NoSuchInstance), Text(""),
    };
    for (const auto& v : values) {
        AsnAny any;
        ASSERT_TRUE(ToAsnAny(v, any));
        Value back;
        EXPECT_TRUE(FromAsnAny(any, back));
        EXPECT_EQ(back, v);
        // Each converted AsnAny must be freed here, or the loop leaks one per value.
        SnmpUtilAsnAnyFree(&any);
    }
    AsnAny bad{};
    // An IP address with three bytes instead of four must be refused.
    bad.asnType = ASN_IPADDRESS;
    BYTE three[] = {1, 2, 3};
    // The octets are marked not dynamic; they point at stack bytes and are never freed.
    bad.asnValue.string = {three, 3, FALSE};
    Value out;
    EXPECT_FALSE(FromAsnAny(bad, out));
    // A SEQUENCE is not a value syntax, so it must be refused as well.
    bad.asnType = ASN_SEQUENCE;
    EXPECT_FALSE(FromAsnAny(bad, out));
}

}  // namespace
}  // namespace snmpsvc::test
