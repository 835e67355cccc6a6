// Private keys of the machine hive: who may read them, where their data
// lives, and what a mover killed midway leaves behind.
#include <registry/winreg.h>

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// kParams stays public, and kCommunities is created beneath it so that it is private from the
// start.
const char kParams[] = "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters";
const char kCommunities[] = "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ValidCommunities";
const char kCreds[] = "Software\\Quorvix\\Creds";

// Creates the key under HKEY_LOCAL_MACHINE with full access; on failure it records the error with
// the path and returns a null handle.
HKEY Create(const char* path) {
    HKEY k = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                             nullptr))
        << path;
    return k;
}

LONG SetDword(HKEY k, const std::string& name, DWORD v) {
    return RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// The size includes the terminator, so reads through GetText drop exactly one byte.
LONG SetSz(HKEY k, const char* name, const std::string& text) {
    return RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
}

// The value's data as text, or the error.
LONG GetText(HKEY root, const char* path, const char* name, std::string& out) {
    // Buffer of 256 bytes, which is enough for the short strings these tests store.
    char buf[256];
    DWORD cb = sizeof buf;
    HKEY k = nullptr;
    LONG e = RegOpenKeyExA(root, path, 0, KEY_READ, &k);
    // An open that is refused returns its error, such as ERROR_ACCESS_DENIED for a private key,
    // before any query is made.
    if (e) return e;
    e = RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(buf), &cb);
    RegCloseKey(k);
    // The stored terminator is dropped: "hello" comes back with cb 6 and is kept as 5 characters,
    // and a cb of 0 gives empty text.
    if (!e) out.assign(buf, cb ? cb - 1 : 0);
    return e;
}

DWORD ValueCount(HKEY root, const char* path) {
    HKEY k = nullptr;
    // ~0u marks a failed open, so it never equals an expected count such as 300 or 1.
    if (RegOpenKeyExA(root, path, 0, KEY_READ, &k)) return ~0u;
    DWORD n = 0;
    // Only the value-count slot is asked for; every other output is null.
    RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(k);
    return n;
}

// A failing query is recorded as a test error, and the key then counts as not private.
BOOL IsPrivate(const char* path) {
    BOOL p = FALSE;
    EXPECT_EQ(ERROR_SUCCESS, QvRegIsKeyPrivate(HKEY_LOCAL_MACHINE, path, &p)) << path;
    return p;
}

// Whether `needle` is in any file of `dir` that this process may open.
bool InAnyReadableFile(const std::string& dir, const std::string& needle, int& opened) {
    opened = 0;
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        std::string path = dir + "/" + e->d_name;
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) continue;
        struct stat st;
        // Directories such as "." and ".." can be opened, but only regular files are searched and
        // counted.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            ++opened;
            std::string data;
            char buf[65536];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
            if (data.find(needle) != std::string::npos) found = true;
        }
        close(fd);
    }
    closedir(d);
    return found;
}

// Each test gets its own isolated system; privatePath is the file in its registry directory that
// backs the machine hive's private keys.
class PrivateKeys : public ::testing::Test {
protected:
    qvtest::IsolatedSystem sys;
    std::string privatePath() const { return sys.registryDir() + "/machine-private.db"; }
};

