// A table walk side by side: a 3-column table of N rows published through
// the client library and served by snmpsvc with the agent server, and the
// same rows served by net-snmp's snmpd, walked by net-snmp's snmpbulkwalk
// (-Cr25) and snmpwalk (GetNext) in one run, beside a floor responder that
// does nothing but answer. Prints the times, their ratios to the floor, and
// the daemons' CPU time per object; the objects both serve must come out
// identical.
//
// Usage: bench_tablewalk [ROWS [ROUNDS [bulk|getnext]]]
//            (default 10000 rows, 1 round, both walks; each round walks all
//            three responders in turn, and the medians of the rounds are
//            printed beside the goals)
//        bench_tablewalk --scale        (snmpsvc alone, 1,000 and 100,000 rows)
#include <vendracli.h>

#include <testsupport/agentdaemon.h>
#include <testsupport/netsnmp.h>
#include <testsupport/testsupport.h>
#include <snmpber/ber.h>
#include <stats.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::string kTable = ".1.3.6.1.4.1.32473.3.1.3";     // qvTestTable
const std::vector<smiUINT32> kRoot = {1, 3, 6, 1, 4, 1, 32473, 3};
const std::vector<smiUINT32> kEntry = {1, 3, 6, 1, 4, 1, 32473, 3, 1, 3, 1};

std::string Descr(unsigned row) {
    return "row " + std::to_string(row);
}
int Value(unsigned row) {
    return int(row * 7 % 1000);
}

// A CPU clock's reading in seconds; false when it cannot be read.
bool ReadCpuClock(clockid_t clock, double& seconds) {
    timespec t{};
    if (clock_gettime(clock, &t) != 0)
        return false;
    seconds = double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    return true;
}

