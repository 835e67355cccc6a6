// The inline forms at their limits and with lengths no honest peer sends.
#include <windowcodec.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Sub-identifiers run 1..n, so a copied id never looks like a zeroed tail word or the 0xCC fill.
std::vector<uint32_t> Ids(size_t n) {
    std::vector<uint32_t> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = static_cast<uint32_t>(i + 1);
    return ids;
}

// Records on the heap, exactly sized, so that a read past them is caught by
// the address sanitizer.
template <class T>
std::unique_ptr<T> Dirty() {
    // A field still reading 0xCCCCCCCC proves the code under test never wrote it.
    auto p = std::make_unique<T>();
    std::memset(p.get(), 0xCC, sizeof *p);
    return p;
}

// Each case packs a request or reply OID and checks the code; on success it verifies the length, a
// zero pointer word, and every word of the capacity: copied ids, then zeros. Requests pass at 127
// but not 128, while replies pass at 128 but not 129.
TEST(ProtocolInline, PackOidAtTheLimits) {
    const struct {
        bool reply;
        size_t length;
        uint32_t code;
    } cases[] = {
        {false, 0, RC_SUCCESS},   {false, 1, RC_SUCCESS},         {false, 127, RC_SUCCESS},
        {false, 128, RC_BAD_OID}, {false, 4000, RC_BAD_OID},      {true, 128, RC_SUCCESS},
        {true, 129, RC_BAD_DATA_OBJECT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.reply ? "reply " : "request ") << c.length);
        std::vector<uint32_t> ids = Ids(c.length);
        smiOID oid{static_cast<uint32_t>(c.length), ids.data()};
        auto out = Dirty<InlineOid>();
        uint32_t code = c.reply ? PackReplyOid(oid, *out) : PackRequestOid(oid, *out);
        ASSERT_EQ(code, c.code);
        if (code != RC_SUCCESS) {
            EXPECT_EQ(out->length, 0xCCCCCCCCu);  // nothing written
            continue;
        }
        EXPECT_EQ(out->length, c.length);
        EXPECT_EQ(out->pointerWord, 0u);
        for (size_t i = 0; i < CW_OID_CAPACITY; ++i)
            ASSERT_EQ(out->ids[i], i < c.length ? ids[i] : 0u) << i;
    }
}

// A non-zero length with a null pointer is refused with each direction's own code, while length 0
// with null packs as an empty OID.
TEST(ProtocolInline, PackOidWithoutSubIdentifiers) {
    InlineOid out{};
    EXPECT_EQ(PackRequestOid(smiOID{3, nullptr}, out), RC_BAD_OID);
    EXPECT_EQ(PackReplyOid(smiOID{3, nullptr}, out), RC_BAD_DATA_OBJECT);
    EXPECT_EQ(PackRequestOid(smiOID{0, nullptr}, out), RC_SUCCESS);
    EXPECT_EQ(out.length, 0u);
}

// Lengths are written straight into the record as a peer could, including ones whose byte count
// would wrap, to show that only the bound decides.
TEST(ProtocolInline, ViewOidRefusesHostileLengths) {
    const struct {
        bool reply;
        uint32_t length;
        uint32_t code;
    } cases[] = {
        {false, 0, RC_SUCCESS},
        {false, 127, RC_SUCCESS},
        {false, 128, RC_BAD_OID},
        {false, 129, RC_BAD_OID},
        {false, 0x40000000, RC_BAD_OID},  // times 4 wraps to 0
        {false, 0x80000000, RC_BAD_OID},
        {false, 0xFFFFFFFF, RC_BAD_OID},
        {true, 127, RC_SUCCESS},
        {true, 128, RC_BAD_DATA_OBJECT},  // the server may write it, the client refuses it
        {true, 0xFFFFFFFF, RC_BAD_DATA_OBJECT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.reply ? "reply " : "request ") << c.length);
        auto in = Dirty<InlineOid>();
        in->length = c.length;
        in->pointerWord = 0xDEADBEEF;  // never followed
        // out starts with junk so a refusal is seen to reset it to length 0 and null.
        smiOID out{99, reinterpret_cast<uint32_t*>(1)};
        uint32_t code = c.reply ? ViewReplyOid(*in, out) : ViewRequestOid(*in, out);
        ASSERT_EQ(code, c.code);
        if (code == RC_SUCCESS) {
            EXPECT_EQ(out.len, c.length);
            EXPECT_EQ(out.ptr, in->ids);
            uint32_t sum = 0;  // every viewed word lies inside the record
            for (uint32_t i = 0; i < out.len; ++i) sum += out.ptr[i];
            // Each viewed word holds the fill, so the wrapping unsigned sum equals length times
            // the pattern, wrapped the same way; a read past the record would trip the sanitizer
            // instead.
            EXPECT_EQ(sum, c.length * 0xCCCCCCCCu);
        } else {
            EXPECT_EQ(out.len, 0u);
            EXPECT_EQ(out.ptr, nullptr);
        }
    }
}

