// CopyRegistryFolder against the registry layer, each test in its own hives.
#include "convaid.h"
#include "registrytree.h"

#include <gtest/gtest.h>
#include <testsupport/testsupport.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace convaidtest;

// Preset into each result word so a test can tell whether CopyRegistryFolder wrote it at all;
// refused destinations leave it as it is.
constexpr DWORD kUntouched = 0xDEADBEEF;

const char kSource[] = "Software\\Src";
const char kDest[] = "Software\\Quorvix\\Copy";

class ConvaidCopyFolder : public ::testing::Test {
protected:
    // Two values and the unnamed one at the top, a subkey with a binary
    // value and a deeper chain, a sibling subkey without values.
    static void MakeSource(const std::string& src = kSource) {
        // The counted data includes the terminating NUL, so the copy must carry those exact bytes.
        SetValue(HKEY_CURRENT_USER, src, "v1", REG_SZ, std::string("one\0", 4));
        SetValue(HKEY_CURRENT_USER, src, "v2", REG_DWORD, std::string("\x02\0\0\0", 4));
        SetValue(HKEY_CURRENT_USER, src, "", REG_SZ, std::string("default\0", 8));
        SetValue(HKEY_CURRENT_USER, src + "\\A", "a1", REG_BINARY, std::string("\x01\x02\0\x03", 4));
        SetValue(HKEY_CURRENT_USER, src + "\\A\\Deep\\Deeper", "d", REG_SZ, std::string("d\0", 2));
        // B gets no values of its own; with its child C holding a REG_NONE value of empty data,
        // the source has six keys and six values.
        MakeKey(HKEY_CURRENT_USER, src + "\\B");
        SetValue(HKEY_CURRENT_USER, src + "\\B\\C", "c", REG_NONE, "");
    }
    qvtest::IsolatedSystem sys_;
};

// Only a path under Software\Quorvix with a non-empty name after the separator is taken; the match
// ignores case, must end at a separator and must start at the hive root.
TEST_F(ConvaidCopyFolder, DestinationMustLieBelowTheMakersKey) {
    MakeSource();
    struct Case {
        const char* dest;
        BOOL ok;
    } cases[] = {
        {"Software\\Quorvix\\", FALSE},
        {"Software\\Quorvix", FALSE},
        {"Software\\Other\\Copy", FALSE},
        {"Software\\QuorvixCopy", FALSE},
        {"X\\Software\\Quorvix\\Copy", FALSE},
        {"", FALSE},
        {"SOFTWARE\\quorvix\\Copy", TRUE},
        {"software\\QUORVIX\\a", TRUE},
    };
    for (const auto& c : cases) {
        DWORD result = kUntouched;
        EXPECT_EQ(CopyRegistryFolder(HKEY_CURRENT_USER, c.dest, HKEY_CURRENT_USER, kSource, 1, &result), c.ok)
            << c.dest;
        // Accepted cases write COPIED; refused ones leave the result untouched.
        EXPECT_EQ(result, c.ok ? COPYFOLDER_RESULT_COPIED : kUntouched) << c.dest;
    }
    // The refused destination under Software\Other was not created on the way.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Software\\Other"));
}

TEST_F(ConvaidCopyFolder, CopyRecreatesTheWholeTree) {
    MakeSource();
    DWORD result = kUntouched;
    EXPECT_TRUE(CopyRegistryFolder(HKEY_CURRENT_USER, kDest, HKEY_CURRENT_USER, kSource, 1, &result));
    EXPECT_EQ(result, COPYFOLDER_RESULT_COPIED);
    Tree src = Dump(HKEY_CURRENT_USER, kSource);
    // The root key counts as one entry: Src, A, Deep, Deeper, B and C, with v1, v2, the unnamed
    // value, a1, d and c.
    EXPECT_EQ(src.size(), 12u);  // 6 keys, 6 values
    EXPECT_EQ(Dump(HKEY_CURRENT_USER, kDest), src);

    // Into another hive, and without a result pointer.
    EXPECT_TRUE(CopyRegistryFolder(HKEY_LOCAL_MACHINE, kDest, HKEY_CURRENT_USER, kSource, 1, nullptr));
    EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, kDest), src);

    // From an open key as the source root, its own tree (empty path).
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kSource, 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_TRUE(CopyRegistryFolder(HKEY_CURRENT_USER, "Software\\Quorvix\\FromKey", key, "", 1, &result));
    EXPECT_EQ(result, COPYFOLDER_RESULT_COPIED);
    EXPECT_EQ(Dump(HKEY_CURRENT_USER, "Software\\Quorvix\\FromKey"), src);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);  // the root given stays open
}

