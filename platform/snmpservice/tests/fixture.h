// In-process set-up shared by the daemon's tests: the two test agents
// loaded and routed, and helpers for bindings.
#pragma once

#include "agent.h"
#include "router.h"

#include <testsupport/loopbacksocket.h>
#include <testsupport/registryvalues.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace snmpsvc::test {

using snmpber::Syntax;
using snmpber::Value;
using snmpber::VarBind;

// Builds names under agent A's subtree, so A({1, 0}) is the .1.3.6.1.4.1.32473.99.1.1.0 that the
// e2e tests spell out.
inline Oid A(std::initializer_list<uint32_t> tail) {
    Oid o = {1, 3, 6, 1, 4, 1, 32473, 99, 1};
    o.insert(o.end(), tail);
    return o;
}
// Builds names under agent B's subtree, next to A's.
inline Oid B(std::initializer_list<uint32_t> tail) {
    Oid o = {1, 3, 6, 1, 4, 1, 32473, 99, 2};
    o.insert(o.end(), tail);
    return o;
}
inline std::string AgentLib(const std::string& which) {
    return qvtest::LibPath("libsnmpsvc_testagent_" + which + ".so");
}
// Agent A's hook, found in the library the service loaded (`lib` holds it
// open until closed): `call(arg)` runs inside its next query, before it
// answers. Null when agent A is not loaded.
using CallInsideNextQuery = void (*)(void (*)(void*), void*);
inline CallInsideNextQuery AgentACallInside(void*& lib) {
    // RTLD_NOLOAD only finds a library the service has already loaded; it never loads a fresh copy
    // whose state the service would not share.
    lib = dlopen(AgentLib("a").c_str(), RTLD_NOW | RTLD_NOLOAD);
    return lib ? reinterpret_cast<CallInsideNextQuery>(dlsym(lib, "TestAgentCallInsideNextQuery")) : nullptr;
}
inline VarBind Null(const Oid& o) {
    return VarBind{o, Value::Null()};
}
inline Value Text(const std::string& s) {
    return Value::Octets(Syntax::OctetString, std::vector<uint8_t>(s.begin(), s.end()));
}

using qvtest::LoopbackSocket;

// The registry key under which all of the service's settings are read.
inline const std::string kParams = "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters";

using qvtest::SetRegistryNumber;
using qvtest::SetRegistryText;

struct Agents {
    // pool is declared first, so it is destroyed last, after the agents and adapters that use it.
    CallPool pool;
    std::unique_ptr<ExtensionAgent> a, b;
    std::unique_ptr<AgentAdapter> la, lb;
    Router router;

    Agents() {
        a = ExtensionAgent::Load("A", AgentLib("a"), pool);
        b = ExtensionAgent::Load("B", AgentLib("b"), pool);
        // If either load fails, the constructor returns with an empty router, so Run answers
        // without any agent.
        EXPECT_TRUE(a && b);
        if (!a || !b)
            return;
        // One deadline covers both Inits.
        auto far = Clock::now() + std::chrono::seconds(10);
        EXPECT_TRUE(a->Init(0, far));
        EXPECT_TRUE(b->Init(0, far));
        // The router reaches each agent only through its adapter, and each view of an agent is
        // routed to that agent's adapter.
        la = std::make_unique<AgentAdapter>(*a);
        lb = std::make_unique<AgentAdapter>(*b);
        for (const auto& v : a->views())
            router.AddView(v, la.get());
        for (const auto& v : b->views())
            router.AddView(v, lb.get());
    }
    ~Agents() {
        // Draining first lets any call still in flight finish before the members it uses are
        // destroyed.
        pool.Drain(Clock::now() + std::chrono::seconds(10));
    }

    // nonRep and maxRep only matter for GetBulk. budget limits the size of a bulk answer, and
    // bound sets the deadline from now.
    RouterResponse Run(int32_t version, uint8_t pdu, std::vector<VarBind> bindings, int32_t nonRep = 0,
                       int32_t maxRep = 0, size_t budget = 1400,
                       std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        RouterRequest rq;
        rq.version = version;
        rq.pduType = pdu;
        rq.bindings = std::move(bindings);
        rq.nonRepeaters = nonRep;
        rq.maxRepetitions = maxRep;
        rq.bulkBudget = budget;
        rq.deadline = Clock::now() + bound;
        return router.Handle(rq);
    }
};

}  // namespace snmpsvc::test
