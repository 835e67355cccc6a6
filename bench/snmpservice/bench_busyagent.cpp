// snmpsvc with the agent server under heavy but healthy load: 16 managers
// (bulk walks, walks, gets and sets on 127.0.0.1) while agent applications
// add and remove rows and set values, beside a run without applications.
// Prints per run the requests, genErr answers, requests left unanswered,
// walks complete and aborted, and the p50/p99/slowest latency. A healthy
// agent under load answers no genErr and aborts no walk.
//
// Usage: bench_busyagent [SECONDS [APPS [MANAGERS]]]
//            (default 60 s per run, 8 applications, 16 managers)
//        bench_busyagent --app SECONDS NUMBER   (one application; internal)
#include <vendracli.h>

#include <testsupport/agentdaemon.h>
#include <testsupport/testsupport.h>
#include <snmpber/ber.h>
#include <stats.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using snmpber::Oid;

const std::vector<smiUINT32> kRoot = {1, 3, 6, 1, 4, 1, 32473, 3};
const std::vector<smiUINT32> kEntry = {1, 3, 6, 1, 4, 1, 32473, 3, 1, 3, 1};
const Oid kTable = {1, 3, 6, 1, 4, 1, 32473, 3, 1, 3};
const Oid kIntegerRW = {1, 3, 6, 1, 4, 1, 32473, 3, 1, 2, 1, 0};
const Oid kStringRO = {1, 3, 6, 1, 4, 1, 32473, 3, 1, 1, 2, 0};
// These rows are published by the main process, so every walk has rows to read even when no
// application holds one.
constexpr unsigned kPublishedRows = 50;
// Bounds on every loop beside its time.
constexpr unsigned kMaxCycles = 1000000;
// A walk that reaches this many requests without leaving the table is counted as aborted.
constexpr unsigned kMaxWalkSteps = 100000;

std::string LoadAverage() {
    std::string text = qvtest::ReadFile("/proc/loadavg");
    // The text is cut at the third space, keeping the three load averages: "0.52 0.40 0.31 1/234
    // 5678" gives "0.52 0.40 0.31".
    const size_t third = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
    return third == std::string::npos ? text : text.substr(0, third);
}

// ---------------------------------------------------------------------------
// An agent application: adds a row, sets its columns and a scalar, removes
// the row, again and again until its time is up.

class App {
public:
    // Application 0 uses indexes 100000..149999 and application 1 uses 200000..249999 (base + i %
    // 50000). Their rows never collide with each other or with the published rows 1..50.
    explicit App(unsigned number) : base_(100000 + number * 100000) {}
    ~App() {
        if (agent_)
            WsvdDisconnectAgent(agent_);
        // Cleanup runs even when Start failed before a connection was made.
        WsvdCleanup();
    }
    // Each step runs only if the one before it succeeded, and the result is true only once the
    // scalar's data handle has been obtained.
    bool Start(const std::string& name) {
        if (!WsvdStartup())
            return false;
        agent_ = WsvdConnectAgent(name.c_str(), nullptr, 0, nullptr);
        smiOID root{smiUINT32(kRoot.size()), const_cast<smiUINT32*>(kRoot.data())};
        subtree_ = agent_ ? WsvdOpenSubtree(agent_, &root) : 0;
        smiUINT32 scalar[] = {1, 3, 6, 1, 4, 1, 32473, 3, 1, 2, 2, 0};   // qvTestStringRW
        smiOID s{12, scalar};
        scalar_ = subtree_ ? WsvdGetDataHandle(agent_, subtree_, &s) : 0;
        return scalar_ != 0;
    }
    // One row added, written and removed, and the scalar set: false on a failure.
    bool Cycle(unsigned i) {
        smiOID entry{smiUINT32(kEntry.size()), const_cast<smiUINT32*>(kEntry.data())};
        // i % 50000 keeps the index inside this application's block however many cycles run.
        smiUINT32 index = base_ + i % 50000;
        smiOID instance{1, &index};
        TableEntryInstanceHandle row = 0;
        TableEntryHandle table = WsvdAddTableEntry(agent_, subtree_, WSVD_ROW_ENABLED, &entry, &instance, &row);
        if (!table)
            return false;
        const std::string text = "cycle " + std::to_string(i);
        smiVALUE v{};
        v.syntax = SNMP_SYNTAX_OCTETS;
        // The string value points into text, which lives until Cycle returns.
        v.value.string = {smiUINT32(text.size()), reinterpret_cast<smiLPBYTE>(const_cast<char*>(text.data()))};
        DataHandle descr = WsvdGetTableDataHandle(agent_, subtree_, table, 2, row);
        // The scalar is set only after the row's column 2 was set successfully.
        bool ok = descr && WsvdSetData(agent_, subtree_, descr, &v) && WsvdSetData(agent_, subtree_, scalar_, &v);
        smiVALUE n{};
        n.syntax = SNMP_SYNTAX_INT;
        n.value.sNumber = smiINT(i);
        DataHandle value = WsvdGetTableDataHandle(agent_, subtree_, table, 3, row);
        ok = ok && value && WsvdSetData(agent_, subtree_, value, &n);
        // The row is deleted even when a set failed, so it does not linger; either failure makes
        // the cycle false.
        return WsvdDeleteTableEntry(agent_, subtree_, table, row) && ok;
    }

private:
    smiUINT32 base_;
    AgentHandle agent_ = 0;
    SubtreeHandle subtree_ = 0;
    DataHandle scalar_ = 0;
};