// CPU time (user and system) a process has used so far, to the
// nanosecond where the kernel lets this process read its clock (the tick
// counts of /proc are 10 ms coarse, a third of a microsecond per object).
double CpuSeconds(pid_t pid) {
    clockid_t clock;
    double seconds = 0;
    if (clock_getcpuclockid(pid, &clock) == 0 && ReadCpuClock(clock, seconds))
        return seconds;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size() && fields.size() < 15) {
        size_t end = text.find(' ', at);
        fields.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    if (fields.size() < 15)
        return 0;
    return double(std::stoull(fields[11]) + std::stoull(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

// CPU time (user and system) of the children reaped so far: the tools.
double ChildrenCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

struct Walked {
    double seconds = 0;
    double cpu = 0;        // of the serving daemon
    double toolCpu = 0;    // of the walking tool
    std::string out;
    bool ok = false;
};

Walked Walk(const std::string& tool, const std::string& address, pid_t daemon, const std::string& state) {
    std::vector<std::string> argv = {tool, "-On", "-v2c", "-c", "public", "-t", "5", "-r", "1"};
    if (tool == "snmpbulkwalk")
        argv.push_back("-Cr25");
    argv.push_back(address);
    argv.push_back(kTable);
    Walked w;
    const double cpu0 = CpuSeconds(daemon);
    const double tool0 = ChildrenCpuSeconds();
    const auto t0 = Clock::now();
    auto r = qvtest::Run(argv, {}, std::chrono::seconds(600), qvtest::NetSnmpToolEnv(state));
    w.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    w.cpu = CpuSeconds(daemon) - cpu0;
    w.toolCpu = ChildrenCpuSeconds() - tool0;
    w.out = r.out;
    w.ok = r.exitCode == 0;
    if (!w.ok)
        fprintf(stderr, "%s against %s failed: %s\n", tool.c_str(), address.c_str(), r.err.c_str());
    return w;
}

// The daemon with the agent server serving the test module, and this
// process publishing the rows through the client library.
class Publisher {
public:
    explicit Publisher(unsigned rows) {
        daemon_.registerAgent({{"public", 4}});
        daemon_.addSubtree("test", {"1.3.6.1.4.1.32473.3", "bench", "QUORVIX-TEST-MIB"});
        ok_ = daemon_.start(QV_BENCH_MIB_PATH, 1) && WsvdStartup();
        if (!ok_)
            return;
        agent_ = WsvdConnectAgent("bench_tablewalk", nullptr, 0, nullptr);
        smiOID root{smiUINT32(kRoot.size()), const_cast<smiUINT32*>(kRoot.data())};
        subtree_ = agent_ ? WsvdOpenSubtree(agent_, &root) : 0;
        const auto t0 = Clock::now();
        for (unsigned i = 1; ok_ && i <= rows; ++i)
            ok_ = AddRow(i);
        publishSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!ok_)
            fprintf(stderr, "publishing the rows failed: %lu\n", static_cast<unsigned long>(WsvdGetLastError()));
    }
    ~Publisher() {
        if (agent_)
            WsvdDisconnectAgent(agent_);
        WsvdCleanup();
        daemon_.stop();
    }
    bool ok() const { return ok_; }
    pid_t pid() { return daemon_.child().pid(); }
    std::string address() const { return daemon_.endpoint(); }
    double publishSeconds = 0;

private:
    bool AddRow(unsigned i) {
        smiOID entry{smiUINT32(kEntry.size()), const_cast<smiUINT32*>(kEntry.data())};
        smiUINT32 index = i;
        smiOID instance{1, &index};
        TableEntryInstanceHandle row = 0;
        TableEntryHandle table = WsvdAddTableEntry(agent_, subtree_, WSVD_ROW_ENABLED, &entry, &instance, &row);
        if (!table)
            return false;
        const std::string descr = Descr(i);
        smiVALUE values[3] = {};
        values[0].syntax = SNMP_SYNTAX_INT;
        values[0].value.sNumber = smiINT(i);
        values[1].syntax = SNMP_SYNTAX_OCTETS;
        values[1].value.string = {smiUINT32(descr.size()), reinterpret_cast<smiLPBYTE>(const_cast<char*>(descr.data()))};
        values[2].syntax = SNMP_SYNTAX_INT;
        values[2].value.sNumber = Value(i);
        for (DWORD column = 1; column <= 3; ++column) {
            DataHandle data = WsvdGetTableDataHandle(agent_, subtree_, table, column, row);
            if (!data || !WsvdSetData(agent_, subtree_, data, &values[column - 1]))
                return false;
        }
        return true;
    }

    qvtest::IsolatedSystem sys_;
    qvtest::AgentDaemon daemon_;
    AgentHandle agent_ = 0;
    SubtreeHandle subtree_ = 0;
    bool ok_ = false;
};

// The floor of a walk: a responder that answers each request at once with
// the next objects of a table of the same shape (3 columns of `rows`
// integers), so a walk's time is the tool's own cost and the loopback's.
class InstantResponder {
public:
    explicit InstantResponder(unsigned rows) : rows_(rows) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~InstantResponder() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return port_ != 0; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // CPU time the responder's thread has used so far: the floor of a
    // daemon's CPU per object (its system calls, decoding and encoding).
    double cpuSeconds() {
        clockid_t clock;
        double seconds = 0;
        if (pthread_getcpuclockid(thread_.native_handle(), &clock) == 0)
            ReadCpuClock(clock, seconds);
        return seconds;
    }

private:
    // The object after `o` in the table, or one past the table's end.
    snmpber::Oid Next(const snmpber::Oid& o) const {
        snmpber::Oid entry(kEntry.begin(), kEntry.end());
        auto object = [&](uint32_t column, uint32_t row) {
            snmpber::Oid x = entry;
            x.push_back(column);
            x.push_back(row);
            return x;
        };
        snmpber::Oid past = entry;
        past.pop_back();
        ++past.back();   // the table's successor
        if (o.size() != entry.size() + 2 || !std::equal(entry.begin(), entry.end(), o.begin()))
            return o < entry ? object(1, 1) : past;
        const uint32_t column = o[entry.size()], row = o[entry.size() + 1];
        if (column > 3)
            return past;
        if (row < rows_)
            return object(column, row + 1);
        return column < 3 ? object(column + 1, 1) : past;
    }
    void Serve() {
        std::vector<uint8_t> in(65536), out;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            const ssize_t n = recvfrom(fd_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
            snmpber::Message m;
            if (n < 0 || snmpber::decode(in.data(), size_t(n), m) != snmpber::Error::None || m.bindings.empty())
                continue;
            const int reps = m.pduType == snmpber::kGetBulk ? std::max(m.errorIndex, 1) : 1;
            snmpber::Oid at = m.bindings[0].oid;
            m.bindings.clear();
            for (int i = 0; i < reps; ++i) {
                at = Next(at);
                m.bindings.push_back({at, snmpber::Value::Int(int32_t(at.back()))});
            }
            m.pduType = snmpber::kResponse;
            m.errorStatus = m.errorIndex = 0;
            if (snmpber::encode(m, out) == snmpber::Error::None)
                sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        }
    }

    unsigned rows_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The same rows in a table of snmpd's own. It serves the two accessible
// columns; the agent server serves the index column as well.
std::string SnmpdTable(unsigned rows) {
    std::string conf = "rocommunity public 127.0.0.1\ndontLogTCPWrappersConnects yes\ntable qvTestTable\n";
    for (unsigned i = 1; i <= rows; ++i) {
        conf += "add_row qvTestTable " + std::to_string(i) + " \"" + Descr(i) + "\" " + std::to_string(Value(i)) +
                "\n";
    }
    return conf;
}

// The walk's lines without the tool's note at the end of the view and
// without the index column.
std::string Objects(const std::string& text) {
    const std::string indexColumn = kTable + ".1.1.";
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        if (line.find("No more variables") == std::string::npos && line.rfind(indexColumn, 0) != 0)
            out += line;
        start = end;
    }
    return out;
}

size_t Lines(const std::string& text) {
    size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// One walk of one tool against the three responders in one round.
struct RoundFigures {
    double svc = 0, snmpd = 0, floor = 0;        // seconds
    double svcCpu = 0, snmpdCpu = 0, floorCpu = 0;   // responder CPU per object, µs
};

template <typename F>
double MedianOf(const std::vector<RoundFigures>& rounds, F figure) {
    std::vector<double> v;
    for (const RoundFigures& r : rounds)
        v.push_back(figure(r));
    return qvbench::Median(v);
}

std::string LoadAverage() {
    std::string text = qvtest::ReadFile("/proc/loadavg");
    const size_t third = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
    return third == std::string::npos ? text : text.substr(0, third);
}

// The medians of the rounds beside the goals: snmpsvc's walk against the
// floor's (each round's ratio, then their median) and its CPU per object.
void PrintMedians(const char* name, const std::vector<RoundFigures>& rounds, double goalRatio) {
    if (rounds.empty())
        return;
    const double ratio = MedianOf(rounds, [](const RoundFigures& r) { return r.svc / r.floor; });
    const double snmpdRatio = MedianOf(rounds, [](const RoundFigures& r) { return r.snmpd / r.floor; });
    const double cpu = MedianOf(rounds, [](const RoundFigures& r) { return r.svcCpu; });
    printf("%-20s snmpsvc %.3f s, snmpd %.3f s, floor %.3f s; snmpsvc/floor %.2fx (goal %.2fx: %s), "
           "snmpd/floor %.2fx; daemon CPU/object snmpsvc %.2f us (goal 1.00 us: %s), snmpd %.1f us, "
           "floor %.2f us\n",
           name, MedianOf(rounds, [](const RoundFigures& r) { return r.svc; }),
           MedianOf(rounds, [](const RoundFigures& r) { return r.snmpd; }),
           MedianOf(rounds, [](const RoundFigures& r) { return r.floor; }), ratio, goalRatio,
           ratio <= goalRatio ? "met" : "not met", snmpdRatio, cpu, cpu <= 1.0 ? "met" : "not met",
           MedianOf(rounds, [](const RoundFigures& r) { return r.snmpdCpu; }),
           MedianOf(rounds, [](const RoundFigures& r) { return r.floorCpu; }));
}

// Which walks a run makes.
struct WalkChoice {
    bool bulk = true;
    bool getNext = true;
};

// False when a daemon did not start, a walk failed or the outputs differ.
bool Compare(unsigned rows, unsigned rounds, WalkChoice choice) {
    Publisher svc(rows);
    if (!svc.ok())
        return false;
    qvtest::Snmpd snmpd(SnmpdTable(rows), 0, QV_BENCH_MIB_PATH, "QUORVIX-TEST-MIB");
    if (!snmpd.started()) {
        fprintf(stderr, "snmpd did not start:\n%s\n", snmpd.output().c_str());
        return false;
    }
    // The snmpd child is the daemon itself; its pid is read from its file.
    const pid_t snmpdPid = pid_t(std::atol(qvtest::ReadFile(snmpd.stateDir() + "/snmpd.pid").c_str()));
    qvtest::TempDir state;
    printf("%u rows x 3 columns; snmpsvc serves %u objects, snmpd %u (not the index column)\n", rows, rows * 3,
           rows * 2);
    printf("publishing the rows through the client library took %.2f s; snmpsvc is process %d\n",
           svc.publishSeconds, int(svc.pid()));
    printf("load average at the start: %s\n\n", LoadAverage().c_str());
    InstantResponder floor(rows);
    if (!floor.ok())
        return false;
    // "floor": the same walk of 30,000 objects against a responder that
    // answers at once: the most any daemon could reach with these tools.
    printf("%-20s %9s %9s %9s %7s %7s %10s   %-24s %-21s\n", "walk", "snmpsvc", "snmpd", "floor", "svc/fl",
           "snmpd/fl", "per object", "CPU/object svc,snmpd,fl", "tool CPU/request");
    bool ok = true;
    std::vector<RoundFigures> bulkRounds, nextRounds;
    for (unsigned round = 0; round < rounds; ++round) {
        for (const char* tool : {"snmpbulkwalk", "snmpwalk"}) {
            const bool bulk = std::string(tool) == "snmpbulkwalk";
            if (!(bulk ? choice.bulk : choice.getNext))
                continue;
            Walked a = Walk(tool, svc.address(), svc.pid(), state.path());
            Walked b = Walk(tool, snmpd.address(), snmpdPid, state.path());
            const double floorCpu0 = floor.cpuSeconds();
            Walked f = Walk(tool, floor.address(), getpid(), state.path());
            f.cpu = floor.cpuSeconds() - floorCpu0;
            if (!a.ok || !b.ok || !f.ok) {
                ok = false;
                continue;
            }
            const double objectsA = rows * 3.0, objectsB = rows * 2.0;
            // One request per object (GetNext) or per 25 (bulk), and the one that ends the walk.
            const double requestsA = (bulk ? objectsA / 25 : objectsA) + 1;
            const double requestsB = (bulk ? objectsB / 25 : objectsB) + 1;
            const std::string name = std::string(tool) + (bulk ? " -Cr25" : "");
            const RoundFigures r{a.seconds,           b.seconds,           f.seconds,
                                 a.cpu * 1e6 / objectsA, b.cpu * 1e6 / objectsB, f.cpu * 1e6 / objectsA};
            (bulk ? bulkRounds : nextRounds).push_back(r);
            printf("%-20s %7.3f s %7.3f s %7.3f s %6.2fx %7.2fx %9.1fx   %5.2f, %5.1f, %4.2f us   %5.1f us, %5.1f us\n",
                   name.c_str(), r.svc, r.snmpd, r.floor, r.svc / r.floor, r.snmpd / r.floor,
                   (b.seconds / objectsB) / (a.seconds / objectsA), r.svcCpu, r.snmpdCpu, r.floorCpu,
                   a.toolCpu * 1e6 / requestsA, b.toolCpu * 1e6 / requestsB);
            a.out = Objects(a.out);
            b.out = Objects(b.out);
            if (a.out != b.out || Lines(a.out) != rows * 2) {
                printf("  the outputs differ (%zu and %zu lines)\n", Lines(a.out), Lines(b.out));
                ok = false;
            }
        }
    }
    printf("\nmedians of %u round(s), load average at the end: %s\n", rounds, LoadAverage().c_str());
    PrintMedians("snmpbulkwalk -Cr25", bulkRounds, 1.15);
    PrintMedians("snmpwalk", nextRounds, 1.10);
    return ok;
}

// False when a daemon did not start or a walk failed.
bool Scale() {
    double first = 0;
    for (unsigned rows : {1000u, 100000u}) {
        Publisher svc(rows);
        if (!svc.ok())
            return false;
        qvtest::TempDir state;
        Walked w = Walk("snmpbulkwalk", svc.address(), svc.pid(), state.path());
        if (!w.ok)
            return false;
        printf("snmpbulkwalk -Cr25 of %6u rows: %8.3f s (publishing %.1f s)", rows, w.seconds, svc.publishSeconds);
        if (first > 0)
            printf(", %.0fx the 1,000-row walk", w.seconds / first);
        printf("\n");
        first = first > 0 ? first : w.seconds;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 1 && std::string(argv[1]) == "--scale") {
        return Scale() ? 0 : 1;
    }
    const unsigned rows = argc > 1 ? unsigned(std::strtoul(argv[1], nullptr, 10)) : 10000;
    const unsigned rounds = argc > 2 ? unsigned(std::strtoul(argv[2], nullptr, 10)) : 1;
    WalkChoice choice;
    if (argc > 3) {
        choice.bulk = std::string(argv[3]) == "bulk";
        choice.getNext = std::string(argv[3]) == "getnext";
    }
    return Compare(rows ? rows : 10000, rounds ? rounds : 1, choice) ? 0 : 1;
}
