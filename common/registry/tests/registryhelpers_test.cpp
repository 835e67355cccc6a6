// Registry helpers against the registry layer, each test in its own hives.
#include "registryhelpers.h"

#include <gtest/gtest.h>
#include <testsupport/testsupport.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The size counts the terminating NUL (strlen + 1), so "one" is stored as 4 bytes.
void SetSz(HKEY root, const char* path, const char* name, const char* text) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS) << path;
    ASSERT_EQ(RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                             static_cast<DWORD>(std::strlen(text) + 1)),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

void MakeKey(HKEY root, const char* path) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS) << path;
    RegCloseKey(k);
}

bool KeyExists(HKEY root, const char* path) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

// Null type, buffer and size ask only whether the value is there. The key must open first, so a
// missing key also gives false.
bool ValueExists(HKEY root, const char* path, const char* name) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    LONG rc = RegQueryValueExA(k, name, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(k);
    return rc == ERROR_SUCCESS;
}

// Records every callback; answers false at the `stopAt`-th one (1-based).
class Recorder : public RegistryWalker {
public:
    // stopAt 0 never stops the walk.
    explicit Recorder(HKEY root, int stopAt = 0) : RegistryWalker(root), stopAt_(stopAt) {}
    bool OnValue(const std::string& path, const char* name, RegValueBuffer& value, DWORD depth) override {
        // The data keeps the stored NUL; appending c_str() cuts the text there, so the REG_SZ
        // "one" shows as one.
        std::string data(reinterpret_cast<const char*>(value.Data()), value.Size());
        events.push_back("V " + std::to_string(depth) + " " + path + " " + name + "=" + data.c_str());
        return Next();
    }
    bool OnKey(const char* name, DWORD depth) override {
        events.push_back("K " + std::to_string(depth) + " " + name);
        return Next();
    }
    std::vector<std::string> events;
private:
    // Called after push_back, so events.size() is this callback's 1-based number. With stopAt 3,
    // the third callback gives 3 < 3, which is false.
    bool Next() { return stopAt_ == 0 || static_cast<int>(events.size()) < stopAt_; }
    int stopAt_;
};

class RegHelpers : public ::testing::Test {
protected:
    // sys_ is built with the fixture before SetUp runs, so these keys go into this test's hives.
    void SetUp() override {
        // T: t1, t2; T\A: a1; T\A\Deep: d1; T\B: b1
        SetSz(HKEY_CURRENT_USER, "Software\\T", "t1", "one");
        SetSz(HKEY_CURRENT_USER, "Software\\T", "t2", "two");
        SetSz(HKEY_CURRENT_USER, "Software\\T\\A", "a1", "alpha");
        SetSz(HKEY_CURRENT_USER, "Software\\T\\A\\Deep", "d1", "deep");
        SetSz(HKEY_CURRENT_USER, "Software\\T\\B", "b1", "beta");
    }
    qvtest::IsolatedSystem sys_;
};

TEST(RegHelpersValueBuffer, NewResizeRelease) {
    RegValueBuffer b;
    EXPECT_EQ(b.Data(), nullptr);
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_EQ(b.Type(), 0u);
    ASSERT_TRUE(b.Resize(10));
    EXPECT_NE(b.Data(), nullptr);
    EXPECT_EQ(b.Size(), 10u);
    // Resize(0) still allocates a byte, so the registry gets a non-null pointer for empty data.
    ASSERT_TRUE(b.Resize(0));  // still a usable (empty) buffer
    EXPECT_NE(b.Data(), nullptr);
    EXPECT_EQ(b.Size(), 0u);
    b.SetType(REG_BINARY);
    b.Release();
    EXPECT_EQ(b.Data(), nullptr);
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_EQ(b.Type(), static_cast<DWORD>(REG_BINARY));
}

TEST_F(RegHelpers, WalkOrderDepthsAndFlags) {
    const std::vector<std::string> values = {
        "V 0 Software\\T t1=one", "V 0 Software\\T t2=two", "V 1 Software\\T\\A a1=alpha",
        "V 2 Software\\T\\A\\Deep d1=deep", "V 1 Software\\T\\B b1=beta"};
    const std::vector<std::string> keys = {"K 0 A", "K 1 Deep", "K 0 B"};
    // A key's K line carries its parent's depth and comes just before its own values at depth + 1:
    // K 0 A, then V 1 for a1.
    const std::vector<std::string> both = {
        "V 0 Software\\T t1=one", "V 0 Software\\T t2=two", "K 0 A", "V 1 Software\\T\\A a1=alpha",
        "K 1 Deep", "V 2 Software\\T\\A\\Deep d1=deep", "K 0 B", "V 1 Software\\T\\B b1=beta"};
    struct Case {
        DWORD flags;
        // A reference: the vectors above outlive the loop that reads it.
        const std::vector<std::string>& want;
    } cases[] = {{RegistryWalker::kVisitValues, values},
                 {RegistryWalker::kVisitKeys, keys},
                 {RegistryWalker::kVisitValues | RegistryWalker::kVisitKeys, both}};
    for (const auto& c : cases) {
        Recorder r(HKEY_CURRENT_USER);
        EXPECT_TRUE(r.Walk("Software\\T", c.flags)) << c.flags;
        EXPECT_EQ(r.events, c.want) << c.flags;
    }
}

