// The settings readers: one number rule for REG_DWORD and decimal text.
#include <registry/keyutil.h>

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Every test here writes one value named "V" under this HKEY_LOCAL_MACHINE key.
constexpr char kKey[] = "SOFTWARE\\QuorvixTest\\KeyUtil";

// Creates the key if needed and replaces "V" with the given type and raw bytes, so each call
// overwrites the previous form of the value.
void SetRaw(DWORD type, const void* data, DWORD size) {
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                             &k, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(k, "V", 0, type, static_cast<const BYTE*>(data), size));
    RegCloseKey(k);
}

// The size includes the terminating NUL, as REG_SZ data carries it.
void SetText(const char* text) { SetRaw(REG_SZ, text, DWORD(std::strlen(text) + 1)); }
void SetDword(DWORD n) { SetRaw(REG_DWORD, &n, sizeof n); }

// ReadNumber(root, path, name, min, max, default) gives the same result for a REG_DWORD and its
// decimal text. Zero gives the default, and values outside [min, max] are clamped: 3 becomes 10
// and 5000 becomes 1000. "4294967295" still fits a DWORD and so is clamped to 1000, but
// "4294967296" does not fit and gives 77. Empty, signed, space-led or trailing-junk text also
// gives the default.
TEST(KeyUtil, NumbersReadTheSameInEitherFormAndAreBroughtIntoBounds) {
    qvtest::IsolatedSystem sys;
    // Before any SetRaw the key does not exist, and the default comes back.
    EXPECT_EQ(qvregistry::ReadNumber(HKEY_LOCAL_MACHINE, kKey, "V", 10, 1000, 77), 77u);   // no key
    struct Case {
        const char* text;   // nullptr: REG_DWORD `number`
        DWORD number;
        DWORD expected;
    } cases[] = {
        {nullptr, 500, 500},  {"500", 0, 500},       {nullptr, 0, 77},      {"0", 0, 77},
        {nullptr, 3, 10},     {"3", 0, 10},          {nullptr, 5000, 1000}, {"4294967295", 0, 1000},
        {"4294967296", 0, 77}, {"25x", 0, 77},       {"", 0, 77},           {" 25", 0, 77},
        {"-5", 0, 77},
    };
    for (const auto& c : cases) {
        // The trace names the case as text or as a DWORD, since the two forms share numbers.
        SCOPED_TRACE(c.text ? std::string("text ") + c.text : std::to_string(c.number));
        if (c.text)
            SetText(c.text);
        else
            SetDword(c.number);
        EXPECT_EQ(qvregistry::ReadNumber(HKEY_LOCAL_MACHINE, kKey, "V", 10, 1000, 77), c.expected);
    }
}

// A REG_BINARY value is accepted neither as a number nor as text, and a missing value reads as
// empty too. Text longer than a small buffer comes back whole. A ScopedKey that failed to open
// tests false and keeps the error code.
TEST(KeyUtil, TextAndRawFormsAreTold) {
    qvtest::IsolatedSystem sys;
    // These are the same four bytes a REG_DWORD would hold, but they are typed REG_BINARY, so both
    // readers refuse them.
    SetRaw(REG_BINARY, "\x05\0\0\0", 4);
    const qvregistry::ScopedKey key(HKEY_LOCAL_MACHINE, kKey);
    ASSERT_TRUE(key);
    EXPECT_FALSE(qvregistry::ReadNumber(key.get(), "V"));
    EXPECT_FALSE(qvregistry::ReadText(key.get(), "V"));
    EXPECT_FALSE(qvregistry::ReadText(key.get(), "Missing"));
    const std::string longText(5000, 'a');
    SetText(longText.c_str());
    EXPECT_EQ(qvregistry::ReadText(key.get(), "V"), longText);

    const qvregistry::ScopedKey absent(HKEY_LOCAL_MACHINE, "SOFTWARE\\QuorvixTest\\Absent");
    EXPECT_FALSE(absent);
    EXPECT_EQ(absent.error(), ERROR_FILE_NOT_FOUND);
}

