// The agent server when memory or the registry fails: this binary holds the
// server's own objects, and their allocations (malloc, operator new, and the
// service's SnmpUtilMemAlloc and SnmpUtilOidCpy) and registry calls are
// wrapped (testsupport/faultinjection.h) so that the Nth of them, on the
// calling thread only, fails. Each request of the SNMP service and each
// client command either succeeds or answers its documented error, a failed
// one changes nothing, the same request succeeds right after, and the
// sanitizer preset sees no leak.
#include "cw_fixture.h"

#include <testsupport/faultinjection.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

using qvtest::FailNow;
using qvtest::kMemory;
using qvtest::kRegistry;
using qvtest::WithFailure;

// The service's allocators, reached from the server's objects.
extern "C" {
LPVOID __real_SnmpUtilMemAlloc(UINT);
SNMPAPI __real_SnmpUtilOidCpy(AsnObjectIdentifier*, const AsnObjectIdentifier*);

LPVOID __wrap_SnmpUtilMemAlloc(UINT n) {
    return FailNow(kMemory) ? nullptr : __real_SnmpUtilMemAlloc(n);
}
SNMPAPI __wrap_SnmpUtilOidCpy(AsnObjectIdentifier* to, const AsnObjectIdentifier* from) {
    if (FailNow(kMemory)) {
        *to = AsnObjectIdentifier{0, nullptr};
        return SNMPAPI_ERROR;
    }
    return __real_SnmpUtilOidCpy(to, from);
}
}

namespace vsrvtest {
namespace {

// No request makes anywhere near this many: the bound only keeps a wrongly
// counting wrapper from looping.
constexpr unsigned kMostFailures = 200;

// The test module served, with values in a few scalars and three rows of a
// table.
class ServerFaults : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        StartWithTestModule();
        table_ = TableAt(kEntry);
        ASSERT_NE(table_, nullptr);
        for (UINT i : {1u, 2u, 3u})
            AddRow(table_, {i});
        Bindings s;
        s.AddOctets(Cat(kStringRW, {0}), ASN_OCTETSTRING, "stored text");
        s.AddOid(Cat(kOidRW, {0}), TestOid({7, 7}));
        s.AddInt(Cat(kIntegerRW, {0}), ASN_INTEGER, 41);
        s.AddOctets(Cat(kEntry, {2, 1}), ASN_OCTETSTRING, "first row");
        s.AddInt(Cat(kEntry, {3, 2}), ASN_INTEGER, 12);
        ASSERT_EQ(Query(SNMP_PDU_SET, s).status, SNMP_ERRORSTATUS_NOERROR);
    }

    // The bindings' names, types and values.
    static std::string Describe(Bindings& b, size_t count) {
        std::ostringstream out;
        for (size_t i = 0; i < count; ++i) {
            for (UINT id : b.Oid(i))
                out << '.' << id;
            out << " type " << int(b.Type(i)) << ": ";
            if (b.Type(i) == ASN_OBJECTIDENTIFIER) {
                const auto& o = b[i].value.asnValue.object;
                for (UINT k = 0; k < o.idLength; ++k)
                    out << '.' << o.ids[k];
            } else if (b.Type(i) == ASN_OCTETSTRING || b.Type(i) == ASN_IPADDRESS) {
                out << '"' << b.Text(i) << '"';
            } else {
                out << b.Number(i);
            }
            out << '\n';
        }
        return out.str();
    }

    // Everything a request or command might change: the values, the rows,
    // the clients and the live handles.
    std::string StoreText() {
        Bindings g({Cat(kIntegerRW, {0}), Cat(kStringRW, {0}), Cat(kOidRW, {0}), Cat(kIpRW, {0}),
                    Cat(kEntry, {2, 1}), Cat(kEntry, {3, 1}), Cat(kEntry, {3, 2})});
        const Answer a = Query(SNMP_PDU_GET, g);
        std::ostringstream out;
        out << "status " << a.status << "\n" << Describe(g, 7);
        for (const auto& [instance, row] : table_->rows)
            out << "row " << instance.front() << (row->enabled ? " enabled\n" : " hidden\n");
        const StoreLockMark held;   // between requests
        out << "clients " << IdleClients().size() << ", handles "
            << HandleRegistry::Instance().size() << "\n";
        return out.str();
    }