TEST_F(RegHelpers, CallbackStopsTheWalk) {
    // With flags 3 the callbacks run V t1, V t2, K A. The third answers false, so A is never
    // opened and Walk returns false.
    Recorder r(HKEY_CURRENT_USER, 3);
    EXPECT_FALSE(r.Walk("Software\\T", 3));
    EXPECT_EQ(r.events.size(), 3u);

    // The base class stops at the first thing it meets.
    RegistryWalker base(HKEY_CURRENT_USER);
    // Values only: the first value, t1, gets false.
    EXPECT_FALSE(base.Walk("Software\\T", 1));
    // The key's value b1 is met first and gets false.
    EXPECT_FALSE(base.Walk("Software\\T\\B", 2 | 1));
    MakeKey(HKEY_CURRENT_USER, "Software\\Empty");
    // A key with no values and no subkeys calls no callback, so even the base class walks it to
    // success.
    EXPECT_TRUE(base.Walk("Software\\Empty", 3));
}

TEST_F(RegHelpers, WalkOfMissingKeyFails) {
    Recorder r(HKEY_CURRENT_USER);
    // The open of the missing key fails before any callback runs.
    EXPECT_FALSE(r.Walk("Software\\Nope", 3));
    EXPECT_TRUE(r.events.empty());
}

