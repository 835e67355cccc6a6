// The registry calls against fresh hives.
#include <registry/winreg.h>

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Exercises the registry API in-process against the hives of the fixture's isolated system,
// checking how values and names are stored and the result of each call. The tests cover byte-exact
// storage of every value type, the error codes of bad calls, names that match without case but
// keep their spelling, the unnamed value, enumeration order, key information, roots and hive
// files, deleted and read-only keys, literal pattern characters, and access without privileges.
// The helpers wrap the two-call query pattern and the enumeration loops, so tests can compare
// whole byte buffers and name lists. The last test sets up its own environment instead of using
// the fixture.
class Registry : public ::testing::Test {
protected:
    // Built before each test body and destroyed after it; tests also use its registryDir() to look
    // at the hive files on disk.
    qvtest::IsolatedSystem sys;

    // Creates the key or opens it if it exists, and records a non-fatal failure that names the
    // path. k starts null and is returned as the call left it, and the disposition is discarded.
    HKEY Create(HKEY root, const char* path, REGSAM sam = KEY_ALL_ACCESS) {
        HKEY k = nullptr;
        DWORD disp = 0;
        EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr,
                                                 &k, &disp))
            << path;
        return k;
    }
    // Stores the bytes of data exactly as given with no terminator added, so each caller decides
    // whether string data ends in a zero byte.
    static LONG Set(HKEY k, const char* name, DWORD type, const std::string& data) {
        return RegSetValueExA(k, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                              static_cast<DWORD>(data.size()));
    }
    static LONG SetSz(HKEY k, const char* name, const std::string& text) {
        // Stores the text plus its terminating zero, so "12345" becomes 6 bytes, the size the
        // error test later expects back from ERROR_MORE_DATA.
        return Set(k, name, REG_SZ, std::string(text.c_str(), text.size() + 1));
    }
    // The value's type and bytes, or the error.
    static LONG Get(HKEY k, const char* name, DWORD& type, std::string& data) {
        // The first call passes no buffer and only learns the size; the second fills a buffer of
        // that size, and the resize trims it to the byte count returned. If the first call fails,
        // the function returns before data is touched.
        DWORD size = 0;
        LONG e = RegQueryValueExA(k, name, nullptr, &type, nullptr, &size);
        if (e) return e;
        data.assign(size, '\0');
        e = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size);
        data.resize(size);
        return e;
    }
    // Collects subkey names by rising index until ERROR_NO_MORE_ITEMS; any other error is reported
    // and ends the list early.
    static std::vector<std::string> SubKeys(HKEY k) {
        std::vector<std::string> out;
        char name[256];
        for (DWORD i = 0;; ++i) {
            // Reset every round because the call overwrites cch with the name's length without its
            // zero; 256 chars hold the longest allowed 255-character key name plus its terminator.
            DWORD cch = sizeof name;
            LONG e = RegEnumKeyExA(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
            if (e == ERROR_NO_MORE_ITEMS) break;
            EXPECT_EQ(ERROR_SUCCESS, e);
            if (e) break;
            // Built from the returned length, so the copy is exact and needs no terminator.
            out.emplace_back(name, cch);
        }
        return out;
    }
    // Same loop for value names, with a 512-char buffer reset on each round.
    static std::vector<std::string> ValueNames(HKEY k) {
        std::vector<std::string> out;
        char name[512];
        for (DWORD i = 0;; ++i) {
            DWORD cch = sizeof name;
            LONG e = RegEnumValueA(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
            if (e == ERROR_NO_MORE_ITEMS) break;
            EXPECT_EQ(ERROR_SUCCESS, e);
            if (e) break;
            out.emplace_back(name, cch);
        }
        return out;
    }
};

// All cases are written first and read back afterwards, so each value must survive the later
// writes to the same key. Every type comes back unchanged, including strings without a final zero,
// a three-byte REG_DWORD, an empty value and a 100000-byte value. The store therefore does not
// check data against its declared type.
TEST_F(Registry, EveryTypeKeepsItsBytes) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Types");
    std::string odd("\x00\xff\x01", 3);
    struct Case {
        const char* name;
        DWORD type;
        std::string data;
    } cases[] = {
        {"none", REG_NONE, odd},
        {"sz", REG_SZ, std::string("text\0", 5)},
        {"sz without end zero", REG_SZ, "abc"},
        {"expand", REG_EXPAND_SZ, std::string("%PATH%\0", 7)},
        {"binary", REG_BINARY, odd},
        {"empty binary", REG_BINARY, ""},
        {"dword", REG_DWORD, std::string("\x01\x02\x03\x04", 4)},
        {"dword of 3 bytes", REG_DWORD, std::string("\x01\x02\x03", 3)},
        {"big endian", REG_DWORD_BIG_ENDIAN, std::string("\x00\x00\x00\x05", 4)},
        {"link", REG_LINK, odd},
        {"multi", REG_MULTI_SZ, std::string("a\0bc\0\0", 6)},
        {"resource list", REG_RESOURCE_LIST, odd},
        {"full descriptor", REG_FULL_RESOURCE_DESCRIPTOR, odd},
        {"requirements", REG_RESOURCE_REQUIREMENTS_LIST, odd},
        {"qword", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
        {"big", REG_BINARY, std::string(100000, '\x5a')},
    };
    for (const Case& c : cases) ASSERT_EQ(ERROR_SUCCESS, Set(k, c.name, c.type, c.data)) << c.name;
    for (const Case& c : cases) {
        // Starts at a value no case uses, so a query that left the type unwritten fails the
        // comparison.
        DWORD type = 99;
        std::string data;
        ASSERT_EQ(ERROR_SUCCESS, Get(k, c.name, type, data)) << c.name;
        EXPECT_EQ(c.type, type) << c.name;
        EXPECT_EQ(c.data, data) << c.name;
    }
    RegCloseKey(k);
}

// Cases run in array order through lambdas that share state by reference: out receives any handles
// opened, cb is written by several cases, and the 255-character key and 16383-character value name
// made here stay behind in k. The key holds the 6-byte value v and a subkey Child, and Child is
// what makes the plain delete of the key fail.
TEST_F(Registry, ErrorCases) {
    HKEY k = Create(HKEY_CURRENT_USER, "Software\\Quorvix\\Errors");
    ASSERT_EQ(ERROR_SUCCESS, SetSz(k, "v", "12345"));
    HKEY sub = Create(k, "Child");
    RegCloseKey(sub);
    HKEY ro = nullptr;
    // Two more handles to the same key with narrower rights, to show that access is checked per
    // handle and not per key.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Quorvix\\Errors", 0, KEY_READ, &ro));
    HKEY wo = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Quorvix\\Errors", 0, KEY_SET_VALUE, &wo));
    // Each limit is tested just past its edge and at it: key names up to 255 characters, value
    // names up to 16383.
    std::string longKey(256, 'k'), maxKey(255, 'k');
    std::string longValue(16384, 'v'), maxValue(16383, 'v');
    // Two bytes, fewer than the 6 bytes of v, to provoke ERROR_MORE_DATA.
    BYTE small[2];
    DWORD cb = 0;
    HKEY out = nullptr;

    struct Case {
        const char* what;
        std::function<LONG()> call;
        LONG expected;
    } cases[] = {
        {"open a missing key", [&] { return RegOpenKeyExA(k, "Nope", 0, KEY_READ, &out); }, ERROR_FILE_NOT_FOUND},
        {"query a missing value", [&] { return RegQueryValueExA(k, "nope", nullptr, nullptr, nullptr, nullptr); },
         ERROR_FILE_NOT_FOUND},
        {"delete a missing value", [&] { return RegDeleteValueA(k, "nope"); }, ERROR_FILE_NOT_FOUND},
        {"delete a key with subkeys", [&] { return RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Quorvix\\Errors"); },
         ERROR_ACCESS_DENIED},
        {"write through a KEY_READ handle", [&] { return SetSz(ro, "x", "y"); }, ERROR_ACCESS_DENIED},
        {"delete a value through a KEY_READ handle", [&] { return RegDeleteValueA(ro, "v"); }, ERROR_ACCESS_DENIED},
        {"create a subkey through a KEY_READ handle",
         [&] { return RegCreateKeyExA(ro, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr); },
         ERROR_ACCESS_DENIED},
        {"open an existing subkey through a KEY_READ handle",
         [&] {
             // Create on an existing key only opens it, so KEY_READ on the parent is enough; the
             // handle is closed only when one was given.
             LONG e = RegCreateKeyExA(ro, "Child", 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr);
             if (!e) RegCloseKey(out);
             return e;
         },
         ERROR_SUCCESS},
        {"read through a KEY_SET_VALUE handle",
         [&] { return RegQueryValueExA(wo, "v", nullptr, nullptr, nullptr, &cb); }, ERROR_ACCESS_DENIED},
        {"enumerate subkeys through a KEY_SET_VALUE handle", [&] {
             char n[8];
             DWORD c = sizeof n;
             return RegEnumKeyExA(wo, 0, n, &c, nullptr, nullptr, nullptr, nullptr);
         }, ERROR_ACCESS_DENIED},
        {"small buffer", [&] {
             // Set here because the call rewrites cb as an in/out size, and an earlier case may
             // have left another value in it.
             cb = sizeof small;
             return RegQueryValueExA(k, "v", nullptr, nullptr, small, &cb);
         }, ERROR_MORE_DATA},
        {"data without a size", [&] { return RegQueryValueExA(k, "v", nullptr, nullptr, small, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"no result pointer", [&] { return RegOpenKeyExA(k, "Child", 0, KEY_READ, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"a handle never issued", [&] { return RegCloseKey(reinterpret_cast<HKEY>(uintptr_t{0x7777})); },
         ERROR_INVALID_HANDLE},
        {"a key name of 256 characters",
         [&] { return RegCreateKeyExA(k, longKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"a key name of 255 characters",
         [&] {
             // Succeeds, and the 255-character key stays on as a subkey of k.
             LONG e = RegCreateKeyExA(k, maxKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr);
             if (!e) RegCloseKey(out);
             return e;
         },
         ERROR_SUCCESS},
        {"a value name of 16384 characters", [&] { return SetSz(k, longValue.c_str(), "x"); },
         ERROR_INVALID_PARAMETER},
        {"a value name of 16383 characters", [&] { return SetSz(k, maxValue.c_str(), "x"); }, ERROR_SUCCESS},
        {"a leading backslash",
         [&] { return RegOpenKeyExA(HKEY_CURRENT_USER, "\\Software", 0, KEY_READ, &out); }, ERROR_BAD_PATHNAME},
        {"an empty path component",
         [&] { return RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\\\Quorvix", 0, KEY_READ, &out); },
         ERROR_BAD_PATHNAME},
        {"a trailing backslash",
         [&] {
             // A single trailing backslash is accepted and opens the key named before it.
             LONG e = RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Quorvix\\", 0, KEY_READ, &out);
             if (!e) RegCloseKey(out);
             return e;
         },
         ERROR_SUCCESS},
        {"data pointer missing with a size", [&] { return RegSetValueExA(k, "x", 0, REG_BINARY, nullptr, 4); },
         ERROR_INVALID_PARAMETER},
        {"delete a root", [&] { return RegDeleteKeyA(HKEY_CURRENT_USER, ""); }, ERROR_ACCESS_DENIED},
        {"flush", [&] { return RegFlushKey(k); }, ERROR_SUCCESS},
        {"flush a handle never issued", [&] { return RegFlushKey(reinterpret_cast<HKEY>(uintptr_t{0x7777})); },
         ERROR_INVALID_HANDLE},
    };
    // EXPECT rather than ASSERT, so every case runs and each failure names its case.
    for (const Case& c : cases) EXPECT_EQ(c.expected, c.call()) << c.what;

    // ERROR_MORE_DATA told the size needed.
    cb = sizeof small;
    // cb starts at 2 again; the call fails but reports 6, the five characters of 12345 plus the
    // zero that SetSz added.
    ASSERT_EQ(ERROR_MORE_DATA, RegQueryValueExA(k, "v", nullptr, nullptr, small, &cb));
    EXPECT_EQ(6u, cb);
    RegCloseKey(ro);
    RegCloseKey(wo);
    RegCloseKey(k);
}

// Lookups match names without regard to case, while the spelling stored is the first one given;
// both values and keys follow this rule.
TEST_F(Registry, NamesIgnoreCaseAndKeepIt) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\MixedCase");
    ASSERT_EQ(ERROR_SUCCESS, SetSz(k, "Beep On", "1"));
    DWORD type = 0;
    std::string data;
    EXPECT_EQ(ERROR_SUCCESS, Get(k, "BEEP ON", type, data));
    ASSERT_EQ(ERROR_SUCCESS, SetSz(k, "beep on", "0"));   // replaces, keeps the first spelling
    EXPECT_EQ((std::vector<std::string>{"Beep On"}), ValueNames(k));
    EXPECT_EQ(ERROR_SUCCESS, Get(k, "Beep On", type, data));
    // The data is replaced even though the spelling of the name is kept.
    EXPECT_EQ(std::string("0\0", 2), data);

    HKEY again = nullptr;
    DWORD disp = 0;
    // Every component is spelled differently, yet the call reaches the same key, so disp reports
    // an opened key and not a created one.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\quorvix\\MIXEDCASE", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &again, &disp));
    EXPECT_EQ(REG_OPENED_EXISTING_KEY, disp);
    RegCloseKey(again);
    HKEY parent = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\QUORVIX", 0, KEY_READ, &parent));
    // Enumeration gives the spelling used at creation, not the spelling used to open the parent.
    EXPECT_EQ((std::vector<std::string>{"MixedCase"}), SubKeys(parent));
    RegCloseKey(parent);
    RegCloseKey(k);
}

// The unnamed value is reached by either a null or an empty name, enumerates as an empty name, and
// is the value the older short calls read and write.
TEST_F(Registry, UnnamedValue) {
    HKEY k = Create(HKEY_CLASSES_ROOT, "VDFRAMEWORKX.VDFrameworkXCtrl.1");
    // A null name writes the unnamed value that the empty name reads next.
    ASSERT_EQ(ERROR_SUCCESS, SetSz(k, nullptr, "control"));
    DWORD type = 0;
    std::string data;
    ASSERT_EQ(ERROR_SUCCESS, Get(k, "", type, data));
    EXPECT_EQ(std::string("control\0", 8), data);
    EXPECT_EQ((std::vector<std::string>{""}), ValueNames(k));

    // The short forms reach the same value.
    char buf[32];
    // RegQueryValueA takes its size as LONG rather than DWORD; on return it holds 8, the seven
    // characters plus the zero.
    LONG cb = sizeof buf;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueA(HKEY_CLASSES_ROOT, "VDFRAMEWORKX.VDFrameworkXCtrl.1", buf, &cb));
    EXPECT_STREQ("control", buf);
    EXPECT_EQ(8, cb);
    // With a subkey path, the call creates CLSID and writes its unnamed value; the test expects
    // the text to be stored even though the size argument is 0.
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueA(HKEY_CLASSES_ROOT, "VDFRAMEWORKX.VDFrameworkXCtrl.1\\CLSID", REG_SZ,
                                          "{1234}", 0));
    cb = sizeof buf;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueA(k, "CLSID", buf, &cb));
    EXPECT_STREQ("{1234}", buf);
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueA(k, ""));
    // After the delete by empty name, a lookup by null name also fails, so both names refer to the
    // one value.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Get(k, nullptr, type, data));
    RegCloseKey(k);
}

// Subkeys and values are listed in the order they were made, not sorted: a change keeps the
// value's place, a deleted entry leaves no gap, and a new entry goes last.
TEST_F(Registry, EnumerationFollowsCreationOrder) {
    HKEY k = Create(HKEY_CURRENT_USER, "Software\\Quorvix\\Order");
    for (const char* n : {"zeta", "Alpha", "mid", "beta"}) {
        // Each name is both a subkey and a value of k, so both lists can be checked against one
        // order.
        RegCloseKey(Create(k, n));
        ASSERT_EQ(ERROR_SUCCESS, SetSz(k, n, n));
    }
    ASSERT_EQ(ERROR_SUCCESS, SetSz(k, "Alpha", "changed"));   // a change keeps the place
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueA(k, "mid"));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(k, "mid"));
    ASSERT_EQ(ERROR_SUCCESS, SetSz(k, "last", "x"));
    EXPECT_EQ((std::vector<std::string>{"zeta", "Alpha", "beta"}), SubKeys(k));
    EXPECT_EQ((std::vector<std::string>{"zeta", "Alpha", "beta", "last"}), ValueNames(k));

    // A name buffer too small is refused with the size it needs.
    char name[3];
    // Three chars cannot hold zeta, the first subkey; the call reports 5, its four characters plus
    // the zero.
    DWORD cch = sizeof name;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExA(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(5u, cch);
    // ERROR_MORE_DATA for the data still names the value and the size.
    char vname[16];
    BYTE data[2];
    DWORD vcch = sizeof vname, cb = sizeof data, type = 0;
    // Index 1 is Alpha, whose data "changed" plus its zero is 8 bytes; the type and the needed
    // size still come back even though the data did not fit.
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueA(k, 1, vname, &vcch, nullptr, &type, data, &cb));
    EXPECT_EQ(8u, cb);
    EXPECT_EQ(REG_SZ, type);
    char shortName[4];
    // Three subkeys remain, so index 3 is past the end.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyA(k, 3, shortName, sizeof shortName));
    RegCloseKey(k);
}

// Counts and longest lengths take in both named and unnamed values; name lengths are in characters
// without a terminator, while the data length is in bytes.
TEST_F(Registry, QueryInfoCountsAndLongestLengths) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Info");
    RegCloseKey(Create(k, "ab"));
    RegCloseKey(Create(k, "abcdef"));
    ASSERT_EQ(ERROR_SUCCESS, SetSz(k, "", "0123456789"));
    ASSERT_EQ(ERROR_SUCCESS, Set(k, "a longer name", REG_DWORD, std::string(4, '\0')));
    // maxClass and sd start nonzero so the test can see whether the call overwrote them; only
    // maxClass is checked.
    DWORD subs = 0, maxSub = 0, maxClass = 9, values = 0, maxName = 0, maxData = 0, sd = 9;
    FILETIME ft{};
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subs, &maxSub, &maxClass, &values,
                                              &maxName, &maxData, &sd, &ft));
    EXPECT_EQ(2u, subs);
    // abcdef is the longer of the two subkey names.
    EXPECT_EQ(6u, maxSub);
    EXPECT_EQ(0u, maxClass);
    EXPECT_EQ(2u, values);
    // 13 is the length of "a longer name"; the unnamed value counts as 0.
    EXPECT_EQ(13u, maxName);
    // 11 bytes are the ten digits plus the zero SetSz adds, which is more than the 4-byte dword.
    EXPECT_EQ(11u, maxData);
    // A nonzero high part shows that a last-write time was filled in.
    EXPECT_NE(0u, ft.dwHighDateTime);
    // Create on the existing subkey ab only opens it; ab has no subkeys or values, so every count
    // and length is 0.
    HKEY empty = Create(k, "ab");
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(empty, nullptr, nullptr, nullptr, &subs, &maxSub, nullptr, &values,
                                              &maxName, &maxData, nullptr, nullptr));
    EXPECT_EQ(0u, subs + maxSub + values + maxName + maxData);
    RegCloseKey(empty);
    RegCloseKey(k);
}

