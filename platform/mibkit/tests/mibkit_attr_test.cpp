// Node attributes, named numbers, notification types and OID descriptors.
#include <cstring>

#include "mibkit_fixture.h"

using namespace mbktest;

namespace {

// Every test here starts with these six modules loaded; the Modules member unloads them in reverse
// order when the test ends.
class MibkitAttrTest : public MibkitTest {
protected:
    Modules mods_{"RFC1213-MIB", "IF-MIB", "SNMPv2-MIB", "QUORVIX-TEST-MIB",
                  "QUORVIX-TEST-V1-MIB", "QUORVIX-QVBEEP-MIB"};
};

// Each row is checked for kind, syntax, access, table-entry flag, defining module and the name
// round trip; the error codes each attribute reports are covered by the test after this one.
TEST_F(MibkitAttrTest, ObjectTypesReportKindSyntaxAccessEntryFlagAndModule) {
    struct Case {
        const char* name;
        long kind, syntax, access, entry;
        const char* module;
    } cases[] = {
        {"sysDescr", MBK_KIND_OBJECT_TYPE, SNMP_SYNTAX_OCTETS, MBK_ACCESS_READ_ONLY, 0, "RFC1213-MIB"},
        {"sysObjectID", 3, SNMP_SYNTAX_OID, 1, 0, "RFC1213-MIB"},
        {"sysUpTime", 3, SNMP_SYNTAX_TIMETICKS, 1, 0, "RFC1213-MIB"},
        {"sysContact", 3, SNMP_SYNTAX_OCTETS, MBK_ACCESS_READ_WRITE, 0, "RFC1213-MIB"},
        {"ifIndex", 3, SNMP_SYNTAX_INT, 1, 0, "RFC1213-MIB"},
        {"ifSpeed", 3, SNMP_SYNTAX_GAUGE32, 1, 0, "RFC1213-MIB"},
        {"ifInOctets", 3, SNMP_SYNTAX_CNTR32, 1, 0, "RFC1213-MIB"},
        {"ifAdminStatus", 3, SNMP_SYNTAX_INT, 2, 0, "RFC1213-MIB"},
        {"ipAdEntAddr", 3, SNMP_SYNTAX_IPADDR, 1, 0, "RFC1213-MIB"},
        {"ifTable", 3, SNMP_SYNTAX_SEQUENCE, MBK_ACCESS_NOT_ACCESSIBLE, 0, "RFC1213-MIB"},
        {"ifEntry", 3, SNMP_SYNTAX_SEQUENCE, 0, 1, "RFC1213-MIB"},
        {"ifHCInOctets", 3, SNMP_SYNTAX_CNTR64, 1, 0, "IF-MIB"},
        {"ifCounterDiscontinuityTime", 3, SNMP_SYNTAX_TIMETICKS, 1, 0, "IF-MIB"},
        {"ifStackStatus", 3, SNMP_SYNTAX_INT, MBK_ACCESS_READ_CREATE, 0, "IF-MIB"},
        {"ifXEntry", 3, SNMP_SYNTAX_SEQUENCE, 0, 1, "IF-MIB"},
        {"snmpInPkts", 3, SNMP_SYNTAX_CNTR32, 1, 0, "RFC1213-MIB"},
        {"snmpSetSerialNo", 3, SNMP_SYNTAX_INT, 2, 0, "SNMPv2-MIB"},
        {"qvTestIntegerRO", 3, SNMP_SYNTAX_INT, 1, 0, "QUORVIX-TEST-MIB"},
        {"qvTestStringRO", 3, SNMP_SYNTAX_OCTETS, 1, 0, "QUORVIX-TEST-MIB"},
        {"qvTestOidRO", 3, SNMP_SYNTAX_OID, 1, 0, "QUORVIX-TEST-MIB"},
        {"qvTestIpAddressRO", 3, SNMP_SYNTAX_IPADDR, 1, 0, "QUORVIX-TEST-MIB"},
        {"qvTestCounterRO", 3, SNMP_SYNTAX_CNTR32, 1, 0, "QUORVIX-TEST-MIB"},
        {"qvTestGaugeRO", 3, SNMP_SYNTAX_GAUGE32, 1, 0, "QUORVIX-TEST-MIB"},
        {"qvTestTimeTicksRO", 3, SNMP_SYNTAX_TIMETICKS, 1, 0, "QUORVIX-TEST-MIB"},
        {"qvTestOpaqueRO", 3, SNMP_SYNTAX_OPAQUE, 1, 0, "QUORVIX-TEST-MIB"},
        {"qvTestCounter64RO", 3, SNMP_SYNTAX_CNTR64, 1, 0, "QUORVIX-TEST-MIB"},
        {"qvTestEnumRO", 3, SNMP_SYNTAX_INT, 1, 0, "QUORVIX-TEST-MIB"},
        {"qvTestUnsignedRO", 3, SNMP_SYNTAX_GAUGE32, 1, 0, "QUORVIX-TEST-MIB"},
        {"qvTestBitsRO", 3, SNMP_SYNTAX_BITS, 1, 0, "QUORVIX-TEST-MIB"},
        {"qvTestIntegerRW", 3, SNMP_SYNTAX_INT, 2, 0, "QUORVIX-TEST-MIB"},
        {"qvTestStringRW", 3, SNMP_SYNTAX_OCTETS, 2, 0, "QUORVIX-TEST-MIB"},
        {"qvTestOidRW", 3, SNMP_SYNTAX_OID, 2, 0, "QUORVIX-TEST-MIB"},
        {"qvTestIpAddressRW", 3, SNMP_SYNTAX_IPADDR, 2, 0, "QUORVIX-TEST-MIB"},
        {"qvTestGaugeRW", 3, SNMP_SYNTAX_GAUGE32, 2, 0, "QUORVIX-TEST-MIB"},
        {"qvTestTimeTicksRW", 3, SNMP_SYNTAX_TIMETICKS, 2, 0, "QUORVIX-TEST-MIB"},
        {"qvTestOpaqueRW", 3, SNMP_SYNTAX_OPAQUE, 2, 0, "QUORVIX-TEST-MIB"},
        {"qvTestEnumRW", 3, SNMP_SYNTAX_INT, 2, 0, "QUORVIX-TEST-MIB"},
        {"qvTestIndex", 3, SNMP_SYNTAX_INT, MBK_ACCESS_NOT_ACCESSIBLE, 0, "QUORVIX-TEST-MIB"},
        {"qvTestEntry", 3, SNMP_SYNTAX_SEQUENCE, 0, 1, "QUORVIX-TEST-MIB"},
        {"qvTestRowName", 3, SNMP_SYNTAX_OCTETS, MBK_ACCESS_READ_CREATE, 0, "QUORVIX-TEST-MIB"},
        {"qvTestRowCount", 3, SNMP_SYNTAX_CNTR32, 1, 0, "QUORVIX-TEST-MIB"},
        {"qvTestRowStatus", 3, SNMP_SYNTAX_INT, 3, 0, "QUORVIX-TEST-MIB"},
        {"qvV1Counter", 3, SNMP_SYNTAX_CNTR32, 1, 0, "QUORVIX-TEST-V1-MIB"},
        {"qvV1Status", 3, SNMP_SYNTAX_INT, 2, 0, "QUORVIX-TEST-V1-MIB"},
        {"speakerControl", 3, SNMP_SYNTAX_INT, 2, 0, "QUORVIX-QVBEEP-MIB"},
        {"speakerFreqEntry", 3, SNMP_SYNTAX_SEQUENCE, 0, 1, "QUORVIX-QVBEEP-MIB"},
        {"speakerFreqDescr", 3, SNMP_SYNTAX_OCTETS, 2, 0, "QUORVIX-QVBEEP-MIB"},
    };
    // Failure messages carry the case name, so a wrong row is easy to find in the output.
    for (const auto& c : cases) {
        HMBKNODE n = Node(c.name);
        ASSERT_NE(n, nullptr) << c.name;
        EXPECT_EQ(Int(n, MBK_ATTR_KIND), c.kind) << c.name;
        EXPECT_EQ(Int(n, MBK_ATTR_SYNTAX), c.syntax) << c.name;
        EXPECT_EQ(Int(n, MBK_ATTR_ACCESS), c.access) << c.name;
        EXPECT_EQ(Int(n, MBK_ATTR_TABLE_ENTRY), c.entry) << c.name;
        EXPECT_EQ(Str(n, MBK_ATTR_MODULE), c.module) << c.name;
        // The name read back must equal the name looked up, so lookup and NAME agree.
        EXPECT_EQ(Str(n, MBK_ATTR_NAME), c.name);
    }
}

// Nodes that are not object types still have a kind and a zero entry flag, but asking them for
// SYNTAX or ACCESS fails.
TEST_F(MibkitAttrTest, OtherNodeKindsAndTheAttributesTheyLack) {
    struct Case {
        const char* name;
        long kind;
    } cases[] = {
        {"system", MBK_KIND_NODE},
        {"enterprises", MBK_KIND_NODE},
        {"qvTestMIB", MBK_KIND_MODULE_IDENTITY},
        {"quorvixAgent", MBK_KIND_OBJECT_IDENTITY},
        {"qvTestScalarGroup", MBK_KIND_OBJECT_GROUP},
        {"qvTestNotificationGroup", MBK_KIND_NOTIFICATION_GROUP},
        {"qvTestCompliance", MBK_KIND_MODULE_COMPLIANCE},
        {"qvTestEvent", MBK_KIND_NOTIFICATION_TYPE},
        {"qvV1Alarm", MBK_KIND_NOTIFICATION_TYPE},
        {"iso", MBK_KIND_NODE},
        // The sample module's object group is no entry: rows cannot be added to it.
        {"qvBeepObjects", MBK_KIND_NODE},
    };
    for (const auto& c : cases) {
        HMBKNODE n = Node(c.name);
        ASSERT_NE(n, nullptr) << c.name;
        EXPECT_EQ(Int(n, MBK_ATTR_KIND), c.kind) << c.name;
        EXPECT_EQ(Int(n, MBK_ATTR_TABLE_ENTRY), 0) << c.name;
        // Int turns a failed read into -1000 minus the last error, so this expects a failure with
        // MBK_ERR_BAD_ATTRIBUTE rather than some value.
        EXPECT_EQ(Int(n, MBK_ATTR_SYNTAX), -1000 - MBK_ERR_BAD_ATTRIBUTE) << c.name;
        EXPECT_EQ(Int(n, MBK_ATTR_ACCESS), -1000 - MBK_ERR_BAD_ATTRIBUTE) << c.name;
    }
    // Trap attributes are refused on an object type, whether read as a number or as a string.
    EXPECT_EQ(Int(Node("sysDescr"), MBK_ATTR_SPECIFIC_TRAP), -1000 - MBK_ERR_BAD_ATTRIBUTE);
    EXPECT_EQ(Str(Node("sysDescr"), MBK_ATTR_ENTERPRISE), "<fail 207>");
    // An attribute number the library does not know fails the same way as one the node lacks.
    EXPECT_EQ(Int(Node("sysDescr"), 99), -1000 - MBK_ERR_BAD_ATTRIBUTE);
    EXPECT_EQ(Str(Node("sysDescr"), 99), "<fail 207>");
    // The root has no defining module.
    EXPECT_EQ(Str(Node("iso"), MBK_ATTR_MODULE), "<fail 207>");
}

// On success len becomes the string length without its NUL; on failure it becomes the room needed,
// NUL included.
TEST_F(MibkitAttrTest, StringsReportTheirLengthOrTheRoomTheyNeed) {
    HMBKNODE n = Node("sysDescr");
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    DWORD len = 9;  // "sysDescr" and its NUL, exactly
    EXPECT_TRUE(MbkGetNodeString(n, MBK_ATTR_NAME, &len, buf));
    EXPECT_EQ(len, 8u);
    EXPECT_STREQ(buf, "sysDescr");
    // One byte short of the NUL: the call must fail rather than cut the name.
    len = 8;
    EXPECT_FALSE(MbkGetNodeString(n, MBK_ATTR_NAME, &len, buf));
    EXPECT_EQ(MbkGetLastError(), MBK_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 9u);
    // A missing length pointer is an argument error, not an attribute error.
    EXPECT_FALSE(MbkGetNodeString(n, MBK_ATTR_NAME, nullptr, buf));
    EXPECT_EQ(MbkGetLastError(), MBK_ERR_BAD_ARGUMENT);
}

// A null ptr asks the library to allocate the arcs, which the caller frees; a non-null ptr is
// written in place and left unchanged.
TEST_F(MibkitAttrTest, OidsGoIntoFreshMemoryOrTheCallersRoom) {
    HMBKNODE n = Node("speakerFreqEntry");
    smiOID fresh{0, nullptr};
    ASSERT_TRUE(MbkGetNodeOid(n, MBK_ATTR_OID, &fresh));
    EXPECT_EQ(Dotted({fresh.ptr, fresh.ptr + fresh.len}), "1.3.6.1.4.1.32473.99.1.9.1");
    std::free(fresh.ptr);  // what SnmpFreeDescriptor(6, ...) does

    // MBK_OID_ROOM is taken as enough room for any OID these modules define.
    smiUINT32 room[MBK_OID_ROOM];
    smiOID mine{0, room};
    ASSERT_TRUE(MbkGetNodeOid(Node("speakerControl"), MBK_ATTR_OID, &mine));
    EXPECT_EQ(mine.ptr, room);
    EXPECT_EQ(Dotted({room, room + mine.len}), "1.3.6.1.4.1.32473.99.1.4");

    // Only OID-valued attributes can be read as an OID.
    EXPECT_FALSE(MbkGetNodeOid(n, MBK_ATTR_NAME, &mine));
    EXPECT_EQ(MbkGetLastError(), MBK_ERR_BAD_ATTRIBUTE);
    EXPECT_FALSE(MbkGetNodeOid(n, MBK_ATTR_OID, nullptr));
    EXPECT_EQ(MbkGetLastError(), MBK_ERR_BAD_ARGUMENT);
}

// What a Set may make a row with: the one object of an entry's INDEX, and
// an INTEGER object's range.
TEST_F(MibkitAttrTest, IndexObjectOfAnEntryAndRangesOfIntegers) {
    // The index OID goes into the caller's room, as with MBK_ATTR_OID.
    smiUINT32 room[MBK_OID_ROOM];
    smiOID index{0, room};
    ASSERT_TRUE(MbkGetNodeOid(Node("speakerFreqEntry"), MBK_ATTR_INDEX_OBJECT, &index));
    EXPECT_EQ(Dotted({room, room + index.len}), "1.3.6.1.4.1.32473.99.1.9.1.1");   // speakerFreqIndex
    // Two index objects, and a node that is no entry.
    for (const char* name : {"ifStackEntry", "speakerControl"}) {
        // Both cases fail alike: an entry with two index objects gives no single answer, and a
        // scalar has none.
        EXPECT_FALSE(MbkGetNodeOid(Node(name), MBK_ATTR_INDEX_OBJECT, &index)) << name;
        EXPECT_EQ(MbkGetLastError(), MBK_ERR_BAD_ATTRIBUTE) << name;
    }

    // Ranges are read as plain integers; an index with no upper bound of its own reports the
    // 32-bit signed maximum.
    EXPECT_EQ(Int(Node("speakerFreqIndex"), MBK_ATTR_RANGE_MIN), 1);
    EXPECT_EQ(Int(Node("speakerFreqIndex"), MBK_ATTR_RANGE_MAX), 2147483647);
    EXPECT_EQ(Int(Node("speakerFrequency"), MBK_ATTR_RANGE_MIN), 37);
    EXPECT_EQ(Int(Node("speakerFrequency"), MBK_ATTR_RANGE_MAX), 32767);
    // No range, and not an INTEGER.
    EXPECT_EQ(Int(Node("speakerControl"), MBK_ATTR_RANGE_MIN), -1000 - MBK_ERR_BAD_ATTRIBUTE);
    EXPECT_EQ(Int(Node("sysDescr"), MBK_ATTR_RANGE_MAX), -1000 - MBK_ERR_BAD_ATTRIBUTE);
}

// Collects a node's named numbers as (number, label) pairs in list order, or nothing when the node
// has none.
std::vector<std::pair<long, std::string>> NamedNumbers(HMBKNODE n) {
    std::vector<std::pair<long, std::string>> out;
    HMBKLISTELEMENT e = nullptr;
    if (!MbkGetNodeList(n, MBK_ATTR_NAMED_NUMBERS, &e)) return out;
    // The guard stops the walk after 1000 elements so a list that never ends cannot hang the test.
    for (int guard = 0; e && guard < 1000; ++guard, e = MbkFindNextListElement(e)) {
        LONG kind = 0, number = 0;
        EXPECT_TRUE(MbkGetListElementInt(e, MBK_ATTR_KIND, &kind));
        EXPECT_EQ(kind, MBK_KIND_NAMED_NUMBER);
        EXPECT_TRUE(MbkGetListElementInt(e, MBK_ATTR_NUMBER, &number));
        char label[1024];
        DWORD len = sizeof label;
        EXPECT_TRUE(MbkGetListElementString(e, MBK_ATTR_LABEL, &len, label));
        // The label is built from the returned length, not from a NUL search.
        out.emplace_back(number, std::string(label, len));
    }
    return out;
}

// Enumerations and BITS both list their named numbers; BITS labels start at bit 0.
TEST_F(MibkitAttrTest, NamedNumbersOfEnumerationsAndTheirTypes) {
    using List = std::vector<std::pair<long, std::string>>;
    EXPECT_EQ(NamedNumbers(Node("ifAdminStatus")), (List{{1, "up"}, {2, "down"}, {3, "testing"}}));
    EXPECT_EQ(NamedNumbers(Node("qvTestEnumRW")), (List{{1, "on"}, {2, "off"}}));
    EXPECT_EQ(NamedNumbers(Node("qvTestBitsRO")), (List{{0, "red"}, {1, "green"}, {2, "blue"}}));
    // Through a textual convention.
    List status = NamedNumbers(Node("qvTestRowStatus"));
    // Only the first and last of the six labels are pinned down.
    ASSERT_EQ(status.size(), 6u);
    EXPECT_EQ(status[0], (std::pair<long, std::string>{1, "active"}));
    EXPECT_EQ(status[5], (std::pair<long, std::string>{6, "destroy"}));

    HMBKLISTELEMENT e = nullptr;
    EXPECT_FALSE(MbkGetNodeList(Node("sysDescr"), MBK_ATTR_NAMED_NUMBERS, &e));
    EXPECT_EQ(MbkGetLastError(), MBK_ERR_BAD_ATTRIBUTE);
    // NAME is no list attribute, so the list getter refuses it.
    EXPECT_FALSE(MbkGetNodeList(Node("ifAdminStatus"), MBK_ATTR_NAME, &e));

    ASSERT_TRUE(MbkGetNodeList(Node("ifAdminStatus"), MBK_ATTR_NAMED_NUMBERS, &e));
    LONG v = 0;
    // LABEL is a string attribute, so the integer getter refuses it even on a valid element.
    EXPECT_FALSE(MbkGetListElementInt(e, MBK_ATTR_LABEL, &v));
    EXPECT_EQ(MbkGetLastError(), MBK_ERR_BAD_ATTRIBUTE);
    // An element is not a node, nor the other way round.
    EXPECT_EQ(MbkFindNodeParent(reinterpret_cast<HMBKNODE>(e)), nullptr);
    // Passing a node as a list element is caught as a bad handle, not read as an element.
    EXPECT_FALSE(MbkGetListElementInt(reinterpret_cast<HMBKLISTELEMENT>(Node("ifAdminStatus")),
                                      MBK_ATTR_NUMBER, &v));
    EXPECT_EQ(MbkGetLastError(), MBK_ERR_BAD_HANDLE);
}

// Index 0 answers the count and writes an empty name; indexes 1 to count each give one name.
TEST_F(MibkitAttrTest, EnumTrapListsEveryNotificationTypeOnce) {
    char buf[1024];
    DWORD count = MbkEnumTrap(0, buf, sizeof buf);
    EXPECT_STREQ(buf, "");
    std::vector<std::string> names;
    // The walk stops at the first index that fails, which must be the one just past the count.
    for (DWORD i = 1; i < 10000; ++i) {
        if (!MbkEnumTrap(i, buf, sizeof buf)) break;
        names.push_back(buf);
    }
    EXPECT_EQ(names.size(), count);
    EXPECT_EQ(MbkGetLastError(), MBK_ERR_NOT_FOUND);
    std::set<std::string> unique(names.begin(), names.end());
    // A name listed twice would make the set smaller than the list.
    EXPECT_EQ(unique.size(), names.size());
    for (const char* n : {"coldStart", "warmStart", "authenticationFailure", "linkDown", "linkUp",
                          "qvTestEvent", "qvV1Alarm"})
        EXPECT_TRUE(unique.count(n)) << n;
    // Every listed name must map back to a notification-type node.
    for (const auto& n : names) EXPECT_EQ(Int(Node(n.c_str()), MBK_ATTR_KIND), MBK_KIND_NOTIFICATION_TYPE) << n;

    char tiny[3];
    // A buffer too small for the name gives zero and BUFFER_TOO_SMALL rather than a shortened
    // name.
    EXPECT_EQ(MbkEnumTrap(1, tiny, sizeof tiny), 0u);
    EXPECT_EQ(MbkGetLastError(), MBK_ERR_BUFFER_TOO_SMALL);
}

// SMIv2 notifications and the SMIv1 trap both report an enterprise node name and a specific
// number.
TEST_F(MibkitAttrTest, NotificationTypesCarryEnterpriseAndSpecificNumber) {
    struct Case {
        const char* name;
        const char* enterprise;
        long specific;
        const char* module;
    } cases[] = {
        {"coldStart", "snmp", 1, "SNMPv2-MIB"},
        {"authenticationFailure", "snmp", 5, "SNMPv2-MIB"},
        {"linkUp", "snmp", 4, "IF-MIB"},
        {"qvTestEvent", "qvTestMIB", 1, "QUORVIX-TEST-MIB"},
        {"qvV1Alarm", "qvTestV1", 5, "QUORVIX-TEST-V1-MIB"},
    };
    for (const auto& c : cases) {
        HMBKNODE n = Node(c.name);
        ASSERT_NE(n, nullptr) << c.name;
        EXPECT_EQ(Str(n, MBK_ATTR_ENTERPRISE), c.enterprise) << c.name;
        EXPECT_EQ(Int(n, MBK_ATTR_SPECIFIC_TRAP), c.specific) << c.name;
        EXPECT_EQ(Str(n, MBK_ATTR_MODULE), c.module) << c.name;
    }
    // The SMIv1 trap's OID is its enterprise followed by 0 and its specific number.
    EXPECT_EQ(Dotted(Oid(Node("qvV1Alarm"))), "1.3.6.1.4.1.32473.4.0.5");
}

// Without the fixture nothing is loaded: a null name asks for the root, and with no tree there is
// none to find.
TEST(MibkitEmpty, NoModulesMeansNoRootAndNoTraps) {
    EXPECT_EQ(MbkMapStrToNode(nullptr), nullptr);
    EXPECT_EQ(MbkGetLastError(), MBK_ERR_NOT_FOUND);
    char buf[64] = "junk";
    EXPECT_EQ(MbkEnumTrap(0, buf, sizeof buf), 0u);
    EXPECT_EQ(MbkEnumTrap(1, buf, sizeof buf), 0u);
    // No OID maps to a node in an empty tree.
    EXPECT_EQ(NodeOf({1, 3, 6}), nullptr);
}

}  // namespace
