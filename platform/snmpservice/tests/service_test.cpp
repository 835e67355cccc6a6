// The service's datagram handling in-process: access checks, malformed
// input, tooBig, and the forms of the traps it sends.
#include "fixture.h"
#include "service.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

namespace snmpsvc::test {
namespace {

using snmpber::Message;

// Builds a "from" address for HandleDatagram; callers only change the port when a reply has to
// reach a real socket.
sockaddr_in Loopback(const char* ip = "127.0.0.1", uint16_t port = 40000) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A UDP socket on 127.0.0.1 that collects what is sent to it.
struct Receiver {
    LoopbackSocket sock;
    // Initialized after sock because members initialize in declaration order; reordering the two
    // would read the port of an unbuilt socket.
    const uint16_t port = sock.port();
    // Waits up to waitMs for one datagram. False on timeout, on a failed recv, or on bytes that do
    // not decode.
    bool Next(Message& m, int waitMs = 5000) {
        pollfd p{sock.fd(), POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1)
            return false;
        // 65536 bytes holds any UDP payload, so no datagram is cut short.
        uint8_t buf[65536];
        ssize_t n = recv(sock.fd(), buf, sizeof buf, 0);
        return n > 0 && snmpber::decode(buf, size_t(n), m) == snmpber::Error::None;
    }
};

Settings BaseSettings() {
    Settings s;
    s.port = 0;
    s.bindAddress = "127.0.0.1";
    s.workerThreads = 1;
    s.agents = {{"A", AgentLib("a")}, {"B", AgentLib("b")}};
    // Rights 4 map to read-only, 8 and 16 to read-write, and 2 and 1 to no access (see
    // HostPortAndRights), so "notify" and "none" get nothing answered.
    s.communities = {{"public", AccessFromRight(4)},  {"private", AccessFromRight(8)},
                     {"creator", AccessFromRight(16)}, {"notify", AccessFromRight(2)},
                     {"none", AccessFromRight(1)}};
    return s;
}

// Id 77 is what the community test expects back in every reply.
std::vector<uint8_t> Encode(int32_t version, const std::string& community, uint8_t pdu,
                            std::vector<VarBind> bindings, int32_t id = 77) {
    Message m;
    m.version = version;
    m.community.assign(community.begin(), community.end());
    m.pduType = pdu;
    m.requestId = id;
    m.bindings = std::move(bindings);
    std::vector<uint8_t> out;
    // A failed encode is recorded, but the (possibly empty) bytes are still returned.
    EXPECT_EQ(snmpber::encode(m, out), snmpber::Error::None);
    return out;
}

struct Svc {
    Service service;
    explicit Svc(Settings s = BaseSettings()) : service(std::move(s)) { EXPECT_TRUE(service.Start()); }
    // False means the service chose to send nothing. True means a reply came out, and it must
    // decode.
    bool Ask(const std::vector<uint8_t>& dgram, Message& reply, const sockaddr_in& from = Loopback()) {
        std::vector<uint8_t> out;
        if (!service.HandleDatagram(dgram.data(), dgram.size(), from, out))
            return false;
        EXPECT_EQ(snmpber::decode(out.data(), out.size(), reply), snmpber::Error::None);
        return true;
    }
};

TEST(SnmpSvcService, CommunityRightsDecideWhatIsAnswered) {
    Svc svc;
    struct Case {
        const char* community;
        uint8_t pdu;
        bool answered;
    } cases[] = {
        {"public", snmpber::kGet, true},      {"public", snmpber::kSet, false},
        {"private", snmpber::kGet, true},     {"private", snmpber::kSet, true},
        {"creator", snmpber::kSet, true},     {"notify", snmpber::kGet, false},
        {"none", snmpber::kGet, false},       {"wrong", snmpber::kGet, false},
        {"PUBLIC", snmpber::kGet, false},     {"", snmpber::kGetNext, false},
    };
    for (const auto& c : cases) {
        for (int32_t version : {snmpber::kVersion1, snmpber::kVersion2c}) {
            // A Set carries a value to write; a Get carries Null.
            Value v = c.pdu == snmpber::kSet ? Value::Int(5) : Value::Null();
            Message reply;
            // Each case runs in both versions, and a reply must echo version, id and community.
            bool answered = svc.Ask(Encode(version, c.community, c.pdu, {VarBind{A({2, 0}), v}}), reply);
            EXPECT_EQ(answered, c.answered) << c.community << " pdu " << int(c.pdu) << " v" << version;
            if (answered) {
                EXPECT_EQ(reply.pduType, snmpber::kResponse);
                EXPECT_EQ(reply.requestId, 77);
                EXPECT_EQ(reply.version, version);
                EXPECT_EQ(reply.errorStatus, 0);
                // The echo is exact: "PUBLIC" and the empty community are dropped, so matching is
                // case-sensitive and nothing matches "".
                EXPECT_EQ(std::string(reply.community.begin(), reply.community.end()), c.community);
            }
        }
    }
}

TEST(SnmpSvcService, OnlyPermittedManagersAndRequestPdusAreAnswered) {
    Settings s = BaseSettings();
    in_addr allowed{};
    inet_pton(AF_INET, "127.0.0.2", &allowed);
    s.permittedManagers = {allowed};
    Svc svc(std::move(s));
    auto get = Encode(snmpber::kVersion2c, "public", snmpber::kGet, {Null(A({1, 0}))});
    Message reply;
    // Once any manager is listed, everyone else is dropped.
    EXPECT_FALSE(svc.Ask(get, reply, Loopback("127.0.0.1")));
    EXPECT_TRUE(svc.Ask(get, reply, Loopback("127.0.0.2")));
    // Responses, v2 traps, informs and reports are dropped even from a permitted manager with a
    // valid community.
    for (uint8_t pdu : {snmpber::kResponse, snmpber::kTrapV2, snmpber::kInform, snmpber::kReport})
        EXPECT_FALSE(svc.Ask(Encode(snmpber::kVersion2c, "public", pdu, {Null(A({1, 0}))}), reply,
                             Loopback("127.0.0.2")));
}

// A reload swaps who may ask while the agents, and what they hold, stay.
TEST(SnmpSvcService, ReloadChangesCommunitiesAndManagersButNotTheAgents) {
    Svc svc;
    Message reply;
    // Store 41 before the reload, so the read afterwards shows agent state survived it.
    ASSERT_TRUE(svc.Ask(Encode(snmpber::kVersion2c, "private", snmpber::kSet, {VarBind{A({2, 0}), Value::Int(41)}}),
                        reply));
    Settings fresh = BaseSettings();
    fresh.communities = {{"fresh", Access::ReadOnly}};
    in_addr allowed{};
    inet_pton(AF_INET, "127.0.0.2", &allowed);
    fresh.permittedManagers = {allowed};
    fresh.workerThreads = 9;   // not reloadable: ignored
    svc.service.Reload(fresh);

    const auto get = [](const std::string& community) {
        return Encode(snmpber::kVersion2c, community, snmpber::kGet, {Null(A({2, 0}))});
    };
    // "public" is gone after the reload.
    EXPECT_FALSE(svc.Ask(get("public"), reply, Loopback("127.0.0.2")));
    // "fresh" is valid, but only from the newly permitted manager.
    EXPECT_FALSE(svc.Ask(get("fresh"), reply, Loopback("127.0.0.1")));
    ASSERT_TRUE(svc.Ask(get("fresh"), reply, Loopback("127.0.0.2")));
    ASSERT_EQ(reply.bindings.size(), 1u);
    // Still 41: the agents were neither reloaded nor restarted.
    EXPECT_EQ(reply.bindings[0].value, Value::Int(41));
    // The count stays at 2 after the reload.
    EXPECT_EQ(svc.service.agentCount(), 2u);
}

TEST(SnmpSvcSettings, ARwCommunityToEveryManagerOnEveryInterfaceIsOpenToEveryone) {
    in_addr one{};
    inet_pton(AF_INET, "127.0.0.1", &one);
    struct Case {
        const char* name;
        Access access;
        const char* bind;
        std::vector<in_addr> managers;
        bool unresolved;
        bool open;
    } cases[] = {
        {"read-write, everyone, everywhere", Access::ReadWrite, "0.0.0.0", {}, false, true},
        {"read-only", Access::ReadOnly, "0.0.0.0", {}, false, false},
        {"one interface", Access::ReadWrite, "127.0.0.1", {}, false, false},
        {"permitted managers", Access::ReadWrite, "0.0.0.0", {one}, false, false},
        {"no manager resolved", Access::ReadWrite, "0.0.0.0", {}, true, false},
    };
    for (const auto& c : cases) {
        Settings s;
        // A read-only community is always present, so only the second one's access decides.
        s.communities = {{"ro", Access::ReadOnly}, {"c", c.access}};
        s.bindAddress = c.bind;
        s.permittedManagers = c.managers;
        s.anyManagerUnresolved = c.unresolved;
        // Open only in the first case. Each other case changes one condition: no read-write right,
        // a single interface, a manager list, or a manager that did not resolve.
        EXPECT_EQ(s.OpenToEveryone(), c.open) << c.name;
    }
}

TEST(SnmpSvcService, MalformedDatagramsAreDroppedAndServiceGoesOn) {
    Svc svc;
    const auto good = Encode(snmpber::kVersion2c, "public", snmpber::kGetNext, {Null(A({1})), Null(B({}))});
    Message reply;
    // A fixed seed makes the same 3000 inputs on every run.
    std::mt19937 rng(12345);
    // Hand-made short and malformed headers, and the good message cut by its last byte.
    std::vector<std::vector<uint8_t>> inputs = {{}, {0x30}, {0x30, 0x80}, {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF},
                                                std::vector<uint8_t>(good.begin(), good.end() - 1)};
    for (int i = 0; i < 3000; ++i) {
        auto d = good;
        // One to four bytes overwritten with random values.
        int flips = 1 + int(rng() % 4);
        for (int f = 0; f < flips; ++f)
            d[rng() % d.size()] = uint8_t(rng());
        if (rng() % 5 == 0)
            d.resize(rng() % d.size());
        inputs.push_back(std::move(d));
    }
    for (const auto& d : inputs) {
        std::vector<uint8_t> out;
        // The result is ignored; what counts is that the service survives every input.
        svc.service.HandleDatagram(d.data(), d.size(), Loopback(), out);
    }
    // A v1 GetBulk does not exist: the version of a v2c one patched to 0.
    auto bulk = Encode(snmpber::kVersion2c, "public", snmpber::kGetBulk, {Null(A({1}))});
    // Byte 4 must hold 1, the v2c version value, before it is patched; otherwise the patch would
    // hit some other field.
    ASSERT_EQ(bulk[4], 1);
    bulk[4] = 0;
    EXPECT_FALSE(svc.Ask(bulk, reply));
    // After all that, a good request is still answered correctly.
    ASSERT_TRUE(svc.Ask(good, reply));
    EXPECT_EQ(reply.bindings[0].oid, A({1, 0}));
    EXPECT_EQ(reply.bindings[1].oid, B({1, 0}));
}

TEST(SnmpSvcService, TooBigFollowsEachVersion) {
    Settings s = BaseSettings();
    s.maxMessageSize = 484;
    Svc svc(std::move(s));
    // Twenty copies of the text object make a response over 484 bytes.
    std::vector<VarBind> many(20, Null(A({1, 0})));
    Message reply;
    ASSERT_TRUE(svc.Ask(Encode(snmpber::kVersion2c, "public", snmpber::kGet, many), reply));
    EXPECT_EQ(reply.errorStatus, SNMP_ERRORSTATUS_TOOBIG);
    // v2c answers tooBig with no bindings.
    EXPECT_TRUE(reply.bindings.empty());
    ASSERT_TRUE(svc.Ask(Encode(snmpber::kVersion1, "public", snmpber::kGet, many), reply));
    EXPECT_EQ(reply.errorStatus, SNMP_ERRORSTATUS_TOOBIG);
    // v1 answers tooBig with the request's bindings unchanged.
    EXPECT_EQ(reply.bindings, many);
    // GetBulk gives fewer repetitions instead, within the limit.
    Message bulk;
    bulk.version = snmpber::kVersion2c;
    bulk.community = {'p', 'u', 'b', 'l', 'i', 'c'};
    bulk.pduType = snmpber::kGetBulk;
    // In a GetBulk, the error-index field carries max-repetitions; error-status, the
    // non-repeaters, stays 0.
    bulk.errorIndex = 1000;
    bulk.bindings = {Null({1, 3})};
    std::vector<uint8_t> dgram, out;
    ASSERT_EQ(snmpber::encode(bulk, dgram), snmpber::Error::None);
    ASSERT_TRUE(svc.service.HandleDatagram(dgram.data(), dgram.size(), Loopback(), out));
    // 1000 repetitions are cut to whatever fits in 484 bytes, with no error.
    EXPECT_LE(out.size(), 484u);
    ASSERT_EQ(snmpber::decode(out.data(), out.size(), reply), snmpber::Error::None);
    EXPECT_EQ(reply.errorStatus, 0);
    EXPECT_GT(reply.bindings.size(), 5u);
}

TEST(SnmpSvcService, TrapsGoOutInBothVersions) {
    Receiver v1, v2;
    Settings s = BaseSettings();
    s.authenticationTraps = true;
    TrapDestination d1, d2;
    d1.community = "traps1";
    d1.host = "127.0.0.1";
    // The explicit port overrides the default 162 passed alongside.
    ASSERT_TRUE(ResolveHostPort("127.0.0.1:" + std::to_string(v1.port), 162, d1.address));
    d2.community = "traps2";
    d2.host = "localhost";
    d2.v2c = true;
    ASSERT_TRUE(ResolveHostPort("localhost:" + std::to_string(v2.port), 162, d2.address));
    s.trapDestinations = {d1, d2};
    Svc svc(std::move(s));

    TrapRecord t;
    t.enterprise = {1, 3, 6, 1, 4, 1, 32473, 2};
    t.genericTrap = 6;
    t.specificTrap = 1;
    t.timeStamp = 500;
    // A Counter64 binding, which only the v2c trap can carry.
    t.bindings = {VarBind{A({2, 0}), Value::Int(3)}, VarBind{A({3, 0}), Value::Counter64(9)}};
    svc.service.SendTrap(t);
    Message m;
    ASSERT_TRUE(v1.Next(m));
    EXPECT_EQ(m.pduType, snmpber::kTrapV1);
    EXPECT_EQ(m.enterprise, t.enterprise);
    EXPECT_EQ(m.genericTrap, 6);
    EXPECT_EQ(m.specificTrap, 1);
    EXPECT_EQ(m.timeStamp, 500u);
    // v1 has no Counter64, so that binding is dropped from the v1 trap only.
    ASSERT_EQ(m.bindings.size(), 1u);   // no Counter64 in SNMPv1
    EXPECT_EQ(std::string(m.community.begin(), m.community.end()), "traps1");
    ASSERT_TRUE(v2.Next(m));
    EXPECT_EQ(m.pduType, snmpber::kTrapV2);
    // The v2c form has five bindings: the time stamp, the trap OID, the two bindings, and the
    // enterprise last.
    ASSERT_EQ(m.bindings.size(), 5u);
    EXPECT_EQ(m.bindings[0].value, Value::Unsigned(Syntax::TimeTicks, 500));
    // The trap OID is the enterprise followed by 0 and the specific trap number, 1.
    EXPECT_EQ(m.bindings[1].value, Value::ObjectId({1, 3, 6, 1, 4, 1, 32473, 2, 0, 1}));
    EXPECT_EQ(m.bindings[4].value, Value::ObjectId(t.enterprise));

    // A wrong community brings the authentication trap.
    Message reply;
    // The wrong community gets no reply. Because authenticationTraps is on, each destination
    // receives a trap.
    EXPECT_FALSE(svc.Ask(Encode(snmpber::kVersion2c, "guess", snmpber::kGet, {Null(A({1, 0}))}), reply));
    ASSERT_TRUE(v1.Next(m));
    EXPECT_EQ(m.genericTrap, SNMP_GENERICTRAP_AUTHFAILURE);
    EXPECT_EQ(m.enterprise, kServiceEnterprise);
    ASSERT_TRUE(v2.Next(m));
    EXPECT_EQ(m.bindings[1].value, Value::ObjectId({1, 3, 6, 1, 6, 3, 1, 1, 5, 5}));
}

TEST(SnmpSvcService, SlowAgentIsBoundedAndOthersAreServed) {
    Settings s = BaseSettings();
    s.requestTimeoutMs = 200;
    Svc svc(std::move(s));
    Receiver manager;
    // The request comes from the Receiver's port, so the watchdog's reply reaches manager.
    const sockaddr_in from = Loopback("127.0.0.1", manager.port);
    // Agent A takes 1.5 s over .20.0: the watchdog answers at the bound,
    // and the late answer is dropped.
    std::thread slow([&] {
        std::vector<uint8_t> out;
        auto d = Encode(snmpber::kVersion2c, "public", snmpber::kGet, {Null(A({1, 0})), Null(A({20, 0}))}, 5);
        // False: the watchdog has already answered, so the agent's late result yields nothing in
        // out.
        EXPECT_FALSE(svc.service.HandleDatagram(d.data(), d.size(), from, out));
    });
    Message reply;
    ASSERT_TRUE(manager.Next(reply));
    EXPECT_EQ(reply.requestId, 5);
    EXPECT_EQ(reply.errorStatus, SNMP_ERRORSTATUS_GENERR);
    // Index 2 names the slow binding.
    EXPECT_EQ(reply.errorIndex, 2);
    EXPECT_EQ(reply.bindings.size(), 2u);
    // While agent A is still busy, agent B answers.
    ASSERT_TRUE(svc.Ask(Encode(snmpber::kVersion1, "public", snmpber::kGet, {Null(B({1, 0}))}), reply));
    EXPECT_EQ(reply.errorStatus, 0);
    EXPECT_EQ(reply.bindings[0].value, Text("agent B"));
    // The join waits for agent A to finish the 1.5 s object before Svc goes away.
    slow.join();
}

// An agent that holds a request and answers nothing is held up: a request
// beyond its limit is answered genErr by the service at once, not left to
// wait for the request's own bound.
TEST(SnmpSvcService, AnAgentThatHangsHasTheRequestsBeyondItsLimitShed) {
    Settings s = BaseSettings();
    // A 60 s bound keeps the watchdog out of it, so any prompt answer must come from the limit of
    // 1 with its 100 ms wait.
    s.requestTimeoutMs = 60000;
    s.agentRequestLimit = 1;
    s.agentRequestWaitMs = 100;
    Svc svc(std::move(s));
    void* lib = nullptr;
    auto callInside = AgentACallInside(lib);
    ASSERT_NE(callInside, nullptr);
    // The agent's next query stays inside until the test lets it go.
    struct Hang {
        std::mutex m;
        std::condition_variable cv;
        bool inside = false, release = false;
        // Sets release under the lock, so the hook's wait cannot miss the wake-up.
        void Let() {
            std::lock_guard<std::mutex> lock(m);
            release = true;
            cv.notify_all();
        }
    } hang;
    callInside(
        [](void* p) {
            auto& h = *static_cast<Hang*>(p);
            std::unique_lock<std::mutex> lock(h.m);
            h.inside = true;
            h.cv.notify_all();
            // Blocks the thread inside agent A's query until Let runs.
            h.cv.wait(lock, [&] { return h.release; });
        },
        &hang);
    Message held, shed;
    bool heldAnswered = false, shedAnswered = false;
    std::thread first([&] {
        heldAnswered = svc.Ask(Encode(snmpber::kVersion2c, "public", snmpber::kGet, {Null(A({1, 0}))}, 1), held);
    });
    bool inside;
    {
        std::unique_lock<std::mutex> lock(hang.m);
        // The second request only means "beyond the limit" once the first is inside the agent, so
        // it waits for the hook to signal.
        inside = hang.cv.wait_for(lock, std::chrono::seconds(60), [&] { return hang.inside; });
    }
    // If the hook never ran, no second request is sent and the ASSERT below reports it.
    if (inside)
        shedAnswered = svc.Ask(Encode(snmpber::kVersion2c, "public", snmpber::kGet, {Null(A({2, 0}))}, 2), shed);
    // Release, join and close before any ASSERT. A failing ASSERT returns early and would
    // otherwise leave the thread blocked and the library loaded.
    hang.Let();
    first.join();
    dlclose(lib);
    ASSERT_TRUE(inside);
    // Answered by the service itself, not by the watchdog at the bound.
    ASSERT_TRUE(shedAnswered);
    EXPECT_EQ(shed.requestId, 2);
    EXPECT_EQ(shed.errorStatus, SNMP_ERRORSTATUS_GENERR);
    // Shed before any agent call, so the error points at the first binding.
    EXPECT_EQ(shed.errorIndex, 1);
    ASSERT_TRUE(heldAnswered);
    EXPECT_EQ(held.errorStatus, 0);
    // Once released, the held request is answered in full.
    EXPECT_EQ(held.bindings[0].value, Text("static text of agent A"));
}

TEST(SnmpSvcService, FaultyAgentsAreSkippedOthersServed) {
    Settings s = BaseSettings();
    // Three faulty agents go first, so the good ones must still load after them.
    s.agents.insert(s.agents.begin(), {{"missing", "/nonexistent/lib.so"},
                                       {"noquery", AgentLib("noquery")},
                                       {"refuse", AgentLib("refuse")}});
    Svc svc(std::move(s));
    EXPECT_EQ(svc.service.agentCount(), 2u);
    Message reply;
    ASSERT_TRUE(svc.Ask(Encode(snmpber::kVersion2c, "public", snmpber::kGet, {Null(B({1, 0}))}), reply));
    EXPECT_EQ(reply.bindings[0].value, Text("agent B"));
}

TEST(SnmpSvcSettings, ReadFromTheServiceKey) {
    qvtest::IsolatedSystem sys;
    SetRegistryNumber(kParams, "Port", 1161);
    SetRegistryNumber(kParams, "EnableAuthenticationTraps", 1);
    // Each ExtensionAgents value names a key holding Pathname; a key without Pathname, or one that
    // does not exist, is skipped.
    SetRegistryText(kParams + "\\ExtensionAgents", "1", "SOFTWARE\\T\\Good");
    SetRegistryText("SOFTWARE\\T\\Good", "Pathname", "/opt/agent.so");
    SetRegistryText(kParams + "\\ExtensionAgents", "2", "SOFTWARE\\T\\NoPath");
    SetRegistryText("SOFTWARE\\T\\NoPath", "Other", "x");
    SetRegistryText(kParams + "\\ExtensionAgents", "3", "SOFTWARE\\T\\Absent");
    SetRegistryNumber(kParams + "\\ValidCommunities", "ro", 4);
    SetRegistryNumber(kParams + "\\ValidCommunities", "rw", 8);
    // A number reads the same as REG_DWORD or as decimal text.
    SetRegistryText(kParams + "\\ValidCommunities", "typed", "8");
    // Texts that are not numbers are skipped, leaving 3 communities.
    SetRegistryText(kParams + "\\ValidCommunities", "word", "eight");   // not a number: skipped
    SetRegistryText(kParams + "\\PermittedManagers", "1", "127.0.0.9");
    SetRegistryText(kParams + "\\PermittedManagers", "2", "localhost");
    // Each subkey name is the community. Every numbered value in it is a destination, and Version
    // 2, as a number or as text, makes it v2c.
    SetRegistryText(kParams + "\\TrapConfiguration\\one", "1", "127.0.0.1");
    SetRegistryText(kParams + "\\TrapConfiguration\\one", "2", "127.0.0.2:2162");
    SetRegistryText(kParams + "\\TrapConfiguration\\two", "1", "localhost:3162");
    SetRegistryNumber(kParams + "\\TrapConfiguration\\two", "Version", 2);
    SetRegistryText(kParams + "\\TrapConfiguration\\three", "1", "127.0.0.3");
    SetRegistryText(kParams + "\\TrapConfiguration\\three", "Version", "2");
    Settings s;
    ASSERT_TRUE(LoadSettingsFromRegistry(s));
    EXPECT_EQ(s.port, 1161);
    EXPECT_TRUE(s.authenticationTraps);
    ASSERT_EQ(s.agents.size(), 1u);
    EXPECT_EQ(s.agents[0].pathname, "/opt/agent.so");
    ASSERT_EQ(s.communities.size(), 3u);
    EXPECT_EQ(s.FindCommunity("ro")->access, Access::ReadOnly);
    EXPECT_EQ(s.FindCommunity("rw")->access, Access::ReadWrite);
    EXPECT_EQ(s.FindCommunity("typed")->access, Access::ReadWrite);
    EXPECT_EQ(s.FindCommunity("word"), nullptr);
    EXPECT_TRUE(s.ManagerPermitted(Loopback("127.0.0.9").sin_addr));
    EXPECT_TRUE(s.ManagerPermitted(Loopback("127.0.0.1").sin_addr));
    EXPECT_FALSE(s.ManagerPermitted(Loopback("127.0.0.3").sin_addr));
    // Two from "one" plus one each from "two" and "three".
    ASSERT_EQ(s.trapDestinations.size(), 4u);
    int v2 = 0;
    for (const auto& d : s.trapDestinations) {
        v2 += d.v2c;
        EXPECT_EQ(d.v2c, d.community == "two" || d.community == "three");
        if (d.host == "127.0.0.2:2162") {
            EXPECT_EQ(ntohs(d.address.sin_port), 2162);
        }
        if (d.host == "127.0.0.1") {
            // Without a port the destination gets 162.
            EXPECT_EQ(ntohs(d.address.sin_port), 162);
        }
    }
    EXPECT_EQ(v2, 2);

    // Without the key there are no settings; with an unresolvable manager
    // only the resolvable ones are let in.
    qvtest::IsolatedSystem empty;
    Settings none;
    EXPECT_FALSE(LoadSettingsFromRegistry(none));
    // Load succeeds, but a list holding only an unresolvable name still admits nobody, rather than
    // falling back to everyone.
    SetRegistryText(kParams + "\\PermittedManagers", "1", "no.such.host.invalid");
    Settings strict;
    ASSERT_TRUE(LoadSettingsFromRegistry(strict));
    EXPECT_FALSE(strict.ManagerPermitted(Loopback("127.0.0.1").sin_addr));
}

TEST(SnmpSvcSettings, HostPortAndRights) {
    sockaddr_in a{};
    EXPECT_TRUE(ResolveHostPort("127.0.0.1", 162, a));
    EXPECT_EQ(ntohs(a.sin_port), 162);
    EXPECT_TRUE(ResolveHostPort("127.0.0.5:1162", 162, a));
    EXPECT_EQ(ntohs(a.sin_port), 1162);
    // Refused: empty input, no host, an empty port, port 0, a port above 65535, and trailing
    // non-digits.
    for (const char* bad : {"", ":5", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1:1x"})
        EXPECT_FALSE(ResolveHostPort(bad, 162, a)) << bad;
    EXPECT_EQ(AccessFromRight(4), Access::ReadOnly);
    EXPECT_EQ(AccessFromRight(8), Access::ReadWrite);
    EXPECT_EQ(AccessFromRight(16), Access::ReadWrite);
    EXPECT_EQ(AccessFromRight(2), Access::None);
    EXPECT_EQ(AccessFromRight(1), Access::None);
    // Any right other than 4, 8 or 16 gives no access, 0 included.
    EXPECT_EQ(AccessFromRight(0), Access::None);
}

}  // namespace
}  // namespace snmpsvc::test
