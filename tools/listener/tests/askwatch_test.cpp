// askwatch as a program: its texts and exit codes, and what it answers to
// net-snmp's tools and to datagrams made here.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <snmpber/ber.h>
#include <testsupport/loopbacksocket.h>
#include <testsupport/netsnmp.h>
#include <testsupport/testsupport.h>
#include <registry/winreg.h>

#include "listener.h"

namespace {

using namespace std::chrono_literals;
using snmpber::Message;
using snmpber::Syntax;
using snmpber::Value;
using snmpber::VarBind;

std::string Askwatch() { return qvtest::BinPath("askwatch"); }

// askwatch run to its end; it never writes to standard error (a sanitizer
// report would land there).
qvtest::RunResult RunAskwatch(const std::vector<std::string>& args, const std::string& input = {}) {
    // The program path goes first, so the arguments start at argv[1] as ParseOptions expects.
    std::vector<std::string> argv = {Askwatch()};
    argv.insert(argv.end(), args.begin(), args.end());
    // A run that has not ended within 30 seconds is cut short by the runner.
    qvtest::RunResult r = qvtest::Run(argv, input, std::chrono::seconds(30));
    EXPECT_EQ(r.err, "");
    return r;
}

// The banner as main prints it, with its starting version text "Version 1.0" and no newline after
// it.
const std::string kBanner = "\nASKWATCH WinSNMP V2.0 listen utility Version 1.0";

// kUsageLines joined in order, without the closing empty entry.
const std::string kUsage =
    "\n"
    "\nUsage: askwatch [-v] [-c(community)] [-pudp] [-pipx]"
    "\n"
    "\nOptions (No space between switch and parameter):"
    "\n"
    "\n   -v              Display WinSNMP module version."
    "\n   -c community    Community [default = zarden]."
    "\n   -ludp port      Port number for IP/UDP transport [default = 161]."
    "\n   -lipx port      Port number for IPX transport [default = 36879]."
    "\n   -p              Print parameters."
    "\n"
    "\nExamples: \n"
    "\nSNMP Listen: askwatch"
    "\nSNMP Listen: askwatch -ludp16100"
    "\nSNMP Listen: askwatch -ludp16100 -lipx16101 -cTersoln"
    "\n";

// The block PrintParameters writes, for one set of options.
std::string Params(const std::string& community, int udp, int ipx) {
    return "\n\nCurrent parameters:\n\nCommunity: " + community +
           "\nIP/UDP listen communication port: " + std::to_string(udp) +
           "\nIPX listen communication port: " + std::to_string(ipx) + "\n";
}

// What follows the parameter blocks when UDP listens and IPX cannot exist.
std::string Listening(const std::string& community, int udp, int prompts) {
    // The IPX entity cannot be created where these tests run, so this line always comes first.
    // After it comes one listen report per prompt, since every key other than x repeats the
    // report, and the closing line.
    std::string s = "\n\nIPX entity creation failed: 101";
    for (int i = 0; i < prompts; ++i)
        s += "\n\nListening for IP/UDP SNMP requests on port " + std::to_string(udp) +
             "\nValid community: " + community + "\n\nPress 'x' to exit.\n";
    return s + "\n\nFinished.\n";
}

// The settings of the program in the test's own registry.
void SetSetting(const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    // The key is created in the test's isolated registry; a failing ASSERT here only leaves this
    // helper, so the test goes on.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ASKWATCH_SETTINGS_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // `size` is in bytes and, for REG_SZ, counts the terminating null.
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

// A manager of our own on 127.0.0.1, for exact datagrams both ways.
class Manager {
public:
    Manager() { EXPECT_TRUE(socket_.bound()); }
    int port() const { return socket_.port(); }

    // The whole datagram has to go out in a single sendto, or the test fails.
    void SendBytes(int to, const std::vector<uint8_t>& bytes) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(to));
        ASSERT_EQ(sendto(socket_.fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
                  static_cast<ssize_t>(bytes.size()));
    }
    void Send(int to, const Message& m) {
        std::vector<uint8_t> wire;
        // The message is BER-encoded by snmpber and sent as one datagram.
        ASSERT_EQ(snmpber::encode(m, wire), snmpber::Error::None);
        SendBytes(to, wire);
    }
    // The next datagram that arrives within `bound`, decoded.
    std::optional<Message> Receive(std::chrono::milliseconds bound = 5s) {
        pollfd p = {socket_.fd(), POLLIN, 0};
        // A timeout, an error and a decode failure all give nullopt, so callers cannot tell them
        // apart.
        if (poll(&p, 1, static_cast<int>(bound.count())) != 1) return std::nullopt;
        // 65536 bytes is more than any UDP datagram can carry, so no reply is truncated.
        std::vector<uint8_t> buf(65536);
        ssize_t n = recv(socket_.fd(), buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        Message m;
        if (snmpber::decode(buf.data(), static_cast<size_t>(n), m) != snmpber::Error::None) return std::nullopt;
        return m;
    }

private:
    qvtest::LoopbackSocket socket_;
};

// Builds a request message; errorStatus and errorIndex keep the defaults of Message.
Message Request(int32_t version, const std::string& community, uint8_t type, int32_t id,
                std::vector<VarBind> bindings) {
    Message m;
    m.version = version;
    m.community.assign(community.begin(), community.end());
    m.pduType = type;
    m.requestId = id;
    m.bindings = std::move(bindings);
    return m;
}

// The value defaults to NULL, the form a Get binding carries.
VarBind Bind(std::vector<uint32_t> oid, Value v = Value::Null()) { return VarBind{std::move(oid), std::move(v)}; }

// askwatch running on a free loopback port with a pipe on its input. A
// port picked free can be taken by a parallel test before askwatch binds
// it: askwatch then says so and runs on, and is started again on another.
class Listener {
public:
    explicit Listener(std::vector<std::string> args = {}) {
        // Up to 8 tries, each on a freshly picked port.
        for (int attempt = 0; attempt < 8; ++attempt) {
            port_ = qvtest::FreeUdpPort();
            std::vector<std::string> argv = {Askwatch(), "-ludp" + std::to_string(port_)};
            argv.insert(argv.end(), args.begin(), args.end());
            child_.emplace(argv);
            // The first prompt shows that startup and listening are done.
            ready_ = child_->waitForOutput("Press 'x' to exit.\n", std::chrono::seconds(60));
            // A timeout without the prompt also ends the loop, with ready_ false; only the "listen
            // failed" report leads to another try.
            if (!ready_ || child_->out().find("IP/UDP entity listen failed") == std::string::npos) return;
            // After the eighth failed try, ready_ stays false and the child has already been
            // stopped.
            Stop();
            ready_ = false;
        }
    }
    ~Listener() {
        if (child_ && child_->running()) Stop();
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string out() const { return child_->out(); }
    bool WaitFor(const std::string& text) { return child_->waitForOutput(text); }
    int Stop() {
        // "x" makes the program end normally with exit code 1.
        child_->write("x");
        int code = child_->wait();
        EXPECT_EQ(child_->err(), "");
        return code;
    }

private:
    int port_ = 0;
    std::optional<qvtest::Child> child_;
    bool ready_ = false;
};

// net-snmp's tools, kept from reading or writing any configuration.
class AskwatchPeers : public ::testing::Test {
protected:
    qvtest::RunResult Tool(std::vector<std::string> argv) {
        // The environment points net-snmp's tools at the empty temporary directory.
        return qvtest::Run(argv, {}, 30s, qvtest::NetSnmpToolEnv(snmpDir_.path()));
    }
    std::string Target(const Listener& l) { return "127.0.0.1:" + std::to_string(l.port()); }

    // Each fixture gets its own isolated system, so registry settings do not carry over from one
    // test to another.
    qvtest::IsolatedSystem system_;
    qvtest::TempDir snmpDir_;
};

// ---------------------------------------------------------------- options

TEST(AskwatchOptions, UnknownSwitchesAndWordsPrintTheUsageAndEndWithZero) {
    qvtest::IsolatedSystem system;
    // "-" and "-q" reach the default branch; "-lxyz" and "-LTCP161" name neither transport; "-lud"
    // is too short to match "udp". PrintUsage ends the run with code 0 before any parameter block,
    // so only the banner and the usage text appear.
    for (const char* arg : {"-q", "/Z", "-", "-lxyz", "-LTCP161", "-lud"}) {
        qvtest::RunResult r = RunAskwatch({arg});
        EXPECT_EQ(r.exitCode, 0) << arg;
        EXPECT_EQ(r.out, kBanner + kUsage) << arg;
    }
}

// The first block comes from the -l switch turning printParameters on, the second from main
// printing it again after Startup; "x" on input gives exit code 1.
TEST(AskwatchOptions, ParametersPrintTwiceWhenAPortIsGiven) {
    qvtest::IsolatedSystem system;
    int udp = qvtest::FreeUdpPort();
    // Letter and word ignore case; arguments that are no switch are skipped.
    qvtest::RunResult r = RunAskwatch(
        {"-LUDP" + std::to_string(udp), "/lIpX16101", "skipped", "-cTersoln"}, "x");
    EXPECT_EQ(r.exitCode, 1);
    std::string params = Params("Tersoln", udp, 16101);
    EXPECT_EQ(r.out, kBanner + params + params + Listening("Tersoln", udp, 1));
}

TEST(AskwatchOptions, PortTextIsReadAsAtoiDoesAndKeptIn16Bits) {
    qvtest::IsolatedSystem system;
    int udp = qvtest::FreeUdpPort();
    struct Case {
        std::string ipx;
        int shown;
    } cases[] = {{"-lipx", 0}, {"-lipx12abc", 12}, {"-lipx65537", 1}, {"-lipx-1", 65535}};
    for (const auto& c : cases) {
        qvtest::RunResult r = RunAskwatch({"-ludp" + std::to_string(udp), c.ipx}, "x");
        EXPECT_EQ(r.exitCode, 1) << c.ipx;
        EXPECT_NE(r.out.find(Params("zarden", udp, c.shown)), std::string::npos) << c.ipx << r.out;
    }
}

TEST(AskwatchOptions, VersionReport) {
    qvtest::IsolatedSystem system;
    int udp = qvtest::FreeUdpPort();
    // -v puts the version report between the two parameter blocks; the "a" key repeats the listen
    // report, so there are 2 prompts before "x".
    qvtest::RunResult r = RunAskwatch({"-v", "-ludp" + std::to_string(udp)}, "ax");
    EXPECT_EQ(r.exitCode, 1);
    std::string params = Params("zarden", udp, 36879);
    EXPECT_EQ(r.out, kBanner + params +
                         "\n\nWinSNMP module version:\n"
                         "\n  Major version: 2"
                         "\n  Minor version: 0"
                         "\n  Level: 2"
                         "\n  Translate mode: Translated"
                         "\n  Retransmit mode: Executing the retransmission policy."
                         "\n"
                         "\nVendor information:\n"
                         "\n"
                         "  Vendor name: Quorvix\n"
                         "  Vendor contact: Quorvix SNMP tool suite\n"
                         "  Version: 1.0 (2026)\n"
                         "  Vendor IANA enterprise number: 32473\n" +
                         params + Listening("zarden", udp, 2));
}

TEST(AskwatchOptions, KeysOtherThanXRepeatTheReportAndTheEndOfInputEndsAsXDoes) {
    qvtest::IsolatedSystem system;
    int udp = qvtest::FreeUdpPort();
    std::string params = Params("zarden", udp, 36879);
    struct Case {
        std::string input;
        int prompts;
    } cases[] = {{"x", 1}, {"X", 1}, {"ab\nxq", 4}, {"", 1}, {"abc", 4}};
    for (const auto& c : cases) {
        qvtest::RunResult r = RunAskwatch({"-ludp" + std::to_string(udp)}, c.input);
        EXPECT_EQ(r.exitCode, 1) << c.input;
        EXPECT_EQ(r.out, kBanner + params + params + Listening("zarden", udp, c.prompts)) << c.input;
    }
}

TEST(AskwatchOptions, DefaultsComeFromTheSettingsAndTheCommandLineWins) {
    qvtest::IsolatedSystem system;
    int udp = qvtest::FreeUdpPort();
    DWORD port = static_cast<DWORD>(udp);
    SetSetting(ASKWATCH_UDP_PORT_VALUE, REG_DWORD, &port, sizeof port);
    DWORD ipx = 4000;
    SetSetting(ASKWATCH_IPX_PORT_VALUE, REG_DWORD, &ipx, sizeof ipx);
    // The 5 bytes are "kept" and its terminating null.
    SetSetting(ASKWATCH_COMMUNITY_VALUE, REG_SZ, "kept", 5);

    // Without arguments: no parameter block, the settings' port and community.
    qvtest::RunResult r = RunAskwatch({}, "x");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, kBanner + Listening("kept", udp, 1));

    r = RunAskwatch({"-p", "-cother"}, "x");
    EXPECT_EQ(r.out, kBanner + Params("other", udp, 4000) + Params("other", udp, 4000) +
                         Listening("other", udp, 1));

    // An empty community is a community: only empty ones pass.
    r = RunAskwatch({"-c"}, "x");
    EXPECT_EQ(r.out, kBanner + Listening("", udp, 1));

    // A setting of the wrong kind keeps the built-in default.
    SetSetting(ASKWATCH_COMMUNITY_VALUE, REG_DWORD, &ipx, sizeof ipx);
    r = RunAskwatch({"-p", "-ludp" + std::to_string(udp)}, "x");
    // The first block starts right after the banner, which shows that the default community came
    // back while the IPX setting 4000 still applies.
    EXPECT_EQ(r.out.find(Params("zarden", udp, 4000)), kBanner.size()) << r.out;
}

TEST(AskwatchOptions, APortInUseIsReportedAndTheProgramRunsOn) {
    qvtest::IsolatedSystem system;
    // The port in use is one this test holds bound from the start.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the system choose the port, which getsockname then reads back.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const int udp = ntohs(sa.sin_port);
    // The socket stays open until askwatch has finished, so the port is busy for the whole run.
    qvtest::RunResult r = RunAskwatch({"-ludp" + std::to_string(udp)}, "x");
    close(fd);
    EXPECT_EQ(r.exitCode, 1);
    std::string params = Params("zarden", udp, 36879);
    // After the failed listen, the report lacks the "Listening for IP/UDP" line but still names
    // the valid community and waits for a key.
    EXPECT_EQ(r.out, kBanner + params + params +
                         "\n\nIP/UDP entity listen failed: 107"
                         "\nIPX entity creation failed: 101"
                         "\n\nValid community: zarden\n\nPress 'x' to exit.\n"
                         "\n\nFinished.\n");
}

// ---------------------------------------------------------------- requests

TEST_F(AskwatchPeers, NetSnmpGetIsAnsweredWithNoSuchNameAtIndexOne) {
    Listener l;
    ASSERT_TRUE(l.ready()) << l.out();
    for (const char* version : {"1", "2c"}) {
        // -Cf stops snmpget from retrying without the failing binding, so the noSuchName error is
        // reported; -t 2 -r 1 keeps a lost answer short.
        qvtest::RunResult r = Tool({"snmpget", "-v", version, "-c", "zarden", "-On", "-Cf", "-t", "2", "-r", "1",
                                    Target(l), "1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.1.5.0"});
        EXPECT_NE(r.err.find("(noSuchName)"), std::string::npos) << version << r.err << r.out;
        EXPECT_NE(r.err.find("Failed object: .1.3.6.1.2.1.1.1.0"), std::string::npos) << version << r.err;
        EXPECT_EQ(r.err.find("Timeout"), std::string::npos) << version << r.err;
    }
    // The two snmpget runs, one per version, are requests 1 and 2.
    ASSERT_TRUE(l.WaitFor("SNMP request # 2 received"));
    EXPECT_EQ(l.Stop(), 1);
    std::string bindings =
        "\nInput bindings (3):"
        "\n   1: 1.3.6.1.2.1.1.1.0 **** (null) NULL"
        "\n   2: 1.3.6.1.2.1.1.3.0 **** (null) NULL"
        "\n   3: 1.3.6.1.2.1.1.5.0 **** (null) NULL"
        "\nReturning 'no such name' error for binding # 1";
    std::string out = l.out();
    // Searching again from first + 1 shows that both requests printed the same three bindings.
    size_t first = out.find(bindings);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(bindings, first + 1), std::string::npos) << out;
    EXPECT_NE(out.find("\nTransport layer: IP/UDP\nManager (remote side): 127.0.0.1 port: "), std::string::npos);
}

TEST_F(AskwatchPeers, TheAnswerEchoesTheBindingsInTheRequestsVersion) {
    Listener l;
    ASSERT_TRUE(l.ready()) << l.out();
    Manager m;
    // The TimeTicks value 4294967295 hundredths is 42949672.95 s: 497 days take 42940800 s, and
    // the remaining 8872.95 s are 2 h, 27 min and 52.95 s, as printed below.
    std::vector<VarBind> bindings = {
        Bind({1, 3, 6, 1, 2, 1, 1, 1, 0}, Value::Int(-5)),
        Bind({1, 3, 6, 1, 2, 1, 1, 3, 0}, Value::Unsigned(Syntax::TimeTicks, 4294967295u)),
        Bind({1, 3, 6, 1, 2, 1, 1, 2, 0}, Value::ObjectId({0, 0})),
        Bind({1, 3, 6, 1, 4, 1, 32473, 1}, Value::Octets(Syntax::OctetString, {'a', 0, 'b'})),
    };
    const std::string printed =
        "\nCommunity: zarden"
        "\nInput bindings (4):"
        "\n   1: 1.3.6.1.2.1.1.1.0 **** (int,int32) -5"
        "\n   2: 1.3.6.1.2.1.1.3.0 **** (timeticks) 497 days 02h:27m:52s.95th"
        "\n   3: 1.3.6.1.2.1.1.2.0 **** (oid) (null-oid) 0.0"
        "\n   4: 1.3.6.1.4.1.32473.1 **** (octets) 61.00.62 (hex)"
        "\nReturning 'no such name' error for binding # 1";
    int n = 0;
    // Four requests, Get and Set in each of the two versions, with ids 701 to 704.
    for (int32_t version : {snmpber::kVersion1, snmpber::kVersion2c}) {
        for (uint8_t type : {snmpber::kGet, snmpber::kSet}) {
            ++n;
            m.Send(l.port(), Request(version, "zarden", type, 700 + n, bindings));
            std::optional<Message> answer = m.Receive();
            ASSERT_TRUE(answer) << version << " " << int(type);
            EXPECT_EQ(answer->version, version);
            EXPECT_EQ(answer->community, std::vector<uint8_t>({'z', 'a', 'r', 'd', 'e', 'n'}));
            EXPECT_EQ(answer->pduType, snmpber::kResponse);
            EXPECT_EQ(answer->requestId, 700 + n);
            // Error status 2 is SNMP's noSuchName, and it always points at binding 1, whatever the
            // bindings hold.
            EXPECT_EQ(answer->errorStatus, 2);
            EXPECT_EQ(answer->errorIndex, 1);
            // The bindings come back unchanged in number, order and value, including the Set
            // values.
            EXPECT_EQ(answer->bindings, bindings);
            ASSERT_TRUE(l.WaitFor("SNMP request # " + std::to_string(n) + " received"));
            ASSERT_TRUE(l.WaitFor(std::string("\n\nSNMP request # ") + std::to_string(n) +
                                  " received\nTransport layer: IP/UDP\nManager (remote side): 127.0.0.1 port: " +
                                  std::to_string(m.port()) + "\nAgent (this side): 0.0.0.0 port: " +
                                  std::to_string(l.port()) + printed));
        }
    }
    EXPECT_EQ(l.Stop(), 1);
}

TEST_F(AskwatchPeers, AWrongCommunityGetsNoAnswer) {
    Listener l;
    ASSERT_TRUE(l.ready()) << l.out();
    // Communities are compared case-sensitively, so "Zarden" does not match; -r 0 means a single
    // try that times out.
    qvtest::RunResult r = Tool({"snmpget", "-v2c", "-c", "Zarden", "-On", "-t", "1", "-r", "0", Target(l),
                                "1.3.6.1.2.1.1.1.0"});
    EXPECT_NE(r.err.find("Timeout"), std::string::npos) << r.err << r.out;
    ASSERT_TRUE(l.WaitFor("\nCommunity: Zarden\nCommunity does not match."));
    EXPECT_EQ(l.Stop(), 1);
    // A request that fails the community check never gets as far as printing its bindings.
    EXPECT_EQ(l.out().find("Input bindings"), std::string::npos);
}

TEST_F(AskwatchPeers, LongCommunitiesPrintCutAndCompareWhole) {
    // 40 characters, more than the 30 that the community line shows.
    const std::string longOne(40, 'k');
    Listener l({"-c" + longOne});
    ASSERT_TRUE(l.ready()) << l.out();
    Manager m;
    // The first 30 characters print the same as the valid community but compare as different, so
    // there is no answer.
    m.Send(l.port(), Request(snmpber::kVersion2c, longOne.substr(0, 30), snmpber::kGet, 1, {Bind({1, 3, 6, 1})}));
    EXPECT_FALSE(m.Receive(1s));
    ASSERT_TRUE(l.WaitFor("\nCommunity: " + longOne.substr(0, 30) + "\nCommunity does not match."));
    m.Send(l.port(), Request(snmpber::kVersion2c, longOne, snmpber::kGet, 2, {Bind({1, 3, 6, 1})}));
    EXPECT_TRUE(m.Receive());
    ASSERT_TRUE(l.WaitFor("\nCommunity: " + longOne.substr(0, 30) + "\nInput bindings (1):"));
    EXPECT_EQ(l.Stop(), 1);
}

// Any host may send a community or octets holding terminal escapes: they
// are printed as \xNN, printable text as it came.
TEST_F(AskwatchPeers, ControlBytesFromTheNetworkAreEscaped) {
    Listener l;
    ASSERT_TRUE(l.ready()) << l.out();
    Manager m;
    // An escape sequence and a BEL as community: both have to appear only in their \xNN form.
    m.Send(l.port(), Request(snmpber::kVersion2c, "\x1b]0;owned\x07", snmpber::kGet, 1, {Bind({1, 3, 6, 1})}));
    ASSERT_TRUE(l.WaitFor("\nCommunity: \\x1b]0;owned\\x07\nCommunity does not match."));
    const std::vector<uint8_t> clear = {0x1b, '[', '2', 'J', 'o', 'k', 0x7f, '\t'};
    m.Send(l.port(), Request(snmpber::kVersion2c, "zarden", snmpber::kSet, 2,
                             {Bind({1, 3, 6, 1, 4, 1, 32473, 1}, Value::Octets(Syntax::OctetString, clear))}));
    EXPECT_TRUE(m.Receive());
    // ESC, DEL and the tab are escaped, while "[2Jok" comes out as it was sent.
    ASSERT_TRUE(l.WaitFor("\n   1: 1.3.6.1.4.1.32473.1 **** (octets) \\x1b[2Jok\\x7f\\x09\n"));
    EXPECT_EQ(l.Stop(), 1);
    const std::string out = l.out();
    // The raw control bytes appear nowhere in the whole output.
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.find('\x07'), std::string::npos);
    EXPECT_EQ(out.find('\x7f'), std::string::npos);
}

