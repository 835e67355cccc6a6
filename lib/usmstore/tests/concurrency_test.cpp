// Threads of one process and processes on one registry: nobody ever sees
// half of a change.
#include "usmstore.h"
#include "usmtest.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

using namespace usmtest;

const Bytes kIp = {127, 0, 0, 1};

// Three fields all come from one tag (security name tag, context name tag, auth key "key-" plus
// tag), so a reader can tell from the user alone whether it saw one whole write. The add passes
// replace, so each call overwrites the previous record.
void AddTagged(LCDUSM_HANDLE h, const std::string& name, const std::string& tag) {
    Entry e;
    e.user(name).security(tag).engine(kIp, 161);
    e.in(&LcdUsmEntry::contextName, LCDUSM_CONTEXT_NAME, B(tag));
    e.in(&LcdUsmEntry::authKey, LCDUSM_AUTH_KEY, B("key-" + tag));
    SnmpV3LcdUsmAddUser(h, &e.e, TRUE);
}

// The tags of every user linked to the engine ("" for a user whose fields
// disagree with each other).
std::multiset<std::string> Tags(LCDUSM_HANDLE h) {
    std::multiset<std::string> tags;
    // Enumerates the engine's links from index 1 until a call fails, so the set holds one tag per
    // link.
    for (uint32_t i = 1;; ++i) {
        Entry e;
        e.engine(kIp, 161).want(&LcdUsmEntry::userName, LCDUSM_USER_NAME).wantUser();
        if (!SnmpV3LcdUsmEnumUser(h, i, &e.e)) break;
        std::string tag = S(e.out(&LcdUsmEntry::securityName));
        bool whole = S(e.out(&LcdUsmEntry::contextName)) == tag && S(e.out(&LcdUsmEntry::authKey)) == "key-" + tag;
        tags.insert(whole ? tag : "");
    }
    return tags;
}

// Whether the store at open holds exactly one set: `count` users all with
// one tag. The tag goes to `tag`.
bool OneSet(size_t count, std::string& tag) {
    LCDUSM_HANDLE h = nullptr;
    // A failed open still closes whatever handle it may have handed out.
    if (!SnmpV3LcdUsmOpen(&h, 0, nullptr)) {
        SnmpV3LcdUsmClose(h);
        return false;
    }
    std::multiset<std::string> tags = Tags(h);
    SnmpV3LcdUsmClose(h);
    if (tags.size() != count) return false;
    // The smallest tag must be non-empty and shared by all count entries; one torn user, or users
    // from two writers, makes the check fail.
    tag = *tags.begin();
    return !tag.empty() && tags.count(tag) == count;
}

TEST(UsmConcurrency, ThreadsSeeWholeVersions) {
    qvtest::IsolatedSystem sys;
    LCDUSM_HANDLE h = nullptr;
    ASSERT_TRUE(SnmpV3LcdUsmOpen(&h, 0, nullptr));
    AddTagged(h, "bob", "v0");
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    // One writer replaces bob 2000 times on the shared handle while three readers fetch him; a
    // read counts as torn when the three fields carry different tags.
    std::thread writer([&] {
        for (int v = 1; v <= 2000; ++v) AddTagged(h, "bob", "v" + std::to_string(v));
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                Entry e;
                e.user("bob").wantUser();
                if (!SnmpV3LcdUsmGetUser(h, &e.e)) continue;
                std::string tag = S(e.out(&LcdUsmEntry::securityName));
                if (S(e.out(&LcdUsmEntry::contextName)) != tag || S(e.out(&LcdUsmEntry::authKey)) != "key-" + tag)
                    ++torn;
                ++reads;
            }
        });
    }
    writer.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    SnmpV3LcdUsmClose(h);
}

pid_t Spawn(const std::function<int()>& body) {
    pid_t pid = ::fork();
    // The child runs body and leaves through _exit with its result, skipping the parent's atexit
    // handlers and test teardown.
    if (pid == 0) ::_exit(body());
    return pid;
}

