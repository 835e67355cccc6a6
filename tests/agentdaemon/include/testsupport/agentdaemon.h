// Set-up for tests that run the SNMP service daemon with the agent server
// module: registry values under HKEY_LOCAL_MACHINE, and the daemon on a
// loopback address and port (127.0.0.1 and a port the daemon binds itself
// unless given). Use
// inside a qvtest::IsolatedSystem.
#pragma once

#include <testsupport/registryvalues.h>
#include <testsupport/testsupport.h>
#include <registry/winreg.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

// A subtree the agent server serves.
struct ServedSubtree {
    std::string root;       // dotted, e.g. "1.3.6.1.4.1.32473.3"
    std::string identity;
    std::string module;     // mibkit module identity
};

// The SNMP service daemon hosting libvendrasrv.so, as a test fixture member.
class AgentDaemon {
public:
    static constexpr const char* kParametersKey = "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters";
    static constexpr const char* kSubtreesKey = "Software\\Quorvix\\QV-Vendra\\CurrentVersion\\MIB Subtrees";

    using Communities = std::vector<std::pair<std::string, DWORD>>;
    // public read-only, private read-write.
    static Communities DefaultCommunities() { return {{"public", 4}, {"private", 8}}; }

    AgentDaemon();   // 127.0.0.1, a port the system picks
    // Listens on `address` (dotted, loopback) and `port`; with 0 the daemon
    // binds a port the system picks, known from start() on.
    explicit AgentDaemon(std::string address, int port = 0);
    // Stops a running daemon as stop() does, so that it removes its named
    // objects; one that does not end in time is killed.
    ~AgentDaemon();
    AgentDaemon(const AgentDaemon&) = delete;
    AgentDaemon& operator=(const AgentDaemon&) = delete;

    // The agent server as the daemon's one extension agent, and its communities.
    void registerAgent(const Communities& communities = DefaultCommunities());
    // One served subtree; `name` is its value name in the subtree list.
    void addSubtree(const std::string& name, const ServedSubtree& subtree);

    // Starts the daemon with -v (its dropped datagrams logged) and waits for
    // "listening on" (and, when given, for that many extension agents).
    // Without `mibPath` the daemon inherits QUORVIX_MIB_PATH from this
    // process.
    ::testing::AssertionResult start(const std::optional<std::string>& mibPath = std::nullopt,
                                     std::optional<int> extensionAgents = std::nullopt);
    // SIGTERM, then waits up to `limit`: the exit code, or -1 (also when
    // never started).
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(30));

    bool started() const { return child_ != nullptr; }
    int port() const { return port_; }
    const std::string& address() const { return address_; }
    std::string endpoint() const { return address_ + ":" + std::to_string(port_); }
    Child& child() { return *child_; }

private:
    std::string address_;
    int port_;
    std::unique_ptr<Child> child_;
};

}  // namespace qvtest