int RunApp(unsigned seconds, unsigned number) {
    App app(number);
    if (!app.Start("bench_busyagent app " + std::to_string(number))) {
        fprintf(stderr, "application %u: no connection (%lu)\n", number, static_cast<unsigned long>(WsvdGetLastError()));
        return 1;
    }
    // StartApps waits for this line, and Compare later reads the "cycles" line from this child's
    // output.
    printf("connected\n");
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    unsigned cycles = 0, failures = 0;
    // Each application stops at its deadline or after kMaxCycles cycles, whichever comes first,
    // and counts failed cycles rather than stopping.
    for (; cycles < kMaxCycles && Clock::now() < end; ++cycles)
        failures += !app.Cycle(cycles);
    printf("cycles %u failures %u\n", cycles, failures);
    return 0;
}

// ---------------------------------------------------------------------------
// A manager: its own socket, one request at a time.

struct Figures {
    std::vector<double> latencyMs;
    // Requests are counted when sent; each is then either answered, with a latency, or counted as
    // unanswered.
    unsigned requests = 0, genErr = 0, otherErrors = 0, unanswered = 0;
    unsigned walks = 0, walksAborted = 0;

    // Latencies are concatenated rather than averaged, so the percentiles cover every request of
    // every manager.
    void Add(const Figures& f) {
        latencyMs.insert(latencyMs.end(), f.latencyMs.begin(), f.latencyMs.end());
        requests += f.requests;
        genErr += f.genErr;
        otherErrors += f.otherErrors;
        unanswered += f.unanswered;
        walks += f.walks;
        walksAborted += f.walksAborted;
    }
};

class Manager {
public:
    Manager(uint16_t port, int32_t firstId) : nextId_(firstId) {
        // If the socket fails, fd_ stays negative and every Ask returns false without counting a
        // request.
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        to_.sin_family = AF_INET;
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to_.sin_port = htons(port);
    }
    ~Manager() {
        if (fd_ >= 0)
            close(fd_);
    }
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Walks, gets and sets in turn until `end`.
    void Run(Clock::time_point end) {
        for (unsigned cycle = 0; cycle < kMaxCycles && Clock::now() < end; ++cycle) {
            // Managers rotate through four kinds of work: a bulk walk, a GetNext walk, a Get with
            // community public, and a Set with community private.
            switch (cycle % 4) {
            case 0: Walk(snmpber::kGetBulk, end); break;
            case 1: Walk(snmpber::kGetNext, end); break;
            case 2: Ask(snmpber::kGet, "public", {{kStringRO, snmpber::Value::Null()}}); break;
            default: Ask(snmpber::kSet, "private", {{kIntegerRW, snmpber::Value::Int(int32_t(cycle))}}); break;
            }
        }
    }
    const Figures& figures() const { return f_; }

private:
    // One request and its answer (false when none came or it was an error).
    bool Ask(uint8_t type, const char* community, std::vector<snmpber::VarBind> bindings,
             snmpber::Message* answer = nullptr, int32_t repetitions = 0) {
        snmpber::Message m;
        m.community.assign(community, community + strlen(community));
        m.pduType = type;
        m.requestId = nextId_++;
        // In a GetBulk PDU the error-index position carries max-repetitions, so the 25 of a bulk
        // walk goes there; non-repeaters stay 0.
        m.errorIndex = repetitions;
        m.bindings = std::move(bindings);
        std::vector<uint8_t> out;
        if (fd_ < 0 || snmpber::encode(m, out) != snmpber::Error::None)
            return false;
        ++f_.requests;
        const auto t0 = Clock::now();
        sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
        snmpber::Message reply;
        // Each request gets 10 s from its send before it counts as unanswered.
        if (!Receive(m.requestId, t0 + std::chrono::seconds(10), reply)) {
            ++f_.unanswered;
            return false;
        }
        f_.latencyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // errorStatus 5 is SNMP's genErr; every other nonzero status is counted separately.
        f_.genErr += reply.errorStatus == 5;
        f_.otherErrors += reply.errorStatus != 0 && reply.errorStatus != 5;
        if (answer)
            *answer = std::move(reply);
        return reply.errorStatus == 0;
    }

