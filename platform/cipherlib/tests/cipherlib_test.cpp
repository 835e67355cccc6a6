/*
 * Exercises the digest library through its exported calls only. Published MD5 and SHA-1 vectors go
 * through a full open, digest, release and close cycle and are compared as lowercase hex. Other
 * cases check that bad opens leave the context untouched, that bad requests leave the output words
 * alone, and that a closed context cannot be used or closed again.
 */
#include "cipherlib.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string Hex(const uint8_t* p, uint32_t n) {
    std::string s;
    char b[3];
    for (uint32_t i = 0; i < n; ++i) {
        // Each byte becomes two lowercase hex digits; b holds those two plus the null.
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

CipherRequest Request(uint32_t algorithm, const std::string& input) {
    // Value-initialization zeroes reserved, output and outputLength; the refusal test relies on
    // those zeros to see nothing was written.
    CipherRequest r{};
    r.size = sizeof r;
    r.algorithm = algorithm;
    // Points into `input`, so the string must outlive every use of the request.
    r.input = reinterpret_cast<const uint8_t*>(input.data());
    r.inputLength = static_cast<uint32_t>(input.size());
    return r;
}

struct Vector {
    uint32_t algorithm;
    std::string input;
    const char* digest;
};

// RFC 1321 and FIPS 180 example digests.
const Vector kVectors[] = {
    {CIPHERLIB_ALG_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {CIPHERLIB_ALG_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {CIPHERLIB_ALG_MD5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {CIPHERLIB_ALG_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {CIPHERLIB_ALG_SHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
};

TEST(CipherLib, PublishedVectors) {
    for (const Vector& v : kVectors) {
        uint32_t ctx = 0;
        ASSERT_NE(CipherOpen(v.algorithm, 0, 0, &ctx), 0);
        EXPECT_NE(ctx, 0u);
        CipherRequest r = Request(v.algorithm, v.input);
        ASSERT_NE(CipherDigest(ctx, &r), 0) << v.input;
        EXPECT_EQ(Hex(r.output, r.outputLength), v.digest) << v.input;
        EXPECT_NE(CipherReleaseOutput(&r.output), 0);
        EXPECT_EQ(r.output, nullptr);
        EXPECT_NE(CipherClose(ctx), 0);
    }
}

TEST(CipherLib, RefusesBadOpens) {
    uint32_t ctx = 0;
    EXPECT_EQ(CipherOpen(0, 0, 0, &ctx), 0);
    // 2 and 4 lie next to the accepted numbers 1 and 3 and are refused too.
    EXPECT_EQ(CipherOpen(2, 0, 0, &ctx), 0);
    EXPECT_EQ(CipherOpen(4, 0, 0, &ctx), 0);
    EXPECT_EQ(CipherOpen(CIPHERLIB_ALG_MD5, 1, 0, &ctx), 0);
    EXPECT_EQ(CipherOpen(CIPHERLIB_ALG_MD5, 0, 0, nullptr), 0);
    // None of the refused opens wrote to ctx.
    EXPECT_EQ(ctx, 0u);
}

TEST(CipherLib, RefusesBadRequestsAndLeavesOutputAlone) {
    uint32_t ctx = 0;
    ASSERT_NE(CipherOpen(CIPHERLIB_ALG_SHA1, 0, 0, &ctx), 0);
    std::string in = "abc";
    struct Case {
        const char* what;
        void (*spoil)(CipherRequest&);
    };
    // Each case spoils one field of a valid request. The 60 in "32-bit size" is the struct's size
    // with 4-byte pointers: 4+4+4+4+36+4+4.
    const Case cases[] = {
        {"size one short", [](CipherRequest& r) { r.size = sizeof r - 1; }},
        {"32-bit size", [](CipherRequest& r) { r.size = 60; }},
        {"other algorithm", [](CipherRequest& r) { r.algorithm = CIPHERLIB_ALG_MD5; }},
        {"reserved set", [](CipherRequest& r) { r.reserved[35] = 1; }},
        {"null input with length", [](CipherRequest& r) { r.input = nullptr; }},
    };
    for (const Case& c : cases) {
        CipherRequest r = Request(CIPHERLIB_ALG_SHA1, in);
        c.spoil(r);
        EXPECT_EQ(CipherDigest(ctx, &r), 0) << c.what;
        EXPECT_EQ(r.output, nullptr) << c.what;
        EXPECT_EQ(r.outputLength, 0u) << c.what;
    }
    EXPECT_EQ(CipherDigest(ctx, nullptr), 0);
    CipherRequest r = Request(CIPHERLIB_ALG_SHA1, in);
    EXPECT_EQ(CipherDigest(ctx + 1000, &r), 0);
    EXPECT_NE(CipherClose(ctx), 0);
    // A closed context stays dead.
    EXPECT_EQ(CipherDigest(ctx, &r), 0);
    // The number was already removed by the close above, so erase finds nothing and the call
    // fails.
    EXPECT_EQ(CipherClose(ctx), 0);
    EXPECT_NE(CipherReleaseOutput(nullptr), 0);
}

}  // namespace
