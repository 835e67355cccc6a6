/*
 * Runs net-snmp programs for tests: snmpd, snmptrapd and the manager command-line tools, each with
 * NetSnmpToolEnv's environment, which points configuration lookups at a path that does not exist
 * and keeps persistent state in a test folder. The two daemons start through StartOnFreePort,
 * which waits for the version banner and, when the port was picked rather than given, retries on a
 * new one after a bind failure; their destructors stop them with SIGTERM. ValueLines and
 * WithoutEndOfView read tool output line by line, leaving out the lines a walk prints when it runs
 * off the end of the view.
 */
#include "testsupport/netsnmp.h"

#include <signal.h>

#include <functional>
#include <string_view>

namespace qvtest {

std::map<std::string, std::string> NetSnmpToolEnv(const std::string& stateDir) {
    return {{"SNMPCONFPATH", "/nonexistent"},
            {"SNMP_PERSISTENT_DIR", stateDir},
            {"MIBS", ""},
            {"MIBDIRS", "/nonexistent"}};
}

RunResult RunManagerTool(const std::string& tool, const std::string& target, const std::vector<std::string>& args,
                         const std::string& stateDir, const ManagerOptions& options, std::chrono::milliseconds limit) {
    // Common options come first, then options.extra, then the agent, and last the tool's own
    // arguments such as OIDs; -m gets an empty module list and -On asks for numeric OIDs.
    std::vector<std::string> argv = {tool, "-m", "", "-On", "-t", std::to_string(options.timeoutSeconds),
                                     "-r", std::to_string(options.retries), "-v", options.version,
                                     "-c", options.community};
    argv.insert(argv.end(), options.extra.begin(), options.extra.end());
    argv.push_back(target);
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, {}, limit, NetSnmpToolEnv(stateDir));
}

// Calls `visit` with each line of `text` (without its newline).
template <typename Visit>
static void ForEachLine(const std::string& text, Visit visit) {
    // A trailing newline yields no empty last line, but empty lines between others are visited:
    // "a\n\nb\n" visits "a", "" and "b".
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        visit(std::string_view(text).substr(start, end - start));
        start = end + 1;
    }
}

// Matches the marker lines a walk prints after the last variable: any line containing "No more
// variables", or a line that is exactly "End of MIB".
static bool IsEndOfView(std::string_view line) {
    return line.find("No more variables") != std::string_view::npos || line == "End of MIB";
}

// Counts the lines starting with `prefix`, leaving out end-of-view markers even when they start
// with it too.
size_t ValueLines(const std::string& text, const std::string& prefix) {
    size_t n = 0;
    ForEachLine(text, [&](std::string_view line) {
        if (line.starts_with(prefix) && !IsEndOfView(line))
            ++n;
    });
    return n;
}

// Each kept line gets a newline, so text whose last line had none comes back ending in one.
std::string WithoutEndOfView(const std::string& text) {
    std::string out;
    ForEachLine(text, [&](std::string_view line) {
        if (!IsEndOfView(line))
            out.append(line).append("\n");
    });
    return out;
}

namespace {

// A port picked free may be taken by a parallel test before the daemon binds
// it; the daemon then ends at once, saying so, and starts again on another.
constexpr int kStartAttempts = 8;

bool Says(const Child& child, const std::string& text) {
    return child.out().find(text) != std::string::npos || child.err().find(text) != std::string::npos;
}

// Waits until a net-snmp daemon says it listens (its version line) or ends.
// True when it listens.
bool WaitForListening(Child& child) {
    // Checks the banner again instead of trusting WaitUntil's result, because the wait also ends
    // when the daemon exits.
    WaitUntil([&] { return Says(child, "NET-SNMP version") || !child.running(); }, std::chrono::seconds(60));
    return Says(child, "NET-SNMP version");
}

// Starts a daemon with `start`(port) until it listens; a port the caller
// did not give is replaced when the daemon could not bind it (`bindFailed`
// in its output). True when it listens; `port` is the port it listens on.
bool StartOnFreePort(int& port, bool portGiven, const std::function<std::unique_ptr<Child>(int)>& start,
                     std::unique_ptr<Child>& child, const std::string& bindFailed) {
    // The first attempt uses the port as passed in, already picked by the constructor when none
    // was given; only later attempts pick anew. A given port, or an exit without the bind-failure
    // text, ends the loop at once. On failure `child` still holds the last daemon, so its output
    // can be inspected.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        if (!portGiven && attempt > 0) port = FreeUdpPort();
        child = start(port);
        if (WaitForListening(*child)) return true;
        if (portGiven || !Says(*child, bindFailed)) return false;
        child->wait(std::chrono::seconds(10));
    }
    return false;
}

}  // namespace

Snmpd::Snmpd(const std::string& config, int port, const std::string& mibDirs, const std::string& mibModules,
             const std::string& address)
    : host_(address), port_(port ? port : FreeUdpPort()) {
    auto start = [&](int p) {
        // The configuration is rewritten on each attempt because its agentAddress line carries the
        // port. -f keeps snmpd in the foreground so the Child can watch it, -Lo logs to stdout and
        // -C skips the default configuration files.
        WriteFile(dir_.file("snmpd.conf"), "agentAddress udp:" + host_ + ":" + std::to_string(p) + "\n" + config + "\n");
        return std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c",
                                                                dir_.file("snmpd.conf"), "-m", mibModules, "-M",
                                                                mibDirs, "-p", dir_.file("snmpd.pid")},
                                       NetSnmpToolEnv(dir_.path()));
    };
    started_ = StartOnFreePort(port_, port != 0, start, child_, "Error opening specified endpoint");
}

// SIGTERM lets the daemon shut down; if it has not ended within 5 seconds, Child's destructor
// kills it with SIGKILL.
Snmpd::~Snmpd() {
    if (child_ && child_->running()) {
        ::kill(child_->pid(), SIGTERM);
        child_->wait(std::chrono::seconds(5));
    }
}

std::string Snmpd::output() const { return child_ ? child_->out() + child_->err() : std::string(); }

// The port goes on the command line as the listening address, so the configuration file is written
// once for every attempt.
Snmptrapd::Snmptrapd(int port, const std::string& format) : port_(port ? port : FreeUdpPort()) {
    WriteFile(dir_.file("snmptrapd.conf"), "disableAuthorization yes\n");
    auto start = [&](int p) {
        std::vector<std::string> argv = {"snmptrapd", "-f", "-Lo", "-C", "-c", dir_.file("snmptrapd.conf"), "-m", "",
                                         "-On", "-p", dir_.file("snmptrapd.pid")};
        if (!format.empty()) {
            argv.push_back("-F");
            argv.push_back(format);
        }
        argv.push_back("udp:127.0.0.1:" + std::to_string(p));
        return std::make_unique<Child>(argv, NetSnmpToolEnv(dir_.path()));
    };
    started_ = StartOnFreePort(port_, port != 0, start, child_, "couldn't open udp:");
}

Snmptrapd::~Snmptrapd() {
    if (child_->running()) {
        ::kill(child_->pid(), SIGTERM);
        child_->wait(std::chrono::seconds(5));
    }
}

}  // namespace qvtest