    bool Receive(int32_t id, Clock::time_point until, snmpber::Message& reply) {
        // 65536 bytes holds any UDP datagram.
        std::vector<uint8_t> in(65536);
        // Up to 100 datagrams that fail to decode or carry another request id, such as late
        // answers to timed-out requests, are dropped. The time left is recomputed before each
        // wait.
        for (int stray = 0; stray < 100; ++stray) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, int(left)) <= 0)
                return false;
            const ssize_t n = recv(fd_, in.data(), in.size(), 0);
            if (n > 0 && snmpber::decode(in.data(), size_t(n), reply) == snmpber::Error::None && reply.requestId == id)
                return true;
        }
        return false;
    }

    enum class Step { More, Past, Backwards };

    // The answer's bindings from `at` on: past the table, or going backwards.
    static Step Advance(const snmpber::Message& reply, Oid& at) {
        for (const auto& b : reply.bindings) {
            if (b.oid.size() < kTable.size() || !std::equal(kTable.begin(), kTable.end(), b.oid.begin()) ||
                b.value.syntax == snmpber::Syntax::EndOfMibView)
                return Step::Past;
            if (!(at < b.oid))
                return Step::Backwards;
            at = b.oid;
        }
        return Step::More;
    }

    // The table, from its root to the first object past it, strictly
    // increasing. A walk cut by the end of the run is not counted.
    void Walk(uint8_t type, Clock::time_point end) {
        // Starting from the table OID itself makes the first GetNext or GetBulk return the table's
        // first object.
        Oid at = kTable;
        for (unsigned step = 0; step < kMaxWalkSteps; ++step) {
            if (Clock::now() >= end)
                return;
            snmpber::Message reply;
            const int32_t repetitions = type == snmpber::kGetBulk ? 25 : 0;
            // An error, no answer or an answer with no bindings ends the walk as aborted.
            if (!Ask(type, "public", {{at, snmpber::Value::Null()}}, &reply, repetitions) || reply.bindings.empty())
                break;
            const Step s = Advance(reply, at);
            if (s == Step::Backwards)
                break;
            // Leaving the table is the normal end of a walk and counts it as complete.
            if (s == Step::Past) {
                ++f_.walks;
                return;
            }
        }
        // Aborted walks are also counted in walks, so walks minus walksAborted is the number
        // completed.
        ++f_.walks;
        ++f_.walksAborted;
    }

    int fd_ = -1;
    sockaddr_in to_{};
    int32_t nextId_;
    Figures f_;
};

// ---------------------------------------------------------------------------
// One run: the managers against the daemon, with `apps` applications.

double Percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // The index is p·n rounded down and capped at n−1: for 200 values, p = 0.99 takes index 198
    // and p = 1.0 takes 199, the slowest.
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

Figures RunManagers(uint16_t port, unsigned managers, unsigned seconds) {
    // One deadline, fixed before any manager starts, is shared by every thread.
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::unique_ptr<Manager>> list;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < managers; ++i)
        list.push_back(std::make_unique<Manager>(port, int32_t(i * 10000000 + 1)));
    for (auto& m : list)
        threads.emplace_back([&m, end] { m->Run(end); });
    for (auto& t : threads)
        t.join();
    Figures all;
    for (auto& m : list)
        all.Add(m->figures());
    return all;
}

bool StartApps(const std::string& self, unsigned apps, unsigned seconds, std::vector<std::unique_ptr<qvtest::Child>>& out) {
    // Each application is this same program in --app mode.
    for (unsigned i = 0; i < apps; ++i)
        out.push_back(std::make_unique<qvtest::Child>(
            std::vector<std::string>{self, "--app", std::to_string(seconds), std::to_string(i)}));
    for (auto& c : out) {
        // Every application must print "connected" within 60 s before the loaded run starts.
        if (!c->waitForOutput("connected", std::chrono::seconds(60))) {
            fprintf(stderr, "an application did not connect: %s\n", c->err().c_str());
            return false;
        }
    }
    return true;
}

void Print(const char* name, const Figures& f, const std::string& load) {
    printf("%-22s requests %7u  genErr %5u  other errors %3u  unanswered %3u  walks %5u aborted %4u  "
           "p50 %7.2f ms  p99 %8.2f ms  slowest %8.2f ms  (load %s)\n",
           name, f.requests, f.genErr, f.otherErrors, f.unanswered, f.walks, f.walksAborted,
           Percentile(f.latencyMs, 0.50), Percentile(f.latencyMs, 0.99), Percentile(f.latencyMs, 1.0), load.c_str());
}