// The predefined roots accept RegCloseKey and keep working afterwards. Hive files appear only at
// the first write, and a value written under the same path in each root stays in that root.
TEST_F(Registry, RootsStayOpenAndHivesAreSeparate) {
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_LOCAL_MACHINE));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_CURRENT_USER));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_CLASSES_ROOT));
    // Nothing written yet: no hive files, empty roots.
    struct stat st;
    // stat fails because the machine hive file does not exist before anything is written.
    EXPECT_NE(0, stat((sys.registryDir() + "/machine.db").c_str(), &st));
    DWORD subs = 7;
    // Querying a root that has no file yet still succeeds and reports no subkeys.
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(HKEY_LOCAL_MACHINE, nullptr, nullptr, nullptr, &subs, nullptr,
                                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, subs);

    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT}) {
        HKEY k = Create(root, "Software");
        // Each root gets a different marker, so a shared store would show the wrong marker when
        // read back.
        ASSERT_EQ(ERROR_SUCCESS, SetSz(k, "root", root == HKEY_LOCAL_MACHINE ? "lm" : root == HKEY_CURRENT_USER ? "cu" : "cr"));
        RegCloseKey(k);
    }
    EXPECT_EQ(0, stat((sys.registryDir() + "/machine.db").c_str(), &st));
    EXPECT_EQ(0, stat((sys.registryDir() + "/user.db").c_str(), &st));
    // st here holds the result of the stat of the user hive file on the line before.
    EXPECT_EQ(0600u, st.st_mode & 0777);   // the user hive is private
    // Reads back through the roots that were closed at the start, which still work.
    for (auto [root, want] : {std::pair{HKEY_LOCAL_MACHINE, "lm"}, {HKEY_CURRENT_USER, "cu"}, {HKEY_CLASSES_ROOT, "cr"}}) {
        HKEY k = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(root, "Software", 0, KEY_READ, &k));
        DWORD type = 0;
        std::string data;
        ASSERT_EQ(ERROR_SUCCESS, Get(k, "root", type, data));
        EXPECT_STREQ(want, data.c_str());
        RegCloseKey(k);
    }
}

