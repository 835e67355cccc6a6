/*
 * Sets up the daemon's extension agent, communities and served subtrees as registry values, then
 * runs the daemon as a child process and stops it with SIGTERM. registerAgent and addSubtree write
 * the values the daemon reads when it starts, so they must be called before start(). When port_ is
 * 0, start() replaces it with the port the daemon reports, so port() and endpoint() give the real
 * port only after a successful start. stop() and the destructor act only on a child that start()
 * created.
 */
#include <testsupport/agentdaemon.h>

#include <csignal>
#include <map>

namespace qvtest {

AgentDaemon::AgentDaemon() : AgentDaemon("127.0.0.1") {}

AgentDaemon::AgentDaemon(std::string address, int port) : address_(std::move(address)), port_(port) {}


AgentDaemon::~AgentDaemon() {
    // Only a daemon that is still running is stopped, with a 10-second limit instead of stop()'s
    // default of 30.
    if (child_ && child_->running())
        stop(std::chrono::seconds(10));
}

void AgentDaemon::registerAgent(const Communities& communities) {
    const std::string params = kParametersKey;
    // Value "1" names the key that holds the agent's Pathname, which the next line writes.
    SetRegistryText(params + "\\ExtensionAgents", "1", "SOFTWARE\\QuorvixTest\\Vendra");
    SetRegistryText("SOFTWARE\\QuorvixTest\\Vendra", "Pathname", LibPath("libvendrasrv.so"));
    for (const auto& [name, rights] : communities)
        SetRegistryNumber(params + "\\ValidCommunities", name, rights);
}

void AgentDaemon::addSubtree(const std::string& name, const ServedSubtree& subtree) {
    const std::string key = "SOFTWARE\\QuorvixTest\\Subtree\\" + name;
    // The subtree list entry points to a key of the subtree's own, and the three values below are
    // written under that key.
    SetRegistryText(kSubtreesKey, name, key);
    SetRegistryText(key, "MIB Subtree Root OID", subtree.root);
    SetRegistryText(key, "MIB Subtree Identity", subtree.identity);
    SetRegistryText(key, "MIB Subtree Mibkit Module Identity", subtree.module);
}

::testing::AssertionResult AgentDaemon::start(const std::optional<std::string>& mibPath,
                                              std::optional<int> extensionAgents) {
    std::map<std::string, std::string> env;
    if (mibPath)
        env["QUORVIX_MIB_PATH"] = *mibPath;
    // Without a port of the caller's, the daemon binds one the system picks
    // and says which: nobody can take it in between.
    child_ = std::make_unique<Child>(
        std::vector<std::string>{BinPath("snmpsvc"), "-f", "-v", "-a", address_, "-p", std::to_string(port_)}, env);
    if (!child_->waitForOutput("listening on", std::chrono::seconds(60)))
        return ::testing::AssertionFailure() << "the daemon did not start listening\n" << child_->err();
    // The port is searched for in stderr and stdout together; if it is still 0 afterwards, start()
    // fails.
    if (port_ == 0) port_ = ListeningPort(child_->err() + child_->out(), address_);
    if (port_ == 0)
        return ::testing::AssertionFailure() << "the daemon did not say its port\n" << child_->err();
    if (extensionAgents) {
        // For example, extensionAgents 1 waits for "with 1 extension agent(s)".
        const std::string line = "with " + std::to_string(*extensionAgents) + " extension agent(s)";
        if (!child_->waitForOutput(line, std::chrono::seconds(60)))
            return ::testing::AssertionFailure() << "the daemon did not report \"" << line << "\"\n"
                                                 << child_->err() << child_->out();
    }
    return ::testing::AssertionSuccess();
}

int AgentDaemon::stop(std::chrono::milliseconds limit) {
    // A daemon that never started gets no signal and gives -1.
    if (!child_)
        return -1;
    kill(child_->pid(), SIGTERM);
    return child_->wait(limit);
}

}  // namespace qvtest
