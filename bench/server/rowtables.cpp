// Set-up of the agent server's benchmark tables.
#include "rowtables.h"

#include <testsupport/agentdaemon.h>

#include <csignal>
#include <cstdlib>

namespace qvbench {
namespace {

// Each value under this key names a registry key that describes one subtree the agent server
// serves.
const std::string kSubtrees = "Software\\Quorvix\\QV-Vendra\\CurrentVersion\\MIB Subtrees";
// ExtensionAgents and ValidCommunities for the service daemon are written under this key.
const std::string kParams = "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters";

}  // namespace

const Ids kSmallEntry = {1, 3, 6, 1, 4, 1, 32473, 3, 1, 3, 1};
const Ids kLargeEntry = {1, 3, 6, 1, 4, 1, 32473, 3, 1, 4, 1};

void WriteSubtreeList() {
    const std::string key = "SOFTWARE\\QuorvixBench\\Subtree";
    qvtest::SetRegistryText(kSubtrees, "test", key);
    qvtest::SetRegistryText(key, "MIB Subtree Root OID", "1.3.6.1.4.1.32473.3");
    qvtest::SetRegistryText(key, "MIB Subtree Identity", "bench");
    qvtest::SetRegistryText(key, "MIB Subtree Mibkit Module Identity", "QUORVIX-TEST-MIB");
}

// a is taken by value, so the caller's OID is not changed; for example Cat(kSmallEntry, {2, 5})
// ends in ...3, 1, 3, 1, 2, 5.
Ids Cat(Ids a, std::initializer_list<UINT> b) {
    a.insert(a.end(), b);
    return a;
}

// A dot goes before every component, so {1, 3, 6} becomes ".1.3.6" and an empty OID becomes "".
std::string Dotted(const Ids& o) {
    std::string s;
    for (UINT v : o)
        s += "." + std::to_string(v);
    return s;
}

Daemon::Daemon(bool smallTable, bool largeTable) {
    const std::string build = qvtest::BuildDir();
    setenv("QUORVIX_MIB_PATH", QV_BENCH_MIB_PATH, 0);
    sys = std::make_unique<qvtest::IsolatedSystem>();
    WriteSubtreeList();
    // Extension agent "1" points at a key whose Pathname is the agent server's shared library, so
    // snmpsvc loads it.
    qvtest::SetRegistryText(kParams + "\\ExtensionAgents", "1", "SOFTWARE\\QuorvixBench\\Vendra");
    qvtest::SetRegistryText("SOFTWARE\\QuorvixBench\\Vendra", "Pathname", build + "/lib/libvendrasrv.so");
    DWORD rw = 8;
    qvtest::SetRegistryNumber(kParams + "\\ValidCommunities", "private", rw);
    port = qvtest::FreeUdpPort();
    target = "127.0.0.1:" + std::to_string(port);
    child = std::make_unique<qvtest::Child>(
        std::vector<std::string>{build + "/bin/snmpsvc", "-f", "-a", "127.0.0.1", "-p", std::to_string(port)});
    // If the daemon never prints "listening on", ok stays false and no rows are written.
    if (!child->waitForOutput("listening on"))
        return;
    // A table that was not asked for is skipped and counts as filled.
    ok = (!smallTable || Fill(kSmallEntry, 1000)) && (!largeTable || Fill(kLargeEntry, 10000));
}

Daemon::~Daemon() {
    if (child) {
        // SIGTERM is sent and the child is reaped, so no daemon outlives the benchmark.
        kill(child->pid(), SIGTERM);
        child->wait();
    }
}

bool Daemon::Fill(const Ids& entry, UINT n) {
    // Rows go forty to one snmpset run: n = 1000 takes 25 runs, and for n = 10 the bound i <= n
    // cuts the single run to rows 1..10.
    for (UINT first = 1; first <= n; first += 40) {
        std::vector<std::string> args;
        for (UINT i = first; i < first + 40 && i <= n; ++i) {
            args.push_back(Dotted(Cat(entry, {2, i})));
            // Each row adds three arguments: the column-2 instance OID, net-snmp's string type
            // letter s, and the value "r".
            args.push_back("s");
            args.push_back("r");
        }
        const qvtest::ManagerOptions writer = {.community = "private", .retries = 1, .extra = {"-Oq"}};
        if (qvtest::RunManagerTool("snmpset", target, args, tmp.path(), writer, std::chrono::seconds(30)).exitCode != 0)
            return false;
    }
    return true;
}

}  // namespace qvbench
