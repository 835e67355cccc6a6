// One extension agent: its library, its exports, its views. Start-up and
// trap calls run bounded on the helper threads of a CallPool; queries run on
// the calling thread, which the service itself runs bounded.
#pragma once

#include "callpool.h"
#include "oidutil.h"

#include <snmpservice/snmpext.h>

#include <locks/mutex.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace snmpsvc {

// Codec values to and from the agent's binding forms. False when a value
// cannot be carried (an unknown ASN type, an IpAddress that is not 4 bytes).
bool ToAsnAny(const snmpber::Value& in, AsnAny& out);
bool FromAsnAny(const AsnAny& in, snmpber::Value& out);

struct TrapRecord {
    Oid enterprise;
    int32_t genericTrap = 0;
    int32_t specificTrap = 0;
    uint32_t timeStamp = 0;
    std::vector<snmpber::VarBind> bindings;
};

// Keeps one agent's queries from taking every request thread: at most
// `limit` inside at once. A query beyond it waits for its turn, in the order
// of arrival, as long as queries keep going in and coming out, and at most
// `longest`. When none went in or came out for `wait` the agent is held up:
// the waiting queries are refused, and so is every later one at once until
// one comes out. An agent whose threads are busy behind its own clients
// keeps moving, so its queries are served in turn. Unlimited until
// configured.
//
// Any request thread enters and leaves; m_ is a leaf, taken under no other
// lock of the gate's and with none taken under it.
class QueryGate {
public:
    void Configure(uint32_t limit, std::chrono::milliseconds wait,
                   std::chrono::milliseconds longest = std::chrono::hours(1)) EXCLUDES(m_) {
        qv::MutexLock lock(m_);
        limit_ = limit ? limit : 1;
        wait_ = wait;
        longest_ = longest;
    }
    bool Enter() EXCLUDES(m_);
    void Leave() EXCLUDES(m_);
    // Queries waiting for a place now.
    uint32_t Waiting() EXCLUDES(m_);

private:
    bool Admit() REQUIRES(m_);
    // Waits for `ticket`'s turn; false when the agent is held up or the
    // wait reached its bound.
    bool AwaitTurn(uint64_t ticket) REQUIRES(m_);

    qv::Mutex m_;
    qv::CondVar cv_;
    uint32_t limit_ GUARDED_BY(m_) = UINT32_MAX;
    std::chrono::milliseconds wait_ GUARDED_BY(m_){0};
    std::chrono::milliseconds longest_ GUARDED_BY(m_){0};
    uint32_t inside_ GUARDED_BY(m_) = 0;
    // The tickets of the waiting queries, in the order they came.
    std::deque<uint64_t> queue_ GUARDED_BY(m_);
    uint64_t nextTicket_ GUARDED_BY(m_) = 0;
    // On the coarse clock, a tick or a few milliseconds behind: read at
    // every query, for a bound of a tenth of a second.
    Clock::time_point lastProgress_ GUARDED_BY(m_) = CoarseNow();

public:
    static Clock::time_point CoarseNow();
};

class ExtensionAgent {
public:
    enum class Outcome { Ok, Failed, TimedOut };

    // Opens the library and looks its exports up by name; null (logged)
    // when it does not load or lacks SnmpExtensionInit or a query export.
    static std::unique_ptr<ExtensionAgent> Load(const std::string& name, const std::string& path,
                                                CallPool& pool);
    ~ExtensionAgent();
    ExtensionAgent(const ExtensionAgent&) = delete;
    ExtensionAgent& operator=(const ExtensionAgent&) = delete;

    // SnmpExtensionInit, then SnmpExtensionInitEx until FALSE: the views.
    // False (logged) when the agent refuses or does not answer in time.
    bool Init(DWORD uptimeReference, Clock::time_point deadline);

    const std::string& name() const { return name_; }
    const std::vector<Oid>& views() const { return views_; }
    HANDLE trapEvent() const { return trapEvent_; }
    bool hasSetPhases() const { return queryEx_ != nullptr; }
    bool hasTrap() const { return trap_ != nullptr; }

    // How many queries may be inside the agent at once, how long the agent
    // may make no progress before waiting queries are refused, and the
    // longest wait for a place (see QueryGate).
    void SetRequestLimit(uint32_t limit, std::chrono::milliseconds wait, std::chrono::milliseconds longest) {
        gate_.Configure(limit, wait, longest);
    }

    // One request (a Get, GetNext or Set type, or a Set phase) on `bindings`,
    // which receive the agent's answer when the outcome is Ok (and hold
    // nothing to read otherwise); Failed when the gate refuses it.
    Outcome Query(UINT requestType, std::vector<snmpber::VarBind>& bindings, int32_t& errorStatus,
                  int32_t& errorIndex);

    // One SnmpExtensionTrap call; `more` is its result.
    Outcome Trap(TrapRecord& out, bool& more, Clock::time_point deadline);

private:
    ExtensionAgent(std::string name, std::string path, void* lib, CallPool& pool);

    std::string name_;
    std::string path_;
    void* lib_;
    CallPool& pool_;
    PFNSNMPEXTENSIONINIT init_ = nullptr;
    PFNSNMPEXTENSIONINITEX initEx_ = nullptr;
    PFNSNMPEXTENSIONQUERY query_ = nullptr;
    PFNSNMPEXTENSIONQUERYEX queryEx_ = nullptr;
    PFNSNMPEXTENSIONTRAP trap_ = nullptr;
    PFNSNMPEXTENSIONCLOSE close_ = nullptr;
    std::vector<Oid> views_;
    HANDLE trapEvent_ = nullptr;
    std::atomic<UINT> transaction_{0};
    QueryGate gate_;
    // A call that overran its bound may still be inside the library: then
    // it is never closed or unloaded.
    std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
    bool initialized_ = false;
};

}  // namespace snmpsvc
