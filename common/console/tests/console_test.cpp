/*
 * Runs the usage probe with each table name and checks its output and exit code, then checks
 * GetFileVersionString against the test binary, a missing path, a null path and scratch files
 * given a version block for one test. The '[' the probe writes first appears in every expected
 * output, and its 'returned' line and exit code 3 never do, so each case also checks that
 * PrintUsage flushed pending output and exited with 0.
 */
#include "console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <testsupport/testsupport.h>
#include <win32/windows.h>

namespace {

qvtest::RunResult Probe(const std::string& table) { return qvtest::Run({QV_USAGE_PROBE, table}); }

TEST(PrintUsage, WritesTheLinesUpToTheEmptyOneAndExitsWithZero) {
    // Each expected output starts with the probe's '['; the 'none' case passes a null table and
    // expects nothing after it.
    struct Case { const char* table; const char* out; } cases[] = {
        {"table", "[\nUsage: probe \n\n   -x    Something.\n"},
        {"stops", "[first"},
        {"empty", "["},          // an empty first line: nothing, still exit code 0
        {"null-ended", "[ab"},
        {"none", "["},
    };
    for (const auto& c : cases) {
        qvtest::RunResult r = Probe(c.table);
        EXPECT_EQ(r.exitCode, 0) << c.table;
        EXPECT_EQ(r.out, c.out) << c.table;
    }
}

// The running test binary is expected to carry no version block, so every call fails, and the
// buffer keeps its text; a size of 0 fails too.
TEST(GetFileVersionString, NoVersionBlockLeavesTheBufferAlone) {
    char buffer[100] = "1.0 (fixed)";
    char self[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameA(nullptr, self, sizeof self), 0u);
    EXPECT_EQ(GetFileVersionString(self, buffer, sizeof buffer), FALSE);
    EXPECT_STREQ(buffer, "1.0 (fixed)");
    EXPECT_EQ(GetFileVersionString("/nonexistent/file", buffer, sizeof buffer), FALSE);
    EXPECT_STREQ(buffer, "1.0 (fixed)");
    EXPECT_EQ(GetFileVersionString(self, buffer, 0), FALSE);
    EXPECT_EQ(GetFileVersionString(nullptr, buffer, sizeof buffer), FALSE);
    EXPECT_STREQ(buffer, "1.0 (fixed)");
}

// A version block attached to a scratch file for the length of a test.
class AttachedVersion {
public:
    // ok() reports whether attaching worked. The destructor body detaches the block before the
    // members are destroyed, so the TempDir still exists at that point.
    AttachedVersion(const std::vector<QV_VERSION_STRING>& strings, WORD language = 0x0409,
                    WORD codePage = 0x04E4)
        : file_(dir_.file("program")) {
        qvtest::WriteFile(file_, "x");
        ok_ = QvAttachVersionResource(file_.c_str(), nullptr, language, codePage, strings.data(),
                                      static_cast<DWORD>(strings.size()));
    }
    ~AttachedVersion() { QvDetachVersionResource(file_.c_str()); }
    const char* file() const { return file_.c_str(); }
    bool ok() const { return ok_; }

private:
    qvtest::TempDir dir_;
    std::string file_;
    BOOL ok_ = FALSE;
};

// An unusual language value is used, so a read that looked only for a fixed language would fail
// here.
TEST(GetFileVersionString, ReadsTheFileVersionOfTheFirstTranslation) {
    AttachedVersion v({{"ProductName", "Quorvix"}, {"FileVersion", "1.0.90.7"}}, 0x0ABC, 0x04E4);
    ASSERT_TRUE(v.ok());
    char buffer[100] = "untouched";
    EXPECT_NE(GetFileVersionString(v.file(), buffer, sizeof buffer), FALSE);
    EXPECT_STREQ(buffer, "1.0.90.7");
}

TEST(GetFileVersionString, LongTextIsCutToTheBuffer) {
    std::string longText(150, '7');
    AttachedVersion v(std::vector<QV_VERSION_STRING>{{"FileVersion", longText.c_str()}});
    ASSERT_TRUE(v.ok());
    // A buffer of size n gets the first n - 1 characters and a terminator: 80 gives 79 sevens, and
    // 1 gives an empty string. The extra '#' at buffer[size] catches a write past the end.
    for (DWORD size : {100u, 80u, 1u}) {
        std::vector<char> buffer(size + 1, '#');
        EXPECT_NE(GetFileVersionString(v.file(), buffer.data(), size), FALSE) << size;
        EXPECT_EQ(std::string(buffer.data()), longText.substr(0, size - 1)) << size;
        EXPECT_EQ(buffer[size], '#') << "wrote past the buffer, size " << size;
    }
}

// A missing FileVersion, an empty one and a block with no strings each fail and leave the buffer
// as it was.
TEST(GetFileVersionString, MissingOrEmptyFileVersionFails) {
    struct Case { const char* what; std::vector<QV_VERSION_STRING> strings; } cases[] = {
        {"no FileVersion", {{"ProductName", "Quorvix"}}},
        {"empty FileVersion", {{"FileVersion", ""}}},
        {"no texts", {}},
    };
    for (const auto& c : cases) {
        AttachedVersion v(c.strings);
        ASSERT_TRUE(v.ok()) << c.what;
        char buffer[80] = "Version 1.0";
        EXPECT_EQ(GetFileVersionString(v.file(), buffer, sizeof buffer), FALSE) << c.what;
        EXPECT_STREQ(buffer, "Version 1.0") << c.what;
    }
}

}  // namespace