// All octet syntaxes share one bound: 1407 octets pack and 1408 are refused. For an OID, 127
// sub-identifiers pack and 128 are refused.
TEST(ProtocolInline, PackValueAtTheLimits) {
    const struct {
        uint32_t syntax;
        size_t length;
        uint32_t code;
    } cases[] = {
        {SNMP_SYNTAX_OCTETS, 0, RC_SUCCESS},
        {SNMP_SYNTAX_OCTETS, 1407, RC_SUCCESS},
        {SNMP_SYNTAX_OCTETS, 1408, RC_BAD_DATA_OBJECT},
        {SNMP_SYNTAX_BITS, 1408, RC_BAD_DATA_OBJECT},
        {SNMP_SYNTAX_IPADDR, 4, RC_SUCCESS},
        {SNMP_SYNTAX_OPAQUE, 1407, RC_SUCCESS},
        {SNMP_SYNTAX_NSAPADDR, 5000, RC_BAD_DATA_OBJECT},
        {SNMP_SYNTAX_OID, 127, RC_SUCCESS},
        {SNMP_SYNTAX_OID, 128, RC_BAD_DATA_OBJECT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "syntax " << c.syntax << " length " << c.length);
        // Both buffers are built for every case, and the syntax picks which one the value points
        // at.
        std::vector<uint8_t> octets(c.length, 0x5A);
        std::vector<uint32_t> ids = Ids(c.length);
        smiVALUE v{};
        v.syntax = c.syntax;
        if (c.syntax == SNMP_SYNTAX_OID)
            v.value.oid = {static_cast<uint32_t>(c.length), ids.data()};
        else
            v.value.string = {static_cast<uint32_t>(c.length), octets.data()};
        auto out = Dirty<InlineValue>();
        ASSERT_EQ(PackValue(v, *out), c.code);
        if (c.code != RC_SUCCESS) {
            EXPECT_EQ(out->syntax, 0xCCCCCCCCu);
            continue;
        }
        EXPECT_EQ(out->syntax, c.syntax);
        EXPECT_EQ(out->word1, c.length);
        EXPECT_EQ(out->word2, 0u);  // the pointer word
        // An OID's bytes are four per sub-identifier, matching PackValue's count; 127 ids give 508
        // bytes.
        size_t bytes = c.syntax == SNMP_SYNTAX_OID ? c.length * 4 : c.length;
        const uint8_t* src = c.syntax == SNMP_SYNTAX_OID
                                 ? reinterpret_cast<const uint8_t*>(ids.data())
                                 : octets.data();
        if (bytes != 0) {
            EXPECT_EQ(std::memcmp(out->data.octets, src, bytes), 0);
        }
        // The tail past the copied bytes must be zero up to the full data size, not left as fill.
        for (size_t i = bytes; i < CW_VALUE_DATA_SIZE; ++i) ASSERT_EQ(out->data.octets[i], 0) << i;
    }
}

// Missing data behind a non-zero length is refused for octets and for OIDs alike.
TEST(ProtocolInline, PackValueRefusesMissingData) {
    InlineValue out{};
    smiVALUE v{};
    v.syntax = SNMP_SYNTAX_OCTETS;
    v.value.string = {5, nullptr};
    EXPECT_EQ(PackValue(v, out), RC_BAD_DATA_OBJECT);
    v.syntax = SNMP_SYNTAX_OID;
    v.value.oid = {2, nullptr};
    EXPECT_EQ(PackValue(v, out), RC_BAD_DATA_OBJECT);
    v.value.oid = {0, nullptr};  // an empty value needs no data
    EXPECT_EQ(PackValue(v, out), RC_SUCCESS);
    EXPECT_EQ(out.word1, 0u);
}

