// An SNMPv1 agent of a test's own on a loopback port, answering through a
// script from a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <snmpber/ber.h>

namespace treelume {

using snmpber::Oid;

const Oid kSysDescr0 = {1, 3, 6, 1, 2, 1, 1, 1, 0};
const Oid kSysUpTime = {1, 3, 6, 1, 2, 1, 1, 3};
const Oid kSysUpTime0 = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const Oid kSysName0 = {1, 3, 6, 1, 2, 1, 1, 5, 0};

// An SNMPv1 agent on a loopback port, answering from a thread through a
// script: the script gets each request and answers with the replies to send
// (none: the request goes unanswered).
class FakeAgent {
public:
    using Script = std::function<std::vector<snmpber::Message>(const snmpber::Message& request)>;

    explicit FakeAgent(Script script) : script_(std::move(script)) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeAgent() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    int requests() const { return requests_; }
    // Replies sent to requests: each is in the requester's socket once counted.
    int replies() const { return replies_; }

    // Sends `reply` to the last requester now.
    void Send(const snmpber::Message& reply) {
        std::lock_guard<std::mutex> lock(mu_);
        SendLocked(reply);
    }

    // A reply to `request` with `bindings` and an error status.
    static snmpber::Message Reply(const snmpber::Message& request, std::vector<snmpber::VarBind> bindings,
                                  int32_t errorStatus = 0) {
        snmpber::Message r = request;
        r.pduType = snmpber::kResponse;
        r.errorStatus = errorStatus;
        r.errorIndex = errorStatus ? 1 : 0;
        r.bindings = std::move(bindings);
        return r;
    }

    // The next object of a three-object MIB, or noSuchName.
    static snmpber::Message Walked(const snmpber::Message& request) {
        const Oid& asked = request.bindings.at(0).oid;
        static const std::vector<snmpber::VarBind> kMib = {
            {kSysDescr0, snmpber::Value::Octets(snmpber::Syntax::OctetString, {'d'})},
            {kSysUpTime0, snmpber::Value::Unsigned(snmpber::Syntax::TimeTicks, 100)},
            {kSysName0, snmpber::Value::Octets(snmpber::Syntax::OctetString, {'n'})},
        };
        for (const snmpber::VarBind& b : kMib)
            if (asked < b.oid) return Reply(request, {b});
        return Reply(request, request.bindings, 2);
    }

    // A hostile agent's answer without end: sysDescr.N + 1 after sysDescr.N
    // (sysDescr.0 after any other OID), one OCTET STRING of `bytes` bytes of
    // `fill`.
    static snmpber::Message EndlessDescr(const snmpber::Message& request, size_t bytes, uint8_t fill) {
        const Oid& asked = request.bindings.at(0).oid;
        Oid next = kSysDescr0;
        const bool descr = asked.size() == 9 && std::equal(next.begin(), next.end() - 1, asked.begin());
        next[8] = descr ? asked[8] + 1 : 0;
        return Reply(request,
                     {{next, snmpber::Value::Octets(snmpber::Syntax::OctetString, std::vector<uint8_t>(bytes, fill))}});
    }

    // A system group without end: `count` bindings under names of 128
    // sub-identifiers (1.3.6.1.2.1.1, then 1000000s, then a counter) after
    // the OID asked, each an OCTET STRING of `bytes` bytes; noSuchName from
    // the interfaces group on.
    static snmpber::Message EndlessSystemGroup(const snmpber::Message& request, int count, size_t bytes) {
        const Oid& asked = request.bindings.at(0).oid;
        if (asked >= Oid{1, 3, 6, 1, 2, 1, 2}) return Reply(request, request.bindings, 2);
        Oid next(128, 1000000);
        std::copy_n(asked.begin(), 7, next.begin());   // under system (1.3.6.1.2.1.1)
        next.back() = asked.size() == 128 ? asked.back() : 0;
        std::vector<snmpber::VarBind> bindings;
        for (int i = 0; i < count; ++i) {
            ++next.back();
            bindings.push_back(
                {next, snmpber::Value::Octets(snmpber::Syntax::OctetString, std::vector<uint8_t>(bytes, 'v'))});
        }
        return Reply(request, std::move(bindings));
    }

private:
    void Serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            uint8_t buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            snmpber::Message request;
            if (n <= 0 || snmpber::decode(buf, size_t(n), request) != snmpber::Error::None) continue;
            std::lock_guard<std::mutex> lock(mu_);
            peer_ = from;
            ++requests_;
            for (const snmpber::Message& reply : script_(request)) {
                SendLocked(reply);
                ++replies_;
            }
        }
    }
    void SendLocked(const snmpber::Message& reply) {
        std::vector<uint8_t> wire;
        if (snmpber::encode(reply, wire) != snmpber::Error::None) return;
        sendto(fd_, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof peer_);
    }

    Script script_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<int> replies_{0};
    std::mutex mu_;
    sockaddr_in peer_{};
    std::thread thread_;
};

}  // namespace treelume
