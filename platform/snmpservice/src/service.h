// The SNMP service: extension agents, the UDP endpoint with its request
// threads, the access checks, and the trap path.
//
// Threads, what each owns, and the locks:
// - the main thread: Start loads the agents, builds the router's views,
//   binds sock_ and starts the threads below; the agents, their adapters,
//   the router's views, sock_, port_ and settings_ do not change after
//   that. Stop and the destructor end the threads and free them again.
// - the signal and reload path (the main thread, in sigwait): SIGHUP runs
//   ReloadFromRegistry and Reload, which put a new live_ in place under
//   liveMutex_; requests keep the settings they took with Live().
// - the request threads (Worker, up to WorkerThreads and 60 replacements):
//   one at a time holds the receiving role (roleFree_ false under
//   roleMutex_, its term in receiverTerm_), reads a datagram and routes it
//   itself, calling the agent on this thread through the agent's QueryGate;
//   each owns its buffers and the binding list of its queries. A request
//   being routed has a Slot in slots_; a thread held up in an agent loses
//   the role, and a surplus thread leaves after its request.
// - the watchdog (Watchdog): walks slots_ under slotsMutex_, takes the role
//   from a receiver held past kHandOffAfter, answers genErr for a request
//   past its deadline and starts a replacement thread (SpawnWorker, under
//   workersMutex_, with slotsMutex_ let go).
// - the trap poller (TrapLoop): owns its list of the agents' trap events,
//   calls SnmpExtensionTrap through the call pool and sends the traps.
// - the call pool's helper threads (CallPool): run the agents' start-up and
//   trap calls with a bound; each job owns what its call uses.
// Sends on sock_ come from the request threads, the watchdog and the trap
// poller; a UDP send needs no lock.
//
// Lock order: slotsMutex_, then a Slot's m, then roleMutex_ (the watchdog
// hands the role off from inside its walk). workersMutex_, liveMutex_ and
// trapMutex_ are taken alone. The log's locks are leaves below all of them;
// an agent's QueryGate and the call pool take theirs under none of them. No
// lock of the service is held while a call is inside an agent: an agent may
// call back into the service.
#pragma once

#include "agent.h"
#include "log.h"
#include "router.h"
#include "settings.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <locks/mutex.h>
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
    // A request being routed, as the watchdog sees it. What the request
    // thread sets at the start is fixed; m guards what changes while both
    // threads look. Taken after slotsMutex_ and before roleMutex_.
    struct Slot {
        Slot(const RouterRequest& request, const snmpber::Message& hdr, const sockaddr_in& peer, uint64_t term,
             Clock::time_point handOff)
            : fromWorker(term != 0), receiverTerm(term), handOffAt(handOff), deadline(request.deadline),
              from(peer), header(hdr), rq(&request) {}

        const bool fromWorker;
        const uint64_t receiverTerm;      // of the request thread that received it
        const Clock::time_point handOffAt; // the socket goes to an idle thread past it
        const Clock::time_point deadline;
        const sockaddr_in from;
        const snmpber::Message header;     // version, community, request id
        std::atomic<int32_t> progress{0};
        qv::Mutex m;
        bool busy GUARDED_BY(m) = true;
        bool answered GUARDED_BY(m) = false;
        bool handedOff GUARDED_BY(m) = false;
        // The request thread's own, while it is routed; the router only
        // reads it.
        const RouterRequest* rq GUARDED_BY(m) PT_GUARDED_BY(m);
    };
    struct WorkerThread {
        std::thread thread;
        std::atomic<bool> done{false};   // set by the thread as it leaves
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
    void SpawnWorker() EXCLUDES(workersMutex_);
    void Worker(WorkerThread* self);
    // Waits until no request thread is left, at most until `deadline`.
    bool AwaitWorkers(Clock::time_point deadline) REQUIRES(workersMutex_);
    enum class ReceiverEnd { HandedOff, Surplus, Stopping };
    // Serves datagrams while this thread holds the receiving role of `term`.
    ReceiverEnd Receive(uint64_t term, std::vector<uint8_t>& buf, std::vector<uint8_t>& reply);
    // Frees the receiving role of `term` for an idle request thread.
    void HandOff(uint64_t term) EXCLUDES(roleMutex_);
    // True (and counted out) when more request threads live than configured.
    bool Surplus() EXCLUDES(workersMutex_);
    void Watchdog() EXCLUDES(slotsMutex_);
    // The genErr answer for a request that passed its deadline.
    void AnswerOverdue(const Slot& slot) REQUIRES(slot.m);
    void TrapLoop();
    // Returns once Stop began.
    void AwaitStop() EXCLUDES(trapMutex_);
    void AuthenticationFailure(const sockaddr_in& from, PeerLine kind, const char* why);

    // The reloadable settings as requests see them now.
    std::shared_ptr<const Settings> Live() const EXCLUDES(liveMutex_);

    Settings settings_;                          // as started
    mutable qv::Mutex liveMutex_;
    std::shared_ptr<const Settings> live_ GUARDED_BY(liveMutex_);
    std::unique_ptr<CallPool> pool_;
    std::vector<std::unique_ptr<ExtensionAgent>> agents_;
    std::vector<std::unique_ptr<AgentAdapter>> adapters_;
    Router router_;
    DWORD uptimeReference_ = 0;
    int sock_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    qv::Mutex workersMutex_;
    qv::CondVar workersCv_;
    std::vector<std::unique_ptr<WorkerThread>> workers_ GUARDED_BY(workersMutex_);
    // Changed under workersMutex_, so that a waiter on workersCv_ sees it;
    // read anywhere.
    std::atomic<uint32_t> liveWorkers_{0};
    qv::Mutex slotsMutex_;
    qv::CondVar watchCv_;
    std::vector<std::shared_ptr<Slot>> slots_ GUARDED_BY(slotsMutex_);
    bool watchdogTicking_ GUARDED_BY(slotsMutex_) = false;
    bool requestSeen_ GUARDED_BY(slotsMutex_) = false;
    // One request thread at a time waits on the socket (the receiver); the
    // others wait here for the role, which the watchdog frees when the
    // receiver is held up by an agent.
    qv::Mutex roleMutex_ ACQUIRED_AFTER(slotsMutex_);
    qv::CondVar roleCv_;
    bool roleFree_ GUARDED_BY(roleMutex_) = true;
    // Moved on under roleMutex_; the receiver reads it to learn that it
    // lost the role.
    std::atomic<uint64_t> receiverTerm_{0};
    std::thread watchdog_;
    std::thread trapThread_;
    // Guards no field: the trap poller waits on trapCv_ for stopping_.
    qv::Mutex trapMutex_;
    qv::CondVar trapCv_;
};

}  // namespace snmpsvc
