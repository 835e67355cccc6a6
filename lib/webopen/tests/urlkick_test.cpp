// liburlkick against a fake xdg-open, alone in a PATH folder of the test's
// own, that records how it was started.
#include "urlkick.h"

#include <gtest/gtest.h>
#include <testsupport/testsupport.h>
#include <registry/winreg.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Base address used when no usable SiteBase setting exists; the tests expect base + page +
// ".html", so code 14 gives kDefaultBase + "vendra.html".
constexpr const char* kDefaultBase = "https://quorvix.example.org/";
// The exact standard-error text expected when no opener can be started; it names the page of code
// 14, the code CallInChild passes.
constexpr const char* kWarning =
    "Warning from urlkick.dll: Windows can't locate the default WEB browser!\n"
    "Please visit the URL https://quorvix.example.org/vendra.html\n";

// What the fake opener wrote about one start.
struct Record {
    // argv[0] as the opener received it; tests compare it with the full path of a copy to tell
    // which PATH folder was chosen.
    std::string self;
    std::vector<std::string> args;
    // Descriptor numbers the opener inherited, in ascending order once ParseRecord has sorted
    // them.
    std::vector<int> fds;
    // Where descriptor 0 led, read by readlink, or "(none)" when that failed.
    std::string stdinTarget;
    std::string cwd;
    std::string marker;
    // SigBlk and SigIgn masks as hex text, kept as strings so tests compare them literally.
    std::string blocked;
    std::string ignored;
};

// Splits each line at its first space into key and value; a line with no space gets an empty
// value. Unknown keys are skipped, and arg and fd lines accumulate in order. For the single-valued
// keys the last line wins. std::stoi throws if an fd value is not a number.
Record ParseRecord(const std::string& text) {
    Record r;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t blank = line.find(' ');
        std::string key = line.substr(0, blank);
        std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (key == "self") r.self = value;
        else if (key == "arg") r.args.push_back(value);
        else if (key == "fd") r.fds.push_back(std::stoi(value));
        else if (key == "stdin") r.stdinTarget = value;
        else if (key == "cwd") r.cwd = value;
        else if (key == "marker") r.marker = value;
        else if (key == "sigblk") r.blocked = value;
        else if (key == "sigign") r.ignored = value;
    }
    // Makes the fd comparison independent of directory listing order, e.g. a listing of 2, 0, 1
    // becomes {0, 1, 2}.
    std::sort(r.fds.begin(), r.fds.end());
    return r;
}

// Copies the fake opener into `dir` as xdg-open.
void InstallOpener(const std::string& dir, fs::perms mode = fs::perms(0755)) {
    fs::path target = fs::path(dir) / "xdg-open";
    // copy_file with default options fails when the target exists, so each folder can get only one
    // installed opener.
    fs::copy_file(qvtest::BuildDir() + "/tests/urlkick_fake_opener", target);
    // The mode lets a test install a copy that cannot be executed, e.g. 0644 in
    // SearchSkipsWhatCannotBeTheOpener.
    fs::permissions(target, mode);
}