int Reap(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A death by signal maps to 100 plus the signal number, so a killed child never reads as exit
    // code 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Replaces whatever set the store holds with `count` users of its own.
int WriteSet(const std::string& tag, int count, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        LCDUSM_HANDLE h = nullptr;
        SnmpV3LcdUsmOpen(&h, 0, nullptr);
        for (uint32_t i = 1;; ++i) {
            Entry e;
            e.engine(kIp, 161).want(&LcdUsmEntry::userName, LCDUSM_USER_NAME);
            // Always index 1: each delete moves the next link to the front, so the loop ends when
            // the engine has no links left.
            if (!SnmpV3LcdUsmEnumUser(h, 1, &e.e)) break;
            Entry del;
            del.in(&LcdUsmEntry::userName, LCDUSM_USER_NAME, e.out(&LcdUsmEntry::userName));
            if (!SnmpV3LcdUsmDeleteUser(h, &del.e)) return 2;
        }
        std::string roundTag = tag + std::to_string(round);
        // Users are named by writer tag and index and tagged with the round, so a load mixing both
        // writers shows 40 users or two tags instead of 20 with one.
        for (int i = 0; i < count; ++i) AddTagged(h, tag + "-" + std::to_string(i), roundTag);
        if (!SnmpV3LcdUsmUpdate(h)) return 3;
        SnmpV3LcdUsmClose(h);
    }
    return 0;
}

TEST(UsmConcurrency, EveryOpenLoadsExactlyOneWritersSet) {
    qvtest::IsolatedSystem sys;
    constexpr int kUsers = 20;
    ASSERT_EQ(WriteSet("a", kUsers, 1), 0);
    pid_t a = Spawn([] { return WriteSet("a", kUsers, 5); });
    pid_t b = Spawn([] { return WriteSet("b", kUsers, 5); });
    pid_t reader = Spawn([] {
        for (int i = 0; i < 12; ++i) {
            std::string tag;
            if (!OneSet(kUsers, tag)) return 1;
        }
        return 0;
    });
    EXPECT_EQ(Reap(a), 0);
    EXPECT_EQ(Reap(b), 0);
    EXPECT_EQ(Reap(reader), 0);
    std::string tag;
    EXPECT_TRUE(OneSet(kUsers, tag));
}

TEST(UsmConcurrency, AKilledUpdateLeavesTheOldOrTheNewSet) {
    qvtest::IsolatedSystem sys;
    constexpr int kUsers = 1000;
    {
        LCDUSM_HANDLE h = nullptr;
        ASSERT_TRUE(SnmpV3LcdUsmOpen(&h, 0, nullptr));
        for (int i = 0; i < kUsers; ++i) AddTagged(h, "u" + std::to_string(i), "old");
        ASSERT_TRUE(SnmpV3LcdUsmUpdate(h));
        SnmpV3LcdUsmClose(h);
    }
    std::set<std::string> seen;
    // Two kill points: at once after the child signals that Update is next, and 30 ms later.
    for (int delayMs : {0, 30}) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        std::string tag = "new" + std::to_string(delayMs);
        pid_t child = Spawn([&] {
            ::close(ready[0]);
            LCDUSM_HANDLE h = nullptr;
            SnmpV3LcdUsmOpen(&h, 0, nullptr);
            for (int i = 0; i < kUsers; ++i) AddTagged(h, "u" + std::to_string(i), tag);
            char c = 1;
            // The byte tells the parent that all adds are done and Update comes next, so the kill
            // lands during or after the update.
            if (::write(ready[1], &c, 1) != 1) return 4;
            return SnmpV3LcdUsmUpdate(h) ? 0 : 3;
        });
        ::close(ready[1]);
        char c = 0;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));   // where in the update to kill
        ::kill(child, SIGKILL);
        Reap(child);
        std::string found;
        // Wherever the kill hit, a reopen must load either the old set or the child's new one,
        // each whole.
        ASSERT_TRUE(OneSet(kUsers, found)) << delayMs;
        seen.insert(found);
    }
    EXPECT_FALSE(seen.empty());
}

}  // namespace
