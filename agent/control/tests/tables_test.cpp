// Table cells through CSnmpAgent against the running agent server
// (QUORVIX-QVBEEP-MIB's frequency table), seen with net-snmp's tools.
#include "daemonfixture.h"

#include <vendrax.h>

#include <testsupport/agentdaemon.h>
#include <testsupport/netsnmp.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using qvole::Variant;
using vdxtest::AgentOnDaemon;
using vdxtest::EventLog;

// The fixture opens the subtree at kRoot; every table call here names the entry kEntry, and a
// walked cell's OID is kEntry, then the column, then the row's index, so "." + kEntry + ".2.1" is
// column kDescr of row "1".
const std::string kRoot = "1.3.6.1.4.1.32473.99";
const std::string kEntry = kRoot + ".1.9.1";
// The walks show kDescr as a STRING column and kHertz as an INTEGER column.
constexpr unsigned long kDescr = 2, kHertz = 3;

// Each test starts with an agent_ already connected to the running server through AgentOnDaemon,
// and with log_ collecting its messages.
class TableTest : public AgentOnDaemon {
protected:
    TableTest() : AgentOnDaemon(kRoot, "QUORVIX-QVBEEP-MIB", "beep", "vendrax tables") {}

    void SetUp() override {
        // The base runs first so that agent_ is connected before Table() asks it for the table's
        // record.
        AgentOnDaemon::SetUp();
        // Table records live as long as the library; rows of earlier tests go.
        if (!HasFatalFailure())
            Table()->ClearTable();
    }
    // Walks every cell of every row under the entry with the read community; a failed walk is
    // recorded but its output is still returned, so the caller's assertion prints it.
    std::string Walk() {
        const auto r = Tool("snmpwalk", "public", {kEntry});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }
    static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
    // The library's record for the table: m_hEntry is the server's handle, and m_Instances holds
    // one record per row the library knows, in the order it made them.
    CSnmpTable* Table() { return agent_.GetTableEntryHandle(kEntry.c_str(), nullptr, 0); }
};

// Rows "1" and "2" are made by writing and row "5" by reading, so the three records are in that
// order and m_Instances[2] is row "5".
TEST_F(TableTest, RowsAreAddedWrittenReadAndDeleted) {
    int set1 = FALSE, set2 = FALSE, read = FALSE;
    Variant hertz;
    // Quiet runs the calls and returns their trace, which the expectations below search.
    const std::string trace = Quiet([&] {
        set1 = agent_.SetTableValue(kEntry.c_str(), "1", kDescr, Variant(std::string_view("low")));
        set2 = agent_.SetTableValue(kEntry.c_str(), "2", kHertz, Variant(LONG(880)));
        // Reading a cell of a row nobody made adds and enables it.
        read = agent_.GetTableValue(kEntry.c_str(), "5", kHertz, &hertz);
    });
    EXPECT_EQ(set1, TRUE) << trace;
    EXPECT_EQ(set2, TRUE) << trace;
    EXPECT_EQ(read, TRUE) << trace;
    EXPECT_EQ(hertz.vt, VT_I4);
    // The add of a row is followed by setting its options, and that row's OK stands on a line of
    // its own.
    EXPECT_TRUE(Has(trace, "\nWsvdAddTableEntry ... \nWsvdSetTableEntryOptions ... OK\nOK")) << trace;
    EXPECT_TRUE(Has(trace, "\nWsvdSetData ")) << trace;

    std::string walk = Walk();
    EXPECT_TRUE(Has(walk, "." + kEntry + ".2.1 = STRING: \"low\"")) << walk;
    EXPECT_TRUE(Has(walk, "." + kEntry + ".3.2 = INTEGER: 880")) << walk;
    EXPECT_TRUE(Has(walk, "." + kEntry + ".3.5 = INTEGER:")) << walk;

    ASSERT_EQ(Table()->m_Instances.size(), 3u);
    EXPECT_NE(Table()->m_hEntry, 0u);
    EXPECT_EQ(std::string(Table()->m_Instances[2]->m_szIndex), "5");

    // The first delete removes row 1; the second finds no record for it; the third names an entry
    // with no table record.
    EXPECT_TRUE(agent_.DeleteTableEntry(kEntry.c_str(), "1"));
    EXPECT_FALSE(agent_.DeleteTableEntry(kEntry.c_str(), "1")) << "no record left";
    EXPECT_FALSE(agent_.DeleteTableEntry((kRoot + ".1.8.1").c_str(), "1")) << "no table record";
    walk = Walk();
    EXPECT_FALSE(Has(walk, "." + kEntry + ".2.1 =")) << walk;
    EXPECT_TRUE(Has(walk, "." + kEntry + ".2.2 =")) << walk;
    EXPECT_TRUE(log_.errors().empty());
}