// Forty nested levels plus a side branch at the first level, each level with a DWORD whose four
// bytes all equal its depth; the copy must reproduce the whole chain.
TEST_F(ConvaidCopyFolder, TreesDeeperThanThirtyLevels) {
    std::string path = kSource;
    for (int level = 0; level < 40; ++level) {
        path += "\\L" + std::to_string(level);
        SetValue(HKEY_CURRENT_USER, path, "n", REG_DWORD, std::string(4, static_cast<char>(level)));
    }
    SetValue(HKEY_CURRENT_USER, std::string(kSource) + "\\L0\\Side", "s", REG_SZ, "s");
    DWORD result = kUntouched;
    EXPECT_TRUE(CopyRegistryFolder(HKEY_CURRENT_USER, kDest, HKEY_CURRENT_USER, kSource, 1, &result));
    EXPECT_EQ(result, COPYFOLDER_RESULT_COPIED);
    EXPECT_EQ(Dump(HKEY_CURRENT_USER, kDest), Dump(HKEY_CURRENT_USER, kSource));
}

// Bit 1 asks for the copy and bit 2 for clearing the destination first; results combine 0x1
// copied, 0x2 cleared and 0x10 incomplete, and bits above the low two change nothing.
TEST_F(ConvaidCopyFolder, ClearAndCopyFlags) {
    struct Case {
        const char* what;
        DWORD flags;
        bool emptySource;
        BOOL ok;
        DWORD result;
        bool destExists;
        bool oldDestKept;
    } cases[] = {
        {"clear only", 2, false, TRUE, 0x12, false, false},
        {"clear and copy", 3, false, TRUE, 0x3, true, false},
        {"clear and copy of an empty source", 3, true, TRUE, 0x3, false, false},
        {"no flags", 0, false, TRUE, 0x10, true, true},
        {"copy merges", 1, false, TRUE, 0x1, true, true},
        {"other bits ignored", 0x1F0, false, TRUE, 0x10, true, true},
    };
    int n = 0;
    // With an empty source, clear and copy leaves no destination key at all, and a run without the
    // copy bit reports 0x10 even though it returns TRUE.
    for (const auto& c : cases) {
        // Each case in its own pair of trees.
        const std::string src = std::string(kSource) + std::to_string(n);
        // Both names take the same suffix: n is read for the source and only then incremented for
        // the destination.
        const std::string dest = std::string(kDest) + std::to_string(n++);
        if (c.emptySource) MakeKey(HKEY_CURRENT_USER, src);
        else MakeSource(src);
        // An existing subtree at the destination shows whether a case cleared it or merged over
        // it.
        SetValue(HKEY_CURRENT_USER, dest + "\\Old\\Older", "o", REG_SZ, "x");

        DWORD result = kUntouched;
        EXPECT_EQ(CopyRegistryFolder(HKEY_CURRENT_USER, dest.c_str(), HKEY_CURRENT_USER, src.c_str(), c.flags, &result),
                  c.ok)
            << c.what;
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(KeyExists(HKEY_CURRENT_USER, dest), c.destExists) << c.what;
        EXPECT_EQ(KeyExists(HKEY_CURRENT_USER, dest + "\\Old\\Older"), c.oldDestKept) << c.what;
        // Only the cases that copy a non-empty source must bring the deepest source key across.
        if (c.flags & 1 && !c.emptySource) {
            EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, dest + "\\A\\Deep\\Deeper")) << c.what;
        }
    }
}

