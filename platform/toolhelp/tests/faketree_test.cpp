// Snapshots of a small fake /proc tree: the odd entries a real machine
// seldom shows on demand.
#include <toolhelp/tlhelp32.h>

#include <gtest/gtest.h>
#include <testsupport/testsupport.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

using qvtest::WriteFile;

// A stat line with the fields snapshots read; the rest are zeros.
std::string Stat(unsigned pid, const std::string& comm, char state = 'S', int nice = 0,
                 unsigned threads = 1, unsigned long start = 4242) {
    // After "pid (comm) state" comes ppid 1. Fields 5 to 52 are zeros except nice in 19, threads
    // in 20 and start in 22, so ParseStat reads policy 0 from field 41 and, with nice 0,
    // BasePriority gives 9.
    std::string s = std::to_string(pid) + " (" + comm + ") " + state + " 1";
    for (int f = 5; f <= 52; ++f) {
        s += ' ';
        s += f == 19 ? std::to_string(nice) : f == 20 ? std::to_string(threads)
             : f == 22 ? std::to_string(start) : "0";
    }
    return s + "\n";
}

// Each line covers one 0x1000 page at `at` with offset zero. The path follows a run of spaces as
// in real maps, and an empty path ends the line at the inode.
std::string MapsLine(const std::string& perms, const std::string& dev, unsigned long inode,
                     const std::string& path, unsigned long at) {
    char head[128];
    snprintf(head, sizeof head, "%012lx-%012lx %s 00000000 %s %lu", at, at + 0x1000,
             perms.c_str(), dev.c_str(), inode);
    return std::string(head) + (path.empty() ? "" : "                   " + path) + "\n";
}

class FakeTree : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir(dir_.file("bin").c_str(), 0755);
        // A real file, so that the exe link's target has a device and inode.
        exeReal_ = dir_.file("bin/my prog\nline");
        WriteFile(exeReal_, "x");
        struct stat sb;
        ASSERT_EQ(stat(exeReal_.c_str(), &sb), 0);
        char dev[32];
        // Written in hex, as maps shows devices and ParseMapsLine reads them, so the maps key
        // matches what stat gives through the link.
        snprintf(dev, sizeof dev, "%02x:%02x", major(sb.st_dev), minor(sb.st_dev));
        exeDev_ = dev;
        exeInode_ = sb.st_ino;
        exeShown_ = dir_.file("bin/my prog\\012line");
        // Over 3000 characters: longer than MAX_PATH but within QV_TH32_PATH, and its base name
        // must still come out in szModule.
        longLib_ = "/" + std::string(3000, 'l') + "/libwide.so";

        // The comm holds both parentheses. The maps list the executable twice (read-only, then
        // executable), add heap and [vdso] with inode 0, and map one library.
        Process(100, Stat(100, "we) ird (x", 'S', 0, 2), exeReal_,
                MapsLine("r--p", exeDev_, exeInode_, exeShown_, 0x1000) +
                    MapsLine("r-xp", exeDev_, exeInode_, exeShown_, 0x2000) +
                    MapsLine("rw-p", "00:00", 0, "[heap]", 0x3000) +
                    MapsLine("r-xp", "08:01", 77, longLib_, 0x4000) +
                    MapsLine("r-xp", "00:00", 0, "[vdso]", 0x5000));
        Task(100, 100, Stat(100, "we) ird (x", 'S', 0));
        Task(100, 107, Stat(107, "worker", 'S', 1));
        // No closing parenthesis, so this thread is left out.
        Task(100, 109, "109 (garbled");
        // The link names a file that does not exist, so the module id must come from the maps
        // line.
        Process(101, Stat(101, "app"), "/gone/app (deleted)",
                MapsLine("r-xp", "08:01", 555, "/gone/app (deleted)", 0x1000));
        Process(102, Stat(102, "zombie", 'Z'), "", "");
        Process(2, Stat(2, "kthreadd"), "", "");
        // 104 lacks ")" and 105 has too few fields; both fail ParseStat.
        Process(104, "104 (broken", "", "");
        Process(105, "105 (short) S 1 2\n", "", "");
        mkdir(dir_.file("106").c_str(), 0755);   // gone before its files were read
        Process(108, Stat(108, "other"), "",
                MapsLine("r-xp", "08:01", 77, longLib_, 0x7000));
        mkdir(dir_.file("self").c_str(), 0755);
    }

    void Process(unsigned pid, const std::string& stat, const std::string& exe,
                 const std::string& maps) {
        std::string d = dir_.file(std::to_string(pid));
        mkdir(d.c_str(), 0755);
        mkdir((d + "/task").c_str(), 0755);
        // An empty stat or exe writes no file or link. maps is always written, possibly empty, so
        // a module snapshot of such a process succeeds with no records.
        if (!stat.empty()) WriteFile(d + "/stat", stat);
        if (!exe.empty()) {
            ASSERT_EQ(symlink(exe.c_str(), (d + "/exe").c_str()), 0);
        }
        WriteFile(d + "/maps", maps);
    }
    void Task(unsigned pid, unsigned tid, const std::string& stat) {
        std::string d = dir_.file(std::to_string(pid) + "/task/" + std::to_string(tid));
        mkdir(d.c_str(), 0755);
        WriteFile(d + "/stat", stat);
    }

    std::map<DWORD, PROCESSENTRY32> Processes() {
        std::map<DWORD, PROCESSENTRY32> out;
        HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        auto e = std::make_unique<PROCESSENTRY32>();
        e->dwSize = sizeof(PROCESSENTRY32);
        for (BOOL ok = Process32First(s, e.get()); ok; ok = Process32Next(s, e.get()))
            out[e->th32ProcessID] = *e;
        CloseHandle(s);
        return out;
    }
    std::vector<MODULEENTRY32> Modules(DWORD pid, DWORD extra = 0) {
        std::vector<MODULEENTRY32> out;
        HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | extra, pid);
        EXPECT_NE(s, INVALID_HANDLE_VALUE);
        auto e = std::make_unique<MODULEENTRY32>();
        e->dwSize = sizeof(MODULEENTRY32);
        for (BOOL ok = Module32First(s, e.get()); ok; ok = Module32Next(s, e.get()))
            out.push_back(*e);
        CloseHandle(s);
        return out;
    }

    qvtest::TempDir dir_;
    // Members start in declaration order, so dir_ exists before its path goes into the variable.
    qvtest::ScopedEnv env_{QUORVIX_PROC_ROOT_ENV, dir_.path().c_str()};
    std::string exeReal_, exeDev_, exeShown_, longLib_;
    unsigned long exeInode_ = 0;
};

