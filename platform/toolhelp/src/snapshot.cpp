// Snapshots: read when made, walked from their own copies.
#include "procfs.h"

#include <toolhelp/tlhelp32.h>

#include "locks/mutex.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace qvth {

namespace {

// One process record; moduleId stays 0 when neither the exe link nor a maps line yields the
// executable's file.
struct Process {
    uint32_t pid, ppid, threads, moduleId;
    int32_t base;
    uint64_t startTime;
    std::string exe;
};
// usage counts this process's mappings of the file and global the processes that map it. key keeps
// device and inode for matching other processes' maps, and size runs from base to the end of the
// latest mapping.
struct Module {
    uint32_t id, pid, global, usage;
    uint64_t key[2];   // device, inode
    uint64_t base, size;
    std::string path;
};
struct Thread {
    uint32_t tid, owner;
    int32_t base, delta;
};

// The lists are filled before the handle is issued and never change; the
// cursors move under `m`.
struct Snapshot {
    // Guards only the cursors; the vectors are complete before the handle exists, so readers use
    // them without the lock.
    qv::Mutex m;
    std::vector<Process> processes;
    std::vector<Module> modules;
    std::vector<Thread> threads;
    size_t nextProcess GUARDED_BY(m) = 0;
    size_t nextModule GUARDED_BY(m) = 0;
    size_t nextThread GUARDED_BY(m) = 0;
};

// Its address is the kind given both when the handle is made and when it is looked up.
const char kSnapshotKind = 's';

// What one process's stat says, or false when it has gone, ended or is garbled.
bool ReadProcessStat(const std::string& dir, StatLine& st, std::string& buf) {
    // States Z, X and x mark ended processes, which are left out.
    return ReadWhole(dir + "/stat", buf) && ParseStat(buf, st) && st.state != 'Z' &&
           st.state != 'X' && st.state != 'x';
}

struct Key {
    uint64_t dev, inode;
    bool operator==(const Key& o) const { return dev == o.dev && inode == o.inode; }
};
struct KeyHash {
    size_t operator()(const Key& k) const { return ModuleId(k.dev, k.inode); }
};

// The modules of one process's maps text, in order of first mapping.
void CollectModules(std::string_view maps, uint32_t pid, std::vector<Module>& out) {
    std::unordered_map<Key, size_t, KeyHash> seen;   // index into `all`
    std::vector<Module> all;
    std::vector<bool> exec;
    ForEachMapsLine(maps, [&](const MapsLine& m) {
        // Anonymous memory and entries such as [vdso] show inode 0 and never become modules.
        if (m.inode == 0) return;
        Key k{m.dev, m.inode};
        // Non-executable mappings still create and count a module: an executable mapped r--p then
        // r-xp gets usage 2 and takes its base from the r--p line. Only files with at least one
        // executable mapping are kept below.
        auto [it, fresh] = seen.try_emplace(k, all.size());
        if (fresh) {
            all.push_back({ModuleId(m.dev, m.inode), pid, 0, 0, {m.dev, m.inode}, m.start, 0,
                           std::string(m.path)});
            exec.push_back(false);
        }
        Module& mod = all[it->second];
        mod.usage++;
        // For base 0x1000 and a later mapping ending at 0x3000 the size is 0x2000; a mapping
        // ending at or below base gives 0.
        mod.size = m.end > mod.base ? m.end - mod.base : 0;
        if (m.exec) exec[it->second] = true;
    });
    for (size_t i = 0; i < all.size(); ++i)
        if (exec[i]) out.push_back(std::move(all[i]));
}

// The executable's module ID: from the file the link names, or else from
// the maps line that shows the same path.
uint32_t ExeModuleId(const std::string& dir, const std::string& exe, std::string& buf) {
    struct stat sb;
    // stat follows the link. When its target is gone, as with "/gone/app (deleted)", the maps line
    // showing the same path supplies device and inode, which is why exe must already be in maps
    // form.
    if (stat((dir + "/exe").c_str(), &sb) == 0) return ModuleId(sb.st_dev, sb.st_ino);
    if (!ReadWhole(dir + "/maps", buf)) return 0;
    uint32_t id = 0;
    ForEachMapsLine(buf, [&](const MapsLine& m) {
        if (!id && m.inode && m.path == exe) id = ModuleId(m.dev, m.inode);
    });
    return id;
}

void ReadProcesses(Snapshot& s) {
    const std::string root = ProcRoot();
    std::string buf;
    StatLine st;
    char link[PATH_MAX];
    for (uint32_t pid : NumericEntries(root)) {
        std::string dir = root + "/" + std::to_string(pid);
        if (!ReadProcessStat(dir, st, buf)) continue;
        Process p{pid, st.ppid, st.threads, 0, BasePriority(st.policy, st.nice), st.startTime, {}};
        // readlink does not terminate the text, and a result that fills the buffer may be cut, so
        // that case takes the command name as an unreadable link does.
        ssize_t n = readlink((dir + "/exe").c_str(), link, sizeof link);
        if (n > 0 && static_cast<size_t>(n) < sizeof link) {
            p.exe = MapsForm(std::string_view(link, static_cast<size_t>(n)));
            p.moduleId = ExeModuleId(dir, p.exe, buf);
        } else {
            p.exe = "[" + st.comm + "]";
        }
        s.processes.push_back(std::move(p));
    }
}

void ReadThreads(Snapshot& s, uint32_t onlyPid) {
    const std::string root = ProcRoot();
    std::string buf;
    StatLine st, ts;
    // A named pid is read without listing the root; if it has no stat, the snapshot simply has no
    // threads.
    std::vector<uint32_t> pids = onlyPid ? std::vector<uint32_t>{onlyPid} : NumericEntries(root);
    for (uint32_t pid : pids) {
        std::string dir = root + "/" + std::to_string(pid);
        if (!ReadProcessStat(dir, st, buf)) continue;
        int32_t base = BasePriority(st.policy, st.nice);
        for (uint32_t tid : NumericEntries(dir + "/task")) {
            if (!ReadProcessStat(dir + "/task/" + std::to_string(tid), ts, buf)) continue;
            // Process nice 0 and thread nice 1 give -1; nice -5 against 10 gives -15, clamped to
            // -2.
            int delta = std::clamp(st.nice - ts.nice, -2, 2);
            s.threads.push_back({tid, pid, base, delta});
        }
    }
}

DWORD ReadModules(Snapshot& s, uint32_t pid, bool global) {
    const std::string root = ProcRoot();
    std::string buf;
    std::string dir = root + "/" + std::to_string(pid);
    if (!ReadWhole(dir + "/maps", buf)) {
        // ReadWhole keeps errno, so a denied maps file gives ERROR_ACCESS_DENIED and any other
        // failure, such as ENOENT, gives ERROR_INVALID_PARAMETER.
        if (errno == EACCES || errno == EPERM) return ERROR_ACCESS_DENIED;
        return ERROR_INVALID_PARAMETER;
    }
    CollectModules(buf, pid, s.modules);
    if (!global || s.modules.empty()) return 0;
    std::unordered_map<Key, uint32_t, KeyHash> counts;
    // Only this process's files are counted; the walk below includes the process itself.
    for (const Module& m : s.modules) counts[{m.key[0], m.key[1]}] = 0;
    std::unordered_set<Key, KeyHash> mine;
    for (uint32_t other : NumericEntries(root)) {
        if (!ReadWhole(root + "/" + std::to_string(other) + "/maps", buf)) continue;
        mine.clear();
        ForEachMapsLine(buf, [&](const MapsLine& m) {
            if (!m.inode) return;
            Key k{m.dev, m.inode};
            auto it = counts.find(k);
            // `mine` lets each process add 1 per file, however many lines map it and whether or
            // not they are executable.
            if (it != counts.end() && mine.insert(k).second) it->second++;
        });
    }
    for (Module& m : s.modules) m.global = counts[{m.key[0], m.key[1]}];
    return 0;
}

Snapshot* SnapshotOf(HANDLE h) {
    // When the lookup gives null, Step returns without setting an error of its own.
    return static_cast<Snapshot*>(QvObjectFromHandle(h, &kSnapshotKind));
}

void CopyText(char* dst, size_t size, const std::string& src) {
    // Copies at most size-1 bytes and always terminates: a 300-character name leaves 255
    // characters and a zero in szModule's 256 bytes.
    size_t n = std::min(src.size(), size - 1);
    memcpy(dst, src.data(), n);
    dst[n] = 0;
}

// Shared walk: `First` restarts the cursor; answers the record to copy.
template <typename T>
const T* Step(HANDLE h, const DWORD* size, DWORD want, std::vector<T> Snapshot::*list,
              size_t Snapshot::*cursor, bool first) {
    Snapshot* s = SnapshotOf(h);
    if (!s) return nullptr;
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A null entry is reported before its size could be read.
    if (*size != want) {
        SetLastError(ERROR_BAD_LENGTH);
        return nullptr;
    }
    qv::MutexLock lock(s->m);
    // The cursor moves under the lock, so threads sharing a snapshot get distinct records. The
    // pointer stays valid after unlocking because the lists never change.
    if (first) s->*cursor = 0;
    if (s->*cursor >= (s->*list).size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return nullptr;
    }
    return &(s->*list)[(s->*cursor)++];
}

}  // namespace

}  // namespace qvth

