// The SNMP service: extension agents, the UDP endpoint with its request
// threads, the access checks, and the trap path.
#pragma once

#include "agent.h"
#include "log.h"
#include "router.h"
#include "settings.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <snmpber/ber.h>

namespace snmpsvc {

// Enterprise of the traps the service sends for itself.
inline const Oid kServiceEnterprise = {1, 3, 6, 1, 4, 1, 32473, 1};

class Service {
public:
    explicit Service(Settings settings);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Loads the agents, binds the port, starts the threads. False (logged)
    // when the port cannot be bound; agents that fail are skipped.
    bool Start();
    // Stops the request and trap threads. False when a request thread is
    // still inside an agent at `deadline`; then nothing may be torn down.
    bool Stop(Clock::time_point deadline = Clock::time_point::max());
    // Waits until no start-up or trap call is inside an agent.
    bool Drain(Clock::time_point deadline);

    // Takes the settings a running service can change without dropping an
    // agent or a request: communities, permitted managers, trap destinations
    // and authentication traps. The listening address and everything else
    // stay as started (a change is logged as waiting for a restart). Logs
    // what changed. Safe while requests are served.
    void Reload(const Settings& fresh);
    // SIGHUP: reads the registry's settings again, lets `adjust` put back
    // what the command line fixes, and takes them with Reload. A hive or an
    // access setting that cannot be read keeps the running settings: false
    // (logged).
    bool ReloadFromRegistry(const std::function<void(Settings&)>& adjust);

    uint16_t port() const { return port_; }
    size_t agentCount() const { return agents_.size(); }
    Router& router() { return router_; }

    // One datagram from `from`: true with `reply` filled when it is to be
    // answered. A request that overruns its bound is answered (genErr) by
    // the watchdog instead, and this returns false when it ends at last.
    bool HandleDatagram(const uint8_t* data, size_t size, const sockaddr_in& from,
                        std::vector<uint8_t>& reply) {
        return HandleDatagram(data, size, from, reply, 0);
    }

    // Sends `trap` to every configured destination.
    void SendTrap(const TrapRecord& trap);

    DWORD uptimeReference() const { return uptimeReference_; }

private:
    // A request being routed, as the watchdog sees it.
    struct Slot {
        std::mutex m;
        bool busy = false;
        bool answered = false;
        bool fromWorker = false;
        bool handedOff = false;
        uint64_t receiverTerm = 0;        // of the request thread that received it
        Clock::time_point handOffAt;      // the socket goes to an idle thread past it
        Clock::time_point deadline;
        sockaddr_in from{};
        snmpber::Message header;          // version, community, request id
        const RouterRequest* rq = nullptr;
        std::atomic<int32_t> progress{0};
    };
    struct WorkerThread {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    bool HandleDatagram(const uint8_t* data, size_t size, const sockaddr_in& from,
                        std::vector<uint8_t>& reply, uint64_t receiverTerm);
    // A datagram from a permitted manager that decodes to a request PDU.
    bool Admit(const uint8_t* data, size_t size, const sockaddr_in& from, snmpber::Message& rq) const;
    // The community's rights allow the request (else the failure is
    // reported, with its trap when enabled).
    bool Authorize(const snmpber::Message& rq, const sockaddr_in& from);
    // Routes `r` with the watchdog watching; false when the watchdog
    // answered for it, the late answer then being dropped.
    bool RouteWatched(RouterRequest& r, const snmpber::Message& header, const sockaddr_in& from,
                      uint64_t receiverTerm, RouterResponse& out);
    // The response into `reply`: genErr when it cannot be encoded, tooBig
    // when it exceeds the message size.
    bool Encode(snmpber::Message& rsp, RouterResponse out, std::vector<snmpber::VarBind> request,
                const sockaddr_in& from, std::vector<uint8_t>& reply) const;
    // The tooBig answer to a request with these bindings.
    bool TooBig(snmpber::Message& rsp, std::vector<snmpber::VarBind> request, const sockaddr_in& from,
                std::vector<uint8_t>& reply) const;
    bool SetAnswerFits(const snmpber::Message& rsp, const std::vector<snmpber::VarBind>& request) const;
    void SpawnWorker();
    void Worker(WorkerThread* self);
    enum class ReceiverEnd { HandedOff, Surplus, Stopping };
    // Serves datagrams while this thread holds the receiving role of `term`.
    ReceiverEnd Receive(uint64_t term, std::vector<uint8_t>& buf, std::vector<uint8_t>& reply);
    // Frees the receiving role of `term` for an idle request thread.
    void HandOff(uint64_t term);
    // True (and counted out) when more request threads live than configured.
    bool Surplus();
    void Watchdog();
    void TrapLoop();
    void AuthenticationFailure(const sockaddr_in& from, PeerLine kind, const char* why);

    // The reloadable settings as requests see them now.
    std::shared_ptr<const Settings> Live() const;

    Settings settings_;                          // as started
    mutable std::mutex liveMutex_;
    std::shared_ptr<const Settings> live_;       // guarded by liveMutex_
    std::unique_ptr<CallPool> pool_;
    std::vector<std::unique_ptr<ExtensionAgent>> agents_;
    std::vector<std::unique_ptr<AgentAdapter>> adapters_;
    Router router_;
    DWORD uptimeReference_ = 0;
    int sock_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex workersMutex_;
    std::condition_variable workersCv_;
    std::vector<std::unique_ptr<WorkerThread>> workers_;
    std::atomic<uint32_t> liveWorkers_{0};
    // One request thread at a time waits on the socket (the receiver); the
    // others wait here for the role, which the watchdog frees when the
    // receiver is held up by an agent.
    std::mutex roleMutex_;
    std::condition_variable roleCv_;
    bool roleFree_ = true;
    std::atomic<uint64_t> receiverTerm_{0};
    bool watchdogTicking_ = false;         // these two guarded by slotsMutex_
    bool requestSeen_ = false;
    std::mutex slotsMutex_;
    std::condition_variable watchCv_;
    std::vector<std::shared_ptr<Slot>> slots_;
    std::thread watchdog_;
    std::thread trapThread_;
    std::mutex trapMutex_;
    std::condition_variable trapCv_;
};

}  // namespace snmpsvc
