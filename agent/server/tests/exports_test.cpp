// The extension-agent exports in-process: start-up and views, Get, GetNext
// and Set with their error rules, row creation, traps, the version export.
#include "fixture.h"

#include <dllsupport/dllversion.h>

#include <dlfcn.h>

#include <thread>

namespace vsrvtest {
namespace {

// The tests use the store directly between requests, as the server's threads
// do while they hold its lock.
class ServerExports : public ServerTest {
protected:
    // Constructed with the fixture and destroyed after it, so the mark covers the whole test body,
    // including helpers such as TableAt and AddRow that reach into the store.
    StoreLockMark held_;
};

// The first view comes back from the start itself through view_. With a single subtree served,
// InitEx has nothing more to give, and a second SnmpExtensionInit is refused.
TEST_F(ServerExports, StartHandsOutTheViewAndRefusesASecondStart) {
    StartWithTestModule();
    EXPECT_EQ(ViewIds(view_), kTestRoot);
    AsnObjectIdentifier next{0, nullptr};
    EXPECT_FALSE(SnmpExtensionInitEx(&next));   // one subtree: one view
    HANDLE trap = nullptr;
    AsnObjectIdentifier again{0, nullptr};
    // The refused start leaves the trap handle as it was, which here is null.
    EXPECT_FALSE(SnmpExtensionInit(0, &trap, &again));
    EXPECT_EQ(trap, nullptr);
    // The mutex is free again after the start-up: another thread takes it.
    HANDLE m = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, CW_MUTEX_NAME);
    // The start has created the named mutex, so opening it by name must find it.
    ASSERT_NE(m, nullptr);
    DWORD got = WAIT_FAILED;
    // The wait runs on its own thread because a Windows mutex is recursive for the thread that
    // owns it. Only another thread's wait shows that the mutex is really free. If it were still
    // held, got would become WAIT_TIMEOUT after 5000 ms instead of the test hanging.
    std::thread other([&] {
        got = WaitForSingleObject(m, 5000);
        ReleaseMutex(m);
    });
    other.join();
    EXPECT_EQ(got, WAIT_OBJECT_0);
    CloseHandle(m);
}

// With no server started, Query, InitEx and Trap all answer FALSE.
TEST_F(ServerExports, NoServerAnswersFalse) {
    Bindings b({kIntegerRO});
    EXPECT_FALSE(Query(SNMP_PDU_GET, b).ok);
    AsnObjectIdentifier v{0, nullptr};
    EXPECT_FALSE(SnmpExtensionInitEx(&v));
    AsnObjectIdentifier e{0, nullptr};
    AsnInteger32 g = 0, sp = 0;
    AsnTimeticks t = 0;
    SnmpVarBindList l{nullptr, 0};
    EXPECT_FALSE(SnmpExtensionTrap(&e, &g, &sp, &t, &l));
}

// None of these failed starts may print the "FAIL konec" text. Only an empty list prints it, as
// the next test shows.
TEST_F(ServerExports, StartFailsWithoutAUsableList) {
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(Init());   // no key at all
    // A numeric value in the list is skipped. Only text values name subtrees.
    SetRegistryNumber(SUBTREE_LIST_KEY, "not a text", 1);
    SetRegistryText(SUBTREE_LIST_KEY, "1", "SOFTWARE\\QuorvixTest\\Nowhere");
    EXPECT_FALSE(Init());   // the only text value names a missing key
    // After a failed start, no server is left current.
    EXPECT_EQ(AgentServer_Current(), nullptr);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("FAIL konec"), std::string::npos) << out;
}

// An existing list key with no values at all fails the start and prints exactly that text between
// blank lines.
TEST_F(ServerExports, AnEmptyListPrintsItsFailure) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, SUBTREE_LIST_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                              nullptr),
              ERROR_SUCCESS);
    // The handle is closed at once because only the key's existence matters here.
    RegCloseKey(h);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(Init());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nFAIL konec\n\n");
}

