// The qvreg tool and the REGEDIT4 text form.
#include <registry/winreg.h>

#include "regtext.h"

#include <testsupport/testsupport.h>

#include <registry/keyutil.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// Runs the qvreg tool as a child process with arguments and standard input, then checks its exit
// code, output and error text, often against the hive as read through the registry API. Dump
// exports a subtree in-process under a fixed root label, so whole trees can be compared as strings
// before and after a round trip or a refused import. Each test builds its own isolated system, so
// tool runs and in-process calls share the same hives. The tests cover adding and querying each
// type, read-only and private marks, REGEDIT4 export and import, refusal of bad files and names,
// and export while another process deletes keys.
qvtest::RunResult Qvreg(const std::vector<std::string>& args, const std::string& input = {}) {
    // The tool's path comes first as argv[0], followed by the caller's arguments.
    std::vector<std::string> argv{qvtest::BinPath("qvreg")};
    argv.insert(argv.end(), args.begin(), args.end());
    return qvtest::Run(argv, input);
}

// Every key and value below root\sub, in a form that compares easily.
std::string Dump(HKEY root, const std::string& sub) {
    std::string out, error;
    std::vector<std::string> skipped;
    // The root label is a fixed string, so the text does not depend on how the root is named; any
    // export failure is reported with its message.
    EXPECT_EQ(ERROR_SUCCESS, qvregtool::ExportKey(root, "ROOT", sub, out, error, skipped)) << error;
    // Every name must be exportable; a skipped key or value would be missing from the text and
    // would go unnoticed in a comparison.
    EXPECT_TRUE(skipped.empty());
    return out;
}

