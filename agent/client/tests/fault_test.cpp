// The client library when memory or the registry fails: this binary holds the
// library's own objects, and their allocations and registry calls are
// wrapped (testsupport/faultinjection.h) so that the Nth of them, on the
// calling thread only, fails. Every call either succeeds or answers its
// documented code, nothing crashes, the library goes on working, and the
// sanitizer preset sees no leak.
#include <vendracli.h>

#include <testsupport/fakeserver.h>
#include <testsupport/faultinjection.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using qvtest::FakeServer;
using qvtest::kRegistry;
using qvtest::WithFailure;

// No call of the library makes anywhere near this many: the bound only
// keeps a wrongly counting wrapper from looping.
constexpr unsigned kMostFailures = 64;

// Beyond the fake server's own answers: handles for the table look-ups, and
// reads answered with an octet string and its instance OID, so that both
// copies of WsvdGetDataEx are made.
uint32_t Answer(uint32_t command, uint8_t* record, uint32_t&) {
    FakeServer::DefaultAnswer(command, record);
    if (command == CW_GET_TABLE_DATA_HANDLE) reinterpret_cast<GetTableDataHandleRequest*>(record)->data = 0x303;
    if (command == CW_GET_TABLE_ENTRY_HANDLE) reinterpret_cast<GetTableEntryHandleRequest*>(record)->tableEntry = 0x401;
    if (command == CW_GET_TABLE_ENTRY_INSTANCE_HANDLE)
        reinterpret_cast<GetTableEntryInstanceHandleRequest*>(record)->instance = 0x402;
    if (command == CW_GET_DATA) {
        auto* r = reinterpret_cast<GetDataRequest*>(record);
        static smiBYTE octets[] = {'a', 'b', 'c'};
        static smiUINT32 ids[] = {1, 3, 6, 1, 4, 1, 32473, 3, 1, 0};
        smiVALUE v{};
        v.syntax = SNMP_SYNTAX_OCTETS;
        v.value.string = {3, octets};
        PackValue(v, r->value);
        PackReplyOid(smiOID{10, ids}, r->instanceOid);
    }
    return 1;
}

class VendracliFaults : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<FakeServer>();
        server_->SetHandler(Answer);
        ASSERT_EQ(WsvdStartup(), 1) << WsvdGetLastError();
        agent_ = WsvdConnectAgent("faults", nullptr, 0, nullptr);
        ASSERT_EQ(agent_, 0x101u);
    }
    void TearDown() override {
        EXPECT_EQ(WsvdCleanup(), 1);
        server_.reset();
    }

    qvtest::IsolatedSystem sys_;
    std::unique_ptr<FakeServer> server_;
    AgentHandle agent_ = 0;
};

// The code of a command whose clean-up made further calls (which set codes
// of their own).
thread_local DWORD t_commandCode = 0;
thread_local bool t_commandCodeKept = false;

void KeepCode() {
    t_commandCode = WsvdGetLastError();
    t_commandCodeKept = true;
}

DWORD CommandCode() {
    const DWORD code = t_commandCodeKept ? t_commandCode : WsvdGetLastError();
    t_commandCodeKept = false;
    return code;
}

struct Command {
    const char* name;
    // The call, answering its result; it frees what it was given.
    std::function<int(AgentHandle)> run;
};

int GetData(AgentHandle agent) {
    smiVALUE v{};
    const int ok = WsvdGetData(agent, 0x201, 0x301, &v);
    KeepCode();
    if (ok) {
        EXPECT_EQ(WsvdFreeDescriptor(v.syntax, &v), 1);
    }
    if (!ok) {
        EXPECT_EQ(v.value.string.ptr, nullptr) << "nothing to free after a failure";
    }
    return ok;
}

int GetDataEx(AgentHandle agent) {
    smiVALUE v{};
    smiOID oid{};
    const int ok = WsvdGetDataEx(agent, 0x301, &oid, &v);
    KeepCode();
    if (ok) {
        EXPECT_EQ(WsvdFreeDescriptor(v.syntax, &v), 1);
    }
    if (!ok) {
        EXPECT_EQ(v.value.string.ptr, nullptr);
    }
    // A copied OID stays the caller's, even when the value failed.
    if (oid.ptr) {
        EXPECT_EQ(WsvdFreeDescriptor(SNMP_SYNTAX_OID, &oid), 1);
    }
    return ok;
}

