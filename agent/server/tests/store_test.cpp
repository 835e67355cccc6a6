// The object store on the loaded test modules: building, rows, lookups,
// values, subscriptions and handles.
#include "fixture.h"

namespace vsrvtest {
namespace {

// Entry OID of a table in the second test module whose column numbers have a gap: columnCount
// reports 4, a walk over two rows yields only columns 1, 2 and 5, and node 7 under the entry is
// built as a scalar, not a column.
const Ids kGapEntry = {1, 3, 6, 1, 4, 1, 32473, 97, 1, 1};

// Loads two subtrees, one by module name and one from a MIB file path, and builds the server with
// a hub that records every notification, so tests can read RecordingHub::calls afterwards.
class ServerStore : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        AddSubtree("1", "1.3.6.1.4.1.32473.3", "QUORVIX-TEST-MIB");
        AddSubtree("2", "1.3.6.1.4.1.32473.97",
                   "SmiFile:" + std::string(QV_SERVER_TEST_MIBS) + "/QUORVIX-SRVTEST-MIB.mib");
        // This is set before Init, so the server that Init builds uses the recording hub.
        makeHub_ = &RecordingHub::Make;
        ASSERT_TRUE(Init());
        // Every test starts from the table at kEntry; SetUp stops here if that table was not
        // built.
        table_ = TableAt(kEntry);
        ASSERT_NE(table_, nullptr);
    }
    // Wraps MibTable_FindInstance with a view over the vector's ids and gives null whenever the
    // lookup fails, so a test can compare the result directly.
    MibVariable* Find(MibTable* t, const Ids& oid) {
        MibVariable* v = nullptr;
        AsnObjectIdentifier o{UINT(oid.size()), const_cast<UINT*>(oid.data())};
        return MibTable_FindInstance(*t, o, &v) ? v : nullptr;
    }
    // Reads the instances in the iteration order of t->rows, which is the order the table keeps
    // its rows in.
    std::vector<Ids> Instances(const MibTable* t) {
        std::vector<Ids> out;
        for (const auto& [key, row] : t->rows)
            out.push_back(row->instance);
        return out;
    }
    // Null before SetUp and the kEntry table after it.
    MibTable* table_ = nullptr;
    // The test uses the store directly, as the server's threads do while
    // they hold its lock.
    StoreLockMark held_;
};

// Maps nodes of each kind from both modules to their classification, then checks what the build
// stored for the kEntry table and for two scalars.
TEST_F(ServerStore, BuildingClassifiesEveryNode) {
    struct Case {
        Ids oid;
        int classification;
    } cases[] = {
        {kIntegerRO, NODE_CLASS_SCALAR},
        {TestOid({1, 3}), NODE_CLASS_TABLE},
        {kEntry, NODE_CLASS_ENTRY},
        {Cat(kEntry, {2}), NODE_CLASS_COLUMN},
        {TestOid({1}), NODE_CLASS_OTHER},             // OBJECT IDENTIFIER value
        {kTestRoot, NODE_CLASS_OTHER},             // module identity
        {TestOid({0, 1}), NODE_CLASS_UNKNOWN},        // notification type
        {TestOid({2, 1, 1}), NODE_CLASS_OTHER},       // object group
        {Cat(kGapEntry, {7}), NODE_CLASS_SCALAR},  // "gapX": too short a name for a column
    };
    for (const auto& c : cases) {
        smiOID o{smiUINT32(c.oid.size()), const_cast<smiUINT32*>(c.oid.data())};
        HMBKNODE n = MbkMapOidToNode(&o);
        ASSERT_NE(n, nullptr);
        // The OID length is printed to tell the failing case apart.
        EXPECT_EQ(ClassifyNode(n), c.classification) << c.oid.size();
    }
    // The kEntry table is built with three columns.
    EXPECT_EQ(table_->columnCount, 3u);
    EXPECT_EQ(table_->entryOid, kEntry);
    MibVariable* s = ScalarAt(kIntegerRW);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->defaultSyntax, uint32_t(SNMP_SYNTAX_INT));
    EXPECT_EQ(s->access, MBK_ACCESS_READ_WRITE);
    // The prefix length is the length of the scalar's OID, which carries no trailing .0.
    EXPECT_EQ(s->prefixLength, int32_t(kIntegerRW.size()));
    // Node 7 under the gap entry gets a scalar variable as well as the scalar classification.
    EXPECT_NE(ScalarAt(Cat(kGapEntry, {7})), nullptr);
}

