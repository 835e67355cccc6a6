// Callbacks around SNMP accesses: their records, commands sent from inside
// them, clients that leave or die in the middle, and rounds the server has
// given up.
#include "cw_fixture.h"

#include <atomic>
#include <thread>
#include <unistd.h>

namespace cwtest {
namespace {

using vsrvtest::Bindings;
using vsrvtest::Cat;
using vsrvtest::kEntry;
using vsrvtest::kIntegerRW;
using vsrvtest::kRowEntry;
using vsrvtest::Query;

using CwCallbacks = CwServerTest;

const Ids kIntegerRW0 = Cat(kIntegerRW, {0});

struct Seen {
    uint32_t agent, row, data, flag, cookie;
};
Seen Decode(const std::vector<uint8_t>& b) {
    return Seen{WordAt(b, 0), WordAt(b, 4), WordAt(b, 20), WordAt(b, 24), WordAt(b, 28)};
}

TEST_F(CwCallbacks, EveryAccessCallsItsSubscribersInOrder) {
    StartServer();
    auto c = NewClient();
    const AgentHandle me = c->Connect("c", 0x11, 0x22, 0x33);
    const DataHandle number = DataHandleOf(*c, kIntegerRW);
    ASSERT_EQ(Subscribe(*c, number, EVT_PRE_GET | EVT_POST_GET | EVT_GET | EVT_SET, 0x77).result, 1u);

    // The client refreshes the value from inside EVT_PRE_GET; the response
    // carries the new value.
    c->OnCallback(CW_SET_DATA, IntegerValue(*c, number, 4242));
    Bindings get({kIntegerRW0});
    auto answer = Query(SNMP_PDU_GET, get);
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.status, SNMP_ERRORSTATUS_NOERROR);
    EXPECT_EQ(get.Number(0), 4242u);
    SetDataRequest reply{};
    EXPECT_EQ(c->CallbackCommandReply(1, &reply, sizeof reply).result, 1u);
    ASSERT_TRUE(c->WaitCallbacks(3));
    const uint32_t flags[] = {EVT_PRE_GET, EVT_POST_GET, EVT_GET};
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> b = c->Callback(i + 1);
        Seen s = Decode(b);
        EXPECT_EQ(s.agent, me);
        EXPECT_EQ(s.row, 0u);
        EXPECT_EQ(WordAt(b, 8), 0x11u);
        EXPECT_EQ(WordAt(b, 12), 0x22u);
        EXPECT_EQ(WordAt(b, 16), 0x33u);
        EXPECT_EQ(s.data, number);
        EXPECT_EQ(s.flag, flags[i]);
        EXPECT_EQ(s.cookie, 0x77u);
    }

    // A column instance: its own handle, row 0.
    ASSERT_NE(AddRowThroughWindow(*c, kEntry, {3}, ROW_OPTION_ENABLED), 0u);
    const DataHandle descr = DataHandleOf(*c, Cat(kEntry, {2, 3}));
    ASSERT_EQ(Subscribe(*c, descr, EVT_PRE_GETNEXT, 5).result, 1u);
    Bindings next({Cat(kEntry, {2})});
    ASSERT_TRUE(Query(SNMP_PDU_GETNEXT, next).ok);
    EXPECT_EQ(next.Oid(0), Cat(kEntry, {2, 3}));
    ASSERT_TRUE(c->WaitCallbacks(4));
    Seen col = Decode(c->Callback(4));
    EXPECT_EQ(col.data, descr);
    EXPECT_EQ(col.row, 0u);
    EXPECT_EQ(col.flag, EVT_PRE_GETNEXT);

    // A row made by an SNMP Set: the table as data word and the new row.
    const TableEntryHandle table = TableOf(*c, kRowEntry);
    ASSERT_EQ(Subscribe(*c, table, EVT_CREATE_ENTRY, 9).result, 1u);
    Bindings set;
    set.AddOctets(Cat(kRowEntry, {2, 9}), ASN_OCTETSTRING, "nine");
    ASSERT_TRUE(Query(SNMP_PDU_SET, set).ok);
    ASSERT_TRUE(c->WaitCallbacks(5));
    Seen created = Decode(c->Callback(5));
    EXPECT_EQ(created.flag, EVT_CREATE_ENTRY);
    EXPECT_EQ(created.data, table);
    EXPECT_EQ(created.cookie, 9u);
    GetTableEntryInstanceHandleRequest find{};
    find.agent = me;
    find.tableEntry = table;
    FillOid(find.instanceOid, {9});
    ASSERT_EQ(c->Send(CW_GET_TABLE_ENTRY_INSTANCE_HANDLE, find).result, 1u);
    EXPECT_EQ(created.row, find.instance);
    EXPECT_NE(created.row, 0u);
    c->Sync();
    EXPECT_EQ(c->Callbacks(), 5);   // client writes call nobody back
}