smiUINT32 g_ids[] = {1, 3, 6, 1, 4, 1, 32473, 3, 1};
const smiOID g_oid{9, g_ids};

const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
        {"ConnectAgent", [](AgentHandle) {
             const AgentHandle a = WsvdConnectAgent("another", nullptr, 0, nullptr);
             KeepCode();
             if (a) WsvdDisconnectAgent(a);
             return a ? 1 : 0;
         }},
        {"OpenSubtree", [](AgentHandle a) { return WsvdOpenSubtree(a, &g_oid) ? 1 : 0; }},
        {"ReleaseSubtree", [](AgentHandle a) { return WsvdReleaseSubtree(a, 0x201); }},
        {"GetDataHandle", [](AgentHandle a) { return WsvdGetDataHandle(a, 0x201, &g_oid) ? 1 : 0; }},
        {"GetTableDataHandle", [](AgentHandle a) { return WsvdGetTableDataHandle(a, 0x201, 0x401, 1, 0x402) ? 1 : 0; }},
        {"GetTableEntryHandle", [](AgentHandle a) { return WsvdGetTableEntryHandle(a, &g_oid) ? 1 : 0; }},
        {"GetTableEntryInstanceHandle",
         [](AgentHandle a) { return WsvdGetTableEntryInstanceHandle(a, 0x401, &g_oid) ? 1 : 0; }},
        {"SetData", [](AgentHandle a) {
             smiVALUE v{};
             v.syntax = SNMP_SYNTAX_INT;
             return WsvdSetData(a, 0x201, 0x301, &v);
         }},
        {"GetData", GetData},
        {"GetDataEx", GetDataEx},
        {"SetDataOptions", [](AgentHandle a) { return WsvdSetDataOptions(a, 0x201, 0x301, EVT_PRE_GET, 1); }},
        {"GetDataOptions", [](AgentHandle a) {
             DWORD mask = 0, cookie = 0;
             return WsvdGetDataOptions(a, 0x201, 0x301, &mask, &cookie);
         }},
        {"AddTableEntry", [](AgentHandle a) {
             smiUINT32 index[] = {7};
             const smiOID instance{1, index};
             TableEntryInstanceHandle row = 0;
             return WsvdAddTableEntry(a, 0x201, WSVD_ROW_ENABLED, &g_oid, &instance, &row) ? 1 : 0;
         }},
        {"DeleteTableEntry", [](AgentHandle a) { return WsvdDeleteTableEntry(a, 0x201, 0x401, 0x402); }},
        {"SetTableEntryOptions", [](AgentHandle a) { return WsvdSetTableEntryOptions(a, 0x201, 0x401, 0x402, 0); }},
        {"GetTableEntryOptions", [](AgentHandle a) {
             DWORD options = 0;
             return WsvdGetTableEntryOptions(a, 0x201, 0x401, 0x402, &options);
         }},
        {"EnumClient", [](AgentHandle a) {
             ClientInformation info{};
             info.size = sizeof info;
             return WsvdEnumClient(a, 0, &info);
         }},
        {"GetClientInformation", [](AgentHandle a) {
             ClientInformation info{};
             info.size = sizeof info;
             return WsvdGetClientInformation(a, a, &info);
         }},
        {"EnumTableEntryInstance", [](AgentHandle a) {
             TableEntryInstanceInfo info{};
             info.size = sizeof info;
             return WsvdEnumTableEntryInstance(a, 0, 0x401, &info);
         }},
        {"EnumSubtree", [](AgentHandle a) {
             char name[CW_MODULE_IDENTITY_SIZE];
             SubtreeHandle subtree = 0;
             return WsvdEnumSubtree(a, 0, name, sizeof name, &subtree);
         }},
        {"GetVendorInfo", [](AgentHandle) {
             VendorInfo info{};
             info.size = sizeof info;
             return WsvdGetVendorInfo(&info);
         }},
    };
    return commands;
}

