// The lines on standard error that say why the server refuses to start or
// serves fewer subtrees than listed: each names the key, value or module.
#include "fixture.h"
#include "startupreport.h"

#include <winsnmp/winsnmp.h>

namespace vsrvtest {
namespace {

using StartupReport = ServerTest;

// kKey1 and kKey2 open the lines about the keys AddSubtree writes for list values "1" and "2".
const std::string kList = "vendrasrv: the subtree list HKEY_LOCAL_MACHINE\\" + std::string(SUBTREE_LIST_KEY);
const std::string kKey1 = "vendrasrv: subtree key HKEY_LOCAL_MACHINE\\SOFTWARE\\QuorvixTest\\Subtrees\\1";
const std::string kKey2 = "vendrasrv: subtree key HKEY_LOCAL_MACHINE\\SOFTWARE\\QuorvixTest\\Subtrees\\2";

// A module whose text does not parse, in a folder put first on the path.
void WriteBrokenModule(const qvtest::TempDir& dir) {
    // The OID assignment lacks its closing brace, so mibkit cannot parse the text; the case that
    // loads it expects the file's name in the report.
    qvtest::WriteFile(dir.file("QUORVIX-BROKEN-MIB.mib"),
                      "QUORVIX-BROKEN-MIB DEFINITIONS ::= BEGIN\n"
                      "IMPORTS enterprises FROM SNMPv2-SMI;\n"
                      "broken OBJECT IDENTIFIER ::= { enterprises 32473 77\n"
                      "END\n");
}

// Each case starts from an empty isolated registry, runs its setUp, then starts the server with
// both output streams captured, and checks the outcome against starts and the expected stderr
// lines.
TEST_F(StartupReport, EachReasonHasItsLine) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        bool starts;
        std::vector<std::string> lines;   // each must appear, in this order
    } cases[] = {
        {"no subtree list", [] {}, false,
         {"vendrasrv: cannot open the subtree list HKEY_LOCAL_MACHINE\\" + std::string(SUBTREE_LIST_KEY) + ": "}},
        {"an empty list",
         [] {
             // The key exists but holds no values, which gives a different line than the first
             // case, where the key is absent.
             HKEY h = nullptr;
             RegCreateKeyExA(HKEY_LOCAL_MACHINE, SUBTREE_LIST_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                             nullptr);
             RegCloseKey(h);
         },
         false, {kList + " holds no value: add one REG_SZ value per subtree, naming the subtree's key\n"}},
        {"a list value that is no text",
         [] {
             // A number under value "0" is skipped, and the valid subtree "1" still lets the
             // server start.
             SetRegistryNumber(SUBTREE_LIST_KEY, "0", 1);
             AddSubtree("1", "1.3.6.1.4.1.32473.3", "QUORVIX-TEST-MIB");
         },
         true, {"vendrasrv: value \"0\" of the subtree list is not of type REG_SZ: skipped\n"}},
        {"a subtree key that is missing",
         [] { SetRegistryText(SUBTREE_LIST_KEY, "1", "SOFTWARE\\QuorvixTest\\Subtrees\\1"); }, false,
         {kKey1 + " cannot be opened: ", kKey1 + " dropped: without the first subtree of the list the agent does "
                                                 "not start\n"}},
        {"a subtree without its identity",
         [] { AddSubtree("1", "1.3.6.1.4.1.32473.3", "QUORVIX-TEST-MIB", false); }, false,
         {kKey1 + ": value \"MIB Subtree Identity\" is missing\n"}},
        {"a value of another type",
         [] {
             AddSubtree("1", "1.3.6.1.4.1.32473.3", "QUORVIX-TEST-MIB");
             // Replaces the module's text with a number; the expected line gives type 4, the
             // registry's REG_DWORD.
             SetRegistryNumber("SOFTWARE\\QuorvixTest\\Subtrees\\1", SUBTREE_MODULE_VALUE, 7);
         },
         false, {kKey1 + ": value \"MIB Subtree Mibkit Module Identity\" is not of type REG_SZ (type 4)\n"}},
        {"a module that is not found",
         [] { AddSubtree("1", "1.3.6.1.4.1.32473.3", "NO-SUCH-MIB"); }, false,
         {kKey1 + ": mibkit cannot load module \"NO-SUCH-MIB\": "}},
        {"a module that does not parse",
         [] { AddSubtree("1", "1.3.6.1.4.1.32473.77", "QUORVIX-BROKEN-MIB"); }, false,
         {kKey1 + ": mibkit cannot load module \"QUORVIX-BROKEN-MIB\": ", "QUORVIX-BROKEN-MIB.mib"}},
        {"a root OID that does not parse",
         [] { AddSubtree("1", "1.3.six.1", "QUORVIX-TEST-MIB"); }, false,
         {kKey1 + ": value \"MIB Subtree Root OID\" \"1.3.six.1\" is not a dotted OID\n"}},
        {"the second subtree dropped",
         [] {
             AddSubtree("1", "1.3.6.1.4.1.32473.3", "QUORVIX-TEST-MIB");
             AddSubtree("2", "1.3.6.1.4.1.32473.9", "NO-SUCH-MIB");
         },
         true, {kKey2 + ": mibkit cannot load module \"NO-SUCH-MIB\": ",
                kKey2 + " dropped: it and the subtrees listed after it get no view\n"}},
    };
    qvtest::TempDir mibs;
    WriteBrokenModule(mibs);
    // The broken module's folder comes before the suite's MIB folder on the colon-separated path,
    // so both the broken module and the test module can be found.
    qvtest::ScopedEnv path("QUORVIX_MIB_PATH", (mibs.path() + ":" + QV_TEST_MIB_PATH).c_str());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so each case sees only the values its own setUp writes.
        qvtest::IsolatedSystem sys;
        c.setUp();
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        const bool started = Init();
        ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(started, c.starts) << err;
        // at moves past each match, so every expected line must follow the one before it; after a
        // miss at stays put and the remaining lines are searched from the same point.
        size_t at = 0;
        for (const auto& line : c.lines) {
            const size_t found = err.find(line, at);
            EXPECT_NE(found, std::string::npos) << "missing: " << line << "\nin:\n" << err;
            at = found == std::string::npos ? at : found + line.size();
        }
        // A server that started is detached and attached again so the next case's Init begins with
        // none running; TearDown detaches whatever the loop leaves.
        if (started) {
            OnProcessDetach();
            ASSERT_TRUE(OnProcessAttach(nullptr));
        }
    }
}

