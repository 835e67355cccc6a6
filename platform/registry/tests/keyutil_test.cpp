// The settings readers: one number rule for REG_DWORD and decimal text.
#include <registry/keyutil.h>

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr char kKey[] = "SOFTWARE\\QuorvixTest\\KeyUtil";

void SetRaw(DWORD type, const void* data, DWORD size) {
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                             &k, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(k, "V", 0, type, static_cast<const BYTE*>(data), size));
    RegCloseKey(k);
}

void SetText(const char* text) { SetRaw(REG_SZ, text, DWORD(std::strlen(text) + 1)); }
void SetDword(DWORD n) { SetRaw(REG_DWORD, &n, sizeof n); }

TEST(KeyUtil, NumbersReadTheSameInEitherFormAndAreBroughtIntoBounds) {
    qvtest::IsolatedSystem sys;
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
        SCOPED_TRACE(c.text ? std::string("text ") + c.text : std::to_string(c.number));
        if (c.text)
            SetText(c.text);
        else
            SetDword(c.number);
        EXPECT_EQ(qvregistry::ReadNumber(HKEY_LOCAL_MACHINE, kKey, "V", 10, 1000, 77), c.expected);
    }
}

TEST(KeyUtil, TextAndRawFormsAreTold) {
    qvtest::IsolatedSystem sys;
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

}  // namespace
