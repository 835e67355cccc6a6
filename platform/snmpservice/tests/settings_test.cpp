// The daemon's settings as stored by hand: access settings that cannot be
// read stop the start or keep the running settings; numbers that cannot be
// read keep their defaults and are said once per read.
#include "fixture.h"
#include "service.h"

#include <arpa/inet.h>

namespace snmpsvc::test {
namespace {

using qvtest::SetRegistryValue;

// A registry value's type and its bytes exactly as they are to be stored, so a test can store
// short, empty or NUL-laden data that a typed setter would not produce.
struct Stored {
    DWORD type;
    std::string data;   // as stored, NULs included
};

Stored Sz(const std::string& t) {
    return {REG_SZ, t + std::string(1, '\0')};
}
// Copies the first `bytes` bytes of n as they lie in memory, so 3 gives a truncated value and 0
// gives empty REG_DWORD data.
Stored Dword(uint32_t n, size_t bytes = 4) {
    return {REG_DWORD, std::string(reinterpret_cast<const char*>(&n), bytes)};
}

void Store(const std::string& key, const std::string& name, const Stored& v) {
    // The length passed is the full size of the data, trailing NULs included, so the store sees
    // every byte the case built.
    SetRegistryValue(key, name, v.type, v.data.data(), DWORD(v.data.size()));
}

// The sender address that Running trusts or rejects. Every sender gets the same port, so only the
// IPv4 address tells the senders apart.
sockaddr_in From(const char* ip) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(40000);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A running service that answers "public" from 127.0.0.2 only.
struct Running {
    Service service;
    // EXPECT_TRUE rather than ASSERT_TRUE, because gtest's ASSERT macros need a function that
    // returns void and a constructor cannot return.
    Running() : service(Started()) { EXPECT_TRUE(service.Start()); }
    // One community and one permitted manager, so Answers can show whether these settings are
    // still in force after a reload that was refused.
    static Settings Started() {
        Settings s;
        s.port = 0;
        s.bindAddress = "127.0.0.1";
        s.workerThreads = 1;
        s.communities = {{"public", Access::ReadOnly}};
        s.permittedManagers = {From("127.0.0.2").sin_addr};
        return s;
    }
    // Encodes an SNMPv2c Get carrying the community "public" and hands it straight to
    // HandleDatagram as though it came from ip, with no socket involved; the result is
    // HandleDatagram's verdict on that datagram.
    bool Answers(const char* ip) {
        snmpber::Message m;
        m.version = snmpber::kVersion2c;
        m.community = {'p', 'u', 'b', 'l', 'i', 'c'};
        m.pduType = snmpber::kGet;
        m.requestId = 5;
        m.bindings = {Null({1, 3, 6, 1, 2, 1, 1, 1, 0})};
        std::vector<uint8_t> dgram, reply;
        EXPECT_EQ(snmpber::encode(m, dgram), snmpber::Error::None);
        return service.HandleDatagram(dgram.data(), dgram.size(), From(ip), reply);
    }
};

TEST(SnmpSvcSettings, AccessSettingsThatCannotBeReadStopTheStartAndKeepTheRunningOnes) {
    // One MiB of text, to show that an oversized value is refused and is not copied whole into the
    // log (see the 2000-byte limit below).
    const std::string mb(1 << 20, '1');
    // Each case stores one unreadable form of a single access value: a wrong type, empty text, a
    // host name, trailing junk, a port suffix or an overlong string. `said` is only the start of
    // the logged line, cut before any part that varies.
    const struct Case {
        const char* value;   // BindAddress, or the PermittedManagers entry "1"
        Stored stored;
        const char* said;
    } cases[] = {
        {"BindAddress", Dword(0x0100007f), "BindAddress (REG_DWORD, 4 bytes)"},
        {"BindAddress", {REG_MULTI_SZ, std::string("127.0.0.1\0\0", 11)}, "BindAddress (REG_MULTI_SZ"},
        {"BindAddress", {REG_BINARY, "127.0.0.1"}, "BindAddress (REG_BINARY, 9 bytes)"},
        {"BindAddress", Sz(""), "BindAddress (REG_SZ \"\")"},
        {"BindAddress", Sz("localhost"), "BindAddress (REG_SZ \"localhost\")"},
        {"BindAddress", Sz(std::string("127.0.0.1\0junk", 14)), "BindAddress (REG_SZ"},
        {"BindAddress", Sz(mb), "BindAddress (REG_SZ \"1111"},
        {"1", Dword(0x0200007f), "PermittedManagers value \"1\" (REG_DWORD, 4 bytes)"},
        {"1", {REG_MULTI_SZ, std::string("127.0.0.2\0\0", 11)}, "PermittedManagers value \"1\" (REG_MULTI_SZ"},
        {"1", {REG_BINARY, "127.0.0.2"}, "PermittedManagers value \"1\" (REG_BINARY"},
        {"1", Sz(""), "PermittedManagers value \"1\" (REG_SZ \"\")"},
        {"1", Sz("127.0.0.2:161"), "PermittedManagers value \"1\" (REG_SZ \"127.0.0.2:161\")"},
        {"1", Sz("127.0.0.2 127.0.0.3"), "PermittedManagers value \"1\" (REG_SZ"},
        {"1", Sz(std::string(300, 'a')), "PermittedManagers value \"1\" (REG_SZ \"aaaa"},
        {"1", Sz(mb), "PermittedManagers value \"1\" (REG_SZ"},
    };
    // One service serves every case, started with Running's settings. Each case's failed reload
    // must therefore leave those settings in place for the next case.
    Running running;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        // Scoped to one case, so the values stored by a case do not reach the next one.
        qvtest::IsolatedSystem sys;
        // A readable community, so that the bad value is the only thing that can stop the load.
        SetRegistryNumber(kParams + "\\ValidCommunities", "public", 4);
        // Any name other than "BindAddress" is a value under PermittedManagers.
        const bool bind = std::string(c.value) == "BindAddress";
        Store(bind ? kParams : kParams + "\\PermittedManagers", c.value, c.stored);
        if (bind)   // a good entry beside it does not make up for it
            SetRegistryText(kParams + "\\PermittedManagers", "2", "127.0.0.2");

        // Capturing covers both the load and the reload, so each message must appear exactly
        // twice: once per read.
        testing::internal::CaptureStderr();
        Settings s;
        // Starts as success, so the check below proves that the load set the error itself.
        LONG error = ERROR_SUCCESS;
        EXPECT_FALSE(LoadSettingsFromRegistry(s, &error));
        EXPECT_EQ(error, ERROR_INVALID_DATA);
        // The reload is refused as well. The log must then say that the previous settings are
        // kept, and the two Answers checks confirm it.
        EXPECT_FALSE(running.service.ReloadFromRegistry([](Settings&) {}));
        const std::string said = testing::internal::GetCapturedStderr();
        // Exactly two: the bad value is reported once by each read and not repeated within a read.
        EXPECT_EQ(qvtest::CountOf(said, c.said), 2u) << said;
        EXPECT_NE(said.find("serving with the previous ones"), std::string::npos) << said;
        EXPECT_LT(said.size(), 2000u);   // the value's data is not copied into the log
        // The manager permitted at start is still answered and another address still is not, so
        // the running access settings survived the failed reload.
        EXPECT_TRUE(running.Answers("127.0.0.2"));
        EXPECT_FALSE(running.Answers("127.0.0.3"));
    }
}

TEST(SnmpSvcSettings, NumbersThatCannotBeReadKeepTheirDefaultAndAreSaidOncePerRead) {
    // The seven numeric values. Every case stores the same bad data under all seven at once.
    const char* const names[] = {"Port",           "RequestTimeout",    "MaxMessageSize",   "WorkerThreads",
                                 "AgentRequestLimit", "AgentRequestWait", "EnableAuthenticationTraps"};
    const struct Case {
        const char* what;
        Stored stored;
        const char* said;   // after the name
    } cases[] = {
        {"binary", {REG_BINARY, std::string("\1\0\0\0", 4)}, " (REG_BINARY, 4 bytes) is not a number"},
        {"multi", {REG_MULTI_SZ, std::string("1\0\0", 3)}, " (REG_MULTI_SZ, 3 bytes) is not a number"},
        {"empty DWORD", Dword(1, 0), " (REG_DWORD, 0 bytes) is not a number"},
        {"3-byte DWORD", Dword(1, 3), " (REG_DWORD, 3 bytes) is not a number"},
        {"-1 DWORD", Dword(0xFFFFFFFFu), " 4294967295 is out of range"},
        {"-1", Sz("-1"), " (REG_SZ \"-1\") is not a number"},
        {"2^32+5", Sz("4294967301"), " (REG_SZ \"4294967301\") is not a number"},
        {"20 digits", Sz("12345678901234567890"), " (REG_SZ \"12345678901234567890\") is not a number"},
        {"12ab", Sz("12ab"), " (REG_SZ \"12ab\") is not a number"},
        {"1 MB", Sz(std::string(1 << 20, '7')), " (REG_SZ \"7777"},
        {"empty text", Sz(""), " (REG_SZ \"\") is not a number"},
    };
    // A default-constructed Settings gives the value that each unreadable number must keep.
    const Settings defaults;
    Running running;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::IsolatedSystem sys;
        for (const char* name : names)
            Store(kParams, name, c.stored);
        testing::internal::CaptureStderr();
        Settings s;
        // Unlike an unreadable access setting, unreadable numbers do not stop the load.
        ASSERT_TRUE(LoadSettingsFromRegistry(s));
        EXPECT_TRUE(running.service.ReloadFromRegistry([](Settings&) {}));
        const std::string said = testing::internal::GetCapturedStderr();
        for (const char* name : names)
            EXPECT_EQ(qvtest::CountOf(said, std::string(name) + c.said), 2u) << name << "\n" << said;
        // 2 × 7 = 14: one "the default" per name per read, and no other line uses the phrase.
        EXPECT_EQ(qvtest::CountOf(said, "the default"), 2 * std::size(names)) << said;
        EXPECT_EQ(s.port, defaults.port);
        EXPECT_EQ(s.requestTimeoutMs, defaults.requestTimeoutMs);
        EXPECT_EQ(s.maxMessageSize, defaults.maxMessageSize);
        EXPECT_EQ(s.workerThreads, defaults.workerThreads);
        EXPECT_EQ(s.agentRequestLimit, defaults.agentRequestLimit);
        EXPECT_EQ(s.agentRequestWaitMs, defaults.agentRequestWaitMs);
        EXPECT_EQ(s.authenticationTraps, defaults.authenticationTraps);
    }