    MibTable* table_ = nullptr;
};

// One request of the service: its kind, and its bindings for round n.
struct Request {
    const char* name;
    UINT type;
    bool ex;   // through SnmpExtensionQueryEx
    std::function<void(Bindings&, UINT)> fill;
};

void ReadBindings(Bindings& b, UINT) {
    for (const Ids& o : {Cat(kIntegerRW, {0}), Cat(kStringRW, {0}), Cat(kOidRW, {0}), Cat(kIpRW, {0}),
                         Cat(kEntry, {2, 1}), Cat(kEntry, {3, 2})})
        b.AddNull(o);
}

void NextBindings(Bindings& b, UINT) {
    // Into a scalar, into a table, out of a table, and past the whole view.
    for (const Ids& o : {kStringRW, kEntry, Cat(kEntry, {3, 3}), TestOid({1, 99})})
        b.AddNull(o);
}

// New values for the scalars and an existing row, and a row made by the Set.
void SetBindings(Bindings& b, UINT round) {
    b.AddInt(Cat(kIntegerRW, {0}), ASN_INTEGER, 100 + round);
    b.AddOctets(Cat(kStringRW, {0}), ASN_OCTETSTRING, "text of round " + std::to_string(round));
    b.AddOid(Cat(kOidRW, {0}), TestOid({9, round}));
    b.AddOctets(Cat(kEntry, {2, 1}), ASN_OCTETSTRING, "row text " + std::to_string(round));
    b.AddOctets(Cat(kEntry, {2, 100 + round}), ASN_OCTETSTRING, "made in round " + std::to_string(round));
}

const std::vector<Request>& Requests() {
    static const std::vector<Request> requests = {
        {"Get", SNMP_PDU_GET, false, ReadBindings},
        {"GetNext", SNMP_PDU_GETNEXT, false, NextBindings},
        {"Set", SNMP_PDU_SET, false, SetBindings},
        {"Ex Get", SNMP_EXTENSION_GET, true, ReadBindings},
        {"Ex GetNext", SNMP_EXTENSION_GET_NEXT, true, NextBindings},
        {"Ex Set test", SNMP_EXTENSION_SET_TEST, true, SetBindings},
        {"Ex Set commit", SNMP_EXTENSION_SET_COMMIT, true, SetBindings},
        {"Ex Set undo", SNMP_EXTENSION_SET_UNDO, true, SetBindings},
        {"Ex Set cleanup", SNMP_EXTENSION_SET_CLEANUP, true, SetBindings},
    };
    return requests;
}

Answer Send(const Request& r, Bindings& b) {
    Answer a;
    a.ok = r.ex ? SnmpExtensionQueryEx(r.type, 1, b.list(), nullptr, &a.status, &a.index)
                : SnmpExtensionQuery(BYTE(r.type), b.list(), &a.status, &a.index);
    return a;
}