// Rows go in out of order (5, 1, 3, 3.1, 10), and only {3} is added disabled.
TEST_F(ServerStore, RowsStayInInstanceOrderAndAnInstanceIsTakenOnce) {
    for (const Ids& i : {Ids{5}, Ids{1}, Ids{3}, Ids{3, 1}, Ids{10}})
        AddRow(table_, i, i != Ids{3});
    // The order compares sub-ids as numbers, so {10} follows {5}, and a prefix sorts first, so {3}
    // comes before {3, 1}.
    EXPECT_EQ(Instances(table_), (std::vector<Ids>{{1}, {3}, {3, 1}, {5}, {10}}));
    for (const Ids& again : {Ids{3}, Ids{5}}) {
        MibRow* r = nullptr;
        uint32_t code = 0;
        EXPECT_FALSE(MibTable_AddRow(*table_, again.data(), again.size(), &r, &code));
        EXPECT_EQ(code, RC_DUPLICATE_INSTANCE);   // row 3 is disabled, and still counts
    }
    MibRow* found = nullptr;
    const Ids three = {3};
    ASSERT_TRUE(MibTable_FindRow(*table_, three.data(), 1, &found));
    EXPECT_FALSE(found->enabled);
    int order = 0;
    // The result is positive here, where the instance passed in ({4}) sorts after the row's own
    // ({3}).
    MibRow_CompareInstance(*found, Ids{4}.data(), 1, &order);
    EXPECT_GT(order, 0);
}

// An OID of the form entry.column.instance resolves to that row's column variable only when the
// column exists and the instance matches exactly; a column of 0 or 4, an unknown instance, an
// extra sub-id or no instance at all each find nothing.
TEST_F(ServerStore, ColumnInstancesByNumber) {
    MibRow* r = AddRow(table_, {5});
    struct Case {
        Ids oid;
        int column;   // 0: none
    } cases[] = {
        {Cat(kEntry, {3, 5}), 3}, {Cat(kEntry, {1, 5}), 1}, {Cat(kEntry, {4, 5}), 0},
        {Cat(kEntry, {0, 5}), 0}, {Cat(kEntry, {3, 6}), 0}, {Cat(kEntry, {3, 5, 0}), 0},
        {Cat(kEntry, {3}), 0},
    };
    for (const auto& c : cases) {
        MibVariable* v = Find(table_, c.oid);
        if (c.column == 0) {
            EXPECT_EQ(v, nullptr) << c.oid.size();
        } else {
            ASSERT_NE(v, nullptr);
            // A row's columns are indexed by column number, so columns[3] is column 3.
            EXPECT_EQ(v, r->columns[size_t(c.column)].get());
            EXPECT_EQ(v->kind, MIB_KIND_COLUMN);
        }
    }
    // Clearing the enabled bit disables the row, and a disabled row's columns are no longer found.
    MibRow_SetOptions(*r, 0);
    EXPECT_EQ(Find(table_, Cat(kEntry, {3, 5})), nullptr);
}