    // Decimal text reads as REG_DWORD does, whatever the letter case of the
    // name; a number beyond its bounds is said with the bounds.
    qvtest::IsolatedSystem sys;
    // The lower-case name still sets the port, and the decimal text "1161" reads as the number
    // 1161.
    Store(kParams, "port", Sz("1161"));
    // 65 is one above the upper bound of 64, so the default of 4 is kept; "483" below is likewise
    // one under the lower bound of 484.
    Store(kParams, "WorkerThreads", Dword(65));
    Store(kParams, "MaxMessageSize", Sz("483"));
    Store(kParams, "EnableAuthenticationTraps", Sz("1"));
    // Right 3 is not one of the single values 1, 2, 4, 8 or 16. The community is still loaded, but
    // with Access::None.
    Store(kParams + "\\ValidCommunities", "odd", Sz("3"));
    // The text "v2" is not a number, so the destination falls back to SNMPv1 and v2c is false.
    Store(kParams + "\\TrapConfiguration\\odd", "Version", Sz("v2"));
    Store(kParams + "\\TrapConfiguration\\odd", "1", Sz("127.0.0.1"));
    testing::internal::CaptureStderr();
    Settings s;
    ASSERT_TRUE(LoadSettingsFromRegistry(s));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.port, 1161);
    EXPECT_TRUE(s.authenticationTraps);
    EXPECT_EQ(s.workerThreads, defaults.workerThreads);
    EXPECT_EQ(s.maxMessageSize, defaults.maxMessageSize);
    EXPECT_NE(said.find("WorkerThreads 65 is out of range (1 to 64): the default 4 is used"), std::string::npos)
        << said;
    EXPECT_NE(said.find("MaxMessageSize 483 is out of range (484 to 65507): the default 1472 is used"),
              std::string::npos)
        << said;
    // The numbers beside a community say so without naming it.
    ASSERT_EQ(s.communities.size(), 1u);
    EXPECT_EQ(s.communities[0].access, Access::None);
    EXPECT_NE(said.find("a ValidCommunities right 3 is none of 1, 2, 4, 8 and 16: no access"), std::string::npos)
        << said;
    ASSERT_EQ(s.trapDestinations.size(), 1u);
    EXPECT_FALSE(s.trapDestinations[0].v2c);
    EXPECT_NE(said.find("a TrapConfiguration Version (REG_SZ \"v2\") is not a number: SNMPv1 is used"),
              std::string::npos)
        << said;
    // Neither the community name nor the trap key name "odd" appears anywhere in the log.
    EXPECT_EQ(said.find("odd"), std::string::npos) << said;
}

}  // namespace
}  // namespace snmpsvc::test