// A list value whose name or key path is longer than a subtree has room
// for is refused rather than cut: the first one stops the start, a later
// one is skipped.
TEST_F(StartupReport, ListValuesTooLongForASubtreeAreRefused) {
    // Per the test's comment, a list value of either length is refused whole rather than shortened
    // to fit a subtree.
    const std::string longPath(SUBTREE_TEXT_BYTES, 'k');
    const std::string longName(SUBTREE_NAME_CHARS - 1, 'n');
    {
        qvtest::IsolatedSystem sys;
        // The only list value is the long path, so the first subtree cannot be read and the start
        // fails.
        SetRegistryText(SUBTREE_LIST_KEY, "1", longPath);
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(Init());
        // Standard output is compared whole here, unlike the other cases, which discard it.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nFAIL konec\n\n");
        const std::string err = ::testing::internal::GetCapturedStderr();
        // The list's line must be the very first text on standard error, at offset 0.
        EXPECT_EQ(err.find(kList + " cannot be read: "), 0u) << err;
    }
    qvtest::IsolatedSystem sys;
    AddSubtree("1", "1.3.6.1.4.1.32473.3", "QUORVIX-TEST-MIB");
    // The long name is a second list value pointing at the valid key, and value "3" holds the long
    // path.
    SetRegistryText(SUBTREE_LIST_KEY, longName, "SOFTWARE\\QuorvixTest\\Subtrees\\1");
    SetRegistryText(SUBTREE_LIST_KEY, "3", longPath);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    const bool started = Init();
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(started) << err;
    // The server still starts; the two refused values are named in the lines by the numbers 1 and
    // 2, not by their names.
    for (const char* index : {"1", "2"}) {
        const std::string line = std::string("vendrasrv: value ") + index + " of the subtree list cannot be read: ";
        EXPECT_NE(err.find(line), std::string::npos) << line << "\nin:\n" << err;
    }
    if (started) {
        OnProcessDetach();
        ASSERT_TRUE(OnProcessAttach(nullptr));
    }
}

// A start with the valid test module writes nothing at all to standard error.
TEST_F(StartupReport, AGoodStartSaysNothing) {
    ::testing::internal::CaptureStderr();
    StartWithTestModule();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A line a client can repeat at will: a few per source, then held back.
TEST(PeerReport, AClientRepeatingItselfIsHeldBack) {
    // Of the 100 repeats from source "client 7", the expected output keeps only three; "client 8"
    // counts as another source and still gets its own line.
    ratelimit::LineLimiter dropped("dropped clients", ratelimit::Policy{std::chrono::hours(1), 3, 8});
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 100; ++i)
        ReportPeerProblem(dropped, "client 7", "client %d dropped: callback not answered", 7);
    ReportPeerProblem(dropped, "client 8", "client %d dropped: callback not answered", 8);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "vendrasrv: client 7 dropped: callback not answered\n"
                   "vendrasrv: client 7 dropped: callback not answered\n"
                   "vendrasrv: client 7 dropped: callback not answered\n"
                   "vendrasrv: client 8 dropped: callback not answered\n");
}

}  // namespace
}  // namespace vsrvtest
