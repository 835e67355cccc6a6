// The library's exports: one process-wide lock around every call, the
// process's last error, the set of live handles and the error texts.
#include "store.h"

#include <dllsupport/dllentry.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

namespace {

using usm::LcdUsmHandle;
using usm::LcdUsmManager;

// Created with nothrow new at process attach. When that allocation failed, it stays null and
// Locked takes no lock, so calls are then not serialised.
std::recursive_mutex* g_lock = nullptr;
// Null when its allocation failed or after detach; Manager() then hands out a static fallback
// instead.
LcdUsmManager* g_manager = nullptr;
// One value for the whole process. Every export that runs through Run or SnmpV3LcdUsmOpen
// overwrites it, with 0 on success.
uint32_t g_lastError = 0;
// What the last failing operation met (a key, a file, the registry's
// answer), shown after the text of its code; empty when it said nothing.
std::string g_lastDetail;
// Live handles by value; values come from a counter, so a closed handle
// never names a later store.
std::unordered_map<uintptr_t, std::unique_ptr<LcdUsmHandle>>* g_handles = nullptr;
// Starts at 1 so that no issued handle is 0, the value CheckHandle refuses.
uintptr_t g_nextHandle = 1;

// One row of kErrorTexts: a code and the text shown for it.
struct ErrorText {
    uint32_t code;
    const char* text;
};

// Looked up by code, first row that matches.
const ErrorText kErrorTexts[] = {
    {0, "No error"},
    {2, "Other error"},
    {3, "Exception occured on input parameters"},
    {4, "Memory allocation error"},
    {5, "Parameters are invalid"},
    {6, "Not found"},
    {7, "Index out of range"},
    {8, "Bad session"},
    {8, "Buffer too small"},
};

// Scope guard that holds g_lock for the object's lifetime. Copying is deleted so each guard
// unlocks exactly once.
class Locked {
public:
    Locked() {
        if (g_lock) g_lock->lock();
    }
    ~Locked() {
        if (g_lock) g_lock->unlock();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// Answers the store only when the value is a key of g_handles and its tag is still kHandleTag. It
// answers null for 0, for an unknown or closed value, and when the map does not exist (failed
// allocation or after detach).
LcdUsmHandle* CheckHandle(LCDUSM_HANDLE handle) {
    if (!handle || !g_handles) return nullptr;
    auto it = g_handles->find(reinterpret_cast<uintptr_t>(handle));
    if (it == g_handles->end() || it->second->tag != usm::kHandleTag) return nullptr;
    return it->second.get();
}

// Code and detail are replaced together, so the cause of an older failure never follows a newer
// code.
void KeepLastError(uint32_t code, std::string detail) {
    g_lastError = code;
    g_lastDetail = std::move(detail);
}

// Runs one operation on a live handle under the lock and keeps its code as
// the last error.
template <class Op>
BOOL Run(LCDUSM_HANDLE handle, Op op) {
    Locked lock;
    uint32_t error = 0;
    // Only AddEngine's operation lowers this; every other call succeeds exactly when its code is
    // 0.
    bool succeeded = true;
    std::string detail;
    try {
        if (LcdUsmHandle* h = CheckHandle(handle)) {
            // Clears a cause left by an earlier call on the same handle so it is not reported for
            // this one.
            h->errorDetail.clear();
            error = op(*h, succeeded);
            // A cause is kept only on failure; a successful call leaves the detail empty.
            if (error) detail = std::move(h->errorDetail);
        } else {
            error = LCDUSM_ERR_BAD_SESSION;
        }
    } catch (const std::bad_alloc&) {
        // Only allocation failure is turned into a code; any other exception leaves the call.
        error = LCDUSM_ERR_MEMORY;
    }
    KeepLastError(error, std::move(detail));
    // AddEngine can answer FALSE while the last error is 0, for example for an engine that exists
    // when replace is not set.
    return error == 0 && succeeded ? TRUE : FALSE;
}

LcdUsmManager& Manager() {
    // The manager holds no state: without one, a local serves.
    static LcdUsmManager fallback;
    return g_manager ? *g_manager : fallback;
}

}  // namespace

// Always answers TRUE, even when an allocation failed. The null globals are handled later: Open
// reports 4 without a handle map, and other calls report 8.
BOOL OnProcessAttach(HINSTANCE) {
    DllNotifyHook();
    g_lock = new (std::nothrow) std::recursive_mutex;
    g_handles = new (std::nothrow) std::unordered_map<uintptr_t, std::unique_ptr<LcdUsmHandle>>;
    g_manager = new (std::nothrow) LcdUsmManager;
    return TRUE;
}

BOOL OnProcessDetach(void) {
    // The manager goes first; Manager() serves the fallback after this point.
    delete g_manager;
    g_manager = nullptr;
    DllNotifyHook();
    // Open stores are freed without being saved.
    delete g_handles;
    g_handles = nullptr;
    // The lock is freed last, after everything that ran under it.
    delete g_lock;
    g_lock = nullptr;
    return TRUE;
}

BOOL OnThreadAttach(void) { return DllNotifyHook(); }
BOOL OnThreadDetach(void) { return DllNotifyHook(); }

QV_DLL_ENTRY_POINT()

BOOL SnmpV3LcdUsmOpen(LCDUSM_HANDLE* handle, uint32_t mode, const LcdUsmOpenParams* params) {
    Locked lock;
    uint32_t error = 0;
    std::string detail;
    try {
        // A null out-pointer is 5, and nothing is written through it.
        if (!handle) {
            error = LCDUSM_ERR_INVALID;
        } else if (!g_handles) {
            *handle = nullptr;
            error = LCDUSM_ERR_MEMORY;
        } else {
            *handle = nullptr;
            auto h = std::make_unique<LcdUsmHandle>();
            h->tag = usm::kHandleTag;
            // A failed load does not stop registration; the caller still receives a handle and
            // must close it.
            error = Manager().Open(*h, mode, params);
            if (error) detail = std::move(h->errorDetail);
            // Skips 0 once the counter wraps: with g_nextHandle at 0, value 0 is dropped and 1 is
            // taken instead.
            uintptr_t value = g_nextHandle++;
            if (!value) value = g_nextHandle++;
            (*g_handles)[value] = std::move(h);
            *handle = reinterpret_cast<LCDUSM_HANDLE>(value);
        }
    } catch (const std::bad_alloc&) {
        error = LCDUSM_ERR_MEMORY;
    }
    KeepLastError(error, std::move(detail));
    // Unlike Run, there is no separate success flag; only code 0 answers TRUE.
    return error == 0 ? TRUE : FALSE;
}

BOOL SnmpV3LcdUsmUpdate(LCDUSM_HANDLE handle) {
    return Run(handle, [](LcdUsmHandle& h, bool&) { return Manager().Update(h); });
}

BOOL SnmpV3LcdUsmClose(LCDUSM_HANDLE handle) {
    // Clearing the tag before erasing keeps the record dead if anything still holds it.
    return Run(handle, [handle](LcdUsmHandle& h, bool&) {
        h.tag = 0;
        // Erasing destroys the store that h refers to, so h must not be touched afterwards.
        g_handles->erase(reinterpret_cast<uintptr_t>(handle));
        // Answering 0 matters: Run reads h's errorDetail only for a non-zero code, and h no longer
        // exists here.
        return 0u;
    });
}

BOOL SnmpV3LcdUsmAddUser(LCDUSM_HANDLE handle, LcdUsmEntry* entry, BOOL replace) {
    return Run(handle, [=](LcdUsmHandle& h, bool&) { return Manager().AddUser(h, entry, replace != FALSE); });
}

BOOL SnmpV3LcdUsmGetUser(LCDUSM_HANDLE handle, LcdUsmEntry* entry) {
    return Run(handle, [=](LcdUsmHandle& h, bool&) { return Manager().GetUser(h, entry); });
}

BOOL SnmpV3LcdUsmEnumUser(LCDUSM_HANDLE handle, uint32_t index, LcdUsmEntry* entry) {
    return Run(handle, [=](LcdUsmHandle& h, bool&) { return Manager().EnumUser(h, index, entry); });
}

BOOL SnmpV3LcdUsmUserExists(LCDUSM_HANDLE handle, LcdUsmEntry* entry) {
    return Run(handle, [=](LcdUsmHandle& h, bool&) { return Manager().UserExists(h, entry); });
}

BOOL SnmpV3LcdUsmDeleteUserFromEngine(LCDUSM_HANDLE handle, LcdUsmEntry* entry) {
    return Run(handle, [=](LcdUsmHandle& h, bool&) { return Manager().DeleteUserFromEngine(h, entry); });
}

BOOL SnmpV3LcdUsmDeleteUser(LCDUSM_HANDLE handle, LcdUsmEntry* entry) {
    return Run(handle, [=](LcdUsmHandle& h, bool&) { return Manager().DeleteUser(h, entry); });
}

BOOL SnmpV3LcdUsmAddEngine(LCDUSM_HANDLE handle, LcdUsmEntry* entry, BOOL replace) {
    // The only operation that can answer FALSE without an error code.
    return Run(handle, [=](LcdUsmHandle& h, bool& succeeded) {
        return Manager().AddEngine(h, entry, replace != FALSE, succeeded);
    });
}

BOOL SnmpV3LcdUsmGetEngine(LCDUSM_HANDLE handle, LcdUsmEntry* entry) {
    return Run(handle, [=](LcdUsmHandle& h, bool&) { return Manager().GetEngine(h, entry); });
}

BOOL SnmpV3LcdUsmEnumEngine(LCDUSM_HANDLE handle, uint32_t index, LcdUsmEntry* entry) {
    return Run(handle, [=](LcdUsmHandle& h, bool&) { return Manager().EnumEngine(h, index, entry); });
}

BOOL SnmpV3LcdUsmEngineExists(LCDUSM_HANDLE handle, LcdUsmEntry* entry) {
    return Run(handle, [=](LcdUsmHandle& h, bool&) { return Manager().EngineExists(h, entry); });
}

BOOL SnmpV3LcdUsmDeleteEngine(LCDUSM_HANDLE handle, LcdUsmEntry* entry) {
    return Run(handle, [=](LcdUsmHandle& h, bool&) { return Manager().DeleteEngine(h, entry); });
}

BOOL SnmpV3LcdUsmGetEngineBoots(LCDUSM_HANDLE handle, LcdUsmEntry* entry, uint32_t* boots, BOOL increment) {
    return Run(handle, [=](LcdUsmHandle& h, bool&) {
        return Manager().GetEngineBoots(h, entry, boots, increment != FALSE);
    });
}

uint32_t SnmpV3LcdUsmGetLastError(void) {
    Locked lock;
    return g_lastError;
}

char* SnmpV3LcdUsmGetErrorDescription(uint32_t code, char* buffer, uint32_t size) {
    // Checked before taking the lock; nothing is written then.
    if (!buffer || !size) return nullptr;
    Locked lock;
    const char* text = "Bad error specified";
    for (const ErrorText& row : kErrorTexts) {
        if (row.code == code) {
            text = row.text;
            break;
        }
    }
    char head[64];
    // The code is printed signed: 0xFFFFFFFF gives "[-1] Bad error specified".
    std::snprintf(head, sizeof head, "[%d] %s", static_cast<int32_t>(code), text);
    std::string full = head;
    // The last error's own cause follows the text of its code.
    if (code && code == g_lastError && !g_lastDetail.empty()) full += ": " + g_lastDetail;
    size_t n = full.size();
    // Cut to size - 1: with size 10, "[6] Not found" (13 characters) becomes "[6] Not f".
    if (n >= size) n = size - 1;
    std::memcpy(buffer, full.data(), n);
    // Zero-fills the rest of the buffer, so the text is always NUL-terminated.
    std::memset(buffer + n, 0, size - n);
    return buffer;
}