using namespace qvth;

QV_API HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
    auto* s = new Snapshot;
    // processId 0 means the caller only for modules; process snapshots ignore processId, and
    // thread snapshots read 0 as every process.
    uint32_t own = static_cast<uint32_t>(getpid());
    if (flags & TH32CS_SNAPPROCESS) ReadProcesses(*s);
    if (flags & TH32CS_SNAPTHREAD) ReadThreads(*s, processId);
    if (flags & TH32CS_SNAPMODULE) {
        DWORD err = ReadModules(*s, processId ? processId : own, flags & QV_TH32CS_GLOBALUSAGE);
        // A module failure frees the snapshot along with whatever processes or threads it already
        // held.
        if (err) {
            delete s;
            SetLastError(err);
            return INVALID_HANDLE_VALUE;
        }
    }
    HANDLE h = QvCreateObjectHandle(s, &kSnapshotKind, [](void* o) { delete static_cast<Snapshot*>(o); });
    if (!h) {
        delete s;
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

namespace {

BOOL ProcessStep(HANDLE h, LPPROCESSENTRY32 e, bool first) {
    const Process* p = Step(h, e ? &e->dwSize : nullptr, sizeof(PROCESSENTRY32),
                            &Snapshot::processes, &Snapshot::nextProcess, first);
    if (!p) return FALSE;
    e->cntUsage = 0;
    e->th32ProcessID = p->pid;
    e->th32DefaultHeapID = 0;
    e->th32ModuleID = p->moduleId;
    e->cntThreads = p->threads;
    e->th32ParentProcessID = p->ppid;
    e->pcPriClassBase = p->base;
    e->dwFlags = 0;
    e->QvStartTime = p->startTime;
    CopyText(e->szExeFile, sizeof e->szExeFile, p->exe);
    return TRUE;
}

BOOL ModuleStep(HANDLE h, LPMODULEENTRY32 e, bool first) {
    const Module* m = Step(h, e ? &e->dwSize : nullptr, sizeof(MODULEENTRY32),
                            &Snapshot::modules, &Snapshot::nextModule, first);
    if (!m) return FALSE;
    e->th32ModuleID = m->id;
    e->th32ProcessID = m->pid;
    e->GlblcntUsage = m->global;
    e->ProccntUsage = m->usage;
    e->modBaseAddr = reinterpret_cast<BYTE*>(static_cast<uintptr_t>(m->base));
    e->modBaseSize = static_cast<DWORD>(std::min<uint64_t>(m->size, 0xFFFFFFFFu));
    e->hModule = nullptr;
    // szModule is the text after the last "/", so "/gone/app (deleted)" gives "app (deleted)"; a
    // path without "/" is copied whole.
    size_t slash = m->path.rfind('/');
    CopyText(e->szModule, sizeof e->szModule,
             slash == std::string::npos ? m->path : m->path.substr(slash + 1));
    CopyText(e->szExePath, sizeof e->szExePath, m->path);
    return TRUE;
}

BOOL ThreadStep(HANDLE h, LPTHREADENTRY32 e, bool first) {
    const Thread* t = Step(h, e ? &e->dwSize : nullptr, sizeof(THREADENTRY32),
                            &Snapshot::threads, &Snapshot::nextThread, first);
    if (!t) return FALSE;
    e->cntUsage = 0;
    e->th32ThreadID = t->tid;
    e->th32OwnerProcessID = t->owner;
    e->tpBasePri = t->base;
    e->tpDeltaPri = t->delta;
    e->dwFlags = 0;
    return TRUE;
}

}  // namespace

// First resets the cursor; Next continues from it.
QV_API BOOL Process32First(HANDLE h, LPPROCESSENTRY32 e) { return ProcessStep(h, e, true); }
QV_API BOOL Process32Next(HANDLE h, LPPROCESSENTRY32 e) { return ProcessStep(h, e, false); }
QV_API BOOL Module32First(HANDLE h, LPMODULEENTRY32 e) { return ModuleStep(h, e, true); }
QV_API BOOL Module32Next(HANDLE h, LPMODULEENTRY32 e) { return ModuleStep(h, e, false); }
QV_API BOOL Thread32First(HANDLE h, LPTHREADENTRY32 e) { return ThreadStep(h, e, true); }
QV_API BOOL Thread32Next(HANDLE h, LPTHREADENTRY32 e) { return ThreadStep(h, e, false); }
