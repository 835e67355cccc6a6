// snmpsvc as users run it, on a port it binds itself (-p 0) and names in
// its "listening on" line, with agents A and B and the communities public
// (read-only) and private (read-write); and raw datagrams to it.
#pragma once

#include "fixture.h"

#include <poll.h>

#include <memory>
#include <string>
#include <vector>

namespace snmpsvc::test {

class DaemonProcess {
public:
    explicit DaemonProcess(const std::vector<std::string>& options = {}) {
        SetRegistryText(kParams + "\\ExtensionAgents", "1", "SOFTWARE\\QuorvixTest\\A");
        SetRegistryText("SOFTWARE\\QuorvixTest\\A", "Pathname", AgentLib("a"));
        SetRegistryText(kParams + "\\ExtensionAgents", "2", "SOFTWARE\\QuorvixTest\\B");
        SetRegistryText("SOFTWARE\\QuorvixTest\\B", "Pathname", AgentLib("b"));
        SetRegistryNumber(kParams + "\\ValidCommunities", "public", 4);
        SetRegistryNumber(kParams + "\\ValidCommunities", "private", 8);
        std::vector<std::string> argv = {qvtest::BinPath("snmpsvc"), "-f", "-a", "127.0.0.1", "-p", "0"};
        argv.insert(argv.end(), options.begin(), options.end());
        child_ = std::make_unique<qvtest::Child>(argv);
        const std::string mark = "listening on 127.0.0.1:";
        if (!child_->waitForOutput(mark))
            return;
        const std::string err = child_->err();
        port_ = std::atoi(err.c_str() + err.find(mark) + mark.size());
    }
    ~DaemonProcess() {
        if (child_->running()) {
            kill(child_->pid(), SIGTERM);
            EXPECT_EQ(child_->wait(), 0) << child_->err();
        }
    }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    bool started() const { return port_ > 0; }
    int port() const { return port_; }
    std::string log() const { return child_->err(); }

private:
    std::unique_ptr<qvtest::Child> child_;
    int port_ = 0;
};

inline sockaddr_in Loopback(int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

// Sends `request` to 127.0.0.1:port from `s` and takes its answer, the
// request sent again up to three times; false when none came.
inline bool Exchange(const LoopbackSocket& s, int port, const std::vector<uint8_t>& request, snmpber::Message& reply) {
    const sockaddr_in to = Loopback(port);
    std::vector<uint8_t> buf(65536);
    for (int attempt = 0; attempt < 3; ++attempt) {
        sendto(s.fd(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd p{s.fd(), POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            continue;
        const ssize_t n = recv(s.fd(), buf.data(), buf.size(), 0);
        if (n > 0 && snmpber::decode(buf.data(), size_t(n), reply, snmpber::DecodeRules{.emptyNames = true}) ==
                         snmpber::Error::None)
            return true;
    }
    return false;
}

}  // namespace snmpsvc::test