// With no flags the missing destination key is created empty, one entry that is the key itself,
// and the result still reports incomplete.
TEST_F(ConvaidCopyFolder, NoFlagsCreatesAMissingDestination) {
    MakeSource();
    DWORD result = kUntouched;
    EXPECT_TRUE(CopyRegistryFolder(HKEY_CURRENT_USER, kDest, HKEY_CURRENT_USER, kSource, 0, &result));
    EXPECT_EQ(result, COPYFOLDER_RESULT_INCOMPLETE);
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kDest));
    EXPECT_EQ(Dump(HKEY_CURRENT_USER, kDest).size(), 1u);
}

TEST_F(ConvaidCopyFolder, MissingSourceCreatesNothing) {
    // Every combination of the two low bits fails the same way, and not even the parent
    // Software\Quorvix is created.
    for (DWORD flags : {0u, 1u, 2u, 3u}) {
        DWORD result = kUntouched;
        EXPECT_FALSE(CopyRegistryFolder(HKEY_CURRENT_USER, kDest, HKEY_CURRENT_USER, "Software\\Nope", flags, &result))
            << flags;
        EXPECT_EQ(result, COPYFOLDER_RESULT_INCOMPLETE) << flags;
        EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Software\\Quorvix")) << flags;
    }
}

// Source and destination that are the same key, or one inside the other, are refused before
// anything is written; the whole of Software\Quorvix is compared afterwards, so even a partial
// clear would show.
TEST_F(ConvaidCopyFolder, OverlappingTreesAreRefusedUntouched) {
    SetValue(HKEY_CURRENT_USER, "Software\\Quorvix\\Tree", "top", REG_SZ, "t");
    SetValue(HKEY_CURRENT_USER, "Software\\Quorvix\\Tree", "", REG_SZ, "unnamed");
    SetValue(HKEY_CURRENT_USER, "Software\\Quorvix\\Tree\\Sub", "", REG_SZ, "sub unnamed");
    SetValue(HKEY_CURRENT_USER, "Software\\Quorvix\\Tree\\Sub\\Sub", "deep", REG_SZ, "d");
    const Tree before = Dump(HKEY_CURRENT_USER, "Software\\Quorvix");
    struct Case {
        const char* dest;
        const char* source;
        DWORD flags;
    } cases[] = {
        {"Software\\Quorvix\\Tree", "Software\\Quorvix\\Tree", 1},
        {"software\\quorvix\\tree\\", "Software\\Quorvix\\Tree", 1},    // same key, other spelling
        {"Software\\Quorvix\\Tree\\Sub", "Software\\Quorvix\\Tree", 1},  // into its own subtree
        {"Software\\Quorvix\\Tree\\Sub", "Software\\Quorvix\\Tree", 3},
        {"Software\\Quorvix\\Tree", "Software\\Quorvix\\Tree\\Sub", 1},  // over its own ancestor
        {"Software\\Quorvix\\Tree", "Software\\Quorvix\\Tree\\Sub", 3},
    };
    for (const auto& c : cases) {
        DWORD result = kUntouched;
        EXPECT_FALSE(CopyRegistryFolder(HKEY_CURRENT_USER, c.dest, HKEY_CURRENT_USER, c.source, c.flags, &result))
            << c.dest << " <- " << c.source;
        EXPECT_EQ(result, COPYFOLDER_RESULT_INCOMPLETE) << c.dest << " <- " << c.source;
        EXPECT_EQ(Dump(HKEY_CURRENT_USER, "Software\\Quorvix"), before) << c.dest << " <- " << c.source;
    }

    // Same paths in different hives do not overlap; a sibling with a common
    // name prefix does not either.
    DWORD result = kUntouched;
    EXPECT_TRUE(CopyRegistryFolder(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Tree", HKEY_CURRENT_USER,
                                   "Software\\Quorvix\\Tree", 1, &result));
    EXPECT_EQ(result, COPYFOLDER_RESULT_COPIED);
    EXPECT_TRUE(CopyRegistryFolder(HKEY_CURRENT_USER, "Software\\Quorvix\\TreeCopy", HKEY_CURRENT_USER,
                                   "Software\\Quorvix\\Tree", 1, &result));
    EXPECT_EQ(result, COPYFOLDER_RESULT_COPIED);
    EXPECT_EQ(Dump(HKEY_CURRENT_USER, "Software\\Quorvix\\TreeCopy"), Dump(HKEY_CURRENT_USER, "Software\\Quorvix\\Tree"));
}

