// Each command's answers through the window: its result codes, the bytes of
// its replies, hostile lengths, and the snapshots.
#include "cw_fixture.h"

namespace cwtest {
namespace {

using vsrvtest::kEntry;
using vsrvtest::kIntegerRO;
using vsrvtest::kIntegerRW;
using vsrvtest::kRowEntry;
using vsrvtest::kStringRW;
using vsrvtest::TestOid;

using CwCommands = CwServerTest;

// Each of these command numbers is refused with result 0 and RC_BAD_COMMAND. The record's first
// word holds the client's own valid handle, so the refusal can come only from the number: 0, 12
// and numbers from 22 up are unknown here.
TEST_F(CwCommands, UnknownCommandsAndUnknownSenders) {
    StartServer();
    auto c = NewClient();
    ASSERT_NE(c->Connect("c"), 0u);
    for (uint32_t command : {0u, 12u, 22u, 32u, 99u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(command);
        uint8_t record[64] = {};
        const AgentHandle h = c->agent();
        std::memcpy(record, &h, 4);
        Reply rep = c->SendBytes(command, record, sizeof record);
        EXPECT_TRUE(rep.answered);
        EXPECT_EQ(rep.result, 0u);
        EXPECT_EQ(rep.code, RC_BAD_COMMAND);
    }
    // Every command but the first names its sender first: an unknown one,
    // 0, or a handle of another kind answers RC_BAD_AGENT_HANDLE.
    const DataHandle scalar = DataHandleOf(*c, kIntegerRO);
    ASSERT_NE(scalar, 0u);
    for (uint32_t bad : {0u, 0xDEADBEEFu, scalar}) {
        // Commands 2 to 21, without 12, are the ones checked for a sender. Each record has its
        // command's own size with only the sender word set, so the sender word is the one thing
        // wrong in it.
        for (uint32_t command = 2; command <= 21; ++command) {
            if (command == 12)
                continue;
            SCOPED_TRACE(testing::Message() << "command " << command << " sender " << bad);
            std::vector<uint8_t> record(CommandRecordSize(command));
            std::memcpy(record.data(), &bad, 4);
            Reply rep = c->SendBytes(command, record.data(), record.size());
            EXPECT_EQ(rep.result, 0u);
            EXPECT_EQ(rep.code, RC_BAD_AGENT_HANDLE);
        }
    }
}

TEST_F(CwCommands, FindingObjectsTablesAndRows) {
    StartServer();
    auto c = NewClient();
    const AgentHandle me = c->Connect("c");
    ASSERT_NE(me, 0u);
    const DataHandle scalar = DataHandleOf(*c, kIntegerRW);
    ASSERT_NE(scalar, 0u);
    // Lookup by OID resolves to the scalar's node beneath any suffix: the instance .0 and a deeper
    // .0.7.7 both return the node's own handle.
    EXPECT_EQ(DataHandleOf(*c, vsrvtest::Cat(kIntegerRW, {0})), scalar);
    EXPECT_EQ(DataHandleOf(*c, vsrvtest::Cat(kIntegerRW, {0, 7, 7})), scalar);

    const TableEntryHandle table = TableOf(*c, kEntry);
    ASSERT_NE(table, 0u);
    // Only the entry node yields a table handle. The table node above it, a column below it and a
    // scalar all answer 0.
    EXPECT_EQ(TableOf(*c, TestOid({1, 3})), 0u);         // the table node
    EXPECT_EQ(TableOf(*c, TestOid({1, 3, 1, 2})), 0u);   // a column
    EXPECT_EQ(TableOf(*c, kIntegerRW), 0u);

    Reply rep;
    const TableEntryInstanceHandle on = AddRowThroughWindow(*c, kEntry, {5}, ROW_OPTION_ENABLED, &rep);
    ASSERT_NE(on, 0u) << rep.code;
    const TableEntryInstanceHandle off = AddRowThroughWindow(*c, kEntry, {6}, 0);
    ASSERT_NE(off, 0u);
    // The disabled row 6 still counts as a duplicate: adding it again, enabled this time, is
    // refused.
    AddRowThroughWindow(*c, kEntry, {6}, ROW_OPTION_ENABLED, &rep);
    EXPECT_EQ(rep.code, RC_DUPLICATE_INSTANCE);
    AddRowThroughWindow(*c, kIntegerRW, {7}, 0, &rep);   // not a table
    EXPECT_EQ(rep.code, RC_BAD_OID);

    // Lookup by OID sees only enabled rows. So the disabled row's column fails with RC_BAD_OID,
    // the same code as a column past the last one and an empty OID.
    const DataHandle descr5 = DataHandleOf(*c, vsrvtest::Cat(kEntry, {2, 5}));
    EXPECT_NE(descr5, 0u);
    DataHandleOf(*c, vsrvtest::Cat(kEntry, {2, 6}), &rep);   // disabled row
    EXPECT_EQ(rep.code, RC_BAD_OID);
    DataHandleOf(*c, vsrvtest::Cat(kEntry, {9, 5}), &rep);   // beyond the columns
    EXPECT_EQ(rep.code, RC_BAD_OID);
    DataHandleOf(*c, {}, &rep);
    EXPECT_EQ(rep.code, RC_BAD_OID);

    // The row is found even while disabled; its column through the table.
    GetTableEntryInstanceHandleRequest find{};
    // The handle lookup by instance, unlike the OID lookup, finds the disabled row. An absent
    // instance answers RC_BAD_OID, and a data handle given as the table answers
    // RC_BAD_TABLE_ENTRY_HANDLE.
    find.agent = me;
    find.tableEntry = table;
    FillOid(find.instanceOid, {6});
    ASSERT_EQ(c->Send(CW_GET_TABLE_ENTRY_INSTANCE_HANDLE, find).result, 1u);
    EXPECT_EQ(find.instance, off);
    FillOid(find.instanceOid, {8});
    EXPECT_EQ(c->Send(CW_GET_TABLE_ENTRY_INSTANCE_HANDLE, find).code, RC_BAD_OID);
    find.tableEntry = scalar;
    EXPECT_EQ(c->Send(CW_GET_TABLE_ENTRY_INSTANCE_HANDLE, find).code, RC_BAD_TABLE_ENTRY_HANDLE);

    // Each case spoils one field. A data handle as the table gives RC_BAD_OID here, not
    // RC_BAD_TABLE_ENTRY_HANDLE. Row 0 or a data handle as the row gives RC_BAD_INSTANCE_HANDLE.
    // Column 0 or 4 gives RC_BAD_TABLE_ENTRY_INDEX, and since column 3 is used below, the valid
    // columns of this entry run from 1 to 3.
    struct ColumnCase {
        uint32_t table, row, column, code;
    } columns[] = {
        {table, on, 2, RC_SUCCESS},
        {scalar, on, 2, RC_BAD_OID},
        {table, 0, 2, RC_BAD_INSTANCE_HANDLE},
        {table, scalar, 2, RC_BAD_INSTANCE_HANDLE},
        {table, on, 0, RC_BAD_TABLE_ENTRY_INDEX},
        {table, on, 4, RC_BAD_TABLE_ENTRY_INDEX},
    };
    for (const auto& k : columns) {
        GetTableDataHandleRequest r{};
        r.agent = me;
        r.tableEntry = k.table;
        r.instance = k.row;
        r.column = k.column;
        Reply got = c->Send(CW_GET_TABLE_DATA_HANDLE, r);
        EXPECT_EQ(got.code, k.code) << k.column;
        // Column 2 of row 5, reached through the table and row handles, yields the same data
        // handle as the OID lookup did, so both paths name one object.
        if (k.code == RC_SUCCESS) {
            EXPECT_EQ(r.data, descr5);
        }
    }

    // Options: row 0 is the table's own word; bad handles answer RC_BAD_TABLE_ENTRY_HANDLE
    // and RC_BAD_INSTANCE_HANDLE.
    TableEntryOptionsRequest opt{};
    opt.agent = me;
    opt.tableEntry = table;
    opt.options = 0x55;
    ASSERT_EQ(c->Send(CW_SET_TABLE_ENTRY_OPTIONS, opt).result, 1u);
    opt.options = 0;
    ASSERT_EQ(c->Send(CW_GET_TABLE_ENTRY_OPTIONS, opt).result, 1u);
    EXPECT_EQ(opt.options, 0x55u);
    // A row's options word is its own: the row added with options 0 reads 0, and the table's 0x55
    // does not show through.
    opt.instance = off;
    ASSERT_EQ(c->Send(CW_GET_TABLE_ENTRY_OPTIONS, opt).result, 1u);
    EXPECT_EQ(opt.options, 0u);
    for (uint32_t command : {CW_SET_TABLE_ENTRY_OPTIONS, CW_GET_TABLE_ENTRY_OPTIONS}) {
        TableEntryOptionsRequest bad{};
        bad.agent = me;
        bad.tableEntry = descr5;
        EXPECT_EQ(c->Send(command, bad).code, RC_BAD_TABLE_ENTRY_HANDLE);
        bad.tableEntry = table;
        bad.instance = descr5;
        EXPECT_EQ(c->Send(command, bad).code, RC_BAD_INSTANCE_HANDLE);
    }

    // A value written into the disabled row is kept; SNMP sees the row once
    // it is enabled.
    GetTableDataHandleRequest col{};
    col.agent = me;
    col.tableEntry = table;
    col.instance = off;
    col.column = 3;
    ASSERT_EQ(c->Send(CW_GET_TABLE_DATA_HANDLE, col).result, 1u);
    SetDataRequest set = IntegerValue(*c, col.data, 606);
    ASSERT_EQ(c->Send(CW_SET_DATA, set).result, 1u);
    vsrvtest::Bindings hidden({vsrvtest::Cat(kEntry, {3, 6})});
    ASSERT_TRUE(vsrvtest::Query(SNMP_PDU_GET, hidden).ok);
    // Writing exactly ROW_OPTION_ENABLED replaces the row's word. After that, SNMP answers with
    // the value written while the row was hidden.
    opt.instance = off;
    opt.options = ROW_OPTION_ENABLED;
    ASSERT_EQ(c->Send(CW_SET_TABLE_ENTRY_OPTIONS, opt).result, 1u);
    vsrvtest::Bindings shown({vsrvtest::Cat(kEntry, {3, 6})});
    auto answer = vsrvtest::Query(SNMP_PDU_GET, shown);
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.status, SNMP_ERRORSTATUS_NOERROR);
    EXPECT_EQ(shown.Number(0), 606u);

    // Deleting: bad table RC_BAD_TABLE_ENTRY_HANDLE, bad or foreign row
    // RC_BAD_INSTANCE_HANDLE, then the row is gone.
    DeleteTableEntryRequest del{};
    del.agent = me;
    del.tableEntry = scalar;
    del.instance = on;
    EXPECT_EQ(c->Send(CW_DELETE_TABLE_ENTRY, del).code, RC_BAD_TABLE_ENTRY_HANDLE);
    del.tableEntry = table;
    del.instance = 0;
    EXPECT_EQ(c->Send(CW_DELETE_TABLE_ENTRY, del).code, RC_BAD_INSTANCE_HANDLE);
    del.instance = on;
    EXPECT_EQ(c->Send(CW_DELETE_TABLE_ENTRY, del).result, 1u);
    // A second delete of the same row is refused with RC_BAD_INSTANCE_HANDLE. Afterwards the OID
    // lookup fails and the column handle taken earlier answers RC_BAD_DATA_HANDLE, so a row's data
    // handles go with it.
    EXPECT_EQ(c->Send(CW_DELETE_TABLE_ENTRY, del).code, RC_BAD_INSTANCE_HANDLE);
    DataHandleOf(*c, vsrvtest::Cat(kEntry, {2, 5}), &rep);
    EXPECT_EQ(rep.code, RC_BAD_OID);
    GetDataRequest stale{};
    stale.agent = me;
    stale.data = descr5;
    EXPECT_EQ(c->Send(CW_GET_DATA, stale).code, RC_BAD_DATA_HANDLE);
}

TEST_F(CwCommands, ValuesTravelInlineAndBadLengthsAreRefused) {
    StartServer();
    auto c = NewClient();
    const AgentHandle me = c->Connect("c");
    const DataHandle text = DataHandleOf(*c, kStringRW);
    const DataHandle number = DataHandleOf(*c, kIntegerRW);
    ASSERT_NE(text, 0u);

    // 1,407 octets travel; the reply carries them with the pointer word 0.
    SetDataRequest set{};
    set.agent = me;
    set.data = text;
    set.value.syntax = SNMP_SYNTAX_OCTETS;
    set.value.word1 = CW_MAX_VALUE_OCTETS;
    // The cycling 'a' to 'z' pattern ties each octet to its position, so the comparison of the
    // reply catches a shift as well as a cut.
    for (uint32_t i = 0; i < CW_MAX_VALUE_OCTETS; ++i)
        set.value.data.octets[i] = uint8_t('a' + i % 26);
    ASSERT_EQ(c->Send(CW_SET_DATA, set).result, 1u);
    GetDataRequest get{};
    get.agent = me;
    get.data = text;
    get.wantOid = 1;
    // word2 is primed with all ones, so a 0 in that word of the reply proves the server wrote it.
    get.value.word2 = 0xFFFFFFFFu;
    ASSERT_EQ(c->Send(CW_GET_DATA, get).result, 1u);
    std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(&get), reinterpret_cast<uint8_t*>(&get) + sizeof get);
    // The reply is read as bytes. The instance OID's length is at 16 and its ids start at 24. 512
    // bytes past the first id come the value's syntax at 536, its length at 540, the pointer word
    // at 544 and the octets from 548.
    EXPECT_EQ(WordAt(bytes, 16), uint32_t(kStringRW.size()));   // a scalar's instance OID: its node
    EXPECT_EQ(WordAt(bytes, 20), 0u);
    for (size_t i = 0; i < kStringRW.size(); ++i)
        EXPECT_EQ(WordAt(bytes, 24 + 4 * i), kStringRW[i]);
    // The slot after the last id stays 0: nothing is written past the OID's length.
    EXPECT_EQ(WordAt(bytes, 24 + 4 * kStringRW.size()), 0u);
    EXPECT_EQ(WordAt(bytes, 536), uint32_t(SNMP_SYNTAX_OCTETS));
    EXPECT_EQ(WordAt(bytes, 540), CW_MAX_VALUE_OCTETS);
    EXPECT_EQ(WordAt(bytes, 544), 0u);
    EXPECT_EQ(0, std::memcmp(&bytes[548], set.value.data.octets, CW_MAX_VALUE_OCTETS));
    // Without the flag the OID is left as sent.
    GetDataRequest plain{};
    plain.agent = me;
    plain.data = number;
    plain.instanceOid.length = 77;
    ASSERT_EQ(c->Send(CW_GET_DATA, plain).result, 1u);
    EXPECT_EQ(plain.instanceOid.length, 77u);
    EXPECT_EQ(plain.value.syntax, uint32_t(SNMP_SYNTAX_INT));