// Registry values are read in name order here; "1" comes before "2".
TEST_F(ServerExports, DroppedSubtrees) {
    // firstIdentity is passed as AddSubtree's fourth argument; the "first key incomplete" case
    // passes false. starts is the expected result of Init.
    struct Case {
        const char* name;
        const char* firstModule;
        const char* secondModule;
        bool firstIdentity;
        bool starts;
    } cases[] = {
        {"first module missing", "NO-SUCH-MIB", "QUORVIX-QVBEEP-MIB", true, false},
        {"first key incomplete", "QUORVIX-TEST-MIB", "QUORVIX-QVBEEP-MIB", false, false},
        {"second module missing", "QUORVIX-TEST-MIB", "NO-SUCH-MIB", true, true},
    };
    // The first listed subtree decides the start. If it is dropped, Init fails even though the
    // second is usable. If only the second is dropped, Init succeeds and only the first view is
    // served.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs inside its own qvtest::IsolatedSystem, which lasts for one iteration of
        // the loop.
        qvtest::IsolatedSystem sys;
        AddSubtree("1", "1.3.6.1.4.1.32473.3", c.firstModule, c.firstIdentity);
        AddSubtree("2", "1.3.6.1.4.1.32473.5", c.secondModule);
        ASSERT_EQ(Init(), c.starts);
        if (!c.starts) {
            EXPECT_EQ(AgentServer_Current(), nullptr);
            continue;
        }
        EXPECT_EQ(ViewIds(view_), kTestRoot);
        AsnObjectIdentifier next{0, nullptr};
        EXPECT_FALSE(SnmpExtensionInitEx(&next));
        // The dropped subtree's root does not count for the end of the view.
        Bindings b({TestOid({2})});
        ASSERT_TRUE(Query(SNMP_PDU_GETNEXT, b).ok);
        EXPECT_EQ(b.Oid(0), kEndOfView);
        // Detach and attach reset the server so that the next case's Init is not refused as a
        // second start.
        OnProcessDetach();
        ASSERT_TRUE(OnProcessAttach(nullptr));
    }
}

// Views come out in list order: the start gives the first, each InitEx gives the next, and the
// call after the last answers FALSE. The end of view follows the greatest root, 32473.9, not the
// last one listed. For example, 32473.7.4294967295 sorts before 32473.9 because 7 < 9.
TEST_F(ServerExports, ViewsInListOrderAndTheGreatestRootEndsThem) {
    AddSubtree("1", "1.3.6.1.4.1.32473.3", "QUORVIX-TEST-MIB");
    AddSubtree("2", "1.3.6.1.4.1.32473.9", "QUORVIX-QVBEEP-MIB");
    AddSubtree("3", "1.3.6.1.4.1.32473.7.4294967295", "QUORVIX-TEST-MIB");   // already loaded: still served
    ASSERT_TRUE(Init());
    EXPECT_EQ(ViewIds(view_), kTestRoot);
    AsnObjectIdentifier v{0, nullptr};
    ASSERT_TRUE(SnmpExtensionInitEx(&v));
    EXPECT_EQ(ViewIds(v), (Ids{1, 3, 6, 1, 4, 1, 32473, 9}));
    ASSERT_TRUE(SnmpExtensionInitEx(&v));
    EXPECT_EQ(ViewIds(v), (Ids{1, 3, 6, 1, 4, 1, 32473, 7, 4294967295u}));
    EXPECT_FALSE(SnmpExtensionInitEx(&v));
    Bindings b({Ids{1, 3, 6, 1, 4, 1, 32473, 100}});
    // The end of view is the greatest root with its last sub-identifier raised by one, so 32473.9
    // gives 32473.10. The answer is that fixed OID even though it sorts before the request
    // 32473.100.
    ASSERT_TRUE(Query(SNMP_PDU_GETNEXT, b).ok);
    EXPECT_EQ(b.Oid(0), (Ids{1, 3, 6, 1, 4, 1, 32473, 10}));
}

// The root's last sub-identifier, 4294967295, cannot be raised. It is dropped and the carry raises
// 32473 to 32474, giving 1.3.6.1.4.1.32474.
TEST_F(ServerExports, EndOfViewCarriesPastTheLargestSubIdentifier) {
    AddSubtree("1", "1.3.6.1.4.1.32473.4294967295", "QUORVIX-TEST-MIB");
    ASSERT_TRUE(Init());
    // An empty request OID goes straight to the end of view with noError, as in the GetNext test
    // below.
    Bindings b({Ids{}});
    Answer a = Query(SNMP_PDU_GETNEXT, b);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.Oid(0), (Ids{1, 3, 6, 1, 4, 1, 32474}));
}

