#include "testsupport/netsnmp.h"

#include <signal.h>

namespace qvtest {

std::map<std::string, std::string> NetSnmpToolEnv(const std::string& stateDir) {
    return {{"SNMPCONFPATH", "/nonexistent"},
            {"SNMP_PERSISTENT_DIR", stateDir},
            {"MIBS", ""},
            {"MIBDIRS", "/nonexistent"}};
}

Snmpd::Snmpd(const std::string& config, int port, const std::string& mibDirs, const std::string& mibModules,
             const std::string& address)
    : host_(address), port_(port ? port : FreeUdpPort()) {
    WriteFile(dir_.file("snmpd.conf"),
              "agentAddress udp:" + host_ + ":" + std::to_string(port_) + "\n" + config + "\n");
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", dir_.file("snmpd.conf"), "-m", mibModules,
                                 "-M", mibDirs, "-p", dir_.file("snmpd.pid")},
        NetSnmpToolEnv(dir_.path()));
    // snmpd prints its version line once it listens.
    started_ = child_->waitForOutput("NET-SNMP version");
}

Snmpd::~Snmpd() {
    if (child_ && child_->running()) {
        ::kill(child_->pid(), SIGTERM);
        child_->wait(std::chrono::seconds(5));
    }
}

std::string Snmpd::output() const { return child_ ? child_->out() + child_->err() : std::string(); }

}  // namespace qvtest
