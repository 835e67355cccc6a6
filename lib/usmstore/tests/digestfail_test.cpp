// Key derivation with a digest library that fails: the calls are wrapped at
// link time, so every way the digest can go wrong is reached.
#include "store.h"
#include "usmtest.h"

#include <cipherlib.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <cstdlib>

extern "C" {
// With link-time wrapping, calls to CipherOpen and the others reach the __wrap_ functions below,
// and the __real_ names reach the library's own.
int __real_CipherOpen(uint32_t, uint32_t, uint32_t, uint32_t*);
int __real_CipherDigest(uint32_t, CipherRequest*);
int __real_CipherReleaseOutput(uint8_t**);
int __real_CipherClose(uint32_t);
}

namespace {

// Each fault makes a different step of key derivation fail; None lets every call through.
enum class Fault { None, Open, Digest, ShortOutput, NoOutput };
Fault g_fault = Fault::None;
int g_open = 0, g_close = 0, g_outputs = 0, g_released = 0;

}  // namespace

extern "C" int __wrap_CipherOpen(uint32_t a, uint32_t f, uint32_t r, uint32_t* ctx) {
    // Open fails without reaching the real library, so g_open stays 0 and nothing is left to
    // close.
    if (g_fault == Fault::Open) return 0;
    int ok = __real_CipherOpen(a, f, r, ctx);
    g_open += ok != 0;
    return ok;
}

extern "C" int __wrap_CipherDigest(uint32_t ctx, CipherRequest* req) {
    switch (g_fault) {
    case Fault::Digest:
        return 0;
    case Fault::ShortOutput:
        // A 15-byte output is really allocated and counted, so the test also checks that this
        // output is released.
        req->output = static_cast<uint8_t*>(std::malloc(15));
        req->outputLength = 15;
        ++g_outputs;
        return 1;
    case Fault::NoOutput:
        // Success is claimed with a null output and a length of 16.
        req->output = nullptr;
        req->outputLength = 16;
        return 1;
    default: {
        int ok = __real_CipherDigest(ctx, req);
        g_outputs += ok != 0;
        return ok;
    }
    }
}

extern "C" int __wrap_CipherReleaseOutput(uint8_t** out) {
    g_released += out && *out;
    return __real_CipherReleaseOutput(out);
}

extern "C" int __wrap_CipherClose(uint32_t ctx) {
    ++g_close;
    return __real_CipherClose(ctx);
}

namespace {

using namespace usm;
using namespace usmtest;

TEST(UsmDigestFailure, UserIsNotStoredEngineStepsRunNothingLeaks) {
    qvtest::IsolatedSystem sys;
    const Fault faults[] = {Fault::None, Fault::Open, Fault::Digest, Fault::ShortOutput, Fault::NoOutput};
    for (Fault fault : faults) {
        LcdUsmHandle h;
        LcdUsmManager m;
        g_fault = fault;
        // Counters restart for each fault; afterwards every opened context must be closed and
        // every output produced must be released.
        g_open = g_close = g_outputs = g_released = 0;
        Entry add;
        add.user("bob").auth(kMd5, B("secret")).priv(kAes, B("other")).engine({10, 0, 0, 1}, 161);
        uint32_t code = m.AddUser(h, &add.e, false);
        int f = static_cast<int>(fault);
        EXPECT_EQ(code, fault == Fault::None ? LCDUSM_ERR_NONE : LCDUSM_ERR_OTHER) << f;
        // The user is stored only when derivation succeeded; each fault leaves neither the user
        // nor a link to the engine.
        EXPECT_EQ(h.users.Find(OctetView{add.e.userName.data, 3}) != nullptr, fault == Fault::None) << f;
        Entry link;
        link.engine({10, 0, 0, 1}, 161).want(&LcdUsmEntry::userName, LCDUSM_USER_NAME);
        EXPECT_EQ(m.EnumUser(h, 1, &link.e), fault == Fault::None ? LCDUSM_ERR_NONE : LCDUSM_ERR_NOT_FOUND) << f;
        EXPECT_EQ(S(link.out(&LcdUsmEntry::userName)), "bob") << f;
        EXPECT_EQ(g_open, g_close) << f;
        EXPECT_EQ(g_outputs, g_released) << f;
    }
    g_fault = Fault::None;
}

}  // namespace