// Only node.0 names a scalar instance. Every other shape answers noSuchName: the node itself,
// .0.0, .1, the empty OID, a branch with no object, an OID outside the view, and an OID of 128
// sub-identifiers. kIntegerRO has 11 sub-identifiers, so adding 117 makes 128.
TEST_F(ServerExports, GetOfAScalarNeedsExactlyTheSuffixZero) {
    StartWithTestModule();
    struct Case {
        Ids oid;
        AsnInteger32 status;
    } cases[] = {
        {kIntegerRO, SNMP_ERRORSTATUS_NOSUCHNAME},
        {Cat(kIntegerRO, {0}), SNMP_ERRORSTATUS_NOERROR},
        {Cat(kIntegerRO, {0, 0}), SNMP_ERRORSTATUS_NOSUCHNAME},
        {Cat(kIntegerRO, {1}), SNMP_ERRORSTATUS_NOSUCHNAME},
        {Ids{}, SNMP_ERRORSTATUS_NOSUCHNAME},
        {TestOid({1, 1, 99, 0}), SNMP_ERRORSTATUS_NOSUCHNAME},   // a branch node without object
        {Ids{1, 3, 6, 1, 2, 1, 1, 1, 0}, SNMP_ERRORSTATUS_NOSUCHNAME},
        {Cat(kIntegerRO, Ids(117, 0)), SNMP_ERRORSTATUS_NOSUCHNAME},   // 128 sub-identifiers
    };
    for (const auto& c : cases) {
        Bindings b({c.oid});
        Answer a = Query(SNMP_PDU_GET, b);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.status, c.status) << c.oid.size();
        // The error index is 1-based, so it is 1 for the single binding on error and 0 on success.
        EXPECT_EQ(a.index, c.status ? 1 : 0);
    }
}

TEST_F(ServerExports, ValuesReachTheBindingInTheirSnmpV1Form) {
    StartWithTestModule();
    struct Case {
        UINT sub;
        BYTE type;
        size_t length;   // octets for strings and addresses, sub-identifiers for OIDs
    } cases[] = {
        {1, ASN_INTEGER, 0},      {2, ASN_OCTETSTRING, 0}, {3, ASN_OBJECTIDENTIFIER, 2},
        {4, ASN_IPADDRESS, 4},    {5, ASN_COUNTER32, 0},   {6, ASN_GAUGE32, 0},
        {7, ASN_TIMETICKS, 0},    {8, ASN_OPAQUE, 0},      {10, ASN_INTEGER, 0},
        {11, ASN_GAUGE32, 0},
        // Counter64 and BITS have no form here: the binding keeps its NULL.
        {9, ASN_NULL, 0},         {12, ASN_NULL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sub);
        Bindings b({TestOid({1, 1, c.sub, 0})});
        Answer a = Query(SNMP_PDU_GET, b);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(b.Type(0), c.type);
        // An OID value that was never set comes back as two sub-identifiers, the first of them 0.
        if (c.type == ASN_OBJECTIDENTIFIER) {
            EXPECT_EQ(b[0].value.asnValue.object.idLength, 2u);
            EXPECT_EQ(b[0].value.asnValue.object.ids[0], 0u);
        } else if (c.type == ASN_IPADDRESS || c.type == ASN_OCTETSTRING || c.type == ASN_OPAQUE) {
            // An IpAddress that was never set comes back as 4 octets; octet strings and opaques
            // come back empty.
            EXPECT_EQ(b[0].value.asnValue.string.length, c.length);
        } else if (c.type != ASN_NULL) {
            // Numeric values read 0 before any Set.
            EXPECT_EQ(b.Number(0), 0u);
        }
    }
}

TEST_F(ServerExports, GetNextWalksTheTreeAndEndsAtTheEndOfView) {
    StartWithTestModule();
    struct Case {
        Ids from;
        Ids to;
    } cases[] = {
        {kIntegerRO, Cat(kIntegerRO, {0})},                      // node OID: its instance
        {Cat(kIntegerRO, {0}), Cat(kStringRO, {0})},             // instance: the next object
        {TestOid({1, 1, 12, 0}), Cat(kIntegerRW, {0})},              // into the next branch
        {TestOid({0}), Cat(kIntegerRO, {0})},                        // from a notification node
        {TestOid({1, 2, 8, 0}), kEndOfView},                         // no rows: past both tables
        {TestOid({2}), kEndOfView},
        {Ids{}, kEndOfView},                                      // length 0
        {Ids{1, 3, 6, 1, 4, 1, 32473, 3, 1, 1, 1, 0, 5}, Cat(kStringRO, {0})},
        {Cat(kIntegerRO, Ids(117, 7)), Cat(kStringRO, {0})},      // 128 sub-identifiers
    };
    for (const auto& c : cases) {
        Bindings b({c.from});
        Answer a = Query(SNMP_PDU_GETNEXT, b);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.status, 0);
        // On success both status and index are 0.
        EXPECT_EQ(a.index, 0);
        EXPECT_EQ(b.Oid(0), c.to) << c.from.size();
    }
}