// The daemon with rows to walk, published by this process.
bool Publish(AgentHandle& agent) {
    if (!WsvdStartup())
        return false;
    agent = WsvdConnectAgent("bench_busyagent", nullptr, 0, nullptr);
    smiOID root{smiUINT32(kRoot.size()), const_cast<smiUINT32*>(kRoot.data())};
    SubtreeHandle subtree = agent ? WsvdOpenSubtree(agent, &root) : 0;
    smiOID entry{smiUINT32(kEntry.size()), const_cast<smiUINT32*>(kEntry.data())};
    for (smiUINT32 i = 1; subtree && i <= kPublishedRows; ++i) {
        smiOID instance{1, &i};
        TableEntryInstanceHandle row = 0;
        if (!WsvdAddTableEntry(agent, subtree, WSVD_ROW_ENABLED, &entry, &instance, &row))
            return false;
    }
    return subtree != 0;
}

int Compare(const std::string& self, unsigned seconds, unsigned apps, unsigned managers) {
    qvtest::IsolatedSystem sys;
    qvtest::AgentDaemon daemon;
    daemon.registerAgent();
    daemon.addSubtree("test", {"1.3.6.1.4.1.32473.3", "bench", "QUORVIX-TEST-MIB"});
    AgentHandle agent = 0;
    if (!daemon.start(QV_BENCH_MIB_PATH, 1) || !Publish(agent)) {
        fprintf(stderr, "the daemon or the published rows did not start\n");
        return 1;
    }
    printf("%u managers, %u s per run; snmpsvc is process %d; load average at the start: %s\n", managers, seconds,
           int(daemon.child().pid()), LoadAverage().c_str());
    const uint16_t port = uint16_t(daemon.port());
    // The run without applications comes first and serves as the baseline.
    const Figures idle = RunManagers(port, managers, seconds);
    Print("without applications", idle, LoadAverage());
    std::vector<std::unique_ptr<qvtest::Child>> children;
    // The applications get 5 s more than the run, so they are still working while the managers run
    // after all have connected.
    if (!StartApps(self, apps, seconds + 5, children))
        return 1;
    const Figures busy = RunManagers(port, managers, seconds);
    const std::string name = "with " + std::to_string(apps) + " applications";
    Print(name.c_str(), busy, LoadAverage());
    for (auto& c : children) {
        // Each application is given up to 60 s to finish its own timed loop and print its figures.
        c->wait(std::chrono::seconds(60));
        const std::string out = c->out();
        const size_t at = out.find("cycles");
        // The text from "cycles" on already ends in the child's newline.
        printf("  application %d: %s", int(c->pid()), at == std::string::npos ? "no figures\n" : out.substr(at).c_str());
    }
    WsvdDisconnectAgent(agent);
    WsvdCleanup();
    // The exit code is 0 only when neither run got a genErr and the loaded run aborted no walk.
    return busy.genErr == 0 && busy.walksAborted == 0 && idle.genErr == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    // Line-buffered stdout sends each line at once, so a parent reading an application through a
    // pipe sees "connected" without waiting for exit.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Exactly "--app SECONDS NUMBER" selects the internal application mode.
    if (argc == 4 && std::string(argv[1]) == "--app")
        return RunApp(unsigned(std::strtoul(argv[2], nullptr, 10)), unsigned(std::strtoul(argv[3], nullptr, 10)));
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        std::strtoul(argv[i], &end, 10);
        // Each argument must be a whole decimal number, with at most three of them. -h or --help
        // prints usage to stdout with exit 0; anything else prints it to stderr with exit 2.
        if (i > 3 || end == argv[i] || *end) {
            const bool asked = !strcmp(argv[i], "-h") || !strcmp(argv[i], "--help");
            fprintf(asked ? stdout : stderr, "usage: %s [SECONDS [APPS [MANAGERS]]]\n"
                    "  (default 60 s per run, 8 applications, 16 managers)\n", argv[0]);
            return asked ? 0 : 2;
        }
    }
    char self[4096];
    // readlink adds no terminator, so the path is built from its length n; the applications are
    // started from this path.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    // Seconds are clamped to 1..600, applications to at most 64 (0 runs none), and managers to
    // 1..64.
    const unsigned seconds = argc > 1 ? std::clamp(unsigned(std::strtoul(argv[1], nullptr, 10)), 1u, 600u) : 60;
    const unsigned apps = argc > 2 ? std::min(unsigned(std::strtoul(argv[2], nullptr, 10)), 64u) : 8;
    const unsigned managers = argc > 3 ? std::clamp(unsigned(std::strtoul(argv[3], nullptr, 10)), 1u, 64u) : 16;
    return Compare(std::string(self, size_t(n)), seconds, apps, managers);
}
