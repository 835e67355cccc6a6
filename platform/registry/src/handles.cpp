// The process-wide lock, the hives this process has opened, and the handle
// table that maps an HKEY onto a key of one of them.
#include "keys.h"

#include <cassert>
#include <map>
#include <unordered_map>

namespace qvreg_internal {

qv::Mutex g_lock;

namespace {

// Each hive once, by its file's path.
std::map<std::string, std::shared_ptr<Hive>>* const g_hives PT_GUARDED_BY(g_lock) =
    new std::map<std::string, std::shared_ptr<Hive>>;
std::unordered_map<uintptr_t, KeyRef>* const g_handles PT_GUARDED_BY(g_lock) =
    new std::unordered_map<uintptr_t, KeyRef>;
// Handle values are multiples of 4 from 0x100, below the roots' values.
uintptr_t g_nextHandle GUARDED_BY(g_lock) = 0x100;

}  // namespace

std::shared_ptr<Hive> HiveAt(const std::string& path, HiveKind kind) {
    auto it = g_hives->find(path);
    // A path's file name tells its kind.
    assert(it == g_hives->end() || it->second->kind() == kind);
    if (it != g_hives->end()) return it->second;
    auto h = std::make_shared<Hive>(path, kind);
    (*g_hives)[path] = h;
    return h;
}

std::shared_ptr<Hive> CurrentHive(HiveKind kind) { return HiveAt(HivePath(kind), kind); }

// The private database beside a machine hive, and the hive beside it.
std::shared_ptr<Hive> PrivateHiveOf(const Hive& machine) {
    return HiveAt(PrivateHivePath(machine.path()), HiveKind::Private);
}

std::shared_ptr<Hive> MachineHiveOf(const Hive& priv) {
    return HiveAt(MachineHivePath(priv.path()), HiveKind::Machine);
}

// The handle table's own entry (none for the roots).
KeyRef* LiveRef(HKEY h) {
    auto it = g_handles->find(reinterpret_cast<uintptr_t>(h));
    return it == g_handles->end() ? nullptr : &it->second;
}

bool IsRoot(HKEY h) {
    return h == HKEY_LOCAL_MACHINE || h == HKEY_CURRENT_USER || h == HKEY_CLASSES_ROOT;
}

LONG Resolve(HKEY h, KeyRef& out) {
    if (h == HKEY_LOCAL_MACHINE) { out = {CurrentHive(HiveKind::Machine), kRootMachine, kAllAccess}; return ERROR_SUCCESS; }
    if (h == HKEY_CLASSES_ROOT) { out = {CurrentHive(HiveKind::Machine), kRootClasses, kAllAccess}; return ERROR_SUCCESS; }
    if (h == HKEY_CURRENT_USER) { out = {CurrentHive(HiveKind::User), kRootUser, kAllAccess}; return ERROR_SUCCESS; }
    auto it = g_handles->find(reinterpret_cast<uintptr_t>(h));
    if (it == g_handles->end()) return ERROR_INVALID_HANDLE;
    out = it->second;
    return ERROR_SUCCESS;
}

HKEY NewHandle(const KeyRef& k) {
    assert(k.hive);
    uintptr_t v = g_nextHandle;
    assert(v >= 0x100 && v % 4 == 0 && !IsRoot(reinterpret_cast<HKEY>(v)));
    g_nextHandle += 4;
    if (g_nextHandle >= 0x80000000u) g_nextHandle = 0x100;
    KeyRef entry = k;
    entry.generation = k.hive->generation();
    (*g_handles)[v] = entry;
    return reinterpret_cast<HKEY>(v);
}

// Splits a subkey path. Trailing backslashes are allowed, a leading or
// doubled one is not.
LONG SplitPath(LPCSTR sub, std::vector<std::string_view>& parts) {
    parts.clear();
    if (!sub) return ERROR_SUCCESS;
    std::string_view s(sub);
    while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
    if (s.empty()) return ERROR_SUCCESS;
    size_t start = 0;
    while (true) {
        size_t bs = s.find('\\', start);
        std::string_view part = s.substr(start, bs == std::string_view::npos ? std::string_view::npos : bs - start);
        if (part.empty()) return ERROR_BAD_PATHNAME;
        if (part.size() > QV_REG_MAX_KEY_NAME) return ERROR_INVALID_PARAMETER;
        parts.push_back(part);
        if (bs == std::string_view::npos) break;
        start = bs + 1;
    }
    return ERROR_SUCCESS;
}

// The key behind a handle and the parts of a subkey path below it.
LONG ResolvePath(HKEY h, LPCSTR sub, KeyRef& k, std::vector<std::string_view>& parts) {
    LONG e = Resolve(h, k);
    return e ? e : SplitPath(sub, parts);
}

bool DropHandle(HKEY h) {
    return g_handles->erase(reinterpret_cast<uintptr_t>(h)) != 0; }

}  // namespace qvreg_internal