// MibRow_SetEnabled changes the state without touching options, so the options still lack the
// enabled bit afterwards.
TEST_F(ServerStore, OptionsEnableOnlyWhenTheBitChanges) {
    MibRow* r = AddRow(table_, {2}, false);
    MibRow_SetEnabled(*r, true);   // as an SNMP Set enables a new row
    MibRow_SetOptions(*r, 0);      // bit 8 unchanged: stays enabled
    EXPECT_TRUE(r->enabled);
    // The bit goes from clear to set while the row is already enabled; clearing it on the next
    // call is the change that disables the row.
    MibRow_SetOptions(*r, ROW_OPTION_ENABLED);
    MibRow_SetOptions(*r, 1);
    EXPECT_FALSE(r->enabled);
    // The options are kept exactly as given, even when the enabled state does not change.
    EXPECT_EQ(r->options, 1u);
    // The only row is disabled, so the table's list of enabled rows is empty.
    EXPECT_TRUE(table_->enabledRows.empty());
}

TEST_F(ServerStore, TablesWithGapsUseTheColumnsOwnNumbers) {
    MibTable* gap = TableAt(kGapEntry);
    ASSERT_NE(gap, nullptr);
    EXPECT_EQ(gap->columnCount, 4u);
    AddRow(gap, {1});
    AddRow(gap, {2});
    Bindings s;
    // Sets column 5 of row 2 to 52; the GETNEXT walk below must show this cell.
    s.AddInt(Cat(kGapEntry, {5, 2}), ASN_INTEGER, 52);
    ASSERT_EQ(Query(SNMP_PDU_SET, s).status, 0);
    Ids at = kGapEntry;
    std::vector<Ids> walk;
    // At most ten GETNEXT steps from the entry OID, ending at the first OID at or past the scalar
    // at entry.7.
    for (int i = 0; i < 10; ++i) {
        Bindings b({at});
        ASSERT_EQ(Query(SNMP_PDU_GETNEXT, b).status, 0);
        at = b.Oid(0);
        if (CompareOids(at, Cat(kGapEntry, {7})) >= 0)
            break;
        walk.push_back(at);
    }
    // The walk is column by column: every row of column 1, then column 2, then a jump straight
    // from 2 to 5.
    EXPECT_EQ(walk, (std::vector<Ids>{Cat(kGapEntry, {1, 1}), Cat(kGapEntry, {1, 2}), Cat(kGapEntry, {2, 1}),
                                      Cat(kGapEntry, {2, 2}), Cat(kGapEntry, {5, 1}), Cat(kGapEntry, {5, 2})}));
    Bindings g({Cat(kGapEntry, {5, 2}), Cat(kGapEntry, {3, 2})});
    Answer a = Query(SNMP_PDU_GET, g);
    EXPECT_EQ(g.Number(0), 52u);
    // The error index is 1-based, so 2 names the second binding, which asks for a column that does
    // not exist.
    EXPECT_EQ(a.index, 2);   // no column 3
}