TEST_F(ServerExports, TheFirstFailingBindingEndsTheListWithItsIndex) {
    StartWithTestModule();
    // The second binding lacks .0, so it fails. The first binding has already been filled with its
    // value, and the third is left as the NULL it was sent with.
    Bindings b({Cat(kIntegerRO, {0}), kIntegerRO, Cat(kStringRO, {0})});
    Answer a = Query(SNMP_PDU_GET, b);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.status, SNMP_ERRORSTATUS_NOSUCHNAME);
    EXPECT_EQ(a.index, 2);
    EXPECT_EQ(b.Type(0), ASN_INTEGER);
    EXPECT_EQ(b.Type(2), ASN_NULL);   // not looked at

    Bindings s;
    s.AddInt(Cat(kIntegerRW, {0}), ASN_INTEGER, 5);
    s.AddInt(Cat(kIntegerRO, {0}), ASN_INTEGER, 6);
    s.AddInt(Cat(kIntegerRW, {0}), ASN_INTEGER, 7);
    a = Query(SNMP_PDU_SET, s);
    EXPECT_EQ(a.status, SNMP_ERRORSTATUS_READONLY);
    EXPECT_EQ(a.index, 2);
    Bindings g({Cat(kIntegerRW, {0})});
    Query(SNMP_PDU_GET, g);
    EXPECT_EQ(g.Number(0), 0u);   // a Set that fails stores none of its bindings
}

// Each single-binding failure answers with index 1. The check order shows here as well: a node
// without .0 is noSuchName even though its syntax fits.
TEST_F(ServerExports, SetChecksAccessAndSyntaxAndStoresTheValue) {
    StartWithTestModule();
    struct Case {
        const char* name;
        Ids oid;
        BYTE type;
        AsnInteger32 status;
    } cases[] = {
        {"integer to a string", Cat(kStringRW, {0}), ASN_INTEGER, SNMP_ERRORSTATUS_BADVALUE},
        {"read-only scalar", Cat(kStringRO, {0}), ASN_OCTETSTRING, SNMP_ERRORSTATUS_READONLY},
        {"node without .0", kStringRW, ASN_OCTETSTRING, SNMP_ERRORSTATUS_NOSUCHNAME},
        {"gauge to an integer", Cat(kIntegerRW, {0}), ASN_GAUGE32, SNMP_ERRORSTATUS_BADVALUE},
        {"no object", TestOid({1, 2, 99, 0}), ASN_INTEGER, SNMP_ERRORSTATUS_NOSUCHNAME},
    };
    for (const auto& c : cases) {
        Bindings b;
        // Octet-string cases get text and all others get an integer, so each case's syntax matches
        // the type it claims.
        if (c.type == ASN_OCTETSTRING)
            b.AddOctets(c.oid, c.type, "text");
        else
            b.AddInt(c.oid, c.type, 3);
        Answer a = Query(SNMP_PDU_SET, b);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.index, 1) << c.name;
    }

    Bindings s;
    s.AddOctets(Cat(kStringRW, {0}), ASN_OCTETSTRING, "hello");
    s.AddOid(Cat(kOidRW, {0}), Ids{1, 3, 6, 1, 4, 1, 32473, 42});
    s.AddOctets(Cat(kIpRW, {0}), ASN_IPADDRESS, std::string("\x7f\x00\x00\x01", 4));
    Answer a = Query(SNMP_PDU_SET, s);
    ASSERT_EQ(a.status, 0);
    // The stored value comes back in the answer.
    EXPECT_EQ(s.Text(0), "hello");
    const auto& o = s[1].value.asnValue.object;
    EXPECT_EQ(Ids(o.ids, o.ids + o.idLength), (Ids{1, 3, 6, 1, 4, 1, 32473, 42}));

    Bindings g({Cat(kStringRW, {0}), Cat(kOidRW, {0}), Cat(kIpRW, {0})});
    ASSERT_EQ(Query(SNMP_PDU_GET, g).status, 0);
    EXPECT_EQ(g.Text(0), "hello");
    const auto& go = g[1].value.asnValue.object;
    EXPECT_EQ(Ids(go.ids, go.ids + go.idLength), (Ids{1, 3, 6, 1, 4, 1, 32473, 42}));
    EXPECT_EQ(g.Text(2), std::string("\x7f\x00\x00\x01", 4));
}

