// Requests per second of a GetNext walk and a GetBulk walk over loopback:
// snmpsvc serving the two test agents, and net-snmp's snmpd serving its
// own system group, measured in the same run and printed side by side.
#include <snmpber/ber.h>
#include <testsupport/agentdaemon.h>
#include <testsupport/netsnmp.h>
#include <testsupport/testsupport.h>
#include <registry/winreg.h>

#include <benchmark/benchmark.h>
#include <benchrun.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

// World writes the extension-agent list and the valid community under this key before it starts
// snmpsvc.
const std::string kParams = "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters";
// Walk starts at one of these roots and returns to it whenever the last binding of a reply falls
// outside the root's subtree.
const snmpber::Oid kSvcRoot = {1, 3, 6, 1, 4, 1, 32473, 99};
const snmpber::Oid kSnmpdRoot = {1, 3, 6, 1, 2, 1, 1};

// Where a walk goes: an agent's loopback port and the subtree it serves.
struct Peer {
    int port = 0;
    snmpber::Oid root;
};

struct World {
    // Members are built in declaration order and destroyed in reverse, so sys exists before
    // snmpdAgent starts and outlives both agents.
    qvtest::IsolatedSystem sys;
    qvtest::Snmpd snmpdAgent{"rocommunity public 127.0.0.1"};
    std::unique_ptr<qvtest::Child> svcDaemon;
    Peer svc, snmpd;
    bool ok = false;

    World() {
        // The port is chosen before the child starts and is passed to it with -p.
        svc = {qvtest::FreeUdpPort(), kSvcRoot};
        // Two extension agents are listed as values "1" and "2", each naming a key whose Pathname
        // is a test agent library in the build folder.
        qvtest::SetRegistryText(kParams + "\\ExtensionAgents", "1", "SOFTWARE\\QuorvixBench\\A");
        qvtest::SetRegistryText("SOFTWARE\\QuorvixBench\\A", "Pathname", qvtest::BuildDir() + "/lib/libsnmpsvc_testagent_a.so");
        qvtest::SetRegistryText(kParams + "\\ExtensionAgents", "2", "SOFTWARE\\QuorvixBench\\B");
        qvtest::SetRegistryText("SOFTWARE\\QuorvixBench\\B", "Pathname", qvtest::BuildDir() + "/lib/libsnmpsvc_testagent_b.so");
        qvtest::SetRegistryNumber(kParams + "\\ValidCommunities", "public", 4);
        svcDaemon = std::make_unique<qvtest::Child>(std::vector<std::string>{
            qvtest::BuildDir() + "/bin/snmpsvc", "-f", "-a", "127.0.0.1", "-p", std::to_string(svc.port)});
        snmpd = {snmpdAgent.port(), kSnmpdRoot};
        // Both agents must be up; otherwise their output goes to stderr and every benchmark skips
        // with an error.
        ok = svcDaemon->waitForOutput("listening on") && snmpdAgent.started();
        if (!ok)
            fprintf(stderr, "agents did not start:\n%s\n%s\n", svcDaemon->err().c_str(), snmpdAgent.output().c_str());
    }
    // snmpd is ended by its own destructor.
    ~World() {
        // The child is signalled and reaped before the members are destroyed.
        kill(svcDaemon->pid(), SIGTERM);
        svcDaemon->wait();
    }
};

// A function-local static is built on the first call and destroyed at exit, so all four benchmarks
// share agents that are started once.
World& TheWorld() {
    static World w;
    return w;
}

class Client {
public:
    // A connected UDP socket needs no address on send and receives only datagrams from that port.
    explicit Client(int port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ~Client() { close(fd_); }
    // One request and its answer; false on a time-out.
    bool Ask(snmpber::Message& m, snmpber::Message& reply) {
        // A fresh id per request lets the check below drop late answers to an earlier request that
        // timed out.
        m.requestId = ++id_;
        std::vector<uint8_t> out;
        if (snmpber::encode(m, out) != snmpber::Error::None || send(fd_, out.data(), out.size(), 0) < 0)
            return false;
        // Datagrams that do not decode or carry another id are discarded, and the wait starts
        // again with a full 2000 ms.
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 2000) != 1)
                return false;
            ssize_t n = recv(fd_, buf_, sizeof buf_, 0);
            if (n > 0 && snmpber::decode(buf_, size_t(n), reply) == snmpber::Error::None && reply.requestId == id_)
                return true;
        }
    }

private:
    int fd_ = -1;
    int32_t id_ = 0;
    uint8_t buf_[65536];
};

