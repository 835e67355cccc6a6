/*
 * Checks the SNMP utility C functions: comparing, copying, appending and freeing OIDs;
 * deep-copying and freeing variable-binding lists; and the zeroing allocator. OwnedOid gives each
 * test an OID copied by SnmpUtilOidCpy and released by SnmpUtilOidFree at scope end, and ids()
 * reads the words back for comparison. The tests share no state and may run in any order.
 */
#include <snmpservice/snmpext.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Owns a copy made by the library, so the vector it was built from may go away; the destructor
// frees the copy with SnmpUtilOidFree.
struct OwnedOid {
    AsnObjectIdentifier oid{0, nullptr};
    explicit OwnedOid(std::vector<UINT> ids) {
        // src points into the vector parameter, which lives only for the duration of the
        // constructor. The copy must therefore have storage of its own.
        AsnObjectIdentifier src{UINT(ids.size()), ids.data()};
        EXPECT_EQ(SnmpUtilOidCpy(&oid, &src), SNMPAPI_NOERROR);
    }
    ~OwnedOid() { SnmpUtilOidFree(&oid); }
    std::vector<UINT> ids() const { return {oid.ids, oid.ids + oid.idLength}; }
};

TEST(SnmpApi, OidCompareOrdersLexicographicallyWithPrefixFirst) {
    struct Case {
        std::vector<UINT> a, b;
        int sign;
    } cases[] = {
        {{1, 3, 6}, {1, 3, 6}, 0},
        {{1, 3}, {1, 3, 6}, -1},
        {{1, 3, 7}, {1, 3, 6, 9}, 1},
        {{}, {1}, -1},
        {{}, {}, 0},
        {{0xFFFFFFFFu}, {1}, 1},   // unsigned, not signed, order
    };
    for (const auto& c : cases) {
        OwnedOid a(c.a), b(c.b);
        int r = SnmpUtilOidCmp(&a.oid, &b.oid);
        // (r > 0) - (r < 0) reduces any return to -1, 0 or 1, so only the sign is compared.
        // Swapping the arguments must flip it: {1,3,7} against {1,3,6,9} is decided by 7 > 6 at
        // the third word before the lengths matter, giving 1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        r = SnmpUtilOidCmp(&b.oid, &a.oid);
        EXPECT_EQ((r > 0) - (r < 0), -c.sign);
    }
    OwnedOid a({1, 3, 6, 1}), b({1, 3, 6, 2});
    // Only the first n words are compared: with 3 both are 1.3.6, and with 4 the last words 1 and
    // 2 decide.
    EXPECT_EQ(SnmpUtilOidNCmp(&a.oid, &b.oid, 3), 0);
    EXPECT_LT(SnmpUtilOidNCmp(&a.oid, &b.oid, 4), 0);
}

TEST(SnmpApi, OidCopyAppendFree) {
    OwnedOid a({1, 3, 6});
    OwnedOid b({1, 4});
    // b's words follow a's: 1.3.6 followed by 1.4 gives 1.3.6.1.4.
    ASSERT_EQ(SnmpUtilOidAppend(&a.oid, &b.oid), SNMPAPI_NOERROR);
    EXPECT_EQ(a.ids(), (std::vector<UINT>{1, 3, 6, 1, 4}));
    // Appending an OID to itself doubles it.
    ASSERT_EQ(SnmpUtilOidAppend(&b.oid, &b.oid), SNMPAPI_NOERROR);
    EXPECT_EQ(b.ids(), (std::vector<UINT>{1, 4, 1, 4}));
    // Appending to an empty descriptor, and copying an empty one.
    AsnObjectIdentifier empty{0, nullptr};
    // An empty descriptor with null ids receives storage for b's four words, which the Free below
    // releases.
    ASSERT_EQ(SnmpUtilOidAppend(&empty, &b.oid), SNMPAPI_NOERROR);
    EXPECT_EQ(empty.idLength, 4u);
    SnmpUtilOidFree(&empty);
    // Free both releases the words and resets the descriptor to null and zero, so a later Free has
    // nothing left to release.
    EXPECT_EQ(empty.ids, nullptr);
    EXPECT_EQ(empty.idLength, 0u);
    // copy starts with a length and pointer that are not real. Copying an empty OID must replace
    // both, leaving null and zero.
    AsnObjectIdentifier none{0, nullptr}, copy{7, reinterpret_cast<UINT*>(1)};
    EXPECT_EQ(SnmpUtilOidCpy(&copy, &none), SNMPAPI_NOERROR);
    EXPECT_EQ(copy.idLength, 0u);
    EXPECT_EQ(copy.ids, nullptr);
    // A descriptor that claims words it does not have is refused.
    AsnObjectIdentifier bad{3, nullptr};
    EXPECT_EQ(SnmpUtilOidCpy(&copy, &bad), SNMPAPI_ERROR);
    // After the refused append, a is still owned by its OwnedOid and is freed at scope end.
    EXPECT_EQ(SnmpUtilOidAppend(&a.oid, &bad), SNMPAPI_ERROR);
    // A null descriptor is accepted and does nothing.
    SnmpUtilOidFree(nullptr);
}

