// A table walk side by side: a 3-column table of N rows published through
// the client library and served by snmpsvc with the agent server, and the
// same rows served by net-snmp's snmpd, walked by net-snmp's snmpbulkwalk
// (-Cr25) and snmpwalk (GetNext) in one run. Prints both times, their
// ratio, and the daemons' CPU time per object; the objects both serve must
// come out identical.
//
// Usage: bench_tablewalk [ROWS]         (default 10000)
//        bench_tablewalk --scale        (snmpsvc alone, 1,000 and 100,000 rows)
#include <vendracli.h>

#include <testsupport/agentdaemon.h>
#include <testsupport/netsnmp.h>
#include <testsupport/testsupport.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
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

// CPU time (user and system) a process has used so far.
double CpuSeconds(pid_t pid) {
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

struct Walked {
    double seconds = 0;
    double cpu = 0;   // of the serving daemon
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
    const auto t0 = Clock::now();
    auto r = qvtest::Run(argv, {}, std::chrono::seconds(600), qvtest::NetSnmpToolEnv(state));
    w.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    w.cpu = CpuSeconds(daemon) - cpu0;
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

void Compare(unsigned rows) {
    Publisher svc(rows);
    if (!svc.ok())
        return;
    qvtest::Snmpd snmpd(SnmpdTable(rows), 0, QV_BENCH_MIB_PATH, "QUORVIX-TEST-MIB");
    if (!snmpd.started()) {
        fprintf(stderr, "snmpd did not start:\n%s\n", snmpd.output().c_str());
        return;
    }
    // The snmpd child is the daemon itself; its pid is read from its file.
    const pid_t snmpdPid = pid_t(std::atol(qvtest::ReadFile(snmpd.stateDir() + "/snmpd.pid").c_str()));
    qvtest::TempDir state;
    printf("%u rows x 3 columns; snmpsvc serves %u objects, snmpd %u (not the index column)\n", rows, rows * 3,
           rows * 2);
    printf("publishing the rows through the client library took %.2f s\n\n", svc.publishSeconds);
    printf("%-22s %10s %10s %7s   %s\n", "walk", "snmpsvc", "snmpd", "ratio", "daemon CPU per object (snmpsvc, snmpd)");
    for (const char* tool : {"snmpbulkwalk", "snmpwalk"}) {
        Walked a = Walk(tool, svc.address(), svc.pid(), state.path());
        Walked b = Walk(tool, snmpd.address(), snmpdPid, state.path());
        if (!a.ok || !b.ok)
            continue;
        const std::string name = std::string(tool) + (std::string(tool) == "snmpbulkwalk" ? " -Cr25" : "");
        printf("%-22s %8.3f s %8.3f s %6.1fx   %.1f us, %.1f us\n", name.c_str(), a.seconds, b.seconds,
               b.seconds / a.seconds, a.cpu * 1e6 / (rows * 3.0), b.cpu * 1e6 / (rows * 2.0));
        a.out = Objects(a.out);
        b.out = Objects(b.out);
        if (a.out != b.out || Lines(a.out) != rows * 2)
            printf("  the outputs differ (%zu and %zu lines)\n", Lines(a.out), Lines(b.out));
    }
}

void Scale() {
    double first = 0;
    for (unsigned rows : {1000u, 100000u}) {
        Publisher svc(rows);
        if (!svc.ok())
            return;
        qvtest::TempDir state;
        Walked w = Walk("snmpbulkwalk", svc.address(), svc.pid(), state.path());
        if (!w.ok)
            return;
        printf("snmpbulkwalk -Cr25 of %6u rows: %8.3f s (publishing %.1f s)", rows, w.seconds, svc.publishSeconds);
        if (first > 0)
            printf(", %.0fx the 1,000-row walk", w.seconds / first);
        printf("\n");
        first = first > 0 ? first : w.seconds;
    }
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QV_BUILD_DIR", QV_BENCH_BUILD_DIR, 0);
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 1 && std::string(argv[1]) == "--scale") {
        Scale();
        return 0;
    }
    const unsigned rows = argc > 1 ? unsigned(std::strtoul(argv[1], nullptr, 10)) : 10000;
    Compare(rows ? rows : 10000);
    return 0;
}