TEST_F(AskwatchPeers, AResponseSentToItIsRefused) {
    Listener l;
    ASSERT_TRUE(l.ready()) << l.out();
    Manager m;
    // A Response PDU is refused: nothing is answered and no bindings are printed.
    m.Send(l.port(), Request(snmpber::kVersion2c, "zarden", snmpber::kResponse, 9, {Bind({1, 3, 6, 1, 2, 1, 1, 1, 0})}));
    ASSERT_TRUE(l.WaitFor("\nCommunity: zarden\nPDU type response - refused."));
    EXPECT_FALSE(m.Receive(1s));
    EXPECT_EQ(l.Stop(), 1);
    EXPECT_EQ(l.out().find("Input bindings"), std::string::npos);
}

TEST_F(AskwatchPeers, GarbageDatagramsAreSurvived) {
    Listener l;
    ASSERT_TRUE(l.ready()) << l.out();
    Manager m;
    std::vector<uint8_t> valid;
    ASSERT_EQ(snmpber::encode(Request(snmpber::kVersion1, "zarden", snmpber::kGet, 5, {Bind({1, 3, 6, 1, 2, 1})}), valid),
              snmpber::Error::None);
    // Empty, single-byte, a BER long-form length claiming about 4 GB, a truncated valid message,
    // an SNMPv3 header and 60000 bytes of 0x30.
    std::vector<std::vector<uint8_t>> garbage = {
        {},
        {0x00},
        {0x30},
        {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF},
        std::vector<uint8_t>(valid.begin(), valid.end() - 3),
        // An SNMPv3 header.
        {0x30, 0x0E, 0x02, 0x01, 0x03, 0x30, 0x09, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x04, 0x01, 0x04},
        std::vector<uint8_t>(60000, 0x30),
    };
    uint32_t seed = 12345;
    for (int i = 0; i < 50; ++i) {
        std::vector<uint8_t> noise(1 + i * 7);
        // The noise bytes are the top 8 bits of a linear congruential step, so every run sends the
        // same datagrams.
        for (auto& b : noise) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
        garbage.push_back(noise);
        // The valid message with one byte spoilt.
        std::vector<uint8_t> spoilt = valid;
        // The OR with 1 makes the XOR mask nonzero, so the chosen byte always changes; spoilt
        // bytes walk through the message with i.
        spoilt[static_cast<size_t>(i) % spoilt.size()] ^= static_cast<uint8_t>(seed >> 8) | 1u;
        garbage.push_back(spoilt);
    }
    for (const auto& g : garbage) m.SendBytes(l.port(), g);
    // Whatever of the spoilt ones still decodes is a request like any other;
    // a clean one sent after them is answered.
    m.Send(l.port(), Request(snmpber::kVersion2c, "zarden", snmpber::kGet, 4242, {Bind({1, 3, 6, 1, 2, 1, 1, 1, 0})}));
    bool answered = false;
    // Answers to spoilt requests that still decoded are read and skipped until the one with id
    // 4242 comes; up to 200 datagrams are read.
    for (int i = 0; i < 200 && !answered; ++i) {
        std::optional<Message> a = m.Receive(5s);
        if (!a) break;
        answered = a->requestId == 4242 && a->errorStatus == 2 && a->errorIndex == 1;
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(l.Stop(), 1);
    EXPECT_NE(l.out().find("\n\nFinished.\n"), std::string::npos);
}

}  // namespace