TEST_F(ServerStore, ValuesSetAndReadBack) {
    MibVariable* v = ScalarAt(kStringRW);
    ASSERT_NE(v, nullptr);
    smiVALUE in{};
    in.syntax = SNMP_SYNTAX_OCTETS;
    // A three-octet string goes in with the octet syntax and must read back unchanged.
    in.value.string = smiOCTETS{3, reinterpret_cast<smiBYTE*>(const_cast<char*>("abc"))};
    ASSERT_TRUE(MibVariable_SetValue(*v, in));
    smiVALUE out{};
    ASSERT_TRUE(MibVariable_GetValue(*v, &out));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.value.string.ptr), out.value.string.len), "abc");

    // A Counter64 keeps both words for clients but has no binding form.
    MibVariable* c64 = ScalarAt(TestOid({1, 1, 9}));
    ASSERT_NE(c64, nullptr);
    smiVALUE big{};
    big.syntax = SNMP_SYNTAX_CNTR64;
    // High word 1 and low word 5, which is 4294967301; both words must come back as stored.
    big.value.hNumber = smiCNTR64{1, 5};
    ASSERT_TRUE(MibVariable_SetValue(*c64, big));
    ASSERT_TRUE(MibVariable_GetValue(*c64, &out));
    EXPECT_EQ(out.value.hNumber.hipart, 1u);
    EXPECT_EQ(out.value.hNumber.lopart, 5u);
    SnmpVarBind b{};
    b.value.asnType = ASN_NULL;
    // With no binding form the conversion fails, and the binding keeps the ASN_NULL type it
    // already had.
    EXPECT_FALSE(MibVariable_ToVarBind(*c64, &b));
    EXPECT_EQ(b.value.asnType, ASN_NULL);

    // An unknown syntax falls back to the default syntax, empty.
    smiVALUE odd{};
    // A syntax code that the store does not know.
    odd.syntax = 0x99;
    EXPECT_FALSE(MibVariable_SetValue(*v, odd));
    EXPECT_EQ(v->syntax, uint32_t(SNMP_SYNTAX_OCTETS));
    EXPECT_TRUE(v->octets.empty());

    // An IpAddress that is not four octets reads as the default address.
    MibVariable* ip = ScalarAt(kIpRW);
    smiVALUE shortIp{};
    shortIp.syntax = SNMP_SYNTAX_IPADDR;
    shortIp.value.string = smiOCTETS{2, reinterpret_cast<smiBYTE*>(const_cast<char*>("ab"))};
    // SetValue accepts a two-octet address; the short length only shows when the value is read
    // through a GET.
    ASSERT_TRUE(MibVariable_SetValue(*ip, shortIp));
    Bindings g({Cat(kIpRW, {0})});
    ASSERT_EQ(Query(SNMP_PDU_GET, g).status, 0);
    // The GET answers with four zero octets in place of the two stored ones.
    EXPECT_EQ(g.Text(0), std::string(4, '\0'));
    EXPECT_FALSE(g[0].value.asnValue.string.dynamic);
}

TEST_F(ServerStore, InstanceOidsAndRowRecords) {
    // A row whose instance has two sub-ids, {7, 8}.
    MibRow* r = AddRow(table_, {7, 8});
    uint32_t ids[128];
    uint32_t n = 0;
    // The column's instance OID is entry, then the column number, then the instance: kEntry.2.7.8.
    ASSERT_TRUE(MibVariable_GetInstanceOid(*r->columns[2], &n, ids, 128));
    EXPECT_EQ(Ids(ids, ids + n), Cat(kEntry, {2, 7, 8}));
    // The call fails when the OID does not fit in 13 ids.
    EXPECT_FALSE(MibVariable_GetInstanceOid(*r->columns[2], &n, ids, 13));
    ASSERT_TRUE(MibVariable_GetInstanceOid(*ScalarAt(kIntegerRO), &n, ids, 128));
    EXPECT_EQ(Ids(ids, ids + n), kIntegerRO);   // without the .0

    TableEntryInstanceInfo info{};
    // The caller sets size, and FillInfo leaves it as it is.
    info.size = 1056;
    MibRow_FillInfo(*r, &info);
    EXPECT_EQ(info.size, 1056u);
    // The info names the row by its handle.
    EXPECT_EQ(info.instance, r->handle);
    EXPECT_EQ(info.columnCount, 3u);
    // A row that AddRow adds enabled reports just the enabled option bit.
    EXPECT_EQ(info.options, ROW_OPTION_ENABLED);
    EXPECT_EQ(Ids(info.entryOid.ids, info.entryOid.ids + info.entryOid.length), kEntry);
    EXPECT_EQ(Ids(info.instanceOid.ids, info.instanceOid.ids + info.instanceOid.length), (Ids{7, 8}));
    EXPECT_NE(info.creationTime, 0u);

    // An instance of 128 sub-ids is too long for the info record, and FillInfo reports it with a
    // length of 0.
    MibRow* longRow = AddRow(table_, Ids(128, 1));
    MibRow_FillInfo(*longRow, &info);
    EXPECT_EQ(info.instanceOid.length, 0u);
}