    // The first case is CW_VALUE_DATA_SIZE, one octet more than the 1,407 that fit. The third case
    // shows the bounds are judged before the syntax: an over-long OID sent to an octet-string
    // handle gives RC_BAD_DATA_OBJECT, not RC_BAD_SYNTAX. The last case, an in-bounds length of 3
    // with the wrong syntax, then gives RC_BAD_SYNTAX.
    struct SetCase {
        const char* what;
        uint32_t data, syntax, word1, code;
    } cases[] = {
        {"1408 octets", text, SNMP_SYNTAX_OCTETS, CW_VALUE_DATA_SIZE, RC_BAD_DATA_OBJECT},
        {"a length far beyond the record", text, SNMP_SYNTAX_OCTETS, 0x7FFFFFFF, RC_BAD_DATA_OBJECT},
        {"128 sub-identifiers", text, SNMP_SYNTAX_OID, CW_OID_CAPACITY, RC_BAD_DATA_OBJECT},
        {"not a data handle", me, SNMP_SYNTAX_INT, 1, RC_BAD_DATA_HANDLE},
        {"another syntax", text, SNMP_SYNTAX_INT, 1, RC_BAD_SYNTAX},
        {"another syntax with a long length", number, SNMP_SYNTAX_OCTETS, 3, RC_BAD_SYNTAX},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        SetDataRequest r{};
        r.agent = me;
        r.data = k.data;
        r.value.syntax = k.syntax;
        r.value.word1 = k.word1;
        Reply rep = c->Send(CW_SET_DATA, r);
        EXPECT_EQ(rep.result, 0u);
        EXPECT_EQ(rep.code, k.code);
    }
    GetDataRequest bad{};
    bad.agent = me;
    // The client's own agent handle is not a data handle, for reading as for writing.
    bad.data = me;
    EXPECT_EQ(c->Send(CW_GET_DATA, bad).code, RC_BAD_DATA_HANDLE);