TEST_F(CwCallbacks, LeavingFromInsideACallbackSparesTheAccessInProgress) {
    StartServer();
    auto c = NewClient();
    const AgentHandle me = c->Connect("c");
    ASSERT_NE(AddRowThroughWindow(*c, kEntry, {5}, ROW_OPTION_ENABLED), 0u);
    const TableEntryHandle table = TableOf(*c, kEntry);
    GetTableEntryInstanceHandleRequest find{};
    find.agent = me;
    find.tableEntry = table;
    FillOid(find.instanceOid, {5});
    ASSERT_EQ(c->Send(CW_GET_TABLE_ENTRY_INSTANCE_HANDLE, find).result, 1u);
    const DataHandle value = DataHandleOf(*c, Cat(kEntry, {3, 5}));
    SetDataRequest fiftyFive = IntegerValue(*c, value, 55);
    ASSERT_EQ(c->Send(CW_SET_DATA, fiftyFive).result, 1u);
    ASSERT_EQ(Subscribe(*c, value, EVT_PRE_GET | EVT_POST_GET, 1).result, 1u);

    // The row goes while its value is being read: the read completes.
    c->OnCallback(CW_DELETE_TABLE_ENTRY, DeleteTableEntryRequest{me, 0, table, find.instance});
    Bindings get({Cat(kEntry, {3, 5})});
    auto a = Query(SNMP_PDU_GET, get);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.status, SNMP_ERRORSTATUS_NOERROR);
    EXPECT_EQ(get.Number(0), 55u);
    DeleteTableEntryRequest r{};
    EXPECT_EQ(c->CallbackCommandReply(1, &r, sizeof r).result, 1u);
    Bindings again({Cat(kEntry, {3, 5})});
    EXPECT_EQ(Query(SNMP_PDU_GET, again).status, SNMP_ERRORSTATUS_NOSUCHNAME);

    // The row goes while its value is being set: the Set completes on it.
    ASSERT_NE(AddRowThroughWindow(*c, kEntry, {6}, ROW_OPTION_ENABLED), 0u);
    FillOid(find.instanceOid, {6});
    ASSERT_EQ(c->Send(CW_GET_TABLE_ENTRY_INSTANCE_HANDLE, find).result, 1u);
    const DataHandle six = DataHandleOf(*c, Cat(kEntry, {3, 6}));
    ASSERT_EQ(Subscribe(*c, six, EVT_PRE_SET | EVT_POST_SET | EVT_SET, 4).result, 1u);
    c->OnCallback(CW_DELETE_TABLE_ENTRY, DeleteTableEntryRequest{me, 0, table, find.instance});
    Bindings set;
    set.AddInt(Cat(kEntry, {3, 6}), ASN_INTEGER, 66);
    auto s6 = Query(SNMP_PDU_SET, set);
    ASSERT_TRUE(s6.ok);
    EXPECT_EQ(s6.status, SNMP_ERRORSTATUS_NOERROR);
    EXPECT_EQ(set.Number(0), 66u);
    EXPECT_EQ(c->CallbackCommandReply(2, &r, sizeof r).result, 1u);
    Bindings gone({Cat(kEntry, {3, 6})});
    EXPECT_EQ(Query(SNMP_PDU_GET, gone).status, SNMP_ERRORSTATUS_NOSUCHNAME);

    // Unsubscribing from inside EVT_PRE_GET: no EVT_POST_GET follows.
    const DataHandle number = DataHandleOf(*c, kIntegerRW);
    ASSERT_EQ(Subscribe(*c, number, EVT_PRE_GET | EVT_POST_GET, 2).result, 1u);
    c->Sync();
    const int before = c->Callbacks();
    DataOptionsRequest off{};
    off.agent = me;
    off.target = number;
    c->OnCallback(CW_SET_DATA_OPTIONS, off);
    Bindings g2({kIntegerRW0});
    ASSERT_TRUE(Query(SNMP_PDU_GET, g2).ok);
    c->Sync();
    EXPECT_EQ(c->Callbacks(), before + 1);

    // Disconnecting from inside: the Get is answered, the session is gone.
    ASSERT_EQ(Subscribe(*c, number, EVT_PRE_GET | EVT_POST_GET, 3).result, 1u);
    c->OnCallback(CW_DISCONNECT_AGENT, AgentRequest{me});
    Bindings g3({kIntegerRW0});
    auto a3 = Query(SNMP_PDU_GET, g3);
    ASSERT_TRUE(a3.ok);
    EXPECT_EQ(a3.status, SNMP_ERRORSTATUS_NOERROR);
    c->Sync();
    EXPECT_EQ(c->Callbacks(), before + 2);
    EXPECT_TRUE(vsrvtest::IdleClients().empty());
    c->Forget();
}

