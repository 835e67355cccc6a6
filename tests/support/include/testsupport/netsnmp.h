// net-snmp's command-line tools and agent as outside peers of the tests:
// an environment that keeps them away from the machine's configuration,
// MIB files and persistent state, and an snmpd started with a
// configuration of the caller's own on a loopback port.
#pragma once

#include "testsupport/testsupport.h"

#include <map>
#include <memory>
#include <string>

namespace qvtest {

// Environment for net-snmp tools and agents: no configuration or MIB files
// are read, persistent state goes to `stateDir`.
std::map<std::string, std::string> NetSnmpToolEnv(const std::string& stateDir);

// net-snmp's snmpd on address:port (a loopback address: 127.0.0.1 and a
// free port unless given), started in the foreground with `config` (lines
// of snmpd.conf; the agentAddress line is added). It reads no MIB module
// unless `mibModules` names some (as -m does), found in `mibDirs` (as -M
// does); a table of its own (`table`, `add_row`) needs its module. Ended
// with SIGTERM, then by id, in the destructor.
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

}  // namespace qvtest
