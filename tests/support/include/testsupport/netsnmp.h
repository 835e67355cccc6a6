// net-snmp's command-line tools and agents as outside peers of the tests:
// an environment that keeps them away from the machine's configuration,
// MIB files and persistent state, a manager tool run against an agent and
// the reading of its output, an snmpd started with a configuration of the
// caller's own on a loopback port, and an snmptrapd that prints every trap.
#pragma once

#include "testsupport/testsupport.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qvtest {

// Environment for net-snmp tools and agents: no configuration or MIB files
// are read, persistent state goes to `stateDir`.
std::map<std::string, std::string> NetSnmpToolEnv(const std::string& stateDir);

// How a manager tool talks to its agent: SNMP version and community, the
// time-out of one request in seconds and how often it is tried again, and
// further options (-Oe, -Cr25 ...).
struct ManagerOptions {
    std::string version = "2c";
    std::string community = "public";
    int timeoutSeconds = 5;
    int retries = 0;
    std::vector<std::string> extra = {};
};

// Runs a manager tool (snmpget, snmpset, snmpwalk ...) against `target`
// (address:port) with `args` after it, in NetSnmpToolEnv(stateDir): no MIB
// module is read and OIDs print numerically (-m "" -On). Killed after
// `limit`.
RunResult RunManagerTool(const std::string& tool, const std::string& target, const std::vector<std::string>& args,
                         const std::string& stateDir, const ManagerOptions& options = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

// The lines of a tool's output whose OID starts with `prefix`, the tools'
// end-of-view notes left out.
size_t ValueLines(const std::string& text, const std::string& prefix);
// The output without the tools' end-of-view notes ("No more variables
// left in this MIB View", "End of MIB").
std::string WithoutEndOfView(const std::string& text);

// net-snmp's snmpd on address:port (a loopback address: 127.0.0.1 and a
// free port unless given), started in the foreground with `config` (lines
// of snmpd.conf; the agentAddress line is added). It reads no MIB module
// unless `mibModules` names some (as -m does), found in `mibDirs` (as -M
// does); a table of its own (`table`, `add_row`) needs its module. A port
// it picked and found taken is replaced by another, a few times at most:
// port() tells the one it listens on. Ended with SIGTERM, then by id, in
// the destructor.
class Snmpd {
public:
    explicit Snmpd(const std::string& config, int port = 0, const std::string& mibDirs = "/dev/null",
                   const std::string& mibModules = "", const std::string& address = "127.0.0.1");
    ~Snmpd();
    Snmpd(const Snmpd&) = delete;
    Snmpd& operator=(const Snmpd&) = delete;

    // True once the agent said it runs (bounded wait); its output otherwise.
    bool started() const { return started_; }
    std::string output() const;
    int port() const { return port_; }
    std::string address() const { return host_ + ":" + std::to_string(port_); }
    const std::string& stateDir() const { return dir_.path(); }
    // The environment to run net-snmp's tools against this agent with.
    std::map<std::string, std::string> toolEnv() const { return NetSnmpToolEnv(dir_.path()); }

private:
    TempDir dir_;
    std::string host_;
    int port_;
    std::unique_ptr<Child> child_;
    bool started_ = false;
};

// net-snmp's snmptrapd on 127.0.0.1:port (a free port unless given), in the
// foreground: it takes every trap (disableAuthorization) and prints each
// with numeric OIDs, as `format` says (snmptrapd's -F) unless empty. A
// picked port found taken is replaced as Snmpd's is. Ended with SIGTERM,
// then by id, in the destructor.
class Snmptrapd {
public:
    explicit Snmptrapd(int port = 0, const std::string& format = "");
    ~Snmptrapd();
    Snmptrapd(const Snmptrapd&) = delete;
    Snmptrapd& operator=(const Snmptrapd&) = delete;

    // True once it said it runs (bounded wait).
    bool started() const { return started_; }
    int port() const { return port_; }
    pid_t pid() const { return child_->pid(); }
    // What it printed so far, and a bounded wait for `text` in it.
    std::string out() const { return child_->out(); }
    std::string err() const { return child_->err(); }
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return child_->waitForOutput(text, limit);
    }

private:
    TempDir dir_;
    int port_;
    std::unique_ptr<Child> child_;
    bool started_ = false;
};

}  // namespace qvtest