// The cases rely on hipart sharing storage with uNumber, since word1 equals hi for the plain
// numbers. Only Counter64 may carry lo into word2, and the empty syntaxes must send zeros despite
// the 0x77 in the union.
TEST(ProtocolInline, NumbersTravelInTheirWords) {
    const struct {
        uint32_t syntax;
        uint32_t hi;
        uint32_t lo;  // only a Counter64 has a second word
        uint32_t word1;
        uint32_t word2;
    } cases[] = {
        {SNMP_SYNTAX_INT, 0xFFFFFFFB, 0x77, 0xFFFFFFFB, 0},
        {SNMP_SYNTAX_CNTR32, 4000000000u, 0x77, 4000000000u, 0},
        {SNMP_SYNTAX_TIMETICKS, 123456, 0x77, 123456, 0},
        {SNMP_SYNTAX_CNTR64, 0x01234567, 0x89ABCDEF, 0x01234567, 0x89ABCDEF},
        {SNMP_SYNTAX_NULL, 0x77, 0x77, 0, 0},
        {SNMP_SYNTAX_NOSUCHINSTANCE, 0x77, 0x77, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "syntax " << c.syntax);
        smiVALUE v{};
        v.syntax = c.syntax;
        v.value.hNumber = {c.hi, c.lo};
        auto out = Dirty<InlineValue>();
        ASSERT_EQ(PackValue(v, *out), RC_SUCCESS);
        EXPECT_EQ(out->word1, c.word1);
        EXPECT_EQ(out->word2, c.word2);
        // Viewing must give back both Counter64 halves, and for other syntaxes the number in
        // uNumber, 0 for the empty ones.
        smiVALUE back;
        ASSERT_EQ(ViewValue(*out, back), RC_SUCCESS);
        EXPECT_EQ(back.syntax, c.syntax);
        if (c.syntax == SNMP_SYNTAX_CNTR64) {
            EXPECT_EQ(back.value.hNumber.hipart, c.hi);
            EXPECT_EQ(back.value.hNumber.lopart, c.lo);
        } else {
            EXPECT_EQ(back.value.uNumber, c.word1);
        }
    }
}

// Hostile lengths are refused for each octet syntax and for OID, while the same word under a plain
// number syntax passes unchanged.
TEST(ProtocolInline, ViewValueRefusesHostileLengths) {
    const struct {
        uint32_t syntax;
        uint32_t length;
        uint32_t code;
    } cases[] = {
        {SNMP_SYNTAX_OCTETS, 1407, RC_SUCCESS},
        {SNMP_SYNTAX_OCTETS, 1408, RC_BAD_DATA_OBJECT},
        {SNMP_SYNTAX_OCTETS, 0xFFFFFFFF, RC_BAD_DATA_OBJECT},
        {SNMP_SYNTAX_BITS, 1408, RC_BAD_DATA_OBJECT},
        {SNMP_SYNTAX_IPADDR, 0x80000000, RC_BAD_DATA_OBJECT},
        {SNMP_SYNTAX_OPAQUE, 1408, RC_BAD_DATA_OBJECT},
        {SNMP_SYNTAX_NSAPADDR, 1408, RC_BAD_DATA_OBJECT},
        {SNMP_SYNTAX_OID, 127, RC_SUCCESS},
        {SNMP_SYNTAX_OID, 128, RC_BAD_DATA_OBJECT},
        {SNMP_SYNTAX_OID, 351, RC_BAD_DATA_OBJECT},         // fits the bytes, not the limit
        {SNMP_SYNTAX_OID, 0x40000000, RC_BAD_DATA_OBJECT},  // times 4 wraps to 0
        {SNMP_SYNTAX_OID, 0xFFFFFFFF, RC_BAD_DATA_OBJECT},
        {SNMP_SYNTAX_INT, 0xFFFFFFFF, RC_SUCCESS},          // a number, not a length
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "syntax " << c.syntax << " length " << c.length);
        auto in = Dirty<InlineValue>();
        in->syntax = c.syntax;
        in->word1 = c.length;
        in->word2 = 0xDEADBEEF;  // a pointer word is never followed
        smiVALUE out;
        // Junk in out shows that a refusal clears the descriptor but keeps the syntax.
        std::memset(&out, 0x77, sizeof out);
        ASSERT_EQ(ViewValue(*in, out), c.code);
        EXPECT_EQ(out.syntax, c.syntax);
        if (c.code != RC_SUCCESS) {
            EXPECT_EQ(out.value.string.len, 0u);
            EXPECT_EQ(out.value.string.ptr, nullptr);
            continue;
        }
        if (c.syntax == SNMP_SYNTAX_OCTETS) {
            EXPECT_EQ(out.value.string.ptr, in->data.octets);
            EXPECT_EQ(out.value.string.len, c.length);
            size_t sum = 0;
            for (uint32_t i = 0; i < out.value.string.len; ++i) sum += out.value.string.ptr[i];
            // Every viewed byte still holds the fill, so the sum is length times 0xCC.
            EXPECT_EQ(sum, size_t{c.length} * 0xCC);
        } else if (c.syntax == SNMP_SYNTAX_OID) {
            EXPECT_EQ(out.value.oid.ptr, in->data.ids);
            EXPECT_EQ(out.value.oid.len, c.length);
            // Reading the last viewed sub-identifier probes the far end of the view under the
            // sanitizer.
            EXPECT_EQ(out.value.oid.ptr[c.length - 1], 0xCCCCCCCCu);
        } else {
            EXPECT_EQ(out.value.uNumber, c.length);
        }
    }
}

