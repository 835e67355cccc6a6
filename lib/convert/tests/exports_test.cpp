// The library's interface: exactly the published exports, and the version
// record in its three sizes.
#include "convaid.h"

#include <gtest/gtest.h>
#include <testsupport/testsupport.h>

#include <dlfcn.h>

#include <cstring>

namespace {

// Loads the built shared object and checks that each published conversion and copy function
// resolves, while the entry point and the internal helpers stay hidden.
TEST(ConvaidExports, OnlyThePublishedNames) {
    // RTLD_NOW resolves every symbol at load, so an unresolved reference fails the dlopen itself.
    void* lib = dlopen(qvtest::LibPath("libconvaid.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"DllGetVersion", "Uint32ToString", "Int64ToString", "Uint64ToString",
                             "StringToUint32", "StringToInt64", "StringToUint64", "StringToIpAddr",
                             "StringToOctets", "TruncDouble", "CopyRegistryFolder"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    for (const char* name : {"DllMain", "DllNotifyHook", "IsDecimalText", "IsDottedQuadText",
                             "RegWriteValue", "RegDeleteValueOrTree"})
        EXPECT_EQ(dlsym(lib, name), nullptr) << name;
    dlclose(lib);
}

// Sizes 20, 24 and 32 are accepted; any other returns 1 and leaves every byte as it was.
TEST(ConvaidExports, DllGetVersionSizes) {
    struct Case {
        DWORD size;
        LONG result;
    } cases[] = {{20, 0}, {24, 0}, {32, 0}, {28, 1}, {0, 1}, {16, 1}, {36, 1}};
    for (const auto& c : cases) {
        unsigned char rec[40];
        // The 0xAB fill across 40 bytes shows any byte written past the record's declared size.
        std::memset(rec, 0xAB, sizeof rec);
        std::memcpy(rec, &c.size, 4);
        EXPECT_EQ(DllGetVersion(reinterpret_cast<CONVAID_VERSIONINFO*>(rec)), c.result) << c.size;

        unsigned char want[40];
        std::memset(want, 0xAB, sizeof want);
        std::memcpy(want, &c.size, 4);
        if (c.result == 0) {
            // Major 2, minor 20, build 411 and platform 1 follow the size word at offsets 4 to 19.
            const DWORD words[4] = {2, 20, 411, 1};
            std::memcpy(want + 4, words, sizeof words);
            if (c.size == 24) std::memset(want + 20, 0, 4);
            if (c.size == 32) std::memset(want + 20, 0, 10);  // bytes 30 and 31 stay
        }
        EXPECT_EQ(std::memcmp(rec, want, sizeof rec), 0) << c.size;
    }
}

}  // namespace
