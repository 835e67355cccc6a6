/*
 * Tests dataprotect::Seal and dataprotect::Open on byte blocks, each test inside its own isolated
 * system, whose key folder the first successful Seal creates. The helpers turn strings into byte
 * vectors and call Seal and Open, and the tests check the three results Open can give: Opened,
 * NotSealed (the block lacks the mark or is too short) and CannotOpen (the block is marked but
 * this key cannot open it). Further tests check the folder and key permissions, how spoiled key
 * files are handled, several processes sealing first at the same moment, and another user. Tests
 * that need root skip themselves, or skip the one case that needs it.
 */
#include "dataprotect.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using dataprotect::OpenResult;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The EXPECT is non-fatal, so when Seal fails the test goes on with whatever Seal left in
// `sealed`.
std::vector<uint8_t> SealOrDie(const std::vector<uint8_t>& plain) {
    std::vector<uint8_t> sealed;
    EXPECT_TRUE(dataprotect::Seal(plain.data(), plain.size(), sealed));
    return sealed;
}

// Opens into a local vector and copies it out only when `plain` is given, so checks that need only
// the result pass nothing.
OpenResult OpenBlock(const std::vector<uint8_t>& sealed, std::vector<uint8_t>* plain = nullptr) {
    std::vector<uint8_t> out;
    OpenResult r = dataprotect::Open(sealed.data(), sealed.size(), out);
    if (plain) *plain = out;
    return r;
}

// Keeps the permission bits plus setuid, setgid and sticky, so 0700 compares exactly. If stat
// fails, the zeroed struct makes the result 0.
mode_t Mode(const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// `sys` holds the isolated system, and `keyFile` is the key's path inside that system's
// data-protection folder.
class DataProtect : public ::testing::Test {
protected:
    qvtest::IsolatedSystem sys;
    std::string keyFile() const { return sys.dataProtectDir() + "/dataprotect.key"; }
};

TEST_F(DataProtect, SealsAndOpensWithAFreshKeyFile) {
    // Covers an empty block, one byte and 300 bytes of one non-ASCII value. The size check shows
    // that the overhead is the same for every length.
    for (const std::string& text : {std::string(), std::string("k"), std::string(300, '\x9c')}) {
        std::vector<uint8_t> plain = Bytes(text), opened;
        std::vector<uint8_t> sealed = SealOrDie(plain);
        ASSERT_EQ(sealed.size(), plain.size() + dataprotect::kSealOverhead);
        // The first five bytes of every sealed block must equal this marker literal. Byte 4 is the
        // version byte.
        EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 5), std::string("QVDP\x01"));
        EXPECT_EQ(OpenBlock(sealed, &opened), OpenResult::Opened);
        EXPECT_EQ(opened, plain);
    }
    EXPECT_EQ(Mode(sys.dataProtectDir()), 0700u);
    EXPECT_EQ(Mode(keyFile()), 0600u);
    // The key is 32 bytes, and the folder (0700) and key (0600) belong to the owner alone.
    EXPECT_EQ(qvtest::ReadFile(keyFile()).size(), 32u);
    // Nonces are fresh: the same block seals differently each time.
    EXPECT_NE(SealOrDie(Bytes("same")), SealOrDie(Bytes("same")));
}

TEST_F(DataProtect, OpenNeverMakesAKey) {
    // Five marker bytes followed by zeros, so the block looks sealed while no key exists yet.
    std::vector<uint8_t> fake(40, 0);
    std::copy_n("QVDP\x01", 5, fake.begin());
    EXPECT_EQ(OpenBlock(fake), OpenResult::CannotOpen);
    struct stat st;
    // The folder still does not exist, so Open created nothing while failing.
    EXPECT_NE(::stat(sys.dataProtectDir().c_str(), &st), 0);
}

TEST_F(DataProtect, TellsPlainBlocksFromSealedOnes) {
    std::vector<uint8_t> sealed = SealOrDie(Bytes("0123456789abcdef"));
    // One byte under kSealOverhead with the marker intact still counts as NotSealed, so length
    // decides before the marker matters.
    std::vector<uint8_t> shortened(sealed.begin(), sealed.begin() + dataprotect::kSealOverhead - 1);
    std::vector<uint8_t> unmarked = sealed;
    unmarked[0] = 'X';
    EXPECT_EQ(OpenBlock(Bytes("plain key bytes, no mark at all!!!!")), OpenResult::NotSealed);
    EXPECT_EQ(OpenBlock(shortened), OpenResult::NotSealed);
    EXPECT_EQ(OpenBlock(unmarked), OpenResult::NotSealed);
    EXPECT_EQ(OpenBlock({}), OpenResult::NotSealed);
}

TEST_F(DataProtect, DamageAnywhereIsCaught) {
    std::vector<uint8_t> sealed = SealOrDie(Bytes("0123456789abcdef"));
    // Version, nonce, ciphertext, tag.
    for (size_t at : {size_t(4), size_t(5), size_t(17), size_t(20), sealed.size() - 1}) {
        std::vector<uint8_t> damaged = sealed;
        damaged[at] ^= 0x01;
        EXPECT_EQ(OpenBlock(damaged), OpenResult::CannotOpen) << at;
    }
    // Unlike the short block above, this one is still 15 bytes over the overhead, so it is judged
    // as sealed and fails to open.
    std::vector<uint8_t> cut(sealed.begin(), sealed.end() - 1);
    EXPECT_EQ(OpenBlock(cut), OpenResult::CannotOpen);
}