// Round-trips the largest octet value and OID the tests expect to pass through the value inside a
// heap-allocated SetDataRequest, then compares the viewed bytes with the originals.
TEST(ProtocolInline, ValuesSurviveTheRoundTrip) {
    uint8_t octets[1407];
    // i*7 cut to a byte gives varied content, so a shifted or partial copy would fail the memcmp.
    for (size_t i = 0; i < sizeof octets; ++i) octets[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint32_t> ids = Ids(127);
    smiVALUE v{};
    v.syntax = SNMP_SYNTAX_OPAQUE;
    v.value.string = {sizeof octets, octets};
    auto rec = Dirty<SetDataRequest>();
    ASSERT_EQ(PackValue(v, rec->value), RC_SUCCESS);
    smiVALUE back;
    ASSERT_EQ(ViewValue(rec->value, back), RC_SUCCESS);
    ASSERT_EQ(back.value.string.len, sizeof octets);
    EXPECT_EQ(std::memcmp(back.value.string.ptr, octets, sizeof octets), 0);

    v.syntax = SNMP_SYNTAX_OID;
    v.value.oid = {127, ids.data()};
    ASSERT_EQ(PackValue(v, rec->value), RC_SUCCESS);
    ASSERT_EQ(ViewValue(rec->value, back), RC_SUCCESS);
    ASSERT_EQ(back.value.oid.len, 127u);
    EXPECT_EQ(std::memcmp(back.value.oid.ptr, ids.data(), 127 * 4), 0);
}

// Fills must store over-long OIDs and a null pointer as length 0 with an all-zero array. Views
// must refuse hostile lengths with a null pointer, and view 127 in place.
TEST(ProtocolInline, InfoOidsAtTheLimits) {
    std::vector<uint32_t> ids = Ids(200);
    const struct {
        uint32_t length;
        const uint32_t* ptr;
        uint32_t stored;
    } fills[] = {
        {127, ids.data(), 127}, {128, ids.data(), 0}, {200, ids.data(), 0}, {4, nullptr, 0},
    };
    for (const auto& f : fills) {
        SCOPED_TRACE(f.length);
        auto info = Dirty<InfoOid>();
        FillInfoOid(smiOID{f.length, const_cast<uint32_t*>(f.ptr)}, *info);
        EXPECT_EQ(info->length, f.stored);
        for (size_t i = 0; i < CW_OID_CAPACITY; ++i)
            ASSERT_EQ(info->ids[i], i < f.stored ? ids[i] : 0u) << i;
    }
    for (uint32_t hostile : {128u, 129u, 0x40000000u, 0xFFFFFFFFu}) {
        auto info = Dirty<InfoOid>();
        info->length = hostile;
        // out starts non-null so the refusal is seen to clear the pointer.
        smiOID out{1, ids.data()};
        EXPECT_EQ(ViewInfoOid(*info, out), RC_BAD_DATA_OBJECT) << hostile;
        EXPECT_EQ(out.ptr, nullptr);
    }
    auto info = Dirty<InfoOid>();
    info->length = 127;
    smiOID out;
    ASSERT_EQ(ViewInfoOid(*info, out), RC_SUCCESS);
    EXPECT_EQ(out.len, 127u);
    EXPECT_EQ(out.ptr, info->ids);
}

}  // namespace