// Whether the named object's file is still in shared memory.
bool ObjectFileExists(const std::string& name) {
    const char* ns = getenv("QUORVIX_OBJECT_NAMESPACE");
    return !qvtest::ObjectDataPath(ns ? ns : "", name).empty();
}

TEST_F(CwCallbacks, AClientKilledInACallbackIsDroppedAndTheAgentGoesOn) {
    // The server waits the bound out once, for the dead client; the live
    // one answers within it.
    StartServer(10000);
    auto dying = NewClient(1);
    auto other = NewClient(2);
    const AgentHandle hd = dying->Connect("dying");
    const AgentHandle ho = other->Connect("other");
    ASSERT_EQ(dying->WaitSystem(SYS_CLIENT_CONNECTED, ho).size(), 32u);   // answered
    const DataHandle number = DataHandleOf(*dying, kIntegerRW);
    ASSERT_EQ(Subscribe(*dying, number, EVT_PRE_GET, 1).result, 1u);
    dying->Mode("die");
    ASSERT_TRUE(ObjectFileExists(dying->eventName()));

    Bindings get({kIntegerRW0});
    auto a = Query(SNMP_PDU_GET, get);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.status, SNMP_ERRORSTATUS_NOERROR);
    EXPECT_EQ(get.Type(0), ASN_INTEGER);
    ASSERT_TRUE(dying->WaitExit());
    dying->Forget();
    // Its private event goes with it: at once when the server dropped it
    // after the process ended, else at the server's next sweep.
    EXPECT_TRUE(qvtest::WaitUntil([&] { return !ObjectFileExists(dying->eventName()); }));

    // The others hear that it left; it is no client any more.
    const std::vector<uint8_t> left = other->WaitSystem(SYS_CLIENT_DISCONNECTED, hd);
    ASSERT_EQ(left.size(), 32u);
    EXPECT_EQ(Decode(left).agent, ho);
    ClientInformationRequest info{};
    info.agent = ho;
    info.client = hd;
    EXPECT_EQ(other->Send(CW_GET_CLIENT_INFORMATION, info).code, RC_BAD_CLIENT_HANDLE);
    Bindings again({kIntegerRW0});
    EXPECT_TRUE(Query(SNMP_PDU_GET, again).ok);
    ASSERT_EQ(vsrvtest::IdleClients().size(), 1u);
}

// A held callback: commands from inside it run while the SNMP thread waits,
// and a signal that is not the client's answer does not end the round.
TEST_F(CwCallbacks, CommandsFromInsideAHeldCallbackAndAStraySignal) {
    StartServer();
    auto c = NewClient();
    const AgentHandle me = c->Connect("c");
    const DataHandle number = DataHandleOf(*c, kIntegerRW);
    ASSERT_EQ(Subscribe(*c, number, EVT_PRE_GET, 1).result, 1u);
    c->Mode("hold");
    std::atomic<bool> done{false};
    Bindings get({kIntegerRW0});
    vsrvtest::Answer answer;
    std::thread snmp([&] {
        answer = Query(SNMP_PDU_GET, get);
        done = true;
    });
    ASSERT_TRUE(c->WaitCallbacks(1));
    SetDataRequest set = IntegerValue(*c, number, 31337);
    Reply rep = c->SendFromHeldCallback(CW_SET_DATA, set);
    EXPECT_TRUE(rep.answered);
    EXPECT_EQ(rep.result, 1u);
    GetDataRequest read{};
    read.agent = me;
    read.data = number;
    EXPECT_EQ(c->SendFromHeldCallback(CW_GET_DATA, read).result, 1u);
    EXPECT_EQ(read.value.word1, 31337u);

    // The server resets the event when it wakes on it and looks at the
    // round only then: once a second stray signal was taken as well, the
    // first was judged and the server went back to waiting.
    HANDLE cb = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, CW_CALLBACK_RESPONSE_EVENT_NAME);
    ASSERT_NE(cb, nullptr);
    for (int stray = 0; stray < 2; ++stray) {
        SetEvent(cb);
        EXPECT_TRUE(qvtest::WaitUntil([&] { return WaitForSingleObject(cb, 0) == WAIT_TIMEOUT; },
                                      std::chrono::seconds(30)));
    }
    CloseHandle(cb);
    EXPECT_FALSE(done.load());

    EXPECT_EQ(c->AnswerHeldCallback(), "ok");
    snmp.join();
    EXPECT_EQ(answer.status, SNMP_ERRORSTATUS_NOERROR);
    EXPECT_EQ(get.Number(0), 31337u);
    EXPECT_EQ(CommandWindowServer_Get()->Window()->header.reserved, 0u);
    EXPECT_EQ(vsrvtest::IdleClients().size(), 1u);
}