// Each request with each of its allocations failing in turn: genErr at a
// binding of the list and nothing changed, or the answer a run without a
// failure gives; and the same request answers in full right after.
TEST_F(ServerFaults, EveryRequestAnswersGenErrAndChangesNothing) {
    unsigned failures = 0;
    for (const Request& r : Requests()) {
        for (UINT n = 1; n <= kMostFailures; ++n) {
            Bindings b;
            r.fill(b, n);
            const size_t count = b.list()->len;
            const std::string before = StoreText();
            Answer a;
            const bool failed = WithFailure(n, [&] { a = Send(r, b); });
            ASSERT_TRUE(a.ok) << r.name << ", allocation " << n;
            if (!failed) {
                EXPECT_EQ(a.status, SNMP_ERRORSTATUS_NOERROR) << r.name << " after " << n - 1 << " allocations";
                break;
            }
            ++failures;
            Bindings again;
            r.fill(again, n);
            if (a.status == SNMP_ERRORSTATUS_NOERROR) {
                // A failure the request absorbed: its answer must be whole.
                const Answer whole = Send(r, again);
                EXPECT_EQ(whole.status, SNMP_ERRORSTATUS_NOERROR) << r.name;
                EXPECT_EQ(Describe(b, count), Describe(again, count)) << r.name << ", allocation " << n;
                continue;
            }
            EXPECT_EQ(a.status, SNMP_ERRORSTATUS_GENERR) << r.name << ", allocation " << n;
            EXPECT_TRUE(a.index >= 1 && size_t(a.index) <= count) << r.name << ", allocation " << n << ": " << a.index;
            EXPECT_EQ(StoreText(), before) << r.name << ", allocation " << n;
            const Answer retry = Send(r, again);
            EXPECT_TRUE(retry.ok);
            EXPECT_EQ(retry.status, SNMP_ERRORSTATUS_NOERROR) << r.name << " after allocation " << n << " failed";
        }
    }
    // Reading octets and OIDs into the bindings, the Set's rows and values.
    EXPECT_GE(failures, 10u);
}

// ---------------------------------------------------------------------------
// The clients' commands, run as the command thread runs them.

struct Outcome {
    uint32_t result = 0;
    uint32_t code = 0;
    bool failed = false;
};

// The command on a copy of the record in the window's payload form, with
// the failAt-th allocation failing (0: none); the reply copied back. A
// bad_alloc that leaves the handler is answered as the command thread
// answers it.
template <typename R>
Outcome Dispatch(uint32_t command, R& record, unsigned failAt = 0) {
    static_assert(sizeof(R) <= CW_PAYLOAD_SIZE);
    alignas(8) uint8_t payload[CW_PAYLOAD_SIZE] = {};
    std::memcpy(payload, &record, sizeof record);
    const StoreLockMark held;
    Outcome o;
    auto call = [&] {
        StoreLockMark::AssertHeld();
        try {
            o.result = DispatchCommand(command, payload, 0, &o.code);
        } catch (const std::bad_alloc&) {
            o.result = 0;
            o.code = RC_NO_MEMORY;
        }
    };
    if (failAt)
        o.failed = WithFailure(failAt, call);
    else
        call();
    std::memcpy(&record, payload, sizeof record);
    return o;
}

class CommandFaults : public ServerFaults {
protected:
    void SetUp() override {
        ServerFaults::SetUp();
        agent_ = Connect("sender");
        ASSERT_NE(agent_, 0u);
        GetDataHandleRequest d{};
        d.agent = agent_;
        cwtest::FillOid(d.oid, Cat(kIntegerRW, {0}));
        ASSERT_EQ(Dispatch(CW_GET_DATA_HANDLE, d).result, 1u);
        integer_ = d.data;
        cwtest::FillOid(d.oid, Cat(kStringRW, {0}));
        ASSERT_EQ(Dispatch(CW_GET_DATA_HANDLE, d).result, 1u);
        string_ = d.data;
        row_ = table_->rows.begin()->second->handle;
    }
    void TearDown() override {
        // Without a client hub the teardown frees no session.
        AgentRequest bye{agent_};
        EXPECT_EQ(Dispatch(CW_DISCONNECT_AGENT, bye).result, 1u);
        ServerFaults::TearDown();
    }

    AgentHandle Connect(const std::string& name, unsigned failAt = 0, Outcome* outcome = nullptr) {
        ConnectAgentRequest r{};
        ::SetText(r.clientName, name);
        ::SetText(r.exePath, "/opt/faults/" + name);
        r.processId = 77;
        const Outcome o = failAt ? Armed(CW_CONNECT_AGENT, r, failAt) : Dispatch(CW_CONNECT_AGENT, r);
        if (outcome)
            *outcome = o;
        return o.result ? r.agent : 0;
    }