// Private keys cannot be opened by an unprivileged process, and neither their value names nor
// their data appear in any file that process can read. The parent still lists their names, and
// public keys of the same hive stay readable. Root keeps full access.
TEST_F(PrivateKeys, OthersCannotReadThemEvenInTheFiles) {
    // Communities written into a fresh key (private from the start), and a
    // secret that lay in the public hive before its key was marked.
    HKEY comms = Create(kCommunities);
    // The secret here is the value name itself, so names must stay out of readable files as well
    // as data.
    ASSERT_EQ(ERROR_SUCCESS, SetDword(comms, "quietwriter77", 8));
    RegCloseKey(comms);
    HKEY creds = Create(kCreds);
    ASSERT_EQ(ERROR_SUCCESS, SetSz(creds, "token", "hushhush-1234"));
    HKEY sub = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(creds, "Deeper", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, SetSz(sub, "more", "hushhush-5678"));
    RegCloseKey(sub);
    RegCloseKey(creds);
    HKEY pub = Create("Software\\Quorvix\\Open");
    ASSERT_EQ(ERROR_SUCCESS, SetSz(pub, "motd", "hello"));
    RegCloseKey(pub);
    // kCreds and its subkey were filled while public, so marking it must move the existing values
    // out of the public file.
    ASSERT_EQ(ERROR_SUCCESS, QvRegSetKeyPrivate(HKEY_LOCAL_MACHINE, kCreds, TRUE));

    struct stat st;
    ASSERT_EQ(0, stat(privatePath().c_str(), &st));
    // Only the owner may read or write the private file.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_TRUE(IsPrivate(kCommunities));
    // A subkey of a marked key is private as well, but the parent of a private key is not.
    EXPECT_TRUE(IsPrivate("Software\\Quorvix\\Creds\\Deeper"));
    EXPECT_FALSE(IsPrivate(kParams));

    std::string dir = sys.registryDir();
    // dir is captured by copy for the unprivileged process; each nonzero return names the check
    // that failed.
    int rc = qvtest::RunUnprivileged([dir] {
        HKEY k = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCommunities, 0, KEY_READ, &k) != ERROR_ACCESS_DENIED) return 10;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Creds\\Deeper", 0, KEY_READ, &k) !=
            ERROR_ACCESS_DENIED)
            return 11;
        // The parent still lists the private key's name.
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, KEY_READ, &k)) return 12;
        char name[64];
        DWORD cch = sizeof name;
        if (RegEnumKeyExA(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr) ||
            std::string(name) != "ValidCommunities")
            return 13;
        HKEY inner = nullptr;
        // Opening by the enumerated name is refused just as opening by full path is.
        if (RegOpenKeyExA(k, name, 0, KEY_READ, &inner) != ERROR_ACCESS_DENIED) return 14;
        RegCloseKey(k);
        BOOL p = FALSE;
        // Asking whether a key is private works without privilege and reports true.
        if (QvRegIsKeyPrivate(HKEY_LOCAL_MACHINE, kCommunities, &p) || !p) return 15;
        std::string motd;
        if (GetText(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Open", "motd", motd) || motd != "hello") return 16;
        int opened = 0;
        // "hushhush" is the common prefix of both stored secrets, so one search covers the token
        // and the nested value.
        for (const char* secret : {"quietwriter77", "hushhush"}) {
            if (InAnyReadableFile(dir, secret, opened)) return 17;
        }
        // With no file opened, the search above would prove nothing.
        if (opened < 1) return 18;   // it did read the machine hive
        return 0;
    });
    EXPECT_EQ(0, rc);

    // Root reads and writes them as any other key.
    std::string token;
    EXPECT_EQ(ERROR_SUCCESS, GetText(HKEY_LOCAL_MACHINE, kCreds, "token", token));
    EXPECT_EQ("hushhush-1234", token);
    EXPECT_EQ(ERROR_SUCCESS, GetText(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Creds\\Deeper", "more", token));
    EXPECT_EQ("hushhush-5678", token);
}

// Root works inside a private key through handles, nested creation and enumeration. Marks nest,
// and the read-only mark still applies. Clearing brings data back to the public side, and deleting
// a private key frees its name.
TEST_F(PrivateKeys, RootWorksInsideThemAndClearingMovesBack) {
    HKEY k = Create(kCreds);
    // k was opened before the key was marked.
    ASSERT_EQ(ERROR_SUCCESS, QvRegSetKeyPrivate(HKEY_LOCAL_MACHINE, kCreds, TRUE));
    // The handle opened before the move follows the key.
    ASSERT_EQ(ERROR_SUCCESS, SetSz(k, "a", "1"));
    HKEY sub = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(k, "Sub\\Leaf", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, SetSz(sub, "b", "2"));
    RegCloseKey(sub);
    // Only "a" is directly under kCreds; "b" lives in Sub\Leaf.
    EXPECT_EQ(1u, ValueCount(HKEY_LOCAL_MACHINE, kCreds));
    char name[64];
    DWORD cch = sizeof name;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExA(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ("Sub", name);
    RegCloseKey(k);

    // Inside a private key everything is private already.
    EXPECT_EQ(ERROR_SUCCESS, QvRegSetKeyPrivate(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Creds\\Sub", TRUE));
    // Marking inside a private key succeeds and changes nothing, but the subkey cannot be made
    // public while its ancestor keeps it private.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QvRegSetKeyPrivate(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Creds\\Sub", FALSE));

    // The read-only mark holds on a private key.
    ASSERT_EQ(ERROR_SUCCESS, QvRegSetKeyReadOnly(HKEY_LOCAL_MACHINE, kCreds, TRUE));
    // Even a handle opened with KEY_ALL_ACCESS cannot write to a read-only key.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCreds, 0, KEY_ALL_ACCESS, &k));
    EXPECT_EQ(ERROR_ACCESS_DENIED, SetSz(k, "a", "changed"));
    RegCloseKey(k);
    ASSERT_EQ(ERROR_SUCCESS, QvRegSetKeyReadOnly(HKEY_LOCAL_MACHINE, kCreds, FALSE));

    // A parent marked later takes its private child along.
    ASSERT_EQ(ERROR_SUCCESS, QvRegSetKeyPrivate(HKEY_LOCAL_MACHINE, "Software\\Quorvix", TRUE));
    std::string v;
    EXPECT_EQ(ERROR_SUCCESS, GetText(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Creds\\Sub\\Leaf", "b", v));
    EXPECT_EQ("2", v);
    ASSERT_EQ(ERROR_SUCCESS, QvRegSetKeyPrivate(HKEY_LOCAL_MACHINE, "Software\\Quorvix", FALSE));
    EXPECT_FALSE(IsPrivate("Software\\Quorvix\\Creds"));
    EXPECT_EQ(ERROR_SUCCESS, GetText(HKEY_LOCAL_MACHINE, kCreds, "a", v));
    EXPECT_EQ("1", v);
    EXPECT_EQ(ERROR_SUCCESS, GetText(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Creds\\Sub\\Leaf", "b", v));
    EXPECT_EQ("2", v);

    // Deleting a private key removes its name from the public hive too.
    ASSERT_EQ(ERROR_SUCCESS, QvRegSetKeyPrivate(HKEY_LOCAL_MACHINE, kCreds, TRUE));
    // A key that still has subkeys cannot be deleted, so Leaf and then Sub go first.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_LOCAL_MACHINE, kCreds));   // has subkeys
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Creds\\Sub\\Leaf"));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Creds\\Sub"));
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCreds, 0, KEY_ALL_ACCESS, &k));
    // An empty subkey name deletes the key the handle refers to.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(k, ""));   // through its own handle
    RegCloseKey(k);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCreds, 0, KEY_READ, &k));
    // Recreating the name after the delete gives a public key; no private mark survives.
    k = Create(kCreds);   // a new key of that name is public
    RegCloseKey(k);
    EXPECT_FALSE(IsPrivate(kCreds));
}

TEST_F(PrivateKeys, BadMarksAndBadPrivateFiles) {
    HKEY k = Create(kCreds);
    ASSERT_EQ(ERROR_SUCCESS, SetSz(k, "token", "t"));
    RegCloseKey(k);
    HKEY user = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Quorvix", 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &user, nullptr));
    RegCloseKey(user);
    // Marks are refused for the HKLM root itself (null path), for an empty path under
    // HKEY_CLASSES_ROOT and for a key in the user hive. A missing key gives ERROR_FILE_NOT_FOUND.
    struct {
        HKEY root;
        const char* path;
        LONG want;
    } marks[] = {
        {HKEY_LOCAL_MACHINE, nullptr, ERROR_INVALID_PARAMETER},
        {HKEY_CLASSES_ROOT, "", ERROR_INVALID_PARAMETER},
        {HKEY_CURRENT_USER, "Software\\Quorvix", ERROR_INVALID_PARAMETER},
        {HKEY_LOCAL_MACHINE, "Software\\Missing", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& m : marks)
        EXPECT_EQ(m.want, QvRegSetKeyPrivate(m.root, m.path, TRUE)) << (m.path ? m.path : "(root)");

    ASSERT_EQ(ERROR_SUCCESS, QvRegSetKeyPrivate(HKEY_LOCAL_MACHINE, kCreds, TRUE));
    std::string v;
    ASSERT_EQ(ERROR_SUCCESS, GetText(HKEY_LOCAL_MACHINE, kCreds, "token", v));
    // Widened, given away or removed: refused, root included, and never
    // narrowed back behind the owner's back.
    const std::string path = privatePath();
    // Once the file is readable by its group, reads and new marks are refused, and the mode is
    // left at 0640 rather than set back.
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetText(HKEY_LOCAL_MACHINE, kCreds, "token", v));
    RegCloseKey(Create("Software\\Quorvix\\Other"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, QvRegSetKeyPrivate(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Other", TRUE));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
    ASSERT_EQ(0, chmod(path.c_str(), 0600));
    // With another owner, root's reads are refused; they work again once ownership returns to
    // root.
    ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetText(HKEY_LOCAL_MACHINE, kCreds, "token", v));
    ASSERT_EQ(0, chown(path.c_str(), 0, 0));
    EXPECT_EQ(ERROR_SUCCESS, GetText(HKEY_LOCAL_MACHINE, kCreds, "token", v));
    // With the file moved away, reads fail, and so does creating a subkey inside the private key.
    ASSERT_EQ(0, rename(path.c_str(), (path + ".away").c_str()));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetText(HKEY_LOCAL_MACHINE, kCreds, "token", v));
    HKEY h = nullptr;
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Creds\\New", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &h, nullptr));
}

// Marks a key of many values and subkeys private or public, then ends.
int Move(bool toPrivate) {
    // The process exit code is 0 on success and 1 on any error.
    return QvRegSetKeyPrivate(HKEY_LOCAL_MACHINE, kCreds, toPrivate ? TRUE : FALSE) ? 1 : 0;
}

// A process moving a large key to or from the private side is killed at different points, and each
// time the key must still show all its values and subkeys. Afterwards it must still move both
// ways.
TEST_F(PrivateKeys, MoverKilledMidwayLeavesTheKeyWholeOnOneSide) {
    // 300 values and 30 subkeys, each subkey holding one value, make a move last long enough to
    // interrupt.
    constexpr int kValues = 300, kSubkeys = 30;
    HKEY k = Create(kCreds);
    for (int i = 0; i < kValues; ++i) ASSERT_EQ(ERROR_SUCCESS, SetDword(k, "v" + std::to_string(i), DWORD(i)));
    for (int i = 0; i < kSubkeys; ++i) {
        HKEY s = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(k, ("s" + std::to_string(i)).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                                 nullptr, &s, nullptr));
        ASSERT_EQ(ERROR_SUCCESS, SetDword(s, "x", DWORD(i)));
        RegCloseKey(s);
    }
    RegCloseKey(k);
    // Each round moves the key away from the side it is on now, so the kills alternate between the
    // two directions.
    for (int round = 0; round < 24; ++round) {
        bool toPrivate = !IsPrivate(kCreds);
        pid_t pid = fork();
        // The child runs one move and exits with its result; the parent normally kills it before
        // that.
        if (pid == 0) _exit(Move(toPrivate));
        // A move takes some tens of milliseconds: kill it at points across that.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // All 300 values are visible, whichever side the key ended on.
        ASSERT_EQ(DWORD(kValues), ValueCount(HKEY_LOCAL_MACHINE, kCreds)) << "round " << round;
        std::string sub = std::string(kCreds) + "\\s" + std::to_string(kSubkeys - 1);
        // The last subkey still holds its one value.
        ASSERT_EQ(1u, ValueCount(HKEY_LOCAL_MACHINE, sub.c_str())) << "round " << round;
        HKEY h = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCreds, 0, KEY_READ, &h));
        DWORD subkeys = 0;
        RegQueryInfoKeyA(h, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr);
        RegCloseKey(h);
        // All 30 subkeys are still listed.
        ASSERT_EQ(DWORD(kSubkeys), subkeys) << "round " << round;
    }
    // After all that the key still moves both ways.
    ASSERT_EQ(0, Move(true));
    EXPECT_TRUE(IsPrivate(kCreds));
    ASSERT_EQ(0, Move(false));
    EXPECT_FALSE(IsPrivate(kCreds));
    EXPECT_EQ(DWORD(kValues), ValueCount(HKEY_LOCAL_MACHINE, kCreds));
}

}  // namespace
