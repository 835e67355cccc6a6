// The ini-style settings helper.
#include <registry/inifile.h>

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Sections become subkeys of the path given to the constructor, and numbers and bools are stored
// as decimal REG_SZ text. Reads match section and value names regardless of case, and a missing
// value or section gives the caller's default.
TEST(RegIniFile, SectionsAreSubkeysAndNumbersDecimalText) {
    qvtest::IsolatedSystem sys;
    {
        // The inner scope ends this TRegIniFile before the key is opened directly, so the raw
        // reads below see what it wrote.
        TRegIniFile ini("SOFTWARE\\Quorvix\\Treelume\\1.0");
        ASSERT_TRUE(ini.isOpen());
        EXPECT_TRUE(ini.WriteInteger("Startup", "Top", -20));
        EXPECT_TRUE(ini.WriteBool("Startup", "Polling", true));
        EXPECT_TRUE(ini.WriteString("Favorites", "0", "10.0.0.1"));
    }
    HKEY k = nullptr;
    // The opening of the raw key shows that the constructor's root, when none is passed, is
    // HKEY_CURRENT_USER.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Quorvix\\Treelume\\1.0\\Startup", 0,
                                           KEY_READ, &k));
    char buf[16];
    DWORD cb = sizeof buf, type = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(k, "Top", nullptr, &type, reinterpret_cast<LPBYTE>(buf), &cb));
    EXPECT_EQ(REG_SZ, type);
    // The byte count includes the terminating NUL: "-20" is three characters plus one, so cb is 4.
    EXPECT_EQ(std::string("-20\0", 4), std::string(buf, cb));
    cb = sizeof buf;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(k, "Polling", nullptr, &type, reinterpret_cast<LPBYTE>(buf), &cb));
    // WriteBool(true) is stored as the text "1", which is 2 bytes with its terminator.
    EXPECT_EQ(std::string("1\0", 2), std::string(buf, cb));
    RegCloseKey(k);

    TRegIniFile ini("SOFTWARE\\Quorvix\\Treelume\\1.0");
    EXPECT_EQ(-20, ini.ReadInteger("Startup", "Top", 5));
    // Lower-case section and value names still find "Startup" and "Polling".
    EXPECT_TRUE(ini.ReadBool("startup", "polling", false));
    EXPECT_EQ("10.0.0.1", ini.ReadString("Favorites", "0", "127.0.0.1"));
    EXPECT_EQ("127.0.0.1", ini.ReadString("Favorites", "1", "127.0.0.1"));
    EXPECT_EQ(7, ini.ReadInteger("Missing", "Top", 7));
}

// ReadInteger accepts only a whole decimal, or 0x hex text that fits 32 bits. Hex is taken as
// unsigned bits, so "0xFFFFFFFF" gives -1, while decimal "2147483648" is out of range and gives
// the default. Leading spaces, trailing characters, an empty string, a bare "0x" and fractions
// also give the default. A REG_DWORD value reads as its number; a REG_BINARY value gives the
// default to both ReadInteger and ReadString.
TEST(RegIniFile, UnreadableNumbersGiveTheDefault) {
    qvtest::IsolatedSystem sys;
    TRegIniFile ini("SOFTWARE\\Quorvix\\Taskory");
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Quorvix\\Taskory\\Layout", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &k, nullptr));
    const DWORD dword = 300;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(k, "Dword", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword), 4));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(k, "Binary", 0, REG_BINARY, reinterpret_cast<const BYTE*>("12"), 2));
    RegCloseKey(k);
    struct Case {
        const char* text;
        int32_t expected;
    } cases[] = {
        {"42", 42},         {"-7", -7},          {"0x1F", 31},       {"0xFFFFFFFF", -1},
        {"2147483647", 2147483647}, {"2147483648", 99}, {"-2147483648", INT32_MIN},
        {"", 99},           {"abc", 99},         {"12abc", 99},      {" 12", 99},
        {"0x", 99},         {"1.5", 99},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(ini.WriteString("Layout", "Width", c.text));
        // The text printed with a failure names the case that failed.
        EXPECT_EQ(c.expected, ini.ReadInteger("Layout", "Width", 99)) << '"' << c.text << '"';
    }
    EXPECT_EQ(300, ini.ReadInteger("Layout", "Dword", 99));
    EXPECT_EQ(99, ini.ReadInteger("Layout", "Binary", 99));
    EXPECT_EQ("dflt", ini.ReadString("Layout", "Binary", "dflt"));
    ASSERT_TRUE(ini.WriteString("Preferences", "Flag", "0"));
    // A stored "0" reads as false even when the default is true.
    EXPECT_FALSE(ini.ReadBool("Preferences", "Flag", true));
    EXPECT_TRUE(ini.ReadBool("Preferences", "Missing", true));
}

// An unprivileged process can open and read a key that was written to HKEY_LOCAL_MACHINE, but its
// writes there fail; return codes 10 to 12 name the step that went wrong.
TEST(RegIniFile, ReadOnlyHiveStillReads) {
    qvtest::IsolatedSystem sys;
    {
        TRegIniFile ini("SOFTWARE\\Quorvix\\Pealix\\1.0", HKEY_LOCAL_MACHINE);
        // Writing 0 means a later read with default true returns false only if the stored value
        // was really read.
        ASSERT_TRUE(ini.WriteInteger("Startup", "Beep on notification", 0));
    }
    int rc = qvtest::RunUnprivileged([] {
        TRegIniFile ini("SOFTWARE\\Quorvix\\Pealix\\1.0", HKEY_LOCAL_MACHINE);
        if (!ini.isOpen()) return 10;
        if (ini.ReadBool("Startup", "Beep on notification", true)) return 11;
        if (ini.WriteBool("Startup", "Beep on notification", true)) return 12;
        return 0;
    });
    EXPECT_EQ(0, rc);
}

}  // namespace