    // The command with the failAt-th allocation failing, the store's state
    // kept in before_ just ahead of it.
    std::string before_;
    template <typename R>
    Outcome Armed(uint32_t command, R& record, unsigned failAt) {
        before_ = StoreText();
        return Dispatch(command, record, failAt);
    }

    // Instances of the rows that commands delete.
    unsigned nextRow_ = 300;

    // The sender, and the handles its commands name.
    AgentHandle agent_ = 0;
    DataHandle integer_ = 0;
    DataHandle string_ = 0;
    TableEntryInstanceHandle row_ = 0;
};

// The commands, with what each round needs around them.
class CommandSet : public CommandFaults {
public:
    Outcome ConnectAgent(unsigned n, unsigned failAt) {
        Outcome o;
        const AgentHandle a = Connect("another " + std::to_string(n), failAt, &o);
        if (a) {
            AgentRequest bye{a};
            EXPECT_EQ(Dispatch(CW_DISCONNECT_AGENT, bye).result, 1u);
        }
        return o;
    }
    Outcome DisconnectAgent(unsigned n, unsigned failAt) {
        const AgentHandle a = Connect("leaving " + std::to_string(n));
        AgentRequest bye{a};
        const Outcome o = Armed(CW_DISCONNECT_AGENT, bye, failAt);
        if (!o.result)
            Dispatch(CW_DISCONNECT_AGENT, bye);
        return o;
    }
    Outcome OpenSubtree(unsigned, unsigned failAt) {
        OpenSubtreeRequest r{};
        r.agent = agent_;
        cwtest::FillOid(r.root, kTestRoot);
        return Armed(CW_OPEN_SUBTREE, r, failAt);
    }
    Outcome AddTableEntry(unsigned n, unsigned failAt) {
        AddTableEntryRequest r{};
        r.agent = agent_;
        r.options = ROW_OPTION_ENABLED;
        cwtest::FillOid(r.entryOid, kEntry);
        cwtest::FillOid(r.instanceOid, {200 + n});
        return Armed(CW_ADD_TABLE_ENTRY, r, failAt);
    }
    Outcome DeleteTableEntry(unsigned, unsigned failAt) {
        MibRow* row = AddRow(table_, {nextRow_++});
        DeleteTableEntryRequest r{};
        r.agent = agent_;
        r.tableEntry = table_->handle;
        r.instance = row->handle;
        return Armed(CW_DELETE_TABLE_ENTRY, r, failAt);
    }
    // As from inside a callback of a Get: the row is retired until the Get
    // ends.
    Outcome DeleteTableEntryDuringAGet(unsigned n, unsigned failAt) {
        const StoreLockMark held;
        const StoreAccess get;
        return DeleteTableEntry(n, failAt);
    }
    Outcome GetDataHandle(unsigned, unsigned failAt) {
        GetDataHandleRequest r{};
        r.agent = agent_;
        cwtest::FillOid(r.oid, Cat(kEntry, {2, 1}));
        return Armed(CW_GET_DATA_HANDLE, r, failAt);
    }
    Outcome GetData(unsigned, unsigned failAt) {
        GetDataRequest r{};
        r.agent = agent_;
        r.data = string_;
        r.wantOid = 1;
        return Armed(CW_GET_DATA, r, failAt);
    }
    Outcome SetData(unsigned n, unsigned failAt) {
        static const char text[] = "a longer text that the variable copies";
        SetDataRequest r{};
        r.agent = agent_;
        r.data = string_;
        r.value.syntax = SNMP_SYNTAX_OCTETS;
        r.value.word1 = uint32_t(sizeof text - 1 - n % 8);
        std::memcpy(r.value.data.octets, text, r.value.word1);
        return Armed(CW_SET_DATA, r, failAt);
    }
    Outcome SetDataOptions(unsigned n, unsigned failAt) {
        DataOptionsRequest r{};
        r.agent = agent_;
        r.target = (n % 2) ? integer_ : table_->handle;
        r.eventMask = EVT_PRE_GET;
        r.cookie = n;
        const Outcome o = Armed(CW_SET_DATA_OPTIONS, r, failAt);
        r.eventMask = 0;
        Dispatch(CW_SET_DATA_OPTIONS, r);
        return o;
    }
    Outcome GetDataOptions(unsigned, unsigned failAt) {
        DataOptionsRequest r{};
        r.agent = agent_;
        r.target = integer_;
        return Armed(CW_GET_DATA_OPTIONS, r, failAt);
    }
    TableEntryOptionsRequest RowOptions() const {
        TableEntryOptionsRequest r{};
        r.agent = agent_;
        r.tableEntry = table_->handle;
        r.instance = row_;
        return r;
    }
    // Showing a hidden row to SNMP.
    Outcome SetTableEntryOptions(unsigned, unsigned failAt) {
        TableEntryOptionsRequest r = RowOptions();
        EXPECT_EQ(Dispatch(CW_SET_TABLE_ENTRY_OPTIONS, r).result, 1u);
        r.options = ROW_OPTION_ENABLED;
        return Armed(CW_SET_TABLE_ENTRY_OPTIONS, r, failAt);
    }
    Outcome GetTableEntryOptions(unsigned, unsigned failAt) {
        TableEntryOptionsRequest r = RowOptions();
        return Armed(CW_GET_TABLE_ENTRY_OPTIONS, r, failAt);
    }
    Outcome GetTableDataHandle(unsigned, unsigned failAt) {
        GetTableDataHandleRequest r{};
        r.agent = agent_;
        r.tableEntry = table_->handle;
        r.instance = row_;
        r.column = 2;
        return Armed(CW_GET_TABLE_DATA_HANDLE, r, failAt);
    }
    ClientInformationRequest ClientRecord() const {
        ClientInformationRequest r{};
        r.agent = agent_;
        r.info.size = sizeof r.info;
        return r;
    }
    Outcome EnumClient(unsigned, unsigned failAt) {
        ClientInformationRequest r = ClientRecord();
        return Armed(CW_ENUM_CLIENT, r, failAt);
    }
    Outcome GetClientInformation(unsigned, unsigned failAt) {
        ClientInformationRequest r = ClientRecord();
        r.client = agent_;
        return Armed(CW_GET_CLIENT_INFORMATION, r, failAt);
    }
    Outcome EnumTableEntryInstance(unsigned, unsigned failAt) {
        EnumTableEntryInstanceRequest r{};
        r.agent = agent_;
        r.tableEntry = table_->handle;
        r.info.size = sizeof r.info;
        return Armed(CW_ENUM_TABLE_ENTRY_INSTANCE, r, failAt);
    }
    Outcome EnumSubtree(unsigned, unsigned failAt) {
        EnumSubtreeRequest r{};
        r.agent = agent_;
        return Armed(CW_ENUM_SUBTREE, r, failAt);
    }
    Outcome GetTableEntryHandle(unsigned, unsigned failAt) {
        GetTableEntryHandleRequest r{};
        r.agent = agent_;
        cwtest::FillOid(r.entryOid, kEntry);
        return Armed(CW_GET_TABLE_ENTRY_HANDLE, r, failAt);
    }
    Outcome GetTableEntryInstanceHandle(unsigned, unsigned failAt) {
        GetTableEntryInstanceHandleRequest r{};
        r.agent = agent_;
        r.tableEntry = table_->handle;
        cwtest::FillOid(r.instanceOid, {2});
        return Armed(CW_GET_TABLE_ENTRY_INSTANCE_HANDLE, r, failAt);
    }
};

