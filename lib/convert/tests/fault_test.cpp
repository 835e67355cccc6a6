// The conversion library when memory runs out: this binary holds the
// library's objects and the registry helpers', and their allocations are
// wrapped (testsupport/faultinjection.h) so that the Nth of them, on the
// calling thread only, fails. The conversions need no memory; the tree copy
// stops with FALSE and COPYFOLDER_RESULT_INCOMPLETE, having written only
// whole values of the source, and the same copy completes right after.
#include "convaid.h"
#include "registrytree.h"

#include <testsupport/faultinjection.h>
#include <testsupport/testsupport.h>

#include <registry/keyutil.h>

#include <functional>

namespace {

using namespace convaidtest;
using qvtest::WithFailure;

constexpr unsigned kMostFailures = 2000;

const char kSource[] = "Software\\Src";
const char kDest[] = "Software\\Quorvix\\Copy";

// Each conversion with the first allocation failing: none is reached, and
// each answers as it does without failures.
TEST(ConvaidFaults, ConversionsNeedNoMemory) {
    struct Case {
        const char* name;
        std::function<BOOL()> call;
    };
    const Case cases[] = {
        {"Uint32ToString", [] { char b[40]; return Uint32ToString(4000000000u, 16, b, sizeof b); }},
        {"Int64ToString", [] {
             const CONVAID_WORDS64 v{0xFFFFFFFFu, 0xFFFFFFFEu};
             char b[80];
             return Int64ToString(&v, 10, b, sizeof b);
         }},
        {"Uint64ToString", [] {
             const CONVAID_WORDS64 v{1, 2};
             char b[80];
             return Uint64ToString(&v, 2, b, sizeof b);
         }},
        {"StringToUint32", [] { DWORD v = 0; return StringToUint32(" 12345 ", &v); }},
        {"StringToInt64", [] { CONVAID_WORDS64 v{}; return StringToInt64("9000000000", &v); }},
        {"StringToUint64", [] { CONVAID_WORDS64 v{}; return StringToUint64("18446744073709551615", &v); }},
        {"StringToIpAddr", [] { DWORD v = 0; return StringToIpAddr("10.0.0.1", &v); }},
        {"StringToOctets", [] {
             char text[] = "1.3.6.1:0x0a 012";
             BYTE out[16];
             INT length = 0;
             return StringToOctets(text, out, sizeof out, &length);
         }},
        {"DllGetVersion", [] {
             CONVAID_VERSIONINFO info{};
             info.cbSize = sizeof info;
             return DllGetVersion(&info) == 0 ? TRUE : FALSE;
         }},
    };
    for (const Case& c : cases) {
        BOOL ok = FALSE;
        EXPECT_FALSE(WithFailure(1, [&] { ok = c.call(); })) << c.name << " allocated";
        EXPECT_EQ(ok, TRUE) << c.name;
    }
}

class ConvaidCopyFaults : public ::testing::Test {
protected:
    void SetUp() override {
        SetValue(HKEY_CURRENT_USER, kSource, "v1", REG_SZ, std::string("one\0", 4));
        SetValue(HKEY_CURRENT_USER, kSource, "", REG_SZ, std::string("default\0", 8));
        SetValue(HKEY_CURRENT_USER, std::string(kSource) + "\\A", "a1", REG_BINARY, std::string(300, '\x5a'));
        SetValue(HKEY_CURRENT_USER, std::string(kSource) + "\\A\\Deep", "d", REG_DWORD, std::string(4, '\x01'));
        MakeKey(HKEY_CURRENT_USER, std::string(kSource) + "\\B");
        source_ = Dump(HKEY_CURRENT_USER, kSource);
    }

    qvtest::IsolatedSystem sys_;
    Tree source_;
};

// The copy (also over a destination it clears first) with each allocation
// failing in turn.
TEST_F(ConvaidCopyFaults, ACopyWithoutMemoryStopsIncompleteAndIsCompletedAgain) {
    unsigned failures = 0;
    for (const DWORD flags : {COPYFOLDER_COPY_TREE, COPYFOLDER_COPY_TREE | COPYFOLDER_CLEAR_DESTINATION}) {
        for (unsigned n = 1; n <= kMostFailures; ++n) {
            qvregistry::DeleteTree(HKEY_CURRENT_USER, kDest);
            if (flags & COPYFOLDER_CLEAR_DESTINATION)
                SetValue(HKEY_CURRENT_USER, std::string(kDest) + "\\Old", "gone", REG_SZ, "x");
            BOOL ok = FALSE;
            DWORD result = 0;
            const bool failed = WithFailure(n, [&] {
                ok = CopyRegistryFolder(HKEY_CURRENT_USER, kDest, HKEY_CURRENT_USER, kSource, flags, &result);
            });
            const DWORD whole = COPYFOLDER_RESULT_COPIED | (flags & COPYFOLDER_CLEAR_DESTINATION ? 2u : 0u);
            if (!failed) {
                EXPECT_EQ(ok, TRUE) << "flags " << flags << " after " << n - 1 << " allocations";
                EXPECT_EQ(result, whole);
                EXPECT_EQ(Dump(HKEY_CURRENT_USER, kDest), source_);
                break;
            }
            if (ok) {
                // A failure the copy absorbed: the copy must still be whole.
                EXPECT_EQ(Dump(HKEY_CURRENT_USER, kDest), source_) << "flags " << flags << ", allocation " << n;
                continue;
            }
            ++failures;
            EXPECT_NE(result & COPYFOLDER_RESULT_INCOMPLETE, 0u) << "flags " << flags << ", allocation " << n;
            EXPECT_EQ(result & COPYFOLDER_RESULT_COPIED, 0u) << "flags " << flags << ", allocation " << n;
            // Whatever stands at the destination is the source's, or what
            // the copy was to clear.
            for (const auto& [what, value] : Dump(HKEY_CURRENT_USER, kDest)) {
                const auto it = source_.find(what);
                const bool old = what.rfind("\\Old", 0) == 0;
                EXPECT_TRUE(old || (it != source_.end() && it->second == value))
                    << what << ", flags " << flags << ", allocation " << n;
            }
            ASSERT_EQ(CopyRegistryFolder(HKEY_CURRENT_USER, kDest, HKEY_CURRENT_USER, kSource, flags, &result), TRUE)
                << "flags " << flags << " after allocation " << n << " failed";
            EXPECT_EQ(result, whole);
            EXPECT_EQ(Dump(HKEY_CURRENT_USER, kDest), source_) << "flags " << flags << ", allocation " << n;
        }
    }
    EXPECT_GE(failures, 10u);
}

}  // namespace