// A handle to a deleted key still counts as a handle, but every operation through it returns
// ERROR_KEY_DELETED until it is closed once.
TEST_F(Registry, DeletedKeyAndItsHandles) {
    HKEY k = Create(HKEY_CURRENT_USER, "Software\\Quorvix\\Gone");
    ASSERT_EQ(ERROR_SUCCESS, SetSz(k, "v", "x"));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Quorvix\\Gone"));
    EXPECT_EQ(ERROR_KEY_DELETED, SetSz(k, "v", "y"));
    EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExA(k, "v", nullptr, nullptr, nullptr, nullptr));
    // A new key of the same name is another key: the old handle stays dead.
    HKEY fresh = Create(HKEY_CURRENT_USER, "Software\\Quorvix\\Gone");
    // Even though the path exists again, the old handle does not follow it to the new key.
    EXPECT_EQ(ERROR_KEY_DELETED, SetSz(k, "v", "y"));
    // The new key starts without the deleted key's value.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(fresh, "v", nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k));
    // The first close released the handle, so a second close finds no such handle.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(k));
    RegCloseKey(fresh);
}

// Removing the hive files under an open handle makes that handle dead, instead of letting a write
// go to a file that no longer exists.
TEST_F(Registry, RemovedHiveFileIsNotWrittenOnBlindly) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Doomed");
    ASSERT_EQ(ERROR_SUCCESS, SetSz(k, "v", "1"));
    // Removes the machine hive file and its two side files; the results are ignored, so any file
    // that does not exist is skipped.
    for (const char* f : {"/machine.db", "/machine.db-wal", "/machine.db-shm"}) ::unlink((sys.registryDir() + f).c_str());
    // The old key went with its file; the next write makes a new hive that
    // really is on disk.
    EXPECT_EQ(ERROR_KEY_DELETED, SetSz(k, "v", "2"));
    RegCloseKey(k);
    k = Create(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Doomed");
    ASSERT_EQ(ERROR_SUCCESS, SetSz(k, "v", "3"));
    RegCloseKey(k);
    struct stat st;
    EXPECT_EQ(0, stat((sys.registryDir() + "/machine.db").c_str(), &st));
    // A separate process running the command-line tool must see the value, which shows that the
    // new hive was stored on disk and not only in this process.
    auto r = qvtest::Run({qvtest::BinPath("qvreg"), "query", "HKLM\\Software\\Quorvix\\Doomed", "v"});
    EXPECT_EQ("3\n", r.out);
}