// Only the commit phase writes. Test, undo and cleanup answer noError, yet the Get afterwards
// still reads 0.
TEST_F(ServerExports, SetPhasesOtherThanCommitStoreNothing) {
    StartWithTestModule();
    for (UINT phase : {UINT(SNMP_EXTENSION_SET_TEST), UINT(SNMP_EXTENSION_SET_UNDO), UINT(SNMP_EXTENSION_SET_CLEANUP)}) {
        Bindings s;
        s.AddInt(Cat(kIntegerRW, {0}), ASN_INTEGER, 9);
        // Status and index start at -1 so that the checks show the call actually wrote them.
        AsnInteger32 st = -1, ix = -1;
        ASSERT_TRUE(SnmpExtensionQueryEx(phase, 1, s.list(), nullptr, &st, &ix));
        EXPECT_EQ(st, 0);
    }
    Bindings g({Cat(kIntegerRW, {0})});
    AsnInteger32 st = -1, ix = -1;
    ASSERT_TRUE(SnmpExtensionQueryEx(SNMP_PDU_GET, 1, g.list(), nullptr, &st, &ix));
    EXPECT_EQ(g.Number(0), 0u);
}

TEST_F(ServerExports, SetOnAMissingRowCreatesItOnceAndAnnouncesIt) {
    // With true, the server starts with the recording hub (see RecordingHub::starts below), so
    // subscriptions produce recorded calls.
    StartWithTestModule(true);
    MibTable* t = TableAt(kEntry);
    ASSERT_NE(t, nullptr);
    ClientSession* client = FakeSession(1);
    ClientSession* gone = FakeSession(2);   // subscribed, then no longer registered
    // Only client is registered. The subscription of gone must never produce a call, which the
    // single recorded call below confirms.
    Register(client);
    MibTable_Subscribe(*t, client, EVT_CREATE_ENTRY, 77, nullptr);
    MibTable_Subscribe(*t, gone, EVT_CREATE_ENTRY, 78, nullptr);

    // A row whose Set fails in a later binding is neither kept nor announced.
    Bindings refused;
    // The first binding would create row 6, but the second sends text to the integer column. The
    // whole Set is refused at index 2, row 6 is not kept, and nothing is announced.
    refused.AddOctets(Cat(kEntry, {2, 6}), ASN_OCTETSTRING, "six");
    refused.AddOctets(Cat(kEntry, {3, 6}), ASN_OCTETSTRING, "not a number");
    Answer r = Query(SNMP_PDU_SET, refused);
    EXPECT_EQ(r.status, SNMP_ERRORSTATUS_BADVALUE);
    EXPECT_EQ(r.index, 2);
    EXPECT_TRUE(t->rows.empty());
    EXPECT_TRUE(RecordingHub::calls.empty());

    Bindings s;
    s.AddOctets(Cat(kEntry, {2, 5}), ASN_OCTETSTRING, "five");
    Answer a = Query(SNMP_PDU_SET, s);
    ASSERT_EQ(a.status, 0);
    // Exactly one announcement goes out, to the registered client with its cookie 77. It carries
    // the table's handle as data and the new row's handle as row.
    ASSERT_EQ(RecordingHub::calls.size(), 1u);
    const Call& c = RecordingHub::calls[0];
    EXPECT_EQ(c.session, client);
    EXPECT_EQ(c.flag, EVT_CREATE_ENTRY);
    EXPECT_EQ(c.cookie, 77u);
    EXPECT_EQ(c.data, t->handle);
    MibRow* row = nullptr;
    const Ids five = {5};
    ASSERT_TRUE(MibTable_FindRow(*t, five.data(), 1, &row));
    EXPECT_EQ(c.row, row->handle);
    // A row made by a Set is enabled, with options 0 and creator 0.
    EXPECT_TRUE(row->enabled);
    EXPECT_EQ(row->options, 0u);
    EXPECT_EQ(row->creator, 0u);

    // The same Set again only stores.
    Bindings again;
    again.AddOctets(Cat(kEntry, {2, 5}), ASN_OCTETSTRING, "FIVE");
    ASSERT_EQ(Query(SNMP_PDU_SET, again).status, 0);
    EXPECT_EQ(RecordingHub::calls.size(), 1u);
    Bindings g({Cat(kEntry, {2, 5}), Cat(kEntry, {3, 5})});
    ASSERT_EQ(Query(SNMP_PDU_GET, g).status, 0);
    EXPECT_EQ(g.Text(0), "FIVE");
    EXPECT_EQ(g.Type(1), ASN_INTEGER);
}