using CommandTable = std::vector<std::pair<const char*, Outcome (CommandSet::*)(unsigned, unsigned)>>;

const CommandTable& Commands() {
    static const CommandTable commands = {
        {"ConnectAgent", &CommandSet::ConnectAgent},
        {"DisconnectAgent", &CommandSet::DisconnectAgent},
        {"OpenSubtree", &CommandSet::OpenSubtree},
        {"AddTableEntry", &CommandSet::AddTableEntry},
        {"DeleteTableEntry", &CommandSet::DeleteTableEntry},
        {"DeleteTableEntry during a Get", &CommandSet::DeleteTableEntryDuringAGet},
        {"GetDataHandle", &CommandSet::GetDataHandle},
        {"GetData", &CommandSet::GetData},
        {"SetData", &CommandSet::SetData},
        {"SetDataOptions", &CommandSet::SetDataOptions},
        {"GetDataOptions", &CommandSet::GetDataOptions},
        {"SetTableEntryOptions", &CommandSet::SetTableEntryOptions},
        {"GetTableEntryOptions", &CommandSet::GetTableEntryOptions},
        {"GetTableDataHandle", &CommandSet::GetTableDataHandle},
        {"EnumClient", &CommandSet::EnumClient},
        {"GetClientInformation", &CommandSet::GetClientInformation},
        {"EnumTableEntryInstance", &CommandSet::EnumTableEntryInstance},
        {"EnumSubtree", &CommandSet::EnumSubtree},
        {"GetTableEntryHandle", &CommandSet::GetTableEntryHandle},
        {"GetTableEntryInstanceHandle", &CommandSet::GetTableEntryInstanceHandle},
    };
    return commands;
}