// ForEachValue hands each value's name, type and data to the visitor, and ForEachSubkey hands each
// subkey name. A visitor that returns a LONG other than ERROR_SUCCESS ends the walk, and that code
// is returned. A handle without query rights makes the walk fail with ERROR_ACCESS_DENIED.
TEST(KeyUtil, WalksVisitEveryValueAndSubkeyAndStopWhereTheVisitorSays) {
    qvtest::IsolatedSystem sys;
    SetText("text");
    // Overwrites the text "V" with an empty binary value, so the walk must pass zero-length data
    // correctly.
    SetRaw(REG_BINARY, "", 0);
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                             &k, nullptr));
    // At 70000 bytes this value is larger than 65535, so the walk has to deliver data of that size
    // whole.
    const std::string big(70000, 'b');
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(k, "Big", 0, REG_BINARY, reinterpret_cast<const BYTE*>(big.data()),
                                            DWORD(big.size())));
    for (const char* sub : {"One", "Two"}) {
        HKEY child = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(k, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr));
        RegCloseKey(child);
    }
    RegCloseKey(k);

    const qvregistry::ScopedKey key(HKEY_LOCAL_MACHINE, kKey);
    ASSERT_TRUE(key);
    std::vector<std::pair<std::string, std::string>> values;
    EXPECT_EQ(qvregistry::ForEachValue(key.get(), [&](const std::string& name, DWORD, const std::string& data) {
                  values.emplace_back(name, data);
              }),
              ERROR_SUCCESS);
    // The expected list puts "V" before "Big", the order in which the two were set.
    const std::vector<std::pair<std::string, std::string>> expected = {{"V", ""}, {"Big", big}};
    EXPECT_EQ(values, expected);   // SetText's value was replaced by the empty binary one

    std::vector<std::string> subkeys;
    EXPECT_EQ(qvregistry::ForEachSubkey(key.get(), [&](const std::string& name) { subkeys.push_back(name); }),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, (std::vector<std::string>{"One", "Two"}));

    int visits = 0;
    // The first visit returns an error, so the walk ends after one subkey and passes that code
    // back.
    EXPECT_EQ(qvregistry::ForEachSubkey(key.get(), [&](const std::string&) -> LONG {
                  ++visits;
                  return ERROR_INVALID_DATA;
              }),
              ERROR_INVALID_DATA);
    EXPECT_EQ(visits, 1);

    // Opened only for setting values, this handle lacks the rights that enumeration needs.
    const qvregistry::ScopedKey noQuery(HKEY_LOCAL_MACHINE, kKey, KEY_SET_VALUE);
    ASSERT_TRUE(noQuery);
    EXPECT_EQ(qvregistry::ForEachValue(noQuery.get(), [](const std::string&, DWORD, const std::string&) {}),
              ERROR_ACCESS_DENIED);
}

// DeleteTree removes a key and everything below it. If a key inside the tree cannot be deleted, it
// stops there with that error and leaves later siblings in place. Once the obstacle is cleared, a
// second call removes the tree but not its parent, and a third call reports ERROR_FILE_NOT_FOUND.
TEST(KeyUtil, DeleteTreeRemovesAllBelowOrStopsAtTheFirstKeyThatStays) {
    qvtest::IsolatedSystem sys;
    // B lies two levels below kKey through A, while C is a sibling of A, so C is reached only
    // after the walk through A.
    const std::string a = std::string(kKey) + "\\A", b = a + "\\B", c = std::string(kKey) + "\\C";
    for (const std::string& path : {b, c}) {
        HKEY k = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                                 nullptr, &k, nullptr));
        // Each key gets a value, so it is not empty when the delete reaches it.
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(k, "V", 0, REG_BINARY, reinterpret_cast<const BYTE*>("x"), 1));
        RegCloseKey(k);
    }
    // A path exists when a ScopedKey can open it.
    auto exists = [](const std::string& path) { return bool(qvregistry::ScopedKey(HKEY_LOCAL_MACHINE, path)); };

    // Marking B read-only is what makes the first DeleteTree fail.
    ASSERT_EQ(QvRegSetKeyReadOnly(HKEY_LOCAL_MACHINE, b.c_str(), TRUE), ERROR_SUCCESS);
    EXPECT_EQ(qvregistry::DeleteTree(HKEY_LOCAL_MACHINE, kKey), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(exists(b));
    EXPECT_TRUE(exists(c));   // nothing after the failure was touched

    ASSERT_EQ(QvRegSetKeyReadOnly(HKEY_LOCAL_MACHINE, b.c_str(), FALSE), ERROR_SUCCESS);
    EXPECT_EQ(qvregistry::DeleteTree(HKEY_LOCAL_MACHINE, kKey), ERROR_SUCCESS);
    EXPECT_FALSE(exists(kKey));
    EXPECT_TRUE(exists("SOFTWARE\\QuorvixTest"));
    EXPECT_EQ(qvregistry::DeleteTree(HKEY_LOCAL_MACHINE, kKey), ERROR_FILE_NOT_FOUND);
}

}  // namespace