    // OIDs longer than the inline array never reach a lookup.
    GetDataHandleRequest longOid{};
    longOid.agent = me;
    // Lengths of 128 and beyond, up to values near the top of 32 bits, are refused as RC_BAD_OID.
    // This holds for a data-handle lookup, an entry's instance and a subtree root alike.
    longOid.oid.length = 128;
    EXPECT_EQ(c->Send(CW_GET_DATA_HANDLE, longOid).code, RC_BAD_OID);
    longOid.oid.length = 0xFFFFFFF0u;
    EXPECT_EQ(c->Send(CW_GET_DATA_HANDLE, longOid).code, RC_BAD_OID);
    AddTableEntryRequest add{};
    add.agent = me;
    FillOid(add.entryOid, kEntry);
    add.instanceOid.length = 500;
    EXPECT_EQ(c->Send(CW_ADD_TABLE_ENTRY, add).code, RC_BAD_OID);
    OpenSubtreeRequest open{};
    open.agent = me;
    open.root.length = 4000;
    EXPECT_EQ(c->Send(CW_OPEN_SUBTREE, open).code, RC_BAD_OID);

    // Subscriptions: read back as set; unknown handles RC_BAD_DATA_HANDLE.
    ASSERT_EQ(Subscribe(*c, number, EVT_PRE_GET | EVT_SET, 0xC0C0).result, 1u);
    DataOptionsRequest q{};
    q.agent = me;
    q.target = number;
    ASSERT_EQ(c->Send(CW_GET_DATA_OPTIONS, q).result, 1u);
    EXPECT_EQ(q.eventMask, EVT_PRE_GET | EVT_SET);
    EXPECT_EQ(q.cookie, 0xC0C0u);
    q.target = text;
    q.cookie = 0x99;
    ASSERT_EQ(c->Send(CW_GET_DATA_OPTIONS, q).result, 1u);
    EXPECT_EQ(q.eventMask, 0u);
    EXPECT_EQ(q.cookie, 0x99u);   // no subscription: the cookie as sent
    const TableEntryHandle table = TableOf(*c, kEntry);
    EXPECT_EQ(Subscribe(*c, table, EVT_CREATE_ENTRY, 1).result, 1u);
    // A table handle can be subscribed for EVT_CREATE_ENTRY, but an agent handle cannot be
    // subscribed at all.
    EXPECT_EQ(Subscribe(*c, me, EVT_GET, 1).code, RC_BAD_DATA_HANDLE);
    q.target = table;   // tables have no subscription to read
    EXPECT_EQ(c->Send(CW_GET_DATA_OPTIONS, q).code, RC_BAD_DATA_HANDLE);
}

TEST_F(CwCommands, SubtreesOpenAndRelease) {
    StartServer();
    auto c = NewClient();
    const AgentHandle me = c->Connect("c");
    OpenSubtreeRequest open{};
    open.agent = me;
    FillOid(open.root, vsrvtest::kTestRoot);
    // Only the test MIB's exact root opens; it returns a nonzero handle. A second release of that
    // handle succeeds too, while a handle of another kind is refused with RC_BAD_SUBTREE_HANDLE.
    ASSERT_EQ(c->Send(CW_OPEN_SUBTREE, open).result, 1u);
    ASSERT_NE(open.subtree, 0u);
    ReleaseSubtreeRequest rel{me, open.subtree};
    EXPECT_EQ(c->Send(CW_RELEASE_SUBTREE, rel).result, 1u);
    EXPECT_EQ(c->Send(CW_RELEASE_SUBTREE, rel).result, 1u);   // releasing only checks
    rel.subtree = me;
    EXPECT_EQ(c->Send(CW_RELEASE_SUBTREE, rel).code, RC_BAD_SUBTREE_HANDLE);
    FillOid(open.root, TestOid({1}));   // below the root is not the root
    EXPECT_EQ(c->Send(CW_OPEN_SUBTREE, open).code, RC_BAD_OID);
}

TEST_F(CwCommands, SnapshotsAnswerIndexOutOfRangeForWhatIsMissingOrGone) {
    // The second entry names a module that does not load. Its slot stays in the numbering but
    // answers RC_INDEX_OUT_OF_RANGE, and the third subtree keeps index 3.
    vsrvtest::AddSubtree("1", "1.3.6.1.4.1.32473.3", "QUORVIX-TEST-MIB");
    vsrvtest::AddSubtree("2", "1.3.6.1.4.1.32473.5", "NO-SUCH-MIB");
    vsrvtest::AddSubtree("3", "1.3.6.1.4.1.32473.9", "QUORVIX-QVBEEP-MIB");
    StartServer();
    auto a = NewClient(1);
    auto b = NewClient(2);
    const AgentHandle ha = a->Connect("a");
    const AgentHandle hb = b->Connect("b");
    ASSERT_NE(hb, 0u);

    // Index 0 takes the snapshot, and later indices, counted from 1, read from it. The lambda
    // returns 0 on success and the refusal code otherwise.
    auto enumClient = [&](uint32_t index, ClientInformation* out = nullptr) {
        ClientInformationRequest r{};
        r.agent = ha;
        r.index = index;
        Reply rep = a->Send(CW_ENUM_CLIENT, r);
        if (out)
            *out = r.info;
        return rep.result ? 0u : rep.code;
    };
    EXPECT_EQ(enumClient(1), RC_INDEX_OUT_OF_RANGE);   // no snapshot yet
    EXPECT_EQ(enumClient(0), 0u);
    ClientInformation info{};
    EXPECT_EQ(enumClient(1, &info), 0u);
    EXPECT_EQ(info.client, ha);
    EXPECT_EQ(enumClient(2, &info), 0u);
    EXPECT_EQ(info.client, hb);
    EXPECT_EQ(enumClient(3), RC_INDEX_OUT_OF_RANGE);
    AgentRequest bye{hb};
    ASSERT_EQ(b->Send(CW_DISCONNECT_AGENT, bye).result, 1u);
    b->Forget();
    // Slot 2 of the snapshot taken before b left now answers RC_INDEX_OUT_OF_RANGE instead of b's
    // old information.
    EXPECT_EQ(enumClient(2), RC_INDEX_OUT_OF_RANGE);   // the snapshot does not follow
    ClientInformationRequest gone{};
    gone.agent = ha;
    gone.client = hb;
    EXPECT_EQ(a->Send(CW_GET_CLIENT_INFORMATION, gone).code, RC_BAD_CLIENT_HANDLE);

    // The dropped subtree keeps its slot.
    auto enumSubtree = [&](uint32_t index, std::string* identity = nullptr) {
        EnumSubtreeRequest r{};
        r.agent = ha;
        r.index = index;
        // Prefilling with 'z' shows the server writes all 128 bytes of the field. Here the
        // 16-octet module name is followed by 112 zero bytes.
        std::memset(r.moduleIdentity, 'z', sizeof r.moduleIdentity);
        Reply rep = a->Send(CW_ENUM_SUBTREE, r);
        if (identity)
            *identity = std::string(r.moduleIdentity, sizeof r.moduleIdentity);
        return rep.result ? 0u : rep.code;
    };
    EXPECT_EQ(enumSubtree(1), RC_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(enumSubtree(0), 0u);
    std::string identity;
    EXPECT_EQ(enumSubtree(1, &identity), 0u);
    EXPECT_EQ(identity, std::string("QUORVIX-TEST-MIB") + std::string(128 - 16, '\0'));
    EXPECT_EQ(enumSubtree(2), RC_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(enumSubtree(3, &identity), 0u);
    // This module name has 18 octets, so the first NUL is at index 18.
    EXPECT_EQ(identity.substr(0, 18), "QUORVIX-QVBEEP-MIB");
    EXPECT_EQ(identity[18], '\0');
    EXPECT_EQ(enumSubtree(4), RC_INDEX_OUT_OF_RANGE);

    // Rows: every row, enabled or not, in instance order; a deleted one
    // RC_INDEX_OUT_OF_RANGE.
    const TableEntryHandle table = TableOf(*a, kRowEntry);
    ASSERT_NE(table, 0u);
    // Row 2 is added first, and disabled, yet enumeration lists row 1 first: the order is by
    // instance, not by addition.
    const TableEntryInstanceHandle r2 = AddRowThroughWindow(*a, kRowEntry, {2}, 0);
    const TableEntryInstanceHandle r1 = AddRowThroughWindow(*a, kRowEntry, {1}, ROW_OPTION_ENABLED | 1);
    auto enumRows = [&](uint32_t index, TableEntryHandle t, TableEntryInstanceInfo* out = nullptr) {
        EnumTableEntryInstanceRequest r{};
        r.agent = ha;
        r.index = index;
        r.tableEntry = t;
        // The size word goes out as 1056 and comes back unchanged at offset 0.
        r.info.size = 1056;
        Reply rep = a->Send(CW_ENUM_TABLE_ENTRY_INSTANCE, r);
        if (out)
            *out = r.info;
        return rep.result ? 0u : rep.code;
    };
    EXPECT_EQ(enumRows(0, ha), RC_BAD_TABLE_ENTRY_HANDLE);
    EXPECT_EQ(enumRows(1, table), RC_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(enumRows(0, table), 0u);
    TableEntryInstanceInfo row{};
    EXPECT_EQ(enumRows(1, table, &row), 0u);
    std::vector<uint8_t> rb(reinterpret_cast<uint8_t*>(&row), reinterpret_cast<uint8_t*>(&row) + sizeof row);
    // The row handle is at 4, the owning agent at 8, and the options at 16 with the extra low bit
    // kept. The entry OID's length is at 24 with its ids from 28. 512 bytes later the instance OID
    // follows, with length 1 at 540 and id 1 at 544.
    EXPECT_EQ(WordAt(rb, 0), 1056u);
    EXPECT_EQ(WordAt(rb, 4), r1);
    EXPECT_EQ(WordAt(rb, 8), ha);
    EXPECT_EQ(WordAt(rb, 16), ROW_OPTION_ENABLED | 1);
    EXPECT_EQ(WordAt(rb, 20), 4u);
    EXPECT_EQ(WordAt(rb, 24), uint32_t(kRowEntry.size()));
    EXPECT_EQ(WordAt(rb, 28 + 4 * (kRowEntry.size() - 1)), kRowEntry.back());
    EXPECT_EQ(WordAt(rb, 540), 1u);
    EXPECT_EQ(WordAt(rb, 544), 1u);
    EXPECT_EQ(enumRows(2, table, &row), 0u);
    EXPECT_EQ(row.instance, r2);
    EXPECT_EQ(enumRows(3, table), RC_INDEX_OUT_OF_RANGE);
    DeleteTableEntryRequest del{ha, 0, table, r2};
    ASSERT_EQ(a->Send(CW_DELETE_TABLE_ENTRY, del).result, 1u);
    // After the delete, index 2 of the earlier snapshot is refused while index 1 still answers.
    // The gone row is not closed up in the snapshot.
    EXPECT_EQ(enumRows(2, table), RC_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(enumRows(1, table), 0u);
    // Snapshots are per table.
    const TableEntryHandle other = TableOf(*a, kEntry);
    // kEntry never had a snapshot taken with index 0, so its index 1 is refused even though
    // kRowEntry's index 1 was just read.
    EXPECT_EQ(enumRows(1, other), RC_INDEX_OUT_OF_RANGE);
}

}  // namespace
}  // namespace cwtest