// The destination key is made read-only before the copy. Results add 0x100 for a refused value
// write and 0x200 for a refused key creation to 0x10 incomplete. A failing clear returns FALSE
// without the 0x2 bit and stops the copy, whose 0x1 bit then stays clear.
TEST_F(ConvaidCopyFolder, ReadOnlyDestinationSetsFailureBits) {
    struct Case {
        const char* what;
        bool withSubkey;
        DWORD flags;
        BOOL ok;
        DWORD result;
    } cases[] = {
        {"a value that may not change", false, 1, TRUE, 0x111},
        {"a key that cannot be created", true, 1, TRUE, 0x311},
        {"a clear that fails", false, 2, FALSE, 0x10},
        {"a failed clear stops the copy", false, 3, FALSE, 0x10},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string src = std::string(kSource) + std::to_string(n);
        const std::string dest = std::string(kDest) + std::to_string(n++);
        SetValue(HKEY_CURRENT_USER, src, "v1", REG_SZ, "new");
        SetValue(HKEY_CURRENT_USER, src, "v2", REG_SZ, "new");
        if (c.withSubkey) SetValue(HKEY_CURRENT_USER, src + "\\Sub", "s", REG_SZ, "new");
        // The destination holds only v1; the unchanged dump after the call shows that neither the
        // overwrite of v1 nor the new v2 got through.
        SetValue(HKEY_CURRENT_USER, dest, "v1", REG_SZ, "old");
        ASSERT_EQ(QvRegSetKeyReadOnly(HKEY_CURRENT_USER, dest.c_str(), TRUE), ERROR_SUCCESS);
        const Tree before = Dump(HKEY_CURRENT_USER, dest);

        DWORD result = kUntouched;
        EXPECT_EQ(CopyRegistryFolder(HKEY_CURRENT_USER, dest.c_str(), HKEY_CURRENT_USER, src.c_str(), c.flags, &result),
                  c.ok)
            << c.what;
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(Dump(HKEY_CURRENT_USER, dest), before) << c.what;
    }
}

// Only key A of an existing destination is read-only: its a1 keeps the old REG_SZ data, while the
// top values and the sibling tree B\C are still copied and the call returns TRUE.
TEST_F(ConvaidCopyFolder, OnlyTheValueThatMayNotChangeIsMissed) {
    MakeSource();
    SetValue(HKEY_CURRENT_USER, std::string(kDest) + "\\A", "a1", REG_SZ, "old");
    ASSERT_EQ(QvRegSetKeyReadOnly(HKEY_CURRENT_USER, (std::string(kDest) + "\\A").c_str(), TRUE), ERROR_SUCCESS);
    DWORD result = kUntouched;
    EXPECT_TRUE(CopyRegistryFolder(HKEY_CURRENT_USER, kDest, HKEY_CURRENT_USER, kSource, 1, &result));
    // Creating the existing key A writes its unnamed value (0x200), its
    // value a1 (0x100) and the subkey Deep below it (0x200) are refused.
    EXPECT_EQ(result, 0x311u);
    Tree dest = Dump(HKEY_CURRENT_USER, kDest);
    // Tree keys are the relative path, a bar and the value name; entries hold the type number, a
    // colon and the data.
    EXPECT_EQ(dest["\\A|a1"], std::to_string(REG_SZ) + ":old");
    EXPECT_EQ(dest["|v1"], Dump(HKEY_CURRENT_USER, kSource)["|v1"]);
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, std::string(kDest) + "\\B\\C"));
}

}  // namespace