// Exit code 0 means success, 1 a failure at run time such as a missing key, and 2 a usage error
// found before the hive is touched.
TEST(Qvreg, AddQueryDeleteAndErrors) {
    qvtest::IsolatedSystem sys;
    // The key lies several levels deep and its name holds spaces and a hyphen; add creates the
    // missing parents, as the open below shows.
    const std::string key = "HKLM\\Software\\Quorvix\\QV-Vendra\\CurrentVersion\\MIB Subtrees";
    EXPECT_EQ(0, Qvreg({"add", key, "1", "REG_SZ", "Software\\Quorvix\\Demo"}).exitCode);
    // Type names are matched without case and without the REG_ prefix; 0x10 is read as hexadecimal
    // and stored little-endian as 16.
    EXPECT_EQ(0, Qvreg({"add", key, "count", "dword", "0x10"}).exitCode);
    EXPECT_EQ(0, Qvreg({"add", key, "big", "REG_DWORD_BIG_ENDIAN", "1"}).exitCode);
    // Each data argument after the type becomes one string of the list, and the list ends with an
    // extra zero, 7 bytes in all.
    EXPECT_EQ(0, Qvreg({"add", key, "list", "multi_sz", "a", "b c"}).exitCode);
    EXPECT_EQ(0, Qvreg({"add", key, "", "REG_EXPAND_SZ", "%HOME%"}).exitCode);
    // -1 as a qword is stored with all 64 bits set.
    EXPECT_EQ(0, Qvreg({"add", key, "q", "qword", "-1"}).exitCode);
    EXPECT_EQ(0, Qvreg({"add", key, "bin", "REG_BINARY", "00,7f,FF"}).exitCode);

    HKEY k = nullptr;
    // substr(5) drops the five characters HKLM and the backslash, leaving the path below the root.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.substr(5).c_str(), 0, KEY_READ, &k));
    struct Want {
        const char* name;
        DWORD type;
        std::string data;
    } wants[] = {
        {"1", REG_SZ, std::string("Software\\Quorvix\\Demo\0", 22)},
        {"count", REG_DWORD, std::string("\x10\0\0\0", 4)},
        {"big", REG_DWORD_BIG_ENDIAN, std::string("\0\0\0\x01", 4)},
        {"list", REG_MULTI_SZ, std::string("a\0b c\0\0", 7)},
        {"", REG_EXPAND_SZ, std::string("%HOME%\0", 7)},
        {"q", REG_QWORD, std::string(8, '\xff')},
        {"bin", REG_BINARY, std::string("\x00\x7f\xff", 3)},
    };
    // 64 bytes is enough for every wanted value; the comparison uses the returned size, not a
    // terminator.
    for (const Want& w : wants) {
        char buf[64];
        DWORD cb = sizeof buf, type = 0;
        ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(k, w.name, nullptr, &type, reinterpret_cast<LPBYTE>(buf), &cb)) << w.name;
        EXPECT_EQ(w.type, type) << w.name;
        EXPECT_EQ(w.data, std::string(buf, cb)) << w.name;
    }
    RegCloseKey(k);

    auto r = Qvreg({"query", key, "1"});
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("Software\\Quorvix\\Demo\n", r.out);
    // COUNT matches the value count without case, and a dword prints in decimal.
    EXPECT_EQ("16\n", Qvreg({"query", key, "COUNT"}).out);
    r = Qvreg({"query", "HKEY_LOCAL_MACHINE\\Software\\Quorvix\\QV-Vendra"});
    EXPECT_EQ(0, r.exitCode);
    // A key query prints the full root name in brackets, then each subkey followed by a backslash.
    EXPECT_EQ("[HKEY_LOCAL_MACHINE\\Software\\Quorvix\\QV-Vendra]\nCurrentVersion\\\n", r.out);

    EXPECT_EQ(0, Qvreg({"delete", key, "count"}).exitCode);
    EXPECT_EQ(1, Qvreg({"query", key, "count"}).exitCode);
    // Deleting a key takes its subkeys with it, so the deeper key no longer exists.
    EXPECT_EQ(0, Qvreg({"delete", "HKLM\\Software\\Quorvix\\QV-Vendra"}).exitCode);
    r = Qvreg({"query", key});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("does not exist")) << r.err;

    struct Bad {
        std::vector<std::string> args;
        int code;
        const char* message;
    } bads[] = {
        {{}, 2, "no command"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"add", "HKXX\\Software", "v", "REG_SZ", "x"}, 2, "bad key path"},
        {{"add", "HKLM", "v", "REG_SZ", "x"}, 2, "bad key path"},
        {{"add", "HKLM\\Software", "v", "REG_TEXT", "x"}, 2, "unknown type"},
        {{"add", "HKLM\\Software", "v", "REG_DWORD", "12z"}, 2, "bad number"},
        {{"add", "HKLM\\Software", "v", "REG_DWORD", "4294967296"}, 2, "bad number"},
        {{"add", "HKLM\\Software", "v", "REG_BINARY", "0g"}, 2, "bad hexadecimal"},
        {{"add", "HKLM\\Software", "v", "REG_SZ"}, 2, "exactly one"},
        {{"import", "/nonexistent/file.reg"}, 1, "cannot read"},
        {{"export", "HKLM\\Software\\Nope", "-"}, 1, "does not exist"},
    };
    // Each bad call must fail with its code and its message in the error output; 4294967296 is one
    // more than the largest dword.
    for (const Bad& b : bads) {
        r = Qvreg(b.args);
        EXPECT_EQ(b.code, r.exitCode) << b.message;
        EXPECT_NE(std::string::npos, r.err.find(b.message)) << r.err;
    }
    // Help exits 0 and mentions the REGEDIT4 format on standard output.
    r = Qvreg({"--help"});
    EXPECT_EQ(0, r.exitCode);
    EXPECT_NE(std::string::npos, r.out.find("REGEDIT4"));
}