TEST_F(RegHelpers, RootKeyIsNeverClosed) {
    HKEY root = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\T", 0, KEY_ALL_ACCESS, &root), ERROR_SUCCESS);

    Recorder r(root);
    EXPECT_TRUE(r.Walk(nullptr, 3));  // the root itself, reported as the empty path
    ASSERT_FALSE(r.events.empty());
    // The root's path is "", so the line has two spaces. A subkey's path is "" plus a backslash
    // and its name, so after t1, t2 and K 0 A, the a1 line of \A is at index 3.
    EXPECT_EQ(r.events.front(), "V 0  t1=one");
    EXPECT_EQ(r.events[3], "V 1 \\A a1=alpha");

    Recorder sub(root);
    // Subkey paths are taken relative to the given root, not to HKEY_CURRENT_USER.
    EXPECT_TRUE(sub.Walk("A", 1));

    RegValueBuffer v;
    ASSERT_TRUE(v.Resize(4));
    std::memcpy(v.Data(), "abc", 4);
    v.SetType(REG_SZ);
    EXPECT_TRUE(r.WriteValue("New\\Sub", "n", v));
    EXPECT_TRUE(r.DeleteValueOrKey("A", nullptr));
    // An empty subkey opens root itself, so t1 is deleted from Software\T.
    EXPECT_TRUE(r.DeleteValueOrKey("", "t1"));

    // Still open after all of that.
    DWORD type = 0, size = 0;
    // A query on root that still succeeds shows that none of the calls above closed it.
    EXPECT_EQ(RegQueryValueExA(root, "t2", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(root), ERROR_SUCCESS);
    EXPECT_TRUE(ValueExists(HKEY_CURRENT_USER, "Software\\T\\New\\Sub", "n"));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Software\\T\\A"));
    EXPECT_FALSE(ValueExists(HKEY_CURRENT_USER, "Software\\T", "t1"));
}

TEST_F(RegHelpers, WriteValueKeepsTypeAndBytes) {
    struct Case {
        const char* name;
        DWORD type;
        std::vector<BYTE> bytes;
    } cases[] = {
        {"bin", REG_BINARY, {0, 1, 0xFF, 0}},
        {"dw", REG_DWORD, {1, 2, 3, 4}},
        {"", REG_SZ, {'x', 0}},
        {"none", REG_NONE, {}},
    };
    // The cases cover bytes with NULs, a REG_DWORD, the unnamed value "" and a zero-length
    // REG_NONE, whose empty Resize still gives a pointer and skips the copy.
    for (const auto& c : cases) {
        RegValueBuffer v;
        ASSERT_TRUE(v.Resize(static_cast<DWORD>(c.bytes.size())));
        if (!c.bytes.empty()) std::memcpy(v.Data(), c.bytes.data(), c.bytes.size());
        v.SetType(c.type);
        ASSERT_TRUE(RegWriteValue("Software\\W\\X", c.name, v, HKEY_CURRENT_USER)) << c.name;

        HKEY k = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\W\\X", 0, KEY_READ, &k), ERROR_SUCCESS);
        BYTE got[16];
        // type starts at 99, a code none of the cases uses, so a type left unset would not match.
        DWORD type = 99, size = sizeof got;
        EXPECT_EQ(RegQueryValueExA(k, c.name, nullptr, &type, got, &size), ERROR_SUCCESS) << c.name;
        RegCloseKey(k);
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(std::vector<BYTE>(got, got + size), c.bytes) << c.name;
    }
}

// The key and its value are one write: a value the registry refuses (its
// name is over the limit) leaves none of the keys the write would have made.
TEST_F(RegHelpers, ARefusedWriteLeavesNoNewKey) {
    RegValueBuffer v;
    ASSERT_TRUE(v.Resize(2));
    std::memcpy(v.Data(), "x", 2);
    v.SetType(REG_SZ);
    // One character over the name limit. The write would create both New and New\Deeper, and
    // neither may remain, while T itself keeps t1.
    const std::string overLimit(QV_REG_MAX_VALUE_NAME + 1, 'n');
    EXPECT_FALSE(RegWriteValue("Software\\T\\New\\Deeper", overLimit.c_str(), v, HKEY_CURRENT_USER));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Software\\T\\New"));
    EXPECT_TRUE(ValueExists(HKEY_CURRENT_USER, "Software\\T", "t1"));

    // The same path with a short name succeeds, so the refusal came from the name alone.
    EXPECT_TRUE(RegWriteValue("Software\\T\\New\\Deeper", "n", v, HKEY_CURRENT_USER));
    EXPECT_TRUE(ValueExists(HKEY_CURRENT_USER, "Software\\T\\New\\Deeper", "n"));
}

TEST_F(RegHelpers, DeleteValueOrTree) {
    // A value, the unnamed value, then the whole three-level tree.
    SetSz(HKEY_CURRENT_USER, "Software\\T\\A", "", "unnamed");
    // Deleting a1 must leave the unnamed value, and deleting "" must take only that value: key A
    // and its subkey Deep stay.
    EXPECT_TRUE(RegDeleteValueOrTree("Software\\T\\A", "a1", HKEY_CURRENT_USER));
    EXPECT_FALSE(ValueExists(HKEY_CURRENT_USER, "Software\\T\\A", "a1"));
    EXPECT_TRUE(ValueExists(HKEY_CURRENT_USER, "Software\\T\\A", ""));
    EXPECT_TRUE(RegDeleteValueOrTree("Software\\T\\A", "", HKEY_CURRENT_USER));
    EXPECT_FALSE(ValueExists(HKEY_CURRENT_USER, "Software\\T\\A", ""));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, "Software\\T\\A\\Deep"));

    // Without a value name, the whole tree of T, A, Deep and B goes, but its parent Software
    // stays.
    EXPECT_TRUE(RegDeleteValueOrTree("Software\\T", nullptr, HKEY_CURRENT_USER));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Software\\T"));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, "Software"));

    // A tree that is already gone fails, and so does a value under a missing key.
    EXPECT_FALSE(RegDeleteValueOrTree("Software\\T", nullptr, HKEY_CURRENT_USER));
    EXPECT_FALSE(RegDeleteValueOrTree("Software\\Nope", "x", HKEY_CURRENT_USER));
}

TEST_F(RegHelpers, ReadOnlyKeyStopsTheDeletion) {
    // A read-only key deep in the tree makes the tree delete fail and keeps its value. Deleting
    // that value directly, or writing an empty REG_NONE value into the key, fails too.
    ASSERT_EQ(QvRegSetKeyReadOnly(HKEY_CURRENT_USER, "Software\\T\\A\\Deep", TRUE), ERROR_SUCCESS);
    EXPECT_FALSE(RegDeleteValueOrTree("Software\\T", nullptr, HKEY_CURRENT_USER));
    EXPECT_TRUE(ValueExists(HKEY_CURRENT_USER, "Software\\T\\A\\Deep", "d1"));
    EXPECT_FALSE(RegDeleteValueOrTree("Software\\T\\A\\Deep", "d1", HKEY_CURRENT_USER));

    RegValueBuffer v;
    ASSERT_TRUE(v.Resize(0));
    v.SetType(REG_NONE);
    EXPECT_FALSE(RegWriteValue("Software\\T\\A\\Deep", "x", v, HKEY_CURRENT_USER));

    ASSERT_EQ(QvRegSetKeyReadOnly(HKEY_CURRENT_USER, "Software\\T\\A\\Deep", FALSE), ERROR_SUCCESS);
    // Once the key is writable again, the same tree delete succeeds, so the failed delete left a
    // tree that can still be deleted.
    EXPECT_TRUE(RegDeleteValueOrTree("Software\\T", nullptr, HKEY_CURRENT_USER));
}

}  // namespace