TEST(SnmpApi, VarBindListCopyIsDeepAndFreeHonoursDynamicFlag) {
    // The copy gets its own buffer. The source's dynamic flag is FALSE, so freeing the source must
    // not release this static array.
    static BYTE fixed[] = {'s', 't', 'a', 't', 'i', 'c'};
    // The array comes from SnmpUtilMemAlloc, so SnmpUtilVarBindListFree can release it along with
    // the names copied into it.
    SnmpVarBindList src{static_cast<SnmpVarBind*>(SnmpUtilMemAlloc(3 * sizeof(SnmpVarBind))), 3};
    ASSERT_NE(src.list, nullptr);
    UINT name[] = {1, 3, 6, 1, 2};
    AsnObjectIdentifier n{5, name};
    for (UINT i = 0; i < 3; ++i)
        ASSERT_EQ(SnmpUtilOidCpy(&src.list[i].name, &n), SNMPAPI_NOERROR);
    // 0: octets owned by someone else; 1: an OID value; 2: a number.
    src.list[0].value.asnType = ASN_OCTETSTRING;
    src.list[0].value.asnValue.string = {fixed, sizeof fixed, FALSE};
    src.list[1].value.asnType = ASN_OBJECTIDENTIFIER;
    ASSERT_EQ(SnmpUtilOidCpy(&src.list[1].value.asnValue.object, &n), SNMPAPI_NOERROR);
    src.list[2].value.asnType = ASN_COUNTER64;
    src.list[2].value.asnValue.counter64 = 0x123456789ull;

    SnmpVarBindList dst{nullptr, 0};
    // dst starts empty; the copy gives each binding's name and value storage of its own.
    ASSERT_EQ(SnmpUtilVarBindListCpy(&dst, &src), SNMPAPI_NOERROR);
    ASSERT_EQ(dst.len, 3u);
    EXPECT_NE(dst.list[0].value.asnValue.string.stream, fixed);
    // The copied octets live in a new buffer that dst owns, so the copy marks them dynamic even
    // though the source's were not.
    EXPECT_TRUE(dst.list[0].value.asnValue.string.dynamic);
    EXPECT_EQ(std::memcmp(dst.list[0].value.asnValue.string.stream, fixed, sizeof fixed), 0);
    EXPECT_NE(dst.list[1].value.asnValue.object.ids, src.list[1].value.asnValue.object.ids);
    EXPECT_EQ(SnmpUtilOidCmp(&dst.list[1].value.asnValue.object, &n), 0);
    EXPECT_EQ(dst.list[2].value.asnValue.counter64, 0x123456789ull);

    // Freeing the source must leave the static octets alone (a sanitizer
    // build reports a bad free otherwise), and empty both lists.
    SnmpUtilVarBindListFree(&src);
    EXPECT_EQ(src.list, nullptr);
    EXPECT_EQ(src.len, 0u);
    SnmpUtilVarBindListFree(&dst);
    SnmpUtilVarBindListFree(&dst);   // twice is harmless
}

TEST(SnmpApi, MemoryIsZeroedAndReallocKeepsContent) {
    auto* p = static_cast<BYTE*>(SnmpUtilMemAlloc(64));
    ASSERT_NE(p, nullptr);
    // Every one of the 64 bytes must read zero before anything is written.
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(p[i], 0);
    // The last byte of the original block is a marker: after growing to 4096 bytes, the first 64
    // must be carried over.
    p[63] = 9;
    p = static_cast<BYTE*>(SnmpUtilMemReAlloc(p, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[63], 9);
    SnmpUtilMemFree(p);
    // Freeing null is accepted.
    SnmpUtilMemFree(nullptr);
}

}  // namespace