// A protected key refuses changes and deletion through the tool with the access-denied text, still
// answers queries, and takes changes again once unprotected.
TEST(Qvreg, ProtectMakesAKeyReadOnly) {
    qvtest::IsolatedSystem sys;
    const std::string key = "HKCU\\Software\\Quorvix\\Fixed";
    ASSERT_EQ(0, Qvreg({"add", key, "v", "REG_SZ", "1"}).exitCode);
    ASSERT_EQ(0, Qvreg({"protect", key}).exitCode);
    auto r = Qvreg({"add", key, "v", "REG_SZ", "2"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("Access is denied")) << r.err;
    EXPECT_EQ(1, Qvreg({"delete", key}).exitCode);
    EXPECT_EQ("1\n", Qvreg({"query", key, "v"}).out);
    ASSERT_EQ(0, Qvreg({"unprotect", key}).exitCode);
    EXPECT_EQ(0, Qvreg({"add", key, "v", "REG_SZ", "2"}).exitCode);
    // Protecting a key that does not exist is a failure at run time, not a usage error.
    EXPECT_EQ(1, Qvreg({"protect", "HKCU\\Software\\Nope"}).exitCode);
}

// The test expects the comms key to show the private mark after a plain add, with no private
// command. Query shows the mark as a comment line, and any key marked private hides its values and
// subkeys from an unprivileged process.
TEST(Qvreg, PrivateKeysShowTheirMarkAndHideFromOthers) {
    qvtest::IsolatedSystem sys;
    const std::string comms = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ValidCommunities";
    const std::string creds = "HKLM\\Software\\Quorvix\\Creds";
    ASSERT_EQ(0, Qvreg({"add", comms, "rw-sesame", "REG_DWORD", "8"}).exitCode);
    ASSERT_EQ(0, Qvreg({"add", creds + "\\Inner", "key", "REG_SZ", "s3cret"}).exitCode);
    ASSERT_EQ(0, Qvreg({"private", creds}).exitCode);
    auto r = Qvreg({"query", comms});
    EXPECT_EQ(0, r.exitCode);
    // substr(4) drops HKLM but keeps the backslash before SYSTEM.
    EXPECT_EQ("[" + std::string("HKEY_LOCAL_MACHINE") + comms.substr(4) + "]\n; qvreg: private\n\"rw-sesame\"=dword:00000008\n",
              r.out);

    // Codes 10 to 12 tell which check failed: the query must be denied without leaking the value
    // name, a value below the private key is denied too, and the mark cannot be removed.
    int rc = qvtest::RunUnprivileged([&] {
        auto q = Qvreg({"query", comms});
        if (q.exitCode != 1 || q.err.find("Access is denied") == std::string::npos ||
            q.err.find("private key") == std::string::npos || q.out.find("sesame") != std::string::npos)
            return 10;
        if (Qvreg({"query", creds + "\\Inner", "key"}).exitCode != 1) return 11;
        if (Qvreg({"public", creds}).exitCode != 1) return 12;
        return 0;
    });
    EXPECT_EQ(0, rc);

    // Export carries the mark of the key that bears it; import restores it.
    r = Qvreg({"export", "HKLM\\Software\\Quorvix", "-"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("[HKEY_LOCAL_MACHINE\\Software\\Quorvix\\Creds]\n; qvreg: private\n"));
    // Only the key that bears the mark gets the comment line, not its subkey Inner.
    EXPECT_EQ(std::string::npos, r.out.find("Inner]\n; qvreg: private"));
    const std::string saved = r.out;
    ASSERT_EQ(0, Qvreg({"delete", creds}).exitCode);
    // Import reads the saved text from standard input.
    ASSERT_EQ(0, Qvreg({"import", "-"}, saved).exitCode);
    BOOL isPrivate = FALSE;
    ASSERT_EQ(ERROR_SUCCESS, QvRegIsKeyPrivate(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Creds", &isPrivate));
    EXPECT_TRUE(isPrivate);
    EXPECT_EQ("s3cret\n", Qvreg({"query", creds + "\\Inner", "key"}).out);
    // A second export matches the first byte for byte, so the mark and the values came back whole.
    EXPECT_EQ(saved, Qvreg({"export", "HKLM\\Software\\Quorvix", "-"}).out);

    ASSERT_EQ(0, Qvreg({"public", creds}).exitCode);
    ASSERT_EQ(ERROR_SUCCESS, QvRegIsKeyPrivate(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Creds", &isPrivate));
    EXPECT_FALSE(isPrivate);
    struct Bad {
        std::vector<std::string> args;
        int code;
        const char* message;
    } bads[] = {
        {{"private", "HKCU\\Software"}, 2, "HKEY_CURRENT_USER"},
        {{"private", "HKLM"}, 2, "bad key path"},
        {{"public", comms + "\\Below"}, 1, "does not exist"},
    };
    // Marking a key under HKEY_CURRENT_USER and marking a root are usage errors; a missing key is
    // a failure at run time.
    for (const Bad& b : bads) {
        r = Qvreg(b.args);
        EXPECT_EQ(b.code, r.exitCode) << b.message;
        EXPECT_NE(std::string::npos, r.err.find(b.message)) << r.err;
    }
    // Add with only a key path creates the key with no value.
    ASSERT_EQ(0, Qvreg({"add", comms + "\\Below"}).exitCode);
    // A key below a private key cannot be made public on its own.
    r = Qvreg({"public", comms + "\\Below"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("inside a private key")) << r.err;
}

// Export followed by import rebuilds names and data exactly, including quotes, backslashes,
// pattern characters, strings without a final zero, short dwords, empty values, values of unknown
// type and keys with no values.
TEST(Qvreg, ExportThenImportGivesTheSameTree) {
    qvtest::IsolatedSystem sys;
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Quorvix\\Src\\Odd %_ \"names\" [x]", 0,
                                             nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr));
    struct V {
        const char* name;
        DWORD type;
        std::string data;
    } vals[] = {
        {"", REG_SZ, std::string("default\0", 8)},
        {"quote\"back\\slash%_", REG_SZ, std::string("C:\\dir\\ \"x\" 100%\0", 17)},
        {"ends in backslash", REG_SZ, std::string("C:\\\0", 4)},
        {"no end zero", REG_SZ, "raw"},
        {"newline", REG_SZ, std::string("a\nb\0", 4)},
        {"dword", REG_DWORD, std::string("\x78\x56\x34\x12", 4)},
        {"short dword", REG_DWORD, std::string("\x01", 1)},
        {"binary long", REG_BINARY, std::string(200, '\xab')},
        {"empty", REG_BINARY, ""},
        {"none", REG_NONE, std::string("\x00\x01", 2)},
        {"multi", REG_MULTI_SZ, std::string("a\0b\0\0", 5)},
        {"qword", REG_QWORD, std::string("\1\2\3\4\5\6\7\x08", 8)},
        {"odd type", 0x1234, "z"},
    };
    for (const V& v : vals) {
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(k, v.name, 0, v.type, reinterpret_cast<const BYTE*>(v.data.data()),
                                                static_cast<DWORD>(v.data.size())));
    }
    HKEY sub = nullptr;
    // The two-level path creates Deeper with Empty below it; neither has values.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(k, "Deeper\\Empty", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr));
    RegCloseKey(sub);
    RegCloseKey(k);
    std::string before = Dump(HKEY_CURRENT_USER, "Software\\Quorvix\\Src");

    qvtest::TempDir dir;
    std::string file = dir.file("tree.reg");
    ASSERT_EQ(0, Qvreg({"export", "HKEY_CURRENT_USER\\Software\\Quorvix\\Src", file}).exitCode);
    std::string text = qvtest::ReadFile(file);
    // The text starts with the REGEDIT4 line and a blank line, then the first key's header.
    EXPECT_EQ(0u, text.find("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Quorvix\\Src]\n"));
    // Quotes and backslashes are escaped with a backslash in both the name and the data; % and _
    // are written as they are.
    EXPECT_NE(std::string::npos, text.find("\"quote\\\"back\\\\slash%_\"=\"C:\\\\dir\\\\ \\\"x\\\" 100%\""));
    // The four stored bytes, read little-endian, print as eight hex digits.
    EXPECT_NE(std::string::npos, text.find("\"dword\"=dword:12345678"));
    // A string without its final zero cannot use the quoted form, so it is written as hex bytes
    // under type 1, the REG_SZ number.
    EXPECT_NE(std::string::npos, text.find("\"no end zero\"=hex(1):72,61,77"));

    // Deleting first makes the import rebuild the tree instead of finding it already in place.
    ASSERT_EQ(0, Qvreg({"delete", "HKCU\\Software\\Quorvix\\Src"}).exitCode);
    ASSERT_EQ(0, Qvreg({"import", file}).exitCode);
    EXPECT_EQ(before, Dump(HKEY_CURRENT_USER, "Software\\Quorvix\\Src"));
    // Importing again over the tree changes nothing.
    ASSERT_EQ(0, Qvreg({"import", "-"}, text).exitCode);
    // Values already present are set in place, so the dump keeps the same names and order.
    EXPECT_EQ(before, Dump(HKEY_CURRENT_USER, "Software\\Quorvix\\Src"));

    // A whole root, with a value of its own, goes round too.
    const BYTE v[] = "on the root";
    // sizeof v includes the literal's zero, so the stored value ends with it.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(HKEY_CURRENT_USER, "r", 0, REG_SZ, v, sizeof v));
    // An empty subpath dumps the whole root, including the root's own value.
    std::string all = Dump(HKEY_CURRENT_USER, "");
    auto whole = Qvreg({"export", "HKCU", "-"});
    ASSERT_EQ(0, whole.exitCode);
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueA(HKEY_CURRENT_USER, "r"));
    // With the root value and the Software tree gone, the import has to rebuild the root from the
    // text alone.
    ASSERT_EQ(0, Qvreg({"delete", "HKCU\\Software"}).exitCode);
    ASSERT_EQ(0, Qvreg({"import", "-"}, whole.out).exitCode);
    EXPECT_EQ(all, Dump(HKEY_CURRENT_USER, ""));
}

// Accepts CR LF line ends, comment lines, hex data continued over several lines, value deletion by
// =-, the unnamed value written as @, a dword of fewer than eight digits, and key deletion by
// [-key], all applied in file order.
TEST(Qvreg, ImportsFilesWrittenOnWindows) {
    qvtest::IsolatedSystem sys;
    // CR LF line ends, comments, continued hex lines, deletions.
    std::string text =
        "REGEDIT4\r\n\r\n"
        "; settings of the agent\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Quorvix\\QV-Vendra\\CurrentVersion\\MIB Subtrees]\r\n"
        "\"1\"=\"Software\\\\Quorvix\\\\Demo\"\r\n"
        "\"gone\"=\"x\"\r\n"
        "\"gone\"=-\r\n"
        "\"bytes\"=hex:01,02,\\\r\n"
        "  03,04\r\n"
        "@=dword:7\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Quorvix\\Old\\Tree]\r\n"
        "\"x\"=\"y\"\r\n"
        "[-HKEY_LOCAL_MACHINE\\Software\\Quorvix\\Old]\r\n";
    // Old\Tree is made by an earlier line and removed together with Old by the last line, so only
    // the later line's effect remains.
    auto r = Qvreg({"import", "-"}, text);
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("Software\\Quorvix\\Demo\n",
              Qvreg({"query", "HKLM\\Software\\Quorvix\\QV-Vendra\\CurrentVersion\\MIB Subtrees", "1"}).out);
    // A binary value queries as comma-separated hex bytes, here the four bytes joined from both
    // lines.
    EXPECT_EQ("01,02,03,04\n",
              Qvreg({"query", "HKLM\\Software\\Quorvix\\QV-Vendra\\CurrentVersion\\MIB Subtrees", "bytes"}).out);
    // The empty name reads the value that was written as @.
    EXPECT_EQ("7\n", Qvreg({"query", "HKLM\\Software\\Quorvix\\QV-Vendra\\CurrentVersion\\MIB Subtrees", ""}).out);
    EXPECT_EQ(1, Qvreg({"query", "HKLM\\Software\\Quorvix\\QV-Vendra\\CurrentVersion\\MIB Subtrees", "gone"}).exitCode);
    EXPECT_EQ(1, Qvreg({"query", "HKLM\\Software\\Quorvix\\Old"}).exitCode);
}

// Each bad text fails with exit code 1 and an error naming its line and its cause; only the
// REGEDIT4 header is accepted.
TEST(Qvreg, BadFilesChangeNothing) {
    qvtest::IsolatedSystem sys;
    struct Bad {
        const char* text;
        const char* message;
    } bads[] = {
        {"", "not a REGEDIT4 file"},
        {"Windows Registry Editor Version 5.00\n", "not a REGEDIT4 file"},
        {"REGEDIT4\n\"v\"=\"x\"\n", "line 2: a value before the first [key]"},
        {"REGEDIT4\n[HKEY_USERS\\x]\n", "line 2: unknown root key"},
        {"REGEDIT4\n[-HKEY_CURRENT_USER]\n", "line 2: a root key cannot be deleted"},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\A\n", "line 2: a key line must end with ]"},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"open\n", "line 3: quoted text without its closing quote"},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"v\"=dword:123456789\n", "line 3: dword:"},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"v\"=hex:1,2\n", "line 3: bad hexadecimal byte"},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"v\"=hex:01,\\", "past the end of the file"},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"v\"=hex:01,\n", "line 3: a comma without a byte"},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"v\"=text\n", "line 3: the data must be"},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"a\\n\"\n", "line 3: unknown escape"},
    };
    // Among the cases, dword:123456789 has nine digits, more than a dword holds; hex bytes need
    // two digits each; and a continuation backslash at the end of the input reports the end of the
    // file.
    for (const Bad& b : bads) {
        auto r = Qvreg({"import", "-"}, b.text);
        EXPECT_EQ(1, r.exitCode) << b.message;
        EXPECT_NE(std::string::npos, r.err.find(b.message)) << r.err;
    }
    // A good first key shows that nothing is applied when a later line is bad.
    auto r = Qvreg({"import", "-"}, "REGEDIT4\n[HKEY_CURRENT_USER\\Good]\n\"v\"=\"x\"\n\"w\"=bad\n");
    EXPECT_EQ(1, r.exitCode);
    HKEY k = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_CURRENT_USER, "Good", 0, KEY_READ, &k));
}

