// Routes the bindings of a request to the extension agents by view and
// builds the response's error status, error index and bindings as the
// request's SNMP version requires.
#pragma once

#include "agent.h"

#include <snmpber/ber.h>

#include <atomic>
#include <optional>

namespace snmpsvc {

// An agent as the router sees it; ExtensionAgent is the real one, tests
// may put their own behind it.
class AgentLink {
public:
    virtual ~AgentLink() = default;
    virtual const std::string& name() const = 0;
    virtual bool hasSetPhases() const = 0;
    virtual ExtensionAgent::Outcome Query(UINT requestType, std::vector<snmpber::VarBind>& bindings,
                                          int32_t& errorStatus, int32_t& errorIndex) = 0;
};

class AgentAdapter : public AgentLink {
public:
    explicit AgentAdapter(ExtensionAgent& a) : a_(a) {}
    const std::string& name() const override { return a_.name(); }
    bool hasSetPhases() const override { return a_.hasSetPhases(); }
    ExtensionAgent::Outcome Query(UINT type, std::vector<snmpber::VarBind>& b, int32_t& s, int32_t& i) override {
        return a_.Query(type, b, s, i);
    }

private:
    ExtensionAgent& a_;
};

struct RouterRequest {
    int32_t version = snmpber::kVersion2c;
    uint8_t pduType = snmpber::kGet;
    int32_t nonRepeaters = 0;      // GetBulk
    int32_t maxRepetitions = 0;    // GetBulk
    std::vector<snmpber::VarBind> bindings;
    // Room for the response's bindings (encoded) in a GetBulk answer.
    size_t bulkBudget = 1400;
    // Past it, no further agent call is begun (the answer is genErr).
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    // Receives the position of the binding being worked on, for a caller
    // that gives up waiting.
    std::atomic<int32_t>* progress = nullptr;
};

struct RouterResponse {
    int32_t errorStatus = 0;
    int32_t errorIndex = 0;
    std::vector<snmpber::VarBind> bindings;
};

// The bindings of a Set that one agent holds, with their positions in the
// request and, once committed, the agent's answer.
struct SetGroup {
    AgentLink* agent = nullptr;
    std::vector<size_t> positions;
    std::vector<snmpber::VarBind> bindings;
    std::vector<snmpber::VarBind> answer;
};

// Encoded size of a binding (its SEQUENCE with header).
size_t EncodedBindingSize(const snmpber::VarBind& vb);

class Router {
public:
    // A view of `agent`; false (logged) when it overlaps a view of another
    // agent. A view inside another view of the same agent adds nothing.
    bool AddView(const Oid& root, AgentLink* agent);
    size_t viewCount() const { return views_.size(); }

    RouterResponse Handle(const RouterRequest& rq);

private:
    struct View {
        Oid root;
        AgentLink* agent;
    };
    enum class Next { Found, End, Error };
    struct NextResult {
        Next kind = Next::End;
        snmpber::VarBind vb;
        int32_t status = 0;
    };

    // A GetNext's room for its query, kept by the caller across calls so
    // that the arrays are reused.
    struct NextScratch {
        std::vector<snmpber::VarBind> one;
        Oid q;
    };

    const View* Owner(const Oid& oid) const;
    // For asserts: views_ is in OID order and no view holds another.
    bool ViewsOrderedAndDisjoint() const;
    NextResult GetNext(const Oid& from, bool v1, Clock::time_point deadline, NextScratch& room);
    RouterResponse Get(const RouterRequest& rq);
    RouterResponse GetNextPdu(const RouterRequest& rq);
    RouterResponse GetBulk(const RouterRequest& rq);
    RouterResponse Set(const RouterRequest& rq);
    // The Set's bindings by agent; the error answer when one has no agent
    // or carries no value.
    std::optional<RouterResponse> GroupByAgent(const RouterRequest& rq, std::vector<SetGroup>& groups) const;

    std::vector<View> views_;   // in OID order, disjoint
};

// Error statuses of an agent or of SNMPv2 turned into what SNMPv1 has.
int32_t ToV1Status(int32_t status);

}  // namespace snmpsvc