TEST_F(DataProtect, AnotherKeyFolderCannotOpen) {
    std::vector<uint8_t> sealed = SealOrDie(Bytes("secret"));
    qvtest::TempDir other;
    // Points the key folder at an unused path inside a fresh temporary folder, so this process
    // sees no key at first.
    qvtest::ScopedEnv env("QUORVIX_DATAPROTECT_DIR", other.file("k").c_str());
    EXPECT_EQ(OpenBlock(sealed), OpenResult::CannotOpen);
    // A seal there makes a key of its own, which still cannot open the block.
    SealOrDie(Bytes("x"));
    EXPECT_EQ(OpenBlock(sealed), OpenResult::CannotOpen);
}

TEST_F(DataProtect, RefusesUnsafeKeyFilesAndLeavesThemAlone) {
    std::vector<uint8_t> sealed = SealOrDie(Bytes("secret"));
    std::string good = qvtest::ReadFile(keyFile());
    // Each case spoils the good key folder in one way, and every case must end the same: Seal and
    // Open refuse, and the key path is left untouched.
    struct Case {
        const char* what;
        std::function<void(const std::string& dir, const std::string& key)> spoil;
    };
    const Case cases[] = {
        {"group-readable key", [](auto&, auto& key) { ::chmod(key.c_str(), 0640); }},
        {"world-readable folder", [](auto& dir, auto&) { ::chmod(dir.c_str(), 0755); }},
        {"short key", [](auto&, auto& key) { EXPECT_EQ(::truncate(key.c_str(), 31), 0); }},
        {"another owner", [](auto&, auto& key) { EXPECT_EQ(::chown(key.c_str(), 65534, 65534), 0); }},
        {"symbolic link", [&](auto&, auto& key) {
             // The target is a valid 0600 key, so only the link itself makes the key unsafe.
             qvtest::WriteFile(key + ".real", good);
             ::chmod((key + ".real").c_str(), 0600);
             ::unlink(key.c_str());
             EXPECT_EQ(::symlink((key + ".real").c_str(), key.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        // Giving the key to user 65534 needs root, so without root only this case is skipped.
        if (std::string(c.what) == "another owner" && ::geteuid() != 0) continue;   // needs root to give it away
        c.spoil(sys.dataProtectDir(), keyFile());
        struct stat before{};
        ::lstat(keyFile().c_str(), &before);
        std::vector<uint8_t> out;
        // On refusal, Seal must leave `out` empty.
        EXPECT_FALSE(dataprotect::Seal(reinterpret_cast<const uint8_t*>("x"), 1, out)) << c.what;
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(OpenBlock(sealed), OpenResult::CannotOpen) << c.what;
        struct stat after{};
        ::lstat(keyFile().c_str(), &after);
        EXPECT_EQ(before.st_ino, after.st_ino) << c.what;
        EXPECT_EQ(before.st_size, after.st_size) << c.what;
        // Put the good key back for the next case.
        ::unlink(keyFile().c_str());
        ::unlink((keyFile() + ".real").c_str());
        ::chmod(sys.dataProtectDir().c_str(), 0700);
        qvtest::WriteFile(keyFile(), good);
        ::chmod(keyFile().c_str(), 0600);
        // ASSERT stops the loop here, so a failed restore cannot spill into later cases.
        ASSERT_EQ(OpenBlock(sealed), OpenResult::Opened) << c.what;
    }
}

TEST_F(DataProtect, FirstSealersRacingShareOneKey) {
    // Eight forked children seal with no key present. If each one made its own key, the parent
    // could open only some of the results.
    constexpr int kChildren = 8;
    qvtest::TempDir results;
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<uint8_t> sealed;
            std::string text = "child " + std::to_string(i);
            bool ok = dataprotect::Seal(reinterpret_cast<const uint8_t*>(text.data()), text.size(), sealed);
            // A child writes its result file only on success and signals failure through its exit
            // code. _exit skips the test framework's teardown inside the child.
            if (ok) qvtest::WriteFile(results.file(std::to_string(i)), std::string(sealed.begin(), sealed.end()));
            ::_exit(ok ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Counts only a normal exit with status 0, so a crash or a failed Seal both fail here.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int i = 0; i < kChildren; ++i) {
        // A missing result file reads as empty, and Open reports an empty block as NotSealed, so
        // the check below fails.
        std::vector<uint8_t> sealed = Bytes(qvtest::ReadFile(results.file(std::to_string(i)))), plain;
        EXPECT_EQ(OpenBlock(sealed, &plain), OpenResult::Opened) << i;
        EXPECT_EQ(plain, Bytes("child " + std::to_string(i)));
    }
}

TEST_F(DataProtect, AnotherUserCannotOpen) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
    std::vector<uint8_t> sealed = SealOrDie(Bytes("secret"));
    // The lambda's return value is a bit set: bit 0 is set when Open did not report CannotOpen,
    // and bit 1 when Seal succeeded as the unprivileged user. The expected 0 means the other user
    // could do neither.
    int code = qvtest::RunUnprivileged([&] {
        std::vector<uint8_t> out;
        OpenResult r = dataprotect::Open(sealed.data(), sealed.size(), out);
        std::vector<uint8_t> resealed;
        bool sealedThere = dataprotect::Seal(out.data(), out.size(), resealed);
        return (r == OpenResult::CannotOpen ? 0 : 1) | (sealedThere ? 2 : 0);
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