// A name with a line break could never be listed, exported or imported
// again: the tool refuses to make one, and lists or skips one it finds.
TEST(Qvreg, NamesWithLineBreaks) {
    qvtest::IsolatedSystem sys;
    struct Refused {
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        const char* message;
    } refused[] = {
        {{"add", "HKCU\\A", "a\nb", "REG_SZ", "x"}, "", 2, "a value name cannot hold a line break"},
        {{"add", "HKCU\\A\rB"}, "", 2, "a key name cannot hold a line break"},
        {{"import", "-"}, "REGEDIT4\n[HKEY_CURRENT_USER\\A\rB]\n", 1, "line 2: a key name cannot hold a line break"},
        {{"import", "-"}, "REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"a\rb\"=\"x\"\n", 1,
         "line 3: a value name cannot hold a line break"},
    };
    // Refusals by add are usage errors with code 2; refusals by import are failures with code 1
    // that give the line number.
    for (const auto& r : refused) {
        auto run = Qvreg(r.args, r.input);
        EXPECT_EQ(run.exitCode, r.exitCode) << r.message;
        EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
    }
    HKEY k = nullptr;
    // None of the refused calls created the key A.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_CURRENT_USER, "A", 0, KEY_READ, &k));

    // A hive that holds such names already, written past the tool.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, "B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                             nullptr));
    // The API accepts these names, so the hive now holds names the tool refuses to make.
    RegSetValueExA(k, "good", 0, REG_SZ, reinterpret_cast<const BYTE*>("g"), 2);
    RegSetValueExA(k, "bad\nname", 0, REG_SZ, reinterpret_cast<const BYTE*>("b"), 2);
    HKEY sub = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(k, "sub\rkey", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr));
    RegCloseKey(sub);
    RegCloseKey(k);

    // Query lists such names with their line breaks shown as escapes, so each entry stays on one
    // line, and it still exits 0.
    auto query = Qvreg({"query", "HKCU\\B"});
    EXPECT_EQ(query.exitCode, 0) << query.err;
    EXPECT_EQ(query.out, "[HKEY_CURRENT_USER\\B]\n\"good\"=\"g\"\n\"bad\\\\nname\"=\"b\"\nsub\\rkey\\\n");

    auto exported = Qvreg({"export", "HKCU\\B", "-"});
    EXPECT_EQ(exported.exitCode, 0);
    // Export leaves out the value and the subkey whose names hold line breaks, keeps the rest and
    // still exits 0.
    EXPECT_EQ(exported.out, "REGEDIT4\n\n[HKEY_CURRENT_USER\\B]\n\"good\"=\"g\"\n\n");
    // Each skipped item is named on the error output.
    EXPECT_NE(exported.err.find("skipped the value HKEY_CURRENT_USER\\B \"bad\\nname\""), std::string::npos)
        << exported.err;
    EXPECT_NE(exported.err.find("skipped the key HKEY_CURRENT_USER\\B\\sub\\rkey"), std::string::npos)
        << exported.err;
}