// A subscription made on a table is copied into each row added after it, and rows that already
// exist get no copy.
TEST_F(ServerStore, SubscriptionsOfTablesReachOnlyLaterRows) {
    ClientSession* a = FakeSession(1);
    ClientSession* b = FakeSession(2);
    Register(a);
    Register(b);
    MibRow* before = AddRow(table_, {1});
    ASSERT_TRUE(MibTable_Subscribe(*table_, a, EVT_PRE_GET | EVT_CREATE_ENTRY, 11, nullptr));
    // A zero mask with no earlier entry still creates one; it counts toward the totals below but
    // matches no event.
    ASSERT_TRUE(MibTable_Subscribe(*table_, b, 0, 12, nullptr));   // an entry that never fires
    MibRow* after = AddRow(table_, {2});
    uint32_t mask = 99, cookie = 0;
    for (uint32_t col = 1; col <= 3; ++col) {
        MibVariable_GetSubscription(*after->columns[col], a, &mask, &cookie);
        EXPECT_EQ(mask, EVT_PRE_GET | EVT_CREATE_ENTRY);
        EXPECT_EQ(cookie, 11u);
        // Each column of the later row holds copies of both a's and b's entries.
        EXPECT_EQ(after->columns[col]->subscriptions.size(), 2u);
    }
    cookie = 1234;
    MibVariable_GetSubscription(*before->columns[2], a, &mask, &cookie);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(cookie, 1234u);   // untouched without an entry

    // A GET on column 2 of row 2 and row 1: only row 2 carries a's pre-get entry, so exactly one
    // call is recorded, and its data is that column's handle.
    Bindings g({Cat(kEntry, {2, 2}), Cat(kEntry, {2, 1})});
    ASSERT_EQ(Query(SNMP_PDU_GET, g).status, 0);
    ASSERT_EQ(RecordingHub::calls.size(), 1u);   // row 2 only, and only a's entry fires
    EXPECT_EQ(RecordingHub::calls[0].session, a);
    EXPECT_EQ(RecordingHub::calls[0].data, after->columns[2]->handle);

    // Mask 0 removes an entry that exists.
    ASSERT_TRUE(MibTable_Subscribe(*table_, a, 0, 0, nullptr));
    // Only b's table entry is left.
    EXPECT_EQ(table_->subscriptions.size(), 1u);
    MibStore::Instance().RemoveSessionSubscriptions(b);
    EXPECT_EQ(table_->subscriptions.size(), 0u);
    // Removing b's subscriptions took b's copy out of the row's column as well, while a's copy
    // stays because the table-level unsubscribe for a did not reach it.
    EXPECT_EQ(after->columns[1]->subscriptions.size(), 1u);   // a's copy stays
}

// Only a fires: b is skipped because it never registered, and c's entry is gone before the notify
// walk reaches it.
TEST_F(ServerStore, CallbacksSkipClientsThatLeftAndSurviveUnsubscribing) {
    MibVariable* v = ScalarAt(kIntegerRW);
    ClientSession* a = FakeSession(1);
    ClientSession* b = FakeSession(2);
    ClientSession* c = FakeSession(3);
    Register(a);
    Register(c);   // b is not registered
    // All three sessions subscribe to EVT_GET with cookie 0.
    for (auto* s : {a, b, c})
        MibVariable_Subscribe(*v, s, EVT_GET, 0, nullptr);
    // a's callback unsubscribes a and c; the walk goes on safely.
    RecordingHub::onCall = [v, a, c](const Call&) {
        MibVariable_Subscribe(*v, a, 0, 0, nullptr);
        MibVariable_Subscribe(*v, c, 0, 0, nullptr);
    };
    MibVariable_Notify(*v, EVT_GET);
    ASSERT_EQ(RecordingHub::calls.size(), 1u);
    EXPECT_EQ(RecordingHub::calls[0].session, a);
    // b's entry remains: skipping an unregistered session does not remove its entry.
    EXPECT_EQ(v->subscriptions.size(), 1u);
}