TEST_F(FakeTree, OddProcessEntries) {
    auto procs = Processes();
    std::vector<DWORD> ids;
    for (const auto& [pid, e] : procs) ids.push_back(pid);
    // Zombie, garbled, short and vanished entries are left out.
    EXPECT_EQ(ids, (std::vector<DWORD>{2, 100, 101, 108}));
    EXPECT_EQ(procs[100].szExeFile, exeShown_);
    EXPECT_EQ(procs[100].cntThreads, 2u);
    EXPECT_EQ(procs[100].QvStartTime, 4242u);
    EXPECT_STREQ(procs[2].szExeFile, "[kthreadd]");
    EXPECT_EQ(procs[2].th32ModuleID, 0u);
    EXPECT_STREQ(procs[101].szExeFile, "/gone/app (deleted)");
    // Without an exe link, the record falls back to the command in brackets.
    EXPECT_STREQ(procs[108].szExeFile, "[other]");
}

TEST_F(FakeTree, ModulesMatchTheirProcess) {
    auto procs = Processes();
    auto mods = Modules(100);
    ASSERT_EQ(mods.size(), 2u);   // anonymous memory and [vdso] are no modules
    EXPECT_EQ(mods[0].szExePath, exeShown_);
    EXPECT_STREQ(mods[0].szModule, "my prog\\012line");
    EXPECT_EQ(mods[0].th32ModuleID, procs[100].th32ModuleID);
    // Two lines map the executable: the read-only one and the executable one.
    EXPECT_EQ(mods[0].ProccntUsage, 2u);
    EXPECT_EQ(mods[1].szExePath, longLib_);
    EXPECT_STREQ(mods[1].szModule, "libwide.so");
    // Zero because this snapshot lacked QV_TH32CS_GLOBALUSAGE.
    EXPECT_EQ(mods[1].GlblcntUsage, 0u);

    auto deleted = Modules(101);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_STREQ(deleted[0].szModule, "app (deleted)");
    EXPECT_EQ(deleted[0].th32ModuleID, procs[101].th32ModuleID);   // found through the maps

    auto counted = Modules(100, QV_TH32CS_GLOBALUSAGE);
    ASSERT_EQ(counted.size(), 2u);
    EXPECT_EQ(counted[0].GlblcntUsage, 1u);
    EXPECT_EQ(counted[1].GlblcntUsage, 2u);   // 100 and 108 map it
    EXPECT_EQ(counted[1].th32ModuleID, Modules(108)[0].th32ModuleID);

    EXPECT_TRUE(Modules(2).empty());   // a kernel thread maps nothing
    // 106 has no maps file, so reading it fails with ENOENT, which becomes
    // ERROR_INVALID_PARAMETER.
    EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 106), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(FakeTree, ThreadsSkipGarbledEntries) {
    HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 100);
    THREADENTRY32 e{};
    e.dwSize = sizeof e;
    std::vector<std::pair<DWORD, LONG>> rows;
    for (BOOL ok = Thread32First(s, &e); ok; ok = Thread32Next(s, &e)) {
        EXPECT_EQ(e.th32OwnerProcessID, 100u);
        EXPECT_EQ(e.tpBasePri, 9);
        rows.push_back({e.th32ThreadID, e.tpDeltaPri});
    }
    CloseHandle(s);
    // Thread 107's nice 1 against the process's 0 gives -1; 109 is garbled and left out.
    EXPECT_EQ(rows, (std::vector<std::pair<DWORD, LONG>>{{100, 0}, {107, -1}}));
}

}  // namespace