// Texts the importer refuses, each after lines that would change both
// hives (a private key among them): every hive stays as it was, and the
// error names the line and the cause.
TEST(Qvreg, RefusedImportsLeaveEveryHiveAsItWas) {
    qvtest::IsolatedSystem sys;
    // Writes a REG_SZ named v together with its zero, creating the key path as needed.
    auto set = [](HKEY root, const char* key, const char* value) {
        ASSERT_EQ(ERROR_SUCCESS, qvregistry::SetValueCreatingKey(root, key, "v", REG_SZ,
                                                                 reinterpret_cast<const BYTE*>(value),
                                                                 static_cast<DWORD>(std::strlen(value) + 1)));
    };
    set(HKEY_CURRENT_USER, "Software\\Quorvix\\Keep", "kept");
    set(HKEY_CURRENT_USER, "Software\\Quorvix\\Fixed", "1");
    set(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Creds", "old");
    set(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\RO", "1");
    // Read-only keys in both hives and a private key in the machine hive, so that refusals caused
    // by marks are tested as well as refusals caused by parsing.
    ASSERT_EQ(ERROR_SUCCESS, QvRegSetKeyReadOnly(HKEY_CURRENT_USER, "Software\\Quorvix\\Fixed", TRUE));
    ASSERT_EQ(ERROR_SUCCESS, QvRegSetKeyReadOnly(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\RO", TRUE));
    ASSERT_EQ(ERROR_SUCCESS, QvRegSetKeyPrivate(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Creds", TRUE));
    // Snapshots taken before any import, then compared after every refused one.
    const std::string user = Dump(HKEY_CURRENT_USER, "Software"), machine = Dump(HKEY_LOCAL_MACHINE, "Software");

    const std::string head =
        "REGEDIT4\n"
        "[HKEY_CURRENT_USER\\Software\\Quorvix\\Keep]\n"
        "\"v\"=\"changed\"\n"
        "\"w\"=\"new\"\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Quorvix\\Creds]\n"
        "\"v\"=\"new\"\n";
    const std::string keep = "[HKEY_CURRENT_USER\\Software\\Quorvix\\Keep]\n";
    // 513 components below the root, one more than the 512 levels allowed.
    std::string deep = "[HKEY_CURRENT_USER";
    for (int i = 0; i < 513; ++i) deep += "\\k";
    struct Hostile {
        std::string tail;
        const char* message;
    } hostile[] = {
        {"[HKEY_CURRENT_USER\\Software\\" + std::string(256, 'k') + "]\n", "line 7: a key name is longer than 255"},
        {keep + "\"" + std::string(16384, 'n') + "\"=\"x\"\n", "line 8: a value name is longer than 16383"},
        {"[HKEY_CURRENT_USER\\Software\\\\X]\n", "line 7: an empty key name in the path"},
        {"[HKEY_CURRENT_USER\\Software\\Quorvix\\P]\n; qvreg: private\n",
         "line 8: keys of HKEY_CURRENT_USER cannot be marked private"},
        {std::string("[HKEY_CURRENT_USER\\Software\\A\0B]\n", 33), "line 7: a key name cannot hold a NUL"},
        {keep + std::string("\"a\0b\"=\"x\"\n", 10), "line 8: a value name cannot hold a NUL"},
        {deep + "]\n", "line 7: the key lies more than 512 levels below its root"},
        {"[HKEY_CURRENT_USER\\Software\\Quorvix\\Fixed]\n\"v\"=\"2\"\n", "line 8: cannot set the value: Access is denied"},
        {"[HKEY_CURRENT_USER\\Software\\Quorvix\\Fixed\\Sub]\n", "line 7: cannot create the key: Access is denied"},
        {"[-HKEY_CURRENT_USER\\Software\\Quorvix\\Fixed]\n", "line 7: cannot delete the key: Access is denied"},
        {"[HKEY_LOCAL_MACHINE\\Software\\Quorvix\\RO]\n\"v\"=\"2\"\n", "line 8: cannot set the value: Access is denied"},
    };
    // Each import must fail with its line and cause, and both hives must equal their snapshots, so
    // no line of the head took effect, not even a line for the other hive.
    for (const Hostile& h : hostile) {
        auto r = Qvreg({"import", "-"}, head + h.tail);
        EXPECT_EQ(1, r.exitCode) << h.message;
        EXPECT_NE(std::string::npos, r.err.find(h.message)) << r.err;
        EXPECT_EQ(user, Dump(HKEY_CURRENT_USER, "Software")) << h.message;
        EXPECT_EQ(machine, Dump(HKEY_LOCAL_MACHINE, "Software")) << h.message;
    }
    // The same head alone goes in whole.
    auto r = Qvreg({"import", "-"}, head);
    ASSERT_EQ(0, r.exitCode) << r.err;
    // The privileged test process may write the private key through an import.
    EXPECT_EQ("new\n", Qvreg({"query", "HKLM\\Software\\Quorvix\\Creds", "v"}).out);
    EXPECT_EQ("new\n", Qvreg({"query", "HKCU\\Software\\Quorvix\\Keep", "w"}).out);
}

// Another process deletes and remakes subkeys throughout; every export
// succeeds and shows each key with its value, as one moment of the hive.
TEST(Qvreg, ExportReadsOneSnapshotWhileAnotherProcessDeletes) {
    // Twenty keys K0 to K19, each with a value v and a subkey Inner that holds the same value.
    qvtest::IsolatedSystem sys;
    // sizeof x is 2, the character and its zero.
    const BYTE x[] = "x";
    // The result converts to 0 only when both writes succeed, which matches ERROR_SUCCESS; the
    // Inner write is skipped if the first write fails.
    auto make = [&](int i) {
        const std::string key = "Software\\Quorvix\\Snap\\K" + std::to_string(i);
        return qvregistry::SetValueCreatingKey(HKEY_CURRENT_USER, key.c_str(), "v", REG_SZ, x, sizeof x) ||
               qvregistry::SetValueCreatingKey(HKEY_CURRENT_USER, (key + "\\Inner").c_str(), "v", REG_SZ, x, sizeof x);
    };
    for (int i = 0; i < 20; ++i) ASSERT_EQ(ERROR_SUCCESS, make(i));
    int stop[2];
    // A pipe used only as a stop signal; no data is ever written to it.
    ASSERT_EQ(0, ::pipe(stop));
    const pid_t pid = ::fork();
    // The child closes its copy of the write end, because an open copy in the child would keep
    // read from ever seeing the end of the file.
    if (pid == 0) {
        ::close(stop[1]);
        ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
        char c = 0;
        // Until the test closes its end (read answers 0), at most 20000 keys.
        for (int n = 0; n < 20000 && ::read(stop[0], &c, 1) < 0; ++n) {
            // Cycles through the same twenty keys, removing each with its subtree and making it
            // again.
            const std::string key = "Software\\Quorvix\\Snap\\K" + std::to_string(n % 20);
            // _exit ends the child without running the exit handlers and test framework teardown
            // it inherited through fork; code 1 reports a failed delete or remake.
            if (qvregistry::DeleteTree(HKEY_CURRENT_USER, key) || make(n % 20)) ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(stop[0]);
    // Captures the line after each K or K\Inner header; a key caught half made or half deleted
    // would show a missing or different first line.
    const std::regex block("\\[HKEY_CURRENT_USER\\\\Software\\\\Quorvix\\\\Snap\\\\K[0-9]+(\\\\Inner)?\\]\n(.*)\n");
    // Forty exports run while the child works, and each must succeed even though keys vanish
    // during the walk.
    for (int n = 0; n < 40; ++n) {
        std::string out, error;
        std::vector<std::string> skipped;
        ASSERT_EQ(ERROR_SUCCESS, qvregtool::ExportKey(HKEY_CURRENT_USER, "HKEY_CURRENT_USER", "Software\\Quorvix\\Snap",
                                                      out, error, skipped)) << error;
        for (std::sregex_iterator it(out.begin(), out.end(), block), end; it != end; ++it)
            EXPECT_EQ("\"v\"=\"x\"", (*it)[2].str()) << out;
    }
    ::close(stop[1]);
    int status = 0;
    // Reaps the child, which stops once it sees the closed pipe or reaches its round limit; it
    // must have exited normally with 0.
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