// snmpset with the write community makes row 7 on the server before the library has a record for
// it, so the library's add of that row is refused.
TEST_F(TableTest, RowMadeBySnmpIsRefusedAndWrittenByItsCellText) {
    auto r = Tool("snmpset", "private", {kEntry + ".2.7", "s", "seven"});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    int ok = FALSE;
    const std::string trace =
        Quiet([&] { ok = agent_.SetTableValue(kEntry.c_str(), "7", kDescr, Variant(std::string_view("changed"))); });
    // The refusal is traced as an error, yet the call still succeeds and the cell is written, as
    // the snmpget below shows.
    EXPECT_EQ(ok, TRUE) << trace;
    EXPECT_TRUE(Has(trace, "\n<ERROR> ")) << trace;
    // The row's "OK" after the refusal stands on a line of its own.
    EXPECT_TRUE(std::regex_search(trace, std::regex("\n<ERROR> [^\n]+\nOK"))) << trace;
    ASSERT_EQ(Table()->m_Instances.size(), 1u);
    EXPECT_EQ(Table()->m_Instances[0]->m_hInstance, 0u) << "the refused row's record has no handles";
    r = Tool("snmpget", "public", {kEntry + ".2.7"});
    EXPECT_TRUE(Has(r.out, "STRING: \"changed\"")) << r.out << r.err;
    // Without handles the row cannot be deleted; its record stays.
    EXPECT_FALSE(agent_.DeleteTableEntry(kEntry.c_str(), "7"));
    EXPECT_EQ(Table()->m_Instances.size(), 1u);
    EXPECT_TRUE(log_.errors().empty());
}

// Row 3 comes from SNMP and rows 1 and 4294967295 from the library, so before enumerating the
// library holds records for only two of the three rows.
TEST_F(TableTest, EnumerationMirrorsTheServersRows) {
    // SNMP cannot create row 4294967295 (outside the index's range); a client can.
    auto r = Tool("snmpset", "private", {kEntry + ".2.3", "s", "three"});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    Quiet([&] {
        agent_.SetTableValue(kEntry.c_str(), "1", kDescr, Variant(std::string_view("one")));
        agent_.SetTableValue(kEntry.c_str(), "4294967295", kDescr, Variant(std::string_view("max")));
    });
    ASSERT_EQ(Table()->m_Instances.size(), 2u);

    // Index 0 begins an enumeration: it returns no index and empties m_Instances.
    EXPECT_EQ(agent_.EnumTableEntry(kEntry.c_str(), 0), "");
    EXPECT_TRUE(Table()->m_Instances.empty()) << "index 0 forgets the records";
    std::vector<std::string> seen;
    // Indexes from 1 read one row each until an empty index ends the rows; the bound of 10 stops
    // the loop should the end never come.
    for (long i = 1; i <= 10; ++i) {
        const CString index = agent_.EnumTableEntry(kEntry.c_str(), i);
        if (index.empty()) break;
        seen.push_back(index);
    }
    // All three rows come back, the SNMP-made row 3 among them, in the order 1, 3, 4294967295.
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "3", "4294967295"}));
    ASSERT_EQ(Table()->m_Instances.size(), 3u);
    // Each enumerated row gets a record with the server's instance handle and the table's entry
    // handle.
    for (const CTableEntryInstance* row : Table()->m_Instances) {
        EXPECT_NE(row->m_hInstance, 0u);
        EXPECT_EQ(row->m_hEntry, Table()->m_hEntry);
    }
    EXPECT_TRUE(log_.errors().empty()) << "the end of the rows is no error";

    // Again from 1 without 0: the rows are appended a second time.
    EXPECT_EQ(agent_.EnumTableEntry(kEntry.c_str(), 1), "1");
    EXPECT_EQ(Table()->m_Instances.size(), 4u);

    // A mirrored row has handles, so it can be deleted.
    EXPECT_TRUE(agent_.DeleteTableEntry(kEntry.c_str(), "3"));
    EXPECT_FALSE(Has(Walk(), "." + kEntry + ".2.3 ="));
}

// An index that is not a dotted number and an entry that is not an OID make the calls fail before
// anything is logged.
TEST_F(TableTest, UnparsableTextsFailQuietly) {
    Variant v;
    EXPECT_FALSE(agent_.SetTableValue(kEntry.c_str(), "x.y", kDescr, Variant(LONG(1))));
    EXPECT_FALSE(agent_.GetTableValue("not an oid", "1", kDescr, &v));
    EXPECT_EQ(agent_.EnumTableEntry("not an oid", 1), "");
    EXPECT_TRUE(log_.errors().empty());
}

// A copied table must hold its own OID text and its own row records, and each copied row must
// point at the copy; the pointer inequalities check that nothing is shared with the source.
TEST(TableCopy, CopiesOwnTheirTextsAndRows) {
    CSnmpTable table;
    table.m_szOid = new char[4]{'1', '.', '3', 0};
    auto* row = new CTableEntryInstance(&table);
    row->m_szIndex = new char[2]{'7', 0};
    row->m_hInstance = 9;
    table.m_Instances.push_back(row);
    CSnmpTable copy(table);
    ASSERT_EQ(copy.m_Instances.size(), 1u);
    EXPECT_NE(copy.m_szOid, table.m_szOid);
    EXPECT_NE(copy.m_Instances[0], row);
    EXPECT_EQ(copy.m_Instances[0]->m_pTable, &copy);
    EXPECT_EQ(std::string(copy.m_Instances[0]->m_szIndex), "7");
    CSnmpTable assigned;
    // Assignment follows the same rule as copying: the rows it brings point at the assigned table.
    assigned = copy;
    EXPECT_EQ(assigned.m_Instances[0]->m_pTable, &assigned);
}

}  // namespace