// Each command with each of its allocations failing in turn: 0 with 302
// (SetDataOptions: 1 with 302, the subscription not kept) and nothing
// changed, and the same command succeeds right after.
TEST_F(CommandSet, EveryCommandAnswersNoMemoryAndChangesNothing) {
    unsigned failures = 0;
    for (const auto& [name, command] : Commands()) {
        for (unsigned n = 1; n <= kMostFailures; ++n) {
            const Outcome o = (this->*command)(n, n);
            if (!o.failed) {
                EXPECT_EQ(o.result, 1u) << name << " after " << n - 1 << " allocations: " << o.code;
                EXPECT_EQ(o.code, RC_SUCCESS) << name;
                break;
            }
            ++failures;
            const bool keptResult = std::string_view(name) == "SetDataOptions";
            EXPECT_EQ(o.result, keptResult ? 1u : 0u) << name << ", allocation " << n;
            EXPECT_EQ(o.code, RC_NO_MEMORY) << name << ", allocation " << n;
            EXPECT_EQ(StoreText(), before_) << name << ", allocation " << n;
            const Outcome again = (this->*command)(n, 0);
            EXPECT_EQ(again.result, 1u) << name << " after allocation " << n << " failed: " << again.code;
        }
    }
    // Registering, the rows, the values, the subscriptions, the snapshots.
    EXPECT_GE(failures, 8u);
}

// ---------------------------------------------------------------------------
// Start-up with its settings unreadable.

using StartFaults = ServerTest;

// Each registry call of the start failing in turn: the start either goes
// on with the defaults (and serves), or fails with nothing left behind and
// starts right after.
TEST_F(StartFaults, UnreadableSettingsStartOrFailCleanly) {
    AddSubtree("1", "1.3.6.1.4.1.32473.3", "QUORVIX-TEST-MIB");
    unsigned failures = 0, refused = 0;
    for (unsigned n = 1; n <= kMostFailures; ++n) {
        BOOL started = FALSE;
        const bool failed = WithFailure(n, [&] { started = Init(); }, kRegistry);
        if (!started) {
            ++refused;
            EXPECT_EQ(AgentServer_Current(), nullptr) << "registry call " << n;
            ASSERT_TRUE(Init()) << "after registry call " << n << " failed";
        }
        Bindings g({Cat(kIntegerRW, {0})});
        EXPECT_EQ(Query(SNMP_PDU_GET, g).status, SNMP_ERRORSTATUS_NOERROR) << "registry call " << n;
        OnProcessDetach();
        ASSERT_TRUE(OnProcessAttach(nullptr));
        if (!failed) {
            EXPECT_TRUE(started) << "after " << n - 1 << " registry calls";
            break;
        }
        ++failures;
    }
    EXPECT_GT(failures, 3u) << "the start reads its settings and the subtree list";
    EXPECT_GT(refused, 0u) << "without the subtree list the start fails";
}

}  // namespace
}  // namespace vsrvtest