TEST_F(ServerExports, RowCreationEdgeCases) {
    StartWithTestModule();
    MibTable* t = TableAt(kEntry);
    ASSERT_NE(t, nullptr);
    struct Case {
        const char* name;
        Ids oid;
        BYTE type;
        AsnInteger32 status;
        bool created;
    } cases[] = {
        {"entry.column alone", Cat(kEntry, {2}), ASN_OCTETSTRING, SNMP_ERRORSTATUS_NOSUCHNAME, false},
        {"entry alone", kEntry, ASN_OCTETSTRING, SNMP_ERRORSTATUS_NOSUCHNAME, false},
        // A refused Set leaves no row behind.
        {"column beyond the entry", Cat(kEntry, {4, 6}), ASN_OCTETSTRING, SNMP_ERRORSTATUS_NOSUCHNAME, false},
        {"column 0", Cat(kEntry, {0, 7}), ASN_OCTETSTRING, SNMP_ERRORSTATUS_NOSUCHNAME, false},
        {"not-accessible index column", Cat(kEntry, {1, 8}), ASN_INTEGER, SNMP_ERRORSTATUS_READONLY, false},
        {"wrong syntax", Cat(kEntry, {3, 9}), ASN_OCTETSTRING, SNMP_ERRORSTATUS_BADVALUE, false},
        // The entry's INDEX is one Integer32 (1..2147483647): one sub-identifier in range.
        {"instance of two sub-identifiers", Cat(kEntry, {3, 1, 2}), ASN_INTEGER, SNMP_ERRORSTATUS_NOCREATION, false},
        {"instance out of range", Cat(kEntry, {3, 0}), ASN_INTEGER, SNMP_ERRORSTATUS_NOCREATION, false},
        {"instance beyond Integer32", Cat(kEntry, {3, 4294967295u}), ASN_INTEGER, SNMP_ERRORSTATUS_NOCREATION, false},
        {"largest instance", Cat(kEntry, {3, 2147483647u}), ASN_INTEGER, SNMP_ERRORSTATUS_NOERROR, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case's OID stays within the 128 sub-identifiers a request may carry.
        ASSERT_LE(c.oid.size(), 128u);
        Bindings b;
        if (c.type == ASN_OCTETSTRING)
            b.AddOctets(c.oid, c.type, "x");
        else
            b.AddInt(c.oid, c.type, 1);
        // Comparing row counts shows whether a case kept a row. No refused Set may leave one
        // behind.
        const size_t before = t->rows.size();
        EXPECT_EQ(Query(SNMP_PDU_SET, b).status, c.status);
        EXPECT_EQ(t->rows.size(), before + (c.created ? 1 : 0));
    }
    // A hidden row that a client added holds its instance against a Set.
    AddRow(t, {20}, false);
    Bindings h;
    h.AddInt(Cat(kEntry, {3, 20}), ASN_INTEGER, 1);
    Answer a = Query(SNMP_PDU_SET, h);
    EXPECT_EQ(a.status, SNMP_ERRORSTATUS_NOSUCHNAME);
    EXPECT_EQ(a.index, 1);

    // A client may add a row of 128 sub-identifiers; it is walked to.
    AddRow(t, Ids(116, 4));
    Bindings n({Cat(Cat(kEntry, {3}), Ids(114, 4))});
    ASSERT_EQ(Query(SNMP_PDU_GETNEXT, n).status, 0);
    EXPECT_EQ(n.Oid(0).size(), 128u);
}

TEST_F(ServerExports, GetNextGoesThroughATableColumnByColumn) {
    StartWithTestModule();
    MibTable* t = TableAt(kEntry);
    ASSERT_NE(t, nullptr);
    // The rows are added out of order, 2 is hidden, and {4, 1} has two sub-identifiers. The walk
    // must still go column by column, with rows in OID order 1, 3, 4.1, 5 and row 2 skipped.
    for (UINT i : {5u, 1u, 3u})
        AddRow(t, {i});
    AddRow(t, {2}, false);   // hidden
    AddRow(t, {4, 1});
    std::vector<Ids> walk;
    Ids at = kEntry;
    // The 40 steps only bound the loop. The walk stops at the first answer at or past TestOid({1,
    // 4}), and the end of view is past it.
    for (int i = 0; i < 40; ++i) {
        Bindings b({at});
        ASSERT_EQ(Query(SNMP_PDU_GETNEXT, b).status, 0);
        at = b.Oid(0);
        if (CompareOids(at, TestOid({1, 4})) >= 0)
            break;
        walk.push_back(at);
    }
    std::vector<Ids> expected;
    for (UINT col = 1; col <= 3; ++col)
        for (const Ids& inst : {Ids{1}, Ids{3}, Ids{4, 1}, Ids{5}})
            expected.push_back(Cat(Cat(kEntry, {col}), inst));
    EXPECT_EQ(walk, expected);
    EXPECT_EQ(at, kEndOfView);   // the second table is empty

    // From inside a row's instance, from a column node, past a column.
    struct Case {
        Ids from;
        Ids to;
    } cases[] = {
        {Cat(kEntry, {2, 3, 0}), Cat(kEntry, {2, 4, 1})},
        {Cat(kEntry, {2, 4}), Cat(kEntry, {2, 4, 1})},
        {Cat(kEntry, {2}), Cat(kEntry, {2, 1})},
        {Cat(kEntry, {2, 9}), Cat(kEntry, {3, 1})},
        {Cat(kEntry, {0}), Cat(kEntry, {1, 1})},
        {Cat(kEntry, {7}), kEndOfView},
    };
    for (const auto& c : cases) {
        Bindings b({c.from});
        ASSERT_EQ(Query(SNMP_PDU_GETNEXT, b).status, 0);
        EXPECT_EQ(b.Oid(0), c.to);
    }
}

TEST_F(ServerExports, DisabledRowsAreInvisibleToGetAndSet) {
    StartWithTestModule();
    MibTable* t = TableAt(kEntry);
    MibRow* r = AddRow(t, {4}, false);
    ASSERT_NE(r, nullptr);
    smiVALUE v{};
    v.syntax = SNMP_SYNTAX_INT;
    v.value.sNumber = 44;
    // columns is indexed by column number, so columns[3] is what Get on column 3, row 4 reads.
    ASSERT_TRUE(MibVariable_SetValue(*r->columns[3], v));   // a client's write
    Bindings g({Cat(kEntry, {3, 4})});
    // While the row is hidden, even a value the client wrote is invisible to Get. Once the row is
    // enabled, the value 44 comes back.
    EXPECT_EQ(Query(SNMP_PDU_GET, g).status, SNMP_ERRORSTATUS_NOSUCHNAME);
    MibRow_SetOptions(*r, ROW_OPTION_ENABLED | 1);
    Bindings g2({Cat(kEntry, {3, 4})});
    ASSERT_EQ(Query(SNMP_PDU_GET, g2).status, 0);
    EXPECT_EQ(g2.Number(0), 44u);
}

TEST_F(ServerExports, CallbacksAroundEveryAccessInOrder) {
    StartWithTestModule(true);
    MibVariable* v = ScalarAt(kIntegerRW);
    ASSERT_NE(v, nullptr);
    ClientSession* client = FakeSession(3);
    Register(client);
    // Every access of this variable is recorded as three calls in order: pre, post, then the plain
    // event. This holds for Get, GetNext and Set.
    MibVariable_Subscribe(*v, client, 0xFFFF, 5, nullptr);
    // A client refreshing the value before it is read is seen in the answer.
    RecordingHub::onCall = [v](const Call& c) {
        if (c.flag == EVT_PRE_GET) {
            smiVALUE n{};
            n.syntax = SNMP_SYNTAX_INT;
            n.value.sNumber = 31;
            MibVariable_SetValue(*v, n);
        }
    };
    Bindings g({Cat(kIntegerRW, {0})});
    ASSERT_EQ(Query(SNMP_PDU_GET, g).status, 0);
    EXPECT_EQ(g.Number(0), 31u);
    // GetNext from the node lands on its .0, so these callbacks are also on v.
    Bindings n({kIntegerRW});
    ASSERT_EQ(Query(SNMP_PDU_GETNEXT, n).status, 0);
    Bindings s;
    s.AddInt(Cat(kIntegerRW, {0}), ASN_INTEGER, 2);
    ASSERT_EQ(Query(SNMP_PDU_SET, s).status, 0);
    std::vector<uint32_t> flags;
    for (const auto& c : RecordingHub::calls) {
        flags.push_back(c.flag);
        EXPECT_EQ(c.data, v->handle);
        // A scalar's calls carry row 0.
        EXPECT_EQ(c.row, 0u);
        EXPECT_EQ(c.cookie, 5u);
    }
    EXPECT_EQ(flags, (std::vector<uint32_t>{EVT_PRE_GET, EVT_POST_GET, EVT_GET, EVT_PRE_GETNEXT, EVT_POST_GETNEXT,
                                            EVT_GETNEXT, EVT_PRE_SET, EVT_POST_SET, EVT_SET}));
}

TEST_F(ServerExports, ARowDeletedDuringItsCallbackStaysUsableUntilTheAccessEnds) {
    StartWithTestModule(true);
    MibTable* t = TableAt(kEntry);
    MibRow* r = AddRow(t, {6});
    ClientSession* client = FakeSession(4);
    Register(client);
    // The subscription is on column 2, the column the Get reads, so the deletion happens inside
    // that Get's pre-get callback.
    MibVariable_Subscribe(*r->columns[2], client, EVT_PRE_GET, 1, nullptr);
    RecordingHub::onCall = [t, r](const Call&) {
        uint32_t code = 0;
        EXPECT_TRUE(MibTable_DeleteRow(*t, r, &code));
    };
    Bindings g({Cat(kEntry, {2, 6})});
    // The Get still answers from the deleted row. Afterwards no rows remain, and the next Get
    // answers noSuchName.
    ASSERT_EQ(Query(SNMP_PDU_GET, g).status, 0);
    EXPECT_EQ(g.Type(0), ASN_OCTETSTRING);
    EXPECT_TRUE(t->rows.empty());
    Bindings again({Cat(kEntry, {2, 6})});
    EXPECT_EQ(Query(SNMP_PDU_GET, again).status, SNMP_ERRORSTATUS_NOSUCHNAME);
}

TEST_F(ServerExports, TrapTogglesBetweenTheTrapAndFalse) {
    StartWithTestModule();
    std::vector<BOOL> answers;
    for (int i = 0; i < 3; ++i) {
        AsnObjectIdentifier e{0, nullptr};
        AsnInteger32 g = -1, sp = -1;
        AsnTimeticks t = 0;
        // The list starts as a non-null marker with length 9, so the checks after a TRUE answer
        // show the call reset it to empty.
        SnmpVarBindList l{reinterpret_cast<SnmpVarBind*>(1), 9};
        answers.push_back(SnmpExtensionTrap(&e, &g, &sp, &t, &l));
        if (answers.back()) {
            EXPECT_EQ(ViewIds(e), (Ids{1, 3, 6, 1, 4, 1, 32473, 2}));
            EXPECT_EQ(g, 6);
            EXPECT_EQ(sp, 1);
            EXPECT_EQ(l.list, nullptr);
            EXPECT_EQ(l.len, 0u);
        }
    }
    // The answers alternate: the first call gives the trap from 32473.2 with generic 6 and
    // specific 1, the next answers FALSE, and the one after gives the trap again.
    EXPECT_EQ(answers, (std::vector<BOOL>{TRUE, FALSE, TRUE}));
}

TEST_F(ServerExports, TheHubStartsWithTheServerAndHearsTheUnload) {
    StartWithTestModule(true);
    // The hub starts once with the server. Detaching broadcasts SYS_SERVER_STOPPING once and
    // leaves no current server.
    EXPECT_EQ(RecordingHub::starts, 1);
    OnProcessDetach();
    EXPECT_EQ(RecordingHub::broadcasts, (std::vector<uint32_t>{SYS_SERVER_STOPPING}));
    EXPECT_EQ(AgentServer_Current(), nullptr);
    ASSERT_TRUE(OnProcessAttach(nullptr));
    // The teardown unloaded the module and cleared the objects.
    EXPECT_EQ(MbkMapStrToNode("qvTestIntegerRO"), nullptr);
    EXPECT_EQ(MibStore::Instance().builtCount(), 0u);
}

TEST_F(ServerExports, ThreadReasonsAnswerTrue) {
    // Thread attach and detach both answer TRUE, even with a null handle.
    EXPECT_TRUE(DllMain(nullptr, DLL_THREAD_ATTACH, nullptr));
    EXPECT_TRUE(DllMain(nullptr, DLL_THREAD_DETACH, nullptr));
}

TEST(ServerVersion, TheLibraryGivesItsVersion) {
    // The built library is loaded the way the service would load it, and only its exported symbols
    // are looked up.
    void* lib = dlopen(qvtest::LibPath("libvendrasrv.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto get = reinterpret_cast<HRESULT (*)(DLLVERSIONINFO*)>(dlsym(lib, "DllGetVersion"));
    ASSERT_NE(get, nullptr);
    QV_DLLVERSIONINFO_EX v{};
    // cbSize names the larger structure, so the call also writes dwExtra, changing the 99 to 0.
    v.info.cbSize = sizeof v;
    v.dwExtra = 99;
    EXPECT_EQ(get(&v.info), 0);
    EXPECT_EQ(v.info.dwMajorVersion, 1u);
    EXPECT_EQ(v.info.dwMinorVersion, 0u);
    EXPECT_EQ(v.info.dwBuildNumber, 90u);
    EXPECT_EQ(v.info.dwPlatformID, 1u);
    EXPECT_EQ(v.dwExtra, 0u);
    DLLVERSIONINFO bad{};
    // A cbSize of 16 is refused with 1.
    bad.cbSize = 16;
    EXPECT_EQ(get(&bad), 1);
    // The server's internal entry points are not visible through dlsym.
    EXPECT_EQ(dlsym(lib, "AgentServer_Start"), nullptr);   // only the exports are visible
    dlclose(lib);
}

}  // namespace
}  // namespace vsrvtest