// A handle resolves only through the lookup for its own kind, and it stops resolving once its
// object has been deleted.
TEST_F(ServerStore, HandlesAreCheckedByKindAndEndWithTheirObject) {
    MibRow* r = AddRow(table_, {9});
    MibStore& store = MibStore::Instance();
    const uint32_t rowHandle = r->handle;
    const uint32_t colHandle = r->columns[2]->handle;
    EXPECT_EQ(store.FindRow(rowHandle), r);
    EXPECT_EQ(store.FindVariable(colHandle), r->columns[2].get());
    // A column handle passed to the table lookup finds nothing.
    EXPECT_EQ(store.FindTable(colHandle), nullptr);
    EXPECT_EQ(store.FindTable(table_->handle), table_);
    EXPECT_EQ(store.FindVariable(ScalarAt(kIntegerRO)->handle), ScalarAt(kIntegerRO));
    EXPECT_EQ(store.FindVariable(0), nullptr);
    // Zero and a handle that was never issued both resolve to nothing.
    EXPECT_EQ(store.FindVariable(0xDEADBEEF), nullptr);
    EXPECT_TRUE(MibTable_HasRow(*table_, r));
    MibTable* gap = TableAt(kGapEntry);
    uint32_t code = 0;
    // Deleting a row through a table it does not belong to fails with RC_BAD_INSTANCE_HANDLE and
    // leaves the row in place, as the next delete shows.
    EXPECT_FALSE(MibTable_DeleteRow(*gap, r, &code));
    EXPECT_EQ(code, RC_BAD_INSTANCE_HANDLE);
    ASSERT_TRUE(MibTable_DeleteRow(*table_, r, &code));
    // Deleting the row also ends the handles of its columns.
    EXPECT_EQ(store.FindRow(rowHandle), nullptr);
    EXPECT_EQ(store.FindVariable(colHandle), nullptr);
    // The subtrees have handles of their own.
    AgentServer* s = AgentServer_Current();
    // SetUp added two subtrees.
    ASSERT_EQ(s->subtrees.size(), 2u);
    EXPECT_EQ(HandleRegistry::Instance().Find(s->subtrees[1]->handle, HANDLE_KIND_SUBTREE), s->subtrees[1]);
}

// The node found for an OID follows the tree through loads and unloads,
// also where the last answer was a node without children.
TEST(ServerNodeLookup, FollowsModuleLoadsAndUnloads) {
    // The test loads the base module itself and unloads it at the end.
    ASSERT_TRUE(MbkLoadModule("SNMPv2-SMI"));
    const Ids enterprises = {1, 3, 6, 1, 4, 1};
    Ids column = kEntry;
    column.push_back(2);
    Ids instance = column;
    instance.push_back(5);
    // Asks for an instance of column 2, row 5, which is deeper than any node, so the answer is the
    // deepest loaded node on its path.
    auto nodeFor = [&] {
        AsnObjectIdentifier o{UINT(instance.size()), instance.data()};
        return FindNodeForOid(o);
    };
    auto mapped = [](Ids oid) {
        smiOID o{smiUINT32(oid.size()), oid.data()};
        return MbkMapOidToNode(&o);
    };
    const struct {
        const char* step;
        std::function<bool()> change;
        Ids expected;
    } steps[] = {
        {"only the base module", [] { return true; }, enterprises},
        {"the table's module loaded", [] { return MbkLoadModule("QUORVIX-TEST-MIB") != FALSE; }, column},
        {"the table's module unloaded", [] { return MbkUnloadModule("QUORVIX-TEST-MIB") != FALSE; }, enterprises},
    };
    // Each step changes what is loaded and then checks the answer against the node mapped from the
    // expected OID: enterprises, the column, then enterprises again.
    for (const auto& st : steps) {
        ASSERT_TRUE(st.change()) << st.step;
        const HMBKNODE want = mapped(st.expected);
        ASSERT_NE(want, nullptr) << st.step;
        EXPECT_EQ(nodeFor(), want) << st.step;
        EXPECT_EQ(nodeFor(), want) << st.step << ", asked again";
    }
    MbkUnloadModule("SNMPv2-SMI");
}

}  // namespace
}  // namespace vsrvtest