// Each command with each of its allocations failing in turn: a failure is
// 0 with 302, and the same command succeeds right after.
TEST_F(VendracliFaults, EveryCommandAnswersNoMemoryAndGoesOn) {
    unsigned failures = 0;
    for (const Command& c : Commands()) {
        for (unsigned n = 1; n <= kMostFailures; ++n) {
            int result = -1;
            DWORD code = 0;
            const bool failed = WithFailure(n, [&] {
                result = c.run(agent_);
                code = CommandCode();
            });
            if (!failed) {
                EXPECT_EQ(result, 1) << c.name << " after " << n - 1 << " allocations: " << code;
                break;
            }
            ++failures;
            EXPECT_EQ(result, 0) << c.name << ", allocation " << n;
            EXPECT_EQ(code, RC_NO_MEMORY) << c.name << ", allocation " << n;
            EXPECT_EQ(c.run(agent_), 1) << c.name << " after allocation " << n << " failed";
            CommandCode();
        }
    }
    // Connecting, and the reads with their copies, allocate on the caller's thread.
    EXPECT_GE(failures, 6u);
}

// Starting with an allocation failing: 302 (or 305 where the channel's
// opening reports the failure), nothing left behind, and the next start
// works.
TEST(VendracliStartFaults, StartupFailsCleanlyAndStartsAgain) {
    qvtest::IsolatedSystem sys;
    FakeServer server;
    for (unsigned n = 1; n <= kMostFailures; ++n) {
        int result = -1;
        DWORD code = 0;
        const bool failed = WithFailure(n, [&] {
            result = WsvdStartup();
            code = WsvdGetLastError();
        });
        if (!failed) {
            EXPECT_EQ(result, 1) << code;
            EXPECT_EQ(WsvdCleanup(), 1);
            break;
        }
        if (result == 1) {
            // A failure the start absorbs (none is known today) must leave it whole.
            EXPECT_NE(WsvdConnectAgent("t", nullptr, 0, nullptr), 0u) << "allocation " << n;
        } else {
            EXPECT_TRUE(code == RC_NO_MEMORY || code == RC_CONNECT_FAILED) << "allocation " << n << ": " << code;
            ASSERT_EQ(WsvdStartup(), 1) << "after allocation " << n << " failed: " << WsvdGetLastError();
        }
        EXPECT_EQ(WsvdCleanup(), 1);
    }
}

// The settings cannot be read: each failing registry call leaves the start
// on its defaults.
TEST(VendracliStartFaults, UnreadableSettingsGiveTheDefaults) {
    qvtest::IsolatedSystem sys;
    FakeServer server;
    unsigned failures = 0;
    for (unsigned n = 1; n <= kMostFailures; ++n) {
        int result = -1;
        const bool failed = WithFailure(n, [&] { result = WsvdStartup(); }, kRegistry);
        EXPECT_EQ(result, 1) << "registry call " << n << ": " << WsvdGetLastError();
        EXPECT_EQ(WsvdCleanup(), 1);
        if (!failed) break;
        ++failures;
    }
    EXPECT_GT(failures, 0u) << "the start reads its settings";
}

// A thread whose first call cannot get its code slot: the call answers 0,
// the thread reads 298, and its next call gets the slot.
TEST_F(VendracliFaults, AThreadWithoutACodeSlot) {
    std::thread([&] {
        for (unsigned n = 1; n <= 2; ++n) {
            int result = -1;
            DWORD code = 0;
            ASSERT_TRUE(WithFailure(n, [&] {
                result = WsvdReleaseSubtree(agent_, 0x201);
                code = WsvdGetLastError();
            }));
            EXPECT_EQ(result, 0) << "allocation " << n;
            EXPECT_EQ(code, RC_NO_SLOT) << "allocation " << n;
        }
        EXPECT_EQ(WsvdReleaseSubtree(agent_, 0x201), 1);
        EXPECT_EQ(WsvdGetLastError(), RC_SUCCESS);
    }).join();
}

}  // namespace