// After the server gave up a callback, the client's late command and late
// answer are refused and never reach the window another client uses.
TEST_F(CwCallbacks, AGivenUpRoundStaysClosed) {
    StartServer(kSilentClientBoundMs);
    auto slow = NewClient(1);
    const AgentHandle hs = slow->Connect("slow");
    const DataHandle number = DataHandleOf(*slow, kIntegerRW);
    ASSERT_EQ(Subscribe(*slow, number, EVT_PRE_GET, 1).result, 1u);
    slow->Mode("hold");
    Bindings get({kIntegerRW0});
    auto a = Query(SNMP_PDU_GET, get);   // returns once the bound has run out
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.status, SNMP_ERRORSTATUS_NOERROR);
    ASSERT_TRUE(slow->WaitCallbacks(1));
    EXPECT_TRUE(vsrvtest::IdleClients().empty());
    slow->Forget();

    auto next = NewClient(2);
    const AgentHandle hn = next->Connect("next");
    ASSERT_NE(hn, 0u);
    const std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(CommandWindowServer_Get()->Window()),
                                      reinterpret_cast<uint8_t*>(CommandWindowServer_Get()->Window()) + 4096);

    SetDataRequest late = IntegerValue(*slow, number, 1);
    late.agent = hs;
    Reply rep = slow->SendFromHeldCallback(CW_SET_DATA, late);
    EXPECT_EQ(rep.result, 0u);
    EXPECT_EQ(rep.code, RC_CONNECT_FAILED);
    EXPECT_EQ(slow->AnswerHeldCallback(), "refused");
    const std::vector<uint8_t> after(reinterpret_cast<uint8_t*>(CommandWindowServer_Get()->Window()),
                                     reinterpret_cast<uint8_t*>(CommandWindowServer_Get()->Window()) + 4096);
    EXPECT_EQ(before, after);

    GetDataRequest read{};
    read.agent = hn;
    read.data = number;
    ASSERT_EQ(next->Send(CW_GET_DATA, read).result, 1u);
    EXPECT_NE(read.value.word1, 1u);
    slow->Sync();
    EXPECT_EQ(slow->Callbacks(), 1);
}

// A client dropped while its process lives keeps its private event; once
// the process is killed, the server removes the file that nobody holds. The
// drop is said once, with the client's id and why.
TEST_F(CwCallbacks, TheFileOfADroppedClientGoesWhenItsProcessEnds) {
    StartServer(kSilentClientBoundMs);
    auto slow = NewClient(1);
    const AgentHandle hs = slow->Connect("slow");
    ASSERT_NE(hs, 0u);
    const DataHandle number = DataHandleOf(*slow, kIntegerRW);
    ASSERT_EQ(Subscribe(*slow, number, EVT_PRE_GET | EVT_POST_GET | EVT_GET, 1).result, 1u);
    slow->Mode("hold");
    Bindings get({kIntegerRW0});
    ::testing::internal::CaptureStderr();
    const bool answered = Query(SNMP_PDU_GET, get).ok;   // returns once the bound has run out
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answered);
    EXPECT_EQ(qvtest::CountOf(said, "vendrasrv: client 2 (\"slow\") dropped: callback not answered within 700 ms\n"),
              1u)
        << said;
    EXPECT_EQ(qvtest::CountOf(said, "dropped"), 1u) << said;
    ASSERT_TRUE(vsrvtest::IdleClients().empty());
    slow->Forget();
    EXPECT_TRUE(ObjectFileExists(slow->eventName()));

    slow->Kill();
    EXPECT_TRUE(qvtest::WaitUntil([&] { return !ObjectFileExists(slow->eventName()); }));
}

}  // namespace
}  // namespace cwtest
