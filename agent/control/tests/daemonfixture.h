// CSnmpAgent of this process on the agent server that the SNMP service
// daemon runs in a fresh registry, serving one module of the suite, with
// net-snmp's tools as managers beside it.
#pragma once

#include "eventlog.h"

#include <vendrax.h>

#include <testsupport/agentdaemon.h>
#include <testsupport/netsnmp.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vdxtest {

class AgentOnDaemon : public ::testing::Test {
protected:
    // The module `module` under `root`, listed as subtree `subtree`; the
    // agent starts on it as client `client`.
    AgentOnDaemon(std::string root, std::string module, std::string subtree, std::string client)
        : root_(std::move(root)), module_(std::move(module)), subtree_(std::move(subtree)),
          client_(std::move(client)) {}

    void SetUp() override {
        daemon_.registerAgent();
        daemon_.addSubtree(subtree_, {root_, "the " + subtree_ + " module", module_});
        ASSERT_TRUE(daemon_.start(QV_TEST_MIB_PATH));
        ASSERT_EQ(Start(), TRUE);
    }
    void TearDown() override {
        Quiet([&] { agent_.Cleanup(); });
        daemon_.stop();
    }
    // Starts the agent on the server: TRUE, or FALSE with its trace reported.
    int Start() {
        int ok = FALSE;
        const std::string trace = Quiet([&] { ok = agent_.Startup(root_, module_, log_.control(), client_.c_str()); });
        EXPECT_EQ(ok, TRUE) << trace << daemon_.child().err();
        return ok;
    }
    // Runs `f` with standard output captured; the trace it wrote.
    template <typename F>
    static std::string Quiet(F f) {
        ::testing::internal::CaptureStdout();
        f();
        return ::testing::internal::GetCapturedStdout();
    }
    qvtest::RunResult Tool(const std::string& tool, const std::string& community,
                           const std::vector<std::string>& args) {
        return qvtest::RunManagerTool(tool, daemon_.endpoint(), args, tmp_.path(), {.community = community},
                                      std::chrono::seconds(30));
    }

    const std::string root_, module_, subtree_, client_;
    qvtest::IsolatedSystem sys_;
    qvtest::ScopedEnv mibPath_{"QUORVIX_MIB_PATH", QV_TEST_MIB_PATH};
    qvtest::TempDir tmp_;
    qvtest::AgentDaemon daemon_;
    EventLog log_;
    CSnmpAgent agent_;
};

}  // namespace vdxtest