// True when the OID starts with root and the agent did not report end of view; with kSnmpdRoot,
// 1.3.6.1.2.1.1.5.0 is inside and 1.3.6.1.2.1.2.1.0 is not.
bool Inside(const snmpber::Oid& root, const snmpber::VarBind& vb) {
    return vb.value.syntax != snmpber::Syntax::EndOfMibView && vb.oid.size() >= root.size() &&
           std::equal(root.begin(), root.end(), vb.oid.begin());
}

// Each iteration is one request of a walk over the peer's subtree; the walk
// starts again at the root when it leaves it.
void Walk(benchmark::State& state, Peer World::*which, uint8_t pdu) {
    World& w = TheWorld();
    if (!w.ok) {
        state.SkipWithError("agents did not start");
        return;
    }
    Peer& peer = w.*which;
    // Each run gets its own socket, so request ids start at 1 per run.
    Client client(peer.port);
    snmpber::Message rq, reply;
    rq.version = snmpber::kVersion2c;
    rq.community = {'p', 'u', 'b', 'l', 'i', 'c'};
    rq.pduType = pdu;
    if (pdu == snmpber::kGetBulk)
        rq.errorIndex = 10;   // max-repetitions
    snmpber::Oid cur = peer.root;
    int64_t bindings = 0;
    for (auto _ : state) {
        rq.bindings = {snmpber::VarBind{cur, snmpber::Value::Null()}};
        // SkipWithError marks the run failed, which RunBenchmarks turns into exit status 1.
        if (!client.Ask(rq, reply) || reply.errorStatus != 0 || reply.bindings.empty()) {
            state.SkipWithError("no answer");
            return;
        }
        const auto& last = reply.bindings.back();
        bindings += int64_t(reply.bindings.size());
        // Only the last binding moves the walk on: a GetBulk reply of up to 10 bindings advances
        // it by all of them, and leaving the subtree sends the next request back to the root.
        cur = Inside(peer.root, last) ? last.oid : peer.root;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    // kIsRate makes the library divide the total by the run's time, so 5,000 requests of 10
    // bindings in one second read 50,000 bindings/s.
    state.counters["bindings/s"] = benchmark::Counter(double(bindings), benchmark::Counter::kIsRate);
}

void BM_GetNext_snmpsvc(benchmark::State& s) { Walk(s, &World::svc, snmpber::kGetNext); }
void BM_GetNext_snmpd(benchmark::State& s) { Walk(s, &World::snmpd, snmpber::kGetNext); }
void BM_GetBulk_snmpsvc(benchmark::State& s) { Walk(s, &World::svc, snmpber::kGetBulk); }
void BM_GetBulk_snmpd(benchmark::State& s) { Walk(s, &World::snmpd, snmpber::kGetBulk); }

// Real time is measured because the work happens in the agent processes, not in this thread's CPU
// time.
BENCHMARK(BM_GetNext_snmpsvc)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GetNext_snmpd)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GetBulk_snmpsvc)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GetBulk_snmpd)->UseRealTime()->MinTime(1.0);

// Collects the rates to print them as one table after the run.
class SideBySide : public benchmark::ConsoleReporter {
public:
    // The console output comes first; then iterations over real time are kept per name, so 20,000
    // requests in 2.0 s give 10,000, while failed or zero-time runs are left out and read 0 in the
    // table.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.error_occurred || r.real_accumulated_time <= 0)
                continue;
            rates_[r.benchmark_name()] = double(r.iterations) / r.real_accumulated_time;
        }
    }
    void PrintTable() const {
        // The name matches exactly or followed by a slash and the suffixes the library adds; the
        // first match in map order wins, and 0 stands for a missing or skipped run.
        auto get = [&](const std::string& prefix) {
            for (const auto& [name, rate] : rates_) {
                if (name.rfind(prefix + "/", 0) == 0 || name == prefix)
                    return rate;
            }
            return 0.0;
        };
        printf("\nrequests per second over loopback   %12s %12s\n", "snmpsvc", "snmpd");
        printf("GetNext walk                        %12.0f %12.0f\n", get("BM_GetNext_snmpsvc"),
               get("BM_GetNext_snmpd"));
        printf("GetBulk walk (max-repetitions 10)   %12.0f %12.0f\n", get("BM_GetBulk_snmpsvc"),
               get("BM_GetBulk_snmpd"));
    }

private:
    // Keyed by full benchmark name; a later run under the same name overwrites the earlier rate.
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    SideBySide reporter;
    // The status is 1 when any walk ended with an error.
    const int status = qvbench::RunBenchmarks(&reporter);
    reporter.PrintTable();
    benchmark::Shutdown();
    return status;
}