// A read-only mark, set by path or by handle, refuses value writes and deletes, subkey creation
// and deletion, and deletion of the key itself. It does not refuse reads, or writes inside an
// existing subkey.
TEST_F(Registry, ReadOnlyMarkHoldsForRootToo) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Locked");
    ASSERT_EQ(ERROR_SUCCESS, SetSz(k, "fixed", "1"));
    RegCloseKey(Create(k, "Child"));
    // Marked here by root and path; it is cleared later by handle with a null path.
    ASSERT_EQ(ERROR_SUCCESS, QvRegSetKeyReadOnly(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Locked", TRUE));
    BOOL mark = FALSE;
    // The handle opened before the mark was set still sees the mark.
    ASSERT_EQ(ERROR_SUCCESS, QvRegIsKeyReadOnly(k, nullptr, &mark));
    EXPECT_TRUE(mark);
    HKEY out = nullptr;
    EXPECT_EQ(ERROR_ACCESS_DENIED, SetSz(k, "fixed", "2"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, SetSz(k, "new", "2"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteValueA(k, "fixed"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegCreateKeyExA(k, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(k, "Child"));
    // Deleting the marked key from its parent is refused as well.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Locked"));
    // Reading and the subkey's own values are not affected.
    DWORD type = 0;
    std::string data;
    EXPECT_EQ(ERROR_SUCCESS, Get(k, "fixed", type, data));
    EXPECT_EQ(std::string("1\0", 2), data);
    // Create on the existing Child only opens it, which the mark allows.
    HKEY child = Create(k, "Child");
    EXPECT_EQ(ERROR_SUCCESS, SetSz(child, "free", "x"));
    RegCloseKey(child);
    ASSERT_EQ(ERROR_SUCCESS, QvRegSetKeyReadOnly(k, nullptr, FALSE));
    EXPECT_EQ(ERROR_SUCCESS, SetSz(k, "fixed", "2"));
    // A null path with a root as the handle would mark the root itself, and that call is refused.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QvRegSetKeyReadOnly(HKEY_LOCAL_MACHINE, nullptr, TRUE));
    RegCloseKey(k);
}

// Names are matched exactly, in key paths and value names alike, with no character treated as a
// wildcard or a quote.
TEST_F(Registry, PlainCharactersInNames) {
    // Characters that mean something to SQL patterns or quoting are plain.
    HKEY k = Create(HKEY_CURRENT_USER, "Software\\Quorvix\\100%_'\"[x]");
    const char* names[] = {"%", "_", "a%", "a_c", "'; DROP TABLE vals; --", "\"q\"", "back\\slash", "*", "?"};
    for (const char* n : names) ASSERT_EQ(ERROR_SUCCESS, SetSz(k, n, n)) << n;
    DWORD type = 0;
    std::string data;
    // Neither a_c nor a% may match abc, as they would if they were treated as patterns.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Get(k, "abc", type, data));   // not matched by "a_c" or "a%"
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Get(k, "x", type, data));
    for (const char* n : names) {
        ASSERT_EQ(ERROR_SUCCESS, Get(k, n, type, data)) << n;
        EXPECT_STREQ(n, data.c_str());
    }
    // One listed name for each stored value, so no two names were merged.
    EXPECT_EQ(std::size(names), ValueNames(k).size());
    HKEY other = nullptr;
    // This path differs only by _ in place of %, so a wildcard match would wrongly find the key.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Quorvix\\100__'\"[x]", 0, KEY_READ, &other));
    RegCloseKey(k);
}

// A hive the process may not write still opens, even for full access, and serves reads, but every
// change is refused; the owner can still write afterwards.
TEST_F(Registry, HiveThatMayNotBeWrittenOpensReadOnly) {
    HKEY k = Create(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Shared");
    ASSERT_EQ(ERROR_SUCCESS, SetSz(k, "setting", "root wrote this"));
    RegCloseKey(k);
    // The lambda runs without privileges and returns a code; each nonzero code names the step that
    // failed.
    int rc = qvtest::RunUnprivileged([] {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Shared", 0, KEY_ALL_ACCESS, &key)) return 10;
        char buf[64];
        DWORD cb = sizeof buf;
        // buf comes back with the stored zero, so strcmp can read it as a C string.
        if (RegQueryValueExA(key, "setting", nullptr, nullptr, reinterpret_cast<LPBYTE>(buf), &cb)) return 11;
        if (std::strcmp(buf, "root wrote this") != 0) return 12;
        const BYTE one[] = "1";
        // Two bytes: the character and its zero.
        if (RegSetValueExA(key, "setting", 0, REG_SZ, one, 2) != ERROR_ACCESS_DENIED) return 13;
        HKEY sub = nullptr;
        if (RegCreateKeyExA(key, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr) != ERROR_ACCESS_DENIED)
            return 14;
        if (RegDeleteValueA(key, "setting") != ERROR_ACCESS_DENIED) return 15;
        RegCloseKey(key);
        // The user hive does not exist yet and its folder is root's: no write.
        HKEY user = nullptr;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &user, nullptr) !=
            ERROR_ACCESS_DENIED)
            return 16;
        return 0;
    });
    EXPECT_EQ(0, rc);
    // Root still writes.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Shared", 0, KEY_ALL_ACCESS, &k));
    EXPECT_EQ(ERROR_SUCCESS, SetSz(k, "setting", "again"));
    RegCloseKey(k);
}

TEST(RegistryLocation, UserHiveDefaultsToTheConfigFolder) {
    qvtest::TempDir home, xdg;
    // Unset for the test so that the default location is used.
    qvtest::ScopedEnv noDir("QUORVIX_REGISTRY_DIR", nullptr);
    qvtest::ScopedEnv homeEnv("HOME", home.path().c_str());
    struct stat st;
    {
        // In effect only inside this block, so the next part runs without it.
        qvtest::ScopedEnv xdgEnv("XDG_CONFIG_HOME", xdg.path().c_str());
        HKEY k = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, "Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                 &k, nullptr));
        RegCloseKey(k);
        EXPECT_EQ(0, stat((xdg.path() + "/quorvix/user.db").c_str(), &st));
    }
    // Unset explicitly so that the HOME fallback is taken.
    qvtest::ScopedEnv noXdg("XDG_CONFIG_HOME", nullptr);
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, "Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                             &k, nullptr));
    RegCloseKey(k);
    EXPECT_EQ(0, stat((home.path() + "/.config/quorvix/user.db").c_str(), &st));
    // Reads the permission bits of the folder the call made; the user hive goes under
    // XDG_CONFIG_HOME/quorvix when that is set, else under HOME/.config/quorvix, and the folder
    // must be 0700.
    EXPECT_EQ(0700u, [&] {
        struct stat d;
        stat((home.path() + "/.config/quorvix").c_str(), &d);
        return d.st_mode & 0777;
    }());
}

}  // namespace