// RegCreateKeyExA also opens the key if it already exists, so repeated calls overwrite SiteBase.
// An ASSERT failure here returns from this helper only, not from the calling test.
void SetSetting(DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\UrlKick", 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The byte count comes from the caller, so a test can store data of any type, e.g. a 4-byte
    // REG_DWORD.
    EXPECT_EQ(RegSetValueExA(key, "SiteBase", 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

void SetSiteBase(const std::string& base, DWORD type = REG_SZ) {
    // Counts the terminating null, so a 9-character base is written as 10 bytes.
    SetSetting(type, base.c_str(), static_cast<DWORD>(base.size() + 1));
}

// Changes the current folder for a scope.
class ScopedCwd {
public:
    // old_ is captured in the member initializer, before the body changes folders, so the
    // destructor returns to the folder that was current before.
    explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(old_); }

private:
    fs::path old_;
};

// Runs setURL(14) in a program of its own, with PATH set to `path`.
qvtest::RunResult CallInChild(const std::string& path) {
    // A separate program lets a test see the call's exit code, its printed answer and its standard
    // error; only PATH is overridden, and the run is bounded to 20 seconds.
    return qvtest::Run({qvtest::BuildDir() + "/tests/urlkick_call", "14"}, {}, std::chrono::seconds(20),
                       {{"PATH", path}});
}

class UrlKick : public ::testing::Test {
protected:
    // Members are built in declaration order, so bin_ and records_ exist before path_ and
    // recordDir_ read their paths; destruction runs in reverse, restoring the environment before
    // the folders go.
    UrlKick()
        : path_("PATH", bin_.path().c_str()), recordDir_("URLKICK_RECORD_DIR", records_.path().c_str()) {
        InstallOpener(bin_.path());
    }

    // Waits (bounded) until `count` openers have written their records and
    // takes every record there is.
    std::vector<Record> TakeRecords(size_t count) {
        // Counts only ".rec" files; the opener writes ".part" first and renames it, so a
        // half-written record is never parsed.
        auto files = [this] {
            std::vector<fs::path> found;
            for (const auto& e : fs::directory_iterator(records_.path()))
                if (e.path().extension() == ".rec") found.push_back(e.path());
            return found;
        };
        // On timeout the expectation fails, but whatever records exist are still returned; the
        // result may hold more than `count` if extra openers ran.
        EXPECT_TRUE(qvtest::WaitUntil([&] { return files().size() >= count; }));
        std::vector<Record> out;
        // Each record file is removed once parsed, so the next call starts from an empty folder.
        for (const fs::path& f : files()) {
            out.push_back(ParseRecord(qvtest::ReadFile(f)));
            fs::remove(f);
        }
        return out;
    }

    // setURL(code) must start the opener exactly once.
    Record OpenPage(uint32_t code) {
        // A non-zero answer from setURL is taken as success.
        EXPECT_NE(setURL(code), 0) << code;
        std::vector<Record> got = TakeRecords(1);
        EXPECT_EQ(got.size(), 1u) << code;
        // An empty Record on failure lets the caller's comparisons fail instead of reading past
        // the end.
        return got.empty() ? Record{} : got.front();
    }

    qvtest::IsolatedSystem system_;
    qvtest::TempDir bin_;
    qvtest::TempDir records_;
    qvtest::ScopedEnv path_;
    qvtest::ScopedEnv recordDir_;
};

// Codes with a page of their own, followed by codes that fall back to "index": 0, 1, 21, 24, a
// large number and the largest uint32_t.
TEST_F(UrlKick, EveryCodeOpensItsPage) {
    const struct {
        uint32_t code;
        const char* page;
    } cases[] = {
        {2, "download"},   {3, "products"},       {4, "maillist"},      {5, "sarvea"},
        {6, "sarveb"},     {7, "sarvec"},         {8, "qvWinSNMP"},     {9, "peerscope"},
        {10, "qvTreelumePE"}, {11, "dll-tessel"}, {12, "qvWinSNMP-utils"}, {13, "orbika"},
        {14, "vendra"},    {15, "qvmodc"},        {16, "pricelst"},     {17, "qvmibkit"},
        {18, "snmpv3"},    {19, "shaper"},        {20, "SNMP-Nook"},    {22, "agent"},
        {23, "tolvik-pp"}, {0, "index"},          {1, "index"},         {21, "index"},
        {24, "index"},     {1000, "index"},       {4294967295u, "index"},
    };
    // Each OpenPage consumes its record, so a late record from one code cannot satisfy the next.
    for (const auto& c : cases) {
        Record r = OpenPage(c.code);
        EXPECT_EQ(r.args, std::vector<std::string>{std::string(kDefaultBase) + c.page + ".html"}) << c.code;
    }
}

TEST_F(UrlKick, SiteBaseFromTheSetting) {
    const std::string longest = "https://example.org/" + std::string(1980, 'a');
    const struct {
        const char* what;
        std::string value;   // empty: no setting
        DWORD type;
        std::string address;
    } cases[] = {
        {"no setting", "", REG_SZ, std::string(kDefaultBase) + "vendra.html"},
        {"port, prefix, no final slash, upper-case scheme", "HTTP://127.0.0.1:8080/docs/qv", REG_SZ,
         "HTTP://127.0.0.1:8080/docs/qv/vendra.html"},
        {"host alone", "https://pages.example.net", REG_SZ, "https://pages.example.net/vendra.html"},
        {"2,000 characters", longest, REG_SZ, longest + "/vendra.html"},
        {"another type", "https://other.example/", REG_EXPAND_SZ, std::string(kDefaultBase) + "vendra.html"},
    };
    for (const auto& c : cases) {
        if (!c.value.empty()) SetSiteBase(c.value, c.type);
        EXPECT_EQ(OpenPage(14).args, std::vector<std::string>{c.address}) << c.what;
    }
    // A REG_DWORD value also falls back to the default base.
    const DWORD number = 7;
    SetSetting(REG_DWORD, &number, sizeof number);
    EXPECT_EQ(OpenPage(14).args, std::vector<std::string>{std::string(kDefaultBase) + "vendra.html"});
}

// Each of these bases must make setURL answer 0 without starting an opener: other schemes, user
// info, an empty host, a space, query and fragment characters, control bytes, bytes above 0x7F,
// and one character past the 2000-character limit.
TEST_F(UrlKick, RefusedSiteBasesStartNothing) {
    const std::string bases[] = {
        "file:///etc/",
        "javascript:alert(1)//",
        "-x",
        "https://",
        " ",
        "",
        "ftp://example.org/",
        "https://user@example.org/",
        "https://:8080/",
        "https://example.org/a b/",
        "https://example.org/?page=",
        "https://example.org/#",
        "https://example.org/\x01/",
        "https://example.org/\x7F/",
        "https://ex\xC3\xA4mple.org/",
        "https://example.org/" + std::string(1981, 'a'),
    };
    for (const std::string& base : bases) {
        SetSiteBase(base);
        EXPECT_EQ(setURL(14), 0) << base;
    }
    // An opener started by a refused call was started before this one.
    SetSiteBase(kDefaultBase);
    // OpenPage takes every record present, so an opener started by any refused call would appear
    // as a second record and fail the count check.
    EXPECT_EQ(OpenPage(14).args, std::vector<std::string>{std::string(kDefaultBase) + "vendra.html"});
}

// A refused base is reported on the child's standard error with the value name, the key path and
// the value quoted, control and high bytes written as \xNN (a tab shows as \x09); the no-browser
// warning is not printed.
TEST_F(UrlKick, RefusedSiteBaseIsNamedWithTheSetting) {
    const struct {
        std::string value;
        std::string shown;
    } cases[] = {
        {"javascript:alert(1)//", "\"javascript:alert(1)//\""},
        {"https://exa\tmple.org/\xC3\xA4", "\"https://exa\\x09mple.org/\\xC3\\xA4\""},
    };
    for (const auto& c : cases) {
        SetSiteBase(c.value);
        // PATH is bin_, so an opener is available and only the refused setting can prevent the
        // start.
        qvtest::RunResult r = CallInChild(bin_.path());
        EXPECT_EQ(r.out, "0\n");
        EXPECT_NE(r.err.find("SiteBase"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("HKEY_LOCAL_MACHINE\\Software\\Quorvix\\UrlKick"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Warning from urlkick.dll"), std::string::npos) << r.err;
    }
}

TEST_F(UrlKick, ShellCharactersArriveVerbatimInOneArgument) {
    qvtest::TempDir scratch;
    const std::string marker = scratch.file("touched");
    // If a shell interpreted either $(...) or the backquotes, it would create the marker file.
    const std::string base = "https://example.org/a;b$(touch${IFS}" + marker + ")&c'd'(e)`touch${IFS}" + marker + "`/";
    SetSiteBase(base);
    // The whole address must reach the opener unchanged as one argv entry.
    EXPECT_EQ(OpenPage(0).args, std::vector<std::string>{base + "index.html"});
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(UrlKick, SearchSkipsWhatCannotBeTheOpener) {
    qvtest::TempDir other;
    // A non-executable copy placed ahead of the working opener in PATH.
    InstallOpener(other.path(), fs::perms(0644));
    fs::create_directory(other.file("dir"));
    // A folder named xdg-open inside "dir", so that PATH entry has a directory where the opener
    // would be.
    fs::create_directory(other.file("dir/xdg-open"));
    const struct {
        const char* what;
        std::string path;
    } cases[] = {
        {"missing folder", other.file("missing") + ":" + bin_.path()},
        {"directory named xdg-open", other.file("dir") + ":" + bin_.path()},
        {"candidate without execute permission", other.path() + ":" + bin_.path()},
    };
    for (const auto& c : cases) {
        // Overrides the fixture's PATH for this iteration only; the previous value comes back when
        // the loop body ends.
        qvtest::ScopedEnv path("PATH", c.path.c_str());
        // bin_ is the last entry in each PATH, so its copy being started shows every earlier
        // candidate was passed over.
        EXPECT_EQ(OpenPage(14).self, bin_.file("xdg-open")) << c.what;
    }
}

TEST_F(UrlKick, NoOpenerOrFailedStartWarnsWithTheAddress) {
    qvtest::TempDir work;
    qvtest::TempDir empty;
    qvtest::TempDir broken;
    InstallOpener(work.path());
    fs::create_directory(work.file("rel"));
    InstallOpener(work.file("rel"));
    // Executable but with no valid program format, so starting it fails.
    qvtest::WriteFile(broken.file("xdg-open"), "not a program\n");
    fs::permissions(broken.file("xdg-open"), fs::perms(0755));
    // The current folder holds an opener directly and in rel/, so "rel", ":" and "" would reach a
    // working opener if resolved against it.
    ScopedCwd cwd(work.path());   // openers in the current folder must not count

    const struct {
        const char* what;
        std::string path;
    } cases[] = {
        {"empty folder", empty.path()},
        {"relative entry", "rel"},
        {"empty entries", ":"},
        {"empty PATH", ""},
        {"failed start", broken.path()},
    };
    // In every case the child exits 0, prints 0, and writes exactly the warning and nothing else.
    for (const auto& c : cases) {
        qvtest::RunResult r = CallInChild(c.path);
        EXPECT_EQ(r.exitCode, 0) << c.what;
        EXPECT_EQ(r.out, "0\n") << c.what;
        EXPECT_EQ(r.err, kWarning) << c.what;
    }
    // An opener started by a call above was started before this one.
    EXPECT_EQ(OpenPage(14).self, bin_.file("xdg-open"));
}

// Does nothing, so this case checks the call under a caller-installed SIGCHLD handler rather than
// the default or ignore disposition.
void OwnSigchldHandler(int) {}

// For each SIGCHLD disposition the opener must get only descriptors 0-2, stdin on /dev/null, the
// caller's folder and environment, and no blocked or ignored signals, and the caller must be left
// with no child to reap.
TEST_F(UrlKick, OpenerStartsCleanAndLeavesNoChild) {
    qvtest::TempDir work;
    ScopedCwd cwd(work.path());
    qvtest::ScopedEnv marker("URLKICK_MARKER", "caller-environment");
    // Descriptors the caller let be inherited; the opener must not get them.
    int stray = open("/dev/null", O_RDONLY);
    int strayPipe[2];
    ASSERT_EQ(pipe(strayPipe), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    // Blocks SIGUSR1 in the calling thread, yet the opener's sigblk must read all zero.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);

    const struct {
        const char* what;
        void (*handler)(int);
    } dispositions[] = {{"SIGCHLD by default", SIG_DFL}, {"SIGCHLD ignored", SIG_IGN}, {"own handler", OwnSigchldHandler}};
    for (const auto& d : dispositions) {
        struct sigaction action = {};
        struct sigaction old = {};
        action.sa_handler = d.handler;
        // The previous disposition is saved here and restored once the case's waits are done.
        ASSERT_EQ(sigaction(SIGCHLD, &action, &old), 0);
        Record r = OpenPage(3);
        errno = 0;
        // With WNOHANG, -1 and ECHILD means no child at all; 0 would mean one still running, and a
        // pid would mean an unreaped one.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << d.what;
        EXPECT_EQ(errno, ECHILD) << d.what;
        sigaction(SIGCHLD, &old, nullptr);

        EXPECT_EQ(r.fds, (std::vector<int>{0, 1, 2})) << d.what;
        EXPECT_EQ(r.stdinTarget, "/dev/null") << d.what;
        // Compared in canonical form because the opener records getcwd's result, which has
        // symbolic links resolved.
        EXPECT_EQ(r.cwd, fs::canonical(work.path()).string()) << d.what;
        EXPECT_EQ(r.marker, "caller-environment") << d.what;
        // Sixteen hex digits, all zero: no signal blocked, and on the next line none ignored.
        EXPECT_EQ(r.blocked, "0000000000000000") << d.what;
        EXPECT_EQ(r.ignored, "0000000000000000") << d.what;
    }
    // Restores the mask and closes the stray descriptors, undoing everything this test set up.
    pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
    close(stray);
    close(strayPipe[0]);
    close(strayPipe[1]);
}

TEST_F(UrlKick, TwoThreadsAtOnce) {
    // Holds both threads until each has arrived, so the two setURL calls start together.
    std::latch start(2);
    // Each thread writes only its own slot, and the slots are read only after both joins.
    int answers[2] = {};
    auto call = [&](int slot, uint32_t code) {
        start.arrive_and_wait();
        answers[slot] = setURL(code);
    };
    std::thread first(call, 0, 2);
    std::thread second(call, 1, 3);
    first.join();
    second.join();
    EXPECT_NE(answers[0], 0);
    EXPECT_NE(answers[1], 0);
    std::multiset<std::string> addresses;
    // A multiset checks each address arrives exactly once, whatever order the records come in.
    for (const Record& r : TakeRecords(2))
        for (const std::string& a : r.args) addresses.insert(a);
    EXPECT_EQ(addresses, (std::multiset<std::string>{std::string(kDefaultBase) + "download.html",
                                                     std::string(kDefaultBase) + "products.html"}));
}

TEST(UrlKickExports, SetUrlAlone) {
    // nm -D --defined-only lists the dynamic symbols the library itself defines, each as address,
    // kind and name.
    qvtest::RunResult r = qvtest::Run({"nm", "-D", "--defined-only", qvtest::LibPath("liburlkick.so")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> names;
    std::istringstream lines(r.out);
    for (std::string address, kind, name; lines >> address >> kind >> name;) names.push_back(name);
    // setURL must be the only exported name.
    EXPECT_EQ(names, std::vector<std::string>{"setURL"}) << r.out;
}

}  // namespace
