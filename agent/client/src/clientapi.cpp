// The Wsvd exports, the per-thread last result code, and the library's
// attach and detach hooks.
#include "clientapi.h"

#include <dllsupport/dllentry.h>
#include <dllsupport/dllversion.h>
#include <dllsupport/systemlibraries.h>
#include <resultcodetexts.h>
#include <win32/criticalsectionlock.h>
#include <winsnmp/winsnmp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// What this library says about itself in VendorInfo.
constexpr uint32_t kMajor = 1;
// Version numbers reported both by GetVendorInfo and by GetVersionValues for the version export.
constexpr uint32_t kMinor = 0;
constexpr uint32_t kBuild = 90;
// Stored as enterpriseNumber and appended to the enterprises prefix 1.3.6.1.4.1 to give the
// vendorOid text, e.g. "1.3.6.1.4.1.32473".
constexpr uint32_t kEnterprise = 32473;
// Texts copied by SetText into VendorInfo's fixed-size fields.
constexpr char kTitle[] = "Quorvix Vendra Agent Interface";
constexpr char kVendorName[] = "Quorvix";
constexpr char kWebAddress[] = "https://quorvix.example.org/vendra";
constexpr char kEmail[] = "vendra@quorvix.example.org";

// The exact size fields a caller must set: RecordFits checks ClientInformation and
// TableEntryInstanceInfo records against these, and GetVendorInfo checks VendorInfo records.
constexpr uint32_t kClientInformationSize = sizeof(ClientInformation);
constexpr uint32_t kInstanceInfoSize = sizeof(TableEntryInstanceInfo);
constexpr uint32_t kVendorInfoSize = sizeof(VendorInfo);

// OnProcessAttach creates all of these and OnProcessDetach tears them down. Frame reads g_api
// without a lock, so only those hooks change it.
ClientApi* g_api = nullptr;
// TLS index holding each thread's ErrorSlot. It is TLS_OUT_OF_INDEXES before attach and after
// detach, which CurrentSlot treats as no slot.
DWORD g_tlsIndex = TLS_OUT_OF_INDEXES;
// Every slot handed to a thread is listed and owned here rather than by the thread, so process
// detach can free the slots of threads that were never detached.
std::vector<ErrorSlot*>* g_slots = nullptr;
// Guards g_slots and the slot create and remove paths; it is the first global made and the last
// freed.
CRITICAL_SECTION* g_lifecycleLock = nullptr;
// Serializes exports 10 to 98 in Frame; calls made from inside a callback skip it.
CRITICAL_SECTION* g_apiLock = nullptr;
SystemLibraries* g_systemLibraries = nullptr;

// At process exit the attaching thread's thread-local storage (the kernel
// layer's included) is torn down before the library's destructor runs, and
// no wait works any more. This marker tells the detach hook so.
std::atomic<bool> g_threadStorageGone{false};
// Only the destructor matters: it records that the thread which ran OnProcessAttach has torn down
// its thread-local storage.
struct ThreadStorageMarker {
    ~ThreadStorageMarker() { g_threadStorageGone.store(true); }
};
// OnProcessAttach odr-uses this, so the attaching thread constructs it there and runs its
// destructor when that thread's thread-local storage goes.
thread_local ThreadStorageMarker t_marker;
// Kept reachable: it lives until the process is gone.
WindowTransport* g_abandonedTransport = nullptr;

// Null before TlsAlloc, after TlsFree, and on any thread whose TLS value was never set, because
// TlsGetValue answers null for an unset value.
ErrorSlot* CurrentSlot() {
    if (g_tlsIndex == TLS_OUT_OF_INDEXES) return nullptr;
    return static_cast<ErrorSlot*>(TlsGetValue(g_tlsIndex));
}

// Takes the lifecycle lock, which the attach hook already holds when it calls this; a critical
// section can be re-entered by its owner, so that nested take succeeds.
bool CreateErrorSlot() {
    CriticalSectionLock lock(g_lifecycleLock);
    if (!lock || g_tlsIndex == TLS_OUT_OF_INDEXES || !g_slots) return false;
    auto* slot = new (std::nothrow) ErrorSlot;
    if (!slot) return false;
    // The slot is published through TLS before it is listed. On any later failure it is deleted
    // and TLS is cleared, so TLS never points at a slot the list does not own.
    if (!TlsSetValue(g_tlsIndex, slot)) {
        delete slot;
        return false;
    }
    try {
        g_slots->push_back(slot);
    } catch (const std::bad_alloc&) {
        TlsSetValue(g_tlsIndex, nullptr);
        delete slot;
        return false;
    }
    return true;
}

// Callers hold the lifecycle lock (OnThreadDetach), because the list is shared by every thread.
void RemoveErrorSlot() {
    ErrorSlot* slot = CurrentSlot();
    if (!slot) return;
    // Erase-remove drops this slot's one entry. The TLS value is cleared before delete, so
    // CurrentSlot on this thread cannot reach freed memory.
    if (g_slots) g_slots->erase(std::remove(g_slots->begin(), g_slots->end(), slot), g_slots->end());
    TlsSetValue(g_tlsIndex, nullptr);
    delete slot;
}

// Deletes the slots of all threads, living ones included. It runs only at process detach, which
// frees the TLS index right after.
void FreeAllErrorSlots() {
    CriticalSectionLock lock(g_lifecycleLock);
    if (!g_slots) return;
    for (ErrorSlot* s : *g_slots) delete s;
    g_slots->clear();
}

// The common frame of exports 10 to 98. A command sent from inside a
// callback skips the API lock: the application thread that may hold it is
// waiting for the mutex, which the server thread that called us back holds;
// taking the lock there would make each side wait for the other.
template <typename R, typename F>
R Frame(F&& call) {
    // Threads that existed before the library loaded get no thread-attach call, so their slot is
    // made here on first use. If that fails, the call answers 0 without any code, and
    // WsvdGetLastError then reports RC_NO_SLOT.
    ErrorSlot* slot = CurrentSlot();
    if (!slot) {
        CreateErrorSlot();
        slot = CurrentSlot();
        if (!slot) return R{};
    }
    // Null only outside the attach-to-detach span, reported as RC_NOT_INITIALIZED.
    ClientApi* api = g_api;
    if (!api) {
        slot->code = RC_NOT_INITIALIZED;
        return R{};
    }
    // The slot is reset before the command. The command writes only the local code, which goes
    // into the slot after the lock is released.
    slot->code = RC_SUCCESS;
    uint32_t code = RC_SUCCESS;
    R result{};
    {
        // Inside a callback a null section is passed, so no lock is taken, as the comment above
        // the function requires.
        CriticalSectionLock lock(DeliveringCallback() ? nullptr : g_apiLock);
        try {
            // An out-of-memory anywhere in the command becomes a zero result with RC_NO_MEMORY.
            // Other exceptions are not caught here.
            result = call(*api, code);
        } catch (const std::bad_alloc&) {
            result = R{};
            code = RC_NO_MEMORY;
        }
    }
    slot->code = code;
    return result;
}

// The transport may answer any non-zero value on success; the exports answer exactly 1.
int OneOrZero(uint32_t result) { return result ? 1 : 0; }

}  // namespace

// ---------------------------------------------------------------------------
// ClientApi

ClientApi::~ClientApi() { delete transport_.exchange(nullptr); }

// Needs both started_ and a stored transport; Cleanup clears started_ before it deletes the
// transport. Otherwise it sets RC_NOT_INITIALIZED and the caller answers 0.
WindowTransport* ClientApi::Channel(uint32_t& code) {
    WindowTransport* t = started_.load() ? transport_.load() : nullptr;
    if (!t) code = RC_NOT_INITIALIZED;
    return t;
}

int ClientApi::Startup(uint32_t& code) {
    // A second Startup without Cleanup fails with RC_PENDING and leaves the open channel
    // untouched.
    if (started_.load()) {
        code = RC_PENDING;
        return 0;
    }
    // snmpStarted_ is kept apart from started_. When OpenChannel fails, WinSNMP stays started, so
    // a retried WsvdStartup skips SnmpStartup and Cleanup still ends it.
    if (!snmpStarted_) {
        if (SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr) != SNMPAPI_SUCCESS) {
            code = RC_PENDING;
            return 0;
        }
        snmpStarted_ = true;
    }
    // Held until the channel is open: a failed or throwing start stops the
    // half-made transport's worker thread and closes what it opened.
    std::unique_ptr<WindowTransport> t(new (std::nothrow) WindowTransport);
    if (!t) {
        code = RC_NO_MEMORY;
        return 0;
    }
    // Any OpenChannel failure is reported as RC_CONNECT_FAILED, and the unique_ptr disposes of the
    // half-made transport.
    if (!t->OpenChannel()) {
        code = RC_CONNECT_FAILED;
        return 0;
    }
    // The transport is stored before started_ is set, so Channel never sees started_ true with no
    // transport stored.
    transport_.store(t.release());
    started_.store(true);
    return 1;
}

int ClientApi::Cleanup(uint32_t& code) {
    // The worker thread cannot stop itself from inside its own callback.
    if (DeliveringCallback()) {
        code = RC_PENDING;
        return 0;
    }
    // started_ drops first, so Channel stops handing out the transport before it is deleted. On a
    // library that was never started, the rest does nothing and the call still answers 1.
    started_.store(false);
    delete transport_.exchange(nullptr);
    // Also ends WinSNMP after a Startup whose channel failed to open.
    if (snmpStarted_) SnmpCleanup();
    snmpStarted_ = false;
    return 1;
}

AgentHandle ClientApi::ConnectAgent(LPCSTR name, HWND window, UINT message, WsvdCallback callback,
                                    uint32_t& code) {
    // Every forwarding method below has this shape: without an open channel, Channel has already
    // set the code and the method answers 0; otherwise the transport sets the code and makes the
    // result.
    WindowTransport* t = Channel(code);
    return t ? t->ConnectAgent(name, window, message, callback, code) : 0;
}

int ClientApi::DisconnectAgent(AgentHandle agent, uint32_t& code) {
    WindowTransport* t = Channel(code);
    // The transport's result is passed through as it is, without OneOrZero.
    return t ? static_cast<int>(t->DisconnectAgent(agent, code)) : 0;
}

SubtreeHandle ClientApi::OpenSubtree(AgentHandle agent, const smiOID* root, uint32_t& code) {
    WindowTransport* t = Channel(code);
    return t ? t->OpenSubtree(agent, root, code) : 0;
}

int ClientApi::ReleaseSubtree(AgentHandle agent, SubtreeHandle subtree, uint32_t& code) {
    WindowTransport* t = Channel(code);
    return t ? OneOrZero(t->ReleaseSubtree(agent, subtree, code)) : 0;
}

DataHandle ClientApi::GetDataHandle(AgentHandle agent, SubtreeHandle subtree, const smiOID* oid, uint32_t& code) {
    WindowTransport* t = Channel(code);
    return t ? t->GetDataHandle(agent, subtree, oid, code) : 0;
}

DataHandle ClientApi::GetTableDataHandle(AgentHandle agent, SubtreeHandle subtree, TableEntryHandle table,
                                         DWORD column, TableEntryInstanceHandle row, uint32_t& code) {
    WindowTransport* t = Channel(code);
    return t ? t->GetTableDataHandle(agent, subtree, table, column, row, code) : 0;
}

TableEntryHandle ClientApi::GetTableEntryHandle(AgentHandle agent, const smiOID* entry, uint32_t& code) {
    WindowTransport* t = Channel(code);
    return t ? t->GetTableEntryHandle(agent, entry, code) : 0;
}

TableEntryInstanceHandle ClientApi::GetTableEntryInstanceHandle(AgentHandle agent, TableEntryHandle table,
                                                                const smiOID* instance, uint32_t& code) {
    WindowTransport* t = Channel(code);
    return t ? t->GetTableEntryInstanceHandle(agent, table, instance, code) : 0;
}

int ClientApi::SetDataOptions(AgentHandle agent, SubtreeHandle subtree, DWORD target, DWORD mask, DWORD cookie,
                              uint32_t& code) {
    WindowTransport* t = Channel(code);
    return t ? OneOrZero(t->SetDataOptions(agent, subtree, target, mask, cookie, code)) : 0;
}

int ClientApi::GetDataOptions(AgentHandle agent, SubtreeHandle subtree, DataHandle data, DWORD* mask,
                              DWORD* cookie, uint32_t& code) {
    WindowTransport* t = Channel(code);
    return t ? OneOrZero(t->GetDataOptions(agent, subtree, data, mask, cookie, code)) : 0;
}

int ClientApi::SetData(AgentHandle agent, SubtreeHandle subtree, DataHandle data, const smiVALUE* value,
                       uint32_t& code) {
    WindowTransport* t = Channel(code);
    return t ? OneOrZero(t->SetData(agent, subtree, data, value, code)) : 0;
}

int ClientApi::GetData(AgentHandle agent, SubtreeHandle subtree, DataHandle data, smiVALUE* value,
                       uint32_t& code) {
    WindowTransport* t = Channel(code);
    // Plain GetData names the subtree and asks for no instance OID (null). GetDataEx below does
    // the opposite: it passes subtree 0 and the caller's OID pointer.
    return t ? OneOrZero(t->GetData(agent, subtree, data, nullptr, value, code)) : 0;
}

int ClientApi::GetDataEx(AgentHandle agent, DataHandle data, smiOID* oid, smiVALUE* value, uint32_t& code) {
    WindowTransport* t = Channel(code);
    return t ? OneOrZero(t->GetData(agent, 0, data, oid, value, code)) : 0;
}

TableEntryHandle ClientApi::AddTableEntry(AgentHandle agent, SubtreeHandle subtree, DWORD options,
                                          const smiOID* entry, const smiOID* instance,
                                          TableEntryInstanceHandle* row, uint32_t& code) {
    WindowTransport* t = Channel(code);
    return t ? t->AddTableEntry(agent, subtree, options, entry, instance, row, code) : 0;
}

int ClientApi::DeleteTableEntry(AgentHandle agent, SubtreeHandle subtree, TableEntryHandle table,
                                TableEntryInstanceHandle row, uint32_t& code) {
    WindowTransport* t = Channel(code);
    return t ? OneOrZero(t->DeleteTableEntry(agent, subtree, table, row, code)) : 0;
}

int ClientApi::SetTableEntryOptions(AgentHandle agent, SubtreeHandle subtree, TableEntryHandle table,
                                    TableEntryInstanceHandle row, DWORD options, uint32_t& code) {
    WindowTransport* t = Channel(code);
    return t ? OneOrZero(t->SetTableEntryOptions(agent, subtree, table, row, options, code)) : 0;
}

int ClientApi::GetTableEntryOptions(AgentHandle agent, SubtreeHandle subtree, TableEntryHandle table,
                                    TableEntryInstanceHandle row, DWORD* options, uint32_t& code) {
    WindowTransport* t = Channel(code);
    return t ? OneOrZero(t->GetTableEntryOptions(agent, subtree, table, row, options, code)) : 0;
}

namespace {

// Whether the caller's record may be sent: one we cannot read counts as the
// exception of reading it (292); a wrong size field fails without a code.
template <typename Record>
bool RecordFits(const Record* info, uint32_t size, uint32_t& code) {
    // A null record gives 292. A size mismatch answers false but leaves the code at 0, so
    // WsvdGetLastError reports success for that failed call. Example: a ClientInformation whose
    // size field says 1056 is refused before anything is sent.
    if (!info) {
        code = RC_RECORD_EXCEPTION;
        return false;
    }
    return info->size == size;
}

}  // namespace

int ClientApi::EnumClient(AgentHandle agent, DWORD index, ClientInformation* info, uint32_t& code) {
    WindowTransport* t = Channel(code);
    // The record is checked only after the channel, so an unstarted library reports
    // RC_NOT_INITIALIZED even for a null record.
    if (!t || !RecordFits(info, kClientInformationSize, code)) return 0;
    return OneOrZero(t->EnumClient(agent, index, info, code));
}

int ClientApi::GetClientInformation(AgentHandle agent, ClientSessionHandle client, ClientInformation* info,
                                    uint32_t& code) {
    WindowTransport* t = Channel(code);
    if (!t || !RecordFits(info, kClientInformationSize, code)) return 0;
    return OneOrZero(t->GetClientInformation(agent, client, info, code));
}

int ClientApi::EnumTableEntryInstance(AgentHandle agent, DWORD index, TableEntryHandle table,
                                      TableEntryInstanceInfo* info, uint32_t& code) {
    WindowTransport* t = Channel(code);
    if (!t || !RecordFits(info, kInstanceInfoSize, code)) return 0;
    return OneOrZero(t->EnumTableEntryInstance(agent, index, table, info, code));
}

int ClientApi::EnumSubtree(AgentHandle agent, DWORD index, LPSTR buffer, DWORD length, SubtreeHandle* subtree,
                           uint32_t& code) {
    WindowTransport* t = Channel(code);
    if (!t) return 0;
    // A null buffer with length 0 means the module identity is not wanted. A null buffer with a
    // non-zero length is refused here, before the transport could write through it.
    if (!buffer && length) {
        code = RC_RECORD_EXCEPTION;
        return 0;
    }
    return OneOrZero(t->EnumSubtree(agent, index, buffer, length, subtree, code));
}

int ClientApi::GetVendorInfo(VendorInfo* info, uint32_t& code) {
    // Checked before any write, so a refused record stays exactly as the caller left it. It needs
    // no transport, so it works before WsvdStartup.
    if (!info || info->size != kVendorInfoSize) {
        code = RC_VENDOR_BAD_SIZE;
        return 0;
    }
    // Zeroing first leaves unset fields and the tails of the texts zero; the size field is then
    // written back.
    std::memset(info, 0, sizeof *info);
    info->size = kVendorInfoSize;
    info->majorVersion = kMajor;
    info->minorVersion = kMinor;
    info->buildNumber = kBuild;
    info->enterpriseNumber = kEnterprise;
    SetText(info->title, kTitle);
    SetText(info->vendorName, kVendorName);
    SetText(info->vendorOid, "1.3.6.1.4.1." + std::to_string(kEnterprise));
    SetText(info->webAddress, kWebAddress);
    SetText(info->email, kEmail);
    return 1;
}

int ClientApi::FreeDescriptor(DWORD syntax, void* descriptor, uint32_t& code) {
    // A syntax without a length-and-pointer part owns no memory and is refused with 14 before the
    // descriptor is touched.
    if (!QvSnmpSyntaxOwnsMemory(syntax)) {
        code = RC_FREE_BAD_SYNTAX;
        return 0;
    }
    // smiOCTETS and smiOID share the layout: a length, then the pointer.
    static_assert(sizeof(smiOCTETS) == sizeof(smiOID) && offsetof(smiOCTETS, ptr) == offsetof(smiOID, ptr));
    // Blocks handed out must come from the C heap, since std::free gives them back whatever the
    // syntax.
    auto* d = static_cast<smiOCTETS*>(descriptor);
    if (!d || !d->ptr) {
        code = RC_FREE_NOTHING;
        return 0;
    }
    std::free(d->ptr);
    // Clearing the pointer and the length makes a second call answer 77 instead of freeing again.
    d->ptr = nullptr;
    d->len = 0;
    return 1;
}

// ---------------------------------------------------------------------------
// Exports

QV_API int WsvdStartup(void) {
    // Each export from here to WsvdFreeDescriptor goes through Frame: it takes the API lock
    // (outside callbacks) and sets the thread's code. WsvdGetVendorInfo and WsvdFreeDescriptor
    // need only the ClientApi that attach created, not Startup.
    return Frame<int>([](ClientApi& api, uint32_t& code) { return api.Startup(code); });
}

QV_API int WsvdCleanup(void) {
    return Frame<int>([](ClientApi& api, uint32_t& code) { return api.Cleanup(code); });
}

QV_API AgentHandle WsvdConnectAgent(LPCSTR clientName, HWND window, UINT message, WsvdCallback callback) {
    return Frame<AgentHandle>([&](ClientApi& api, uint32_t& code) {
        return api.ConnectAgent(clientName, window, message, callback, code);
    });
}

QV_API int WsvdDisconnectAgent(AgentHandle agent) {
    return Frame<int>([&](ClientApi& api, uint32_t& code) { return api.DisconnectAgent(agent, code); });
}

QV_API SubtreeHandle WsvdOpenSubtree(AgentHandle agent, const smiOID* root) {
    return Frame<SubtreeHandle>([&](ClientApi& api, uint32_t& code) { return api.OpenSubtree(agent, root, code); });
}

QV_API int WsvdReleaseSubtree(AgentHandle agent, SubtreeHandle subtree) {
    return Frame<int>([&](ClientApi& api, uint32_t& code) { return api.ReleaseSubtree(agent, subtree, code); });
}

QV_API DataHandle WsvdGetDataHandle(AgentHandle agent, SubtreeHandle subtree, const smiOID* oid) {
    return Frame<DataHandle>(
        [&](ClientApi& api, uint32_t& code) { return api.GetDataHandle(agent, subtree, oid, code); });
}

QV_API DataHandle WsvdGetTableDataHandle(AgentHandle agent, SubtreeHandle subtree, TableEntryHandle table,
                                         DWORD column, TableEntryInstanceHandle row) {
    return Frame<DataHandle>([&](ClientApi& api, uint32_t& code) {
        return api.GetTableDataHandle(agent, subtree, table, column, row, code);
    });
}

QV_API TableEntryHandle WsvdGetTableEntryHandle(AgentHandle agent, const smiOID* entryOid) {
    return Frame<TableEntryHandle>(
        [&](ClientApi& api, uint32_t& code) { return api.GetTableEntryHandle(agent, entryOid, code); });
}

QV_API TableEntryInstanceHandle WsvdGetTableEntryInstanceHandle(AgentHandle agent, TableEntryHandle table,
                                                                const smiOID* instanceOid) {
    return Frame<TableEntryInstanceHandle>([&](ClientApi& api, uint32_t& code) {
        return api.GetTableEntryInstanceHandle(agent, table, instanceOid, code);
    });
}

QV_API int WsvdSetData(AgentHandle agent, SubtreeHandle subtree, DataHandle data, const smiVALUE* value) {
    return Frame<int>([&](ClientApi& api, uint32_t& code) { return api.SetData(agent, subtree, data, value, code); });
}

QV_API int WsvdGetData(AgentHandle agent, SubtreeHandle subtree, DataHandle data, smiVALUE* value) {
    return Frame<int>([&](ClientApi& api, uint32_t& code) { return api.GetData(agent, subtree, data, value, code); });
}

QV_API int WsvdSetDataOptions(AgentHandle agent, SubtreeHandle subtree, DWORD target, DWORD eventMask,
                              DWORD cookie) {
    return Frame<int>([&](ClientApi& api, uint32_t& code) {
        return api.SetDataOptions(agent, subtree, target, eventMask, cookie, code);
    });
}

QV_API int WsvdGetDataOptions(AgentHandle agent, SubtreeHandle subtree, DataHandle data, DWORD* eventMask,
                              DWORD* cookie) {
    return Frame<int>([&](ClientApi& api, uint32_t& code) {
        return api.GetDataOptions(agent, subtree, data, eventMask, cookie, code);
    });
}

QV_API int WsvdGetDataEx(AgentHandle agent, DataHandle data, smiOID* instanceOid, smiVALUE* value) {
    return Frame<int>(
        [&](ClientApi& api, uint32_t& code) { return api.GetDataEx(agent, data, instanceOid, value, code); });
}

QV_API TableEntryHandle WsvdAddTableEntry(AgentHandle agent, SubtreeHandle subtree, DWORD options,
                                          const smiOID* entryOid, const smiOID* instanceOid,
                                          TableEntryInstanceHandle* row) {
    return Frame<TableEntryHandle>([&](ClientApi& api, uint32_t& code) {
        return api.AddTableEntry(agent, subtree, options, entryOid, instanceOid, row, code);
    });
}

QV_API int WsvdDeleteTableEntry(AgentHandle agent, SubtreeHandle subtree, TableEntryHandle table,
                                TableEntryInstanceHandle row) {
    return Frame<int>(
        [&](ClientApi& api, uint32_t& code) { return api.DeleteTableEntry(agent, subtree, table, row, code); });
}

QV_API int WsvdSetTableEntryOptions(AgentHandle agent, SubtreeHandle subtree, TableEntryHandle table,
                                    TableEntryInstanceHandle row, DWORD options) {
    return Frame<int>([&](ClientApi& api, uint32_t& code) {
        return api.SetTableEntryOptions(agent, subtree, table, row, options, code);
    });
}

QV_API int WsvdGetTableEntryOptions(AgentHandle agent, SubtreeHandle subtree, TableEntryHandle table,
                                    TableEntryInstanceHandle row, DWORD* options) {
    return Frame<int>([&](ClientApi& api, uint32_t& code) {
        return api.GetTableEntryOptions(agent, subtree, table, row, options, code);
    });
}

QV_API int WsvdEnumClient(AgentHandle agent, DWORD index, ClientInformation* info) {
    return Frame<int>([&](ClientApi& api, uint32_t& code) { return api.EnumClient(agent, index, info, code); });
}

QV_API int WsvdGetClientInformation(AgentHandle agent, ClientSessionHandle client, ClientInformation* info) {
    return Frame<int>(
        [&](ClientApi& api, uint32_t& code) { return api.GetClientInformation(agent, client, info, code); });
}

QV_API int WsvdEnumTableEntryInstance(AgentHandle agent, DWORD index, TableEntryHandle table,
                                      TableEntryInstanceInfo* info) {
    return Frame<int>(
        [&](ClientApi& api, uint32_t& code) { return api.EnumTableEntryInstance(agent, index, table, info, code); });
}

QV_API int WsvdEnumSubtree(AgentHandle agent, DWORD index, LPSTR buffer, DWORD length, SubtreeHandle* subtree) {
    return Frame<int>(
        [&](ClientApi& api, uint32_t& code) { return api.EnumSubtree(agent, index, buffer, length, subtree, code); });
}

QV_API int WsvdGetVendorInfo(VendorInfo* info) {
    return Frame<int>([&](ClientApi& api, uint32_t& code) { return api.GetVendorInfo(info, code); });
}

QV_API int WsvdFreeDescriptor(DWORD syntax, void* descriptor) {
    return Frame<int>([&](ClientApi& api, uint32_t& code) { return api.FreeDescriptor(syntax, descriptor, code); });
}

// Bypasses Frame, so reading the code takes no lock and does not reset it.
QV_API DWORD WsvdGetLastError(void) {
    ErrorSlot* slot = CurrentSlot();
    return slot ? slot->code : RC_NO_SLOT;
}

QV_API LPSTR WsvdGetErrorDescription(DWORD code, LPSTR buffer, DWORD length) {
    if (!buffer || length == 0) return nullptr;
    // Example: code 0x10131 keeps 0x131, which is 305, so the line reads "305 " followed by that
    // code's text.
    const uint32_t low = code & 0xFFFFu;
    const char* text = ResultCodeText(low);
    char line[160];
    const int n = std::snprintf(line, sizeof line, "%u %s", low, text ? text : "Bad error specified");
    const size_t size = n > 0 ? static_cast<size_t>(n) : 0;
    // Copies the smaller of the line's size and length, then zero-fills the rest. With length 3
    // the same line gives "305" with no terminator.
    const size_t copied = size < length ? size : length;
    std::memcpy(buffer, line, copied);
    if (copied < length) std::memset(buffer + copied, 0, length - copied);
    return buffer;
}

// ---------------------------------------------------------------------------
// Version and the loader's hooks

void GetVersionValues(DWORD* major, DWORD* minor, DWORD* build, BOOL* windowsFlag, BOOL* ntFlag, DWORD* extra) {
    *major = kMajor;
    *minor = kMinor;
    *build = kBuild;
    *windowsFlag = TRUE;
    *ntFlag = FALSE;
    *extra = 0;
}

// Each global is nulled first, so after a failed attach OnProcessDetach skips whatever was not
// made.
BOOL OnProcessAttach(HINSTANCE instance) {
    (void)instance;
    g_api = nullptr;
    g_tlsIndex = TLS_OUT_OF_INDEXES;
    g_slots = nullptr;
    g_apiLock = nullptr;
    g_systemLibraries = nullptr;
    (void)&t_marker;
    // The lifecycle lock is made first and held for the rest, because CreateErrorSlot and the
    // detach hooks take it.
    g_lifecycleLock = new (std::nothrow) CRITICAL_SECTION;
    if (!g_lifecycleLock) return FALSE;
    InitializeCriticalSection(g_lifecycleLock);
    CriticalSectionLock lock(g_lifecycleLock);
    g_slots = new (std::nothrow) std::vector<ErrorSlot*>;
    if (!g_slots) return FALSE;
    // CreateErrorSlot refuses to run while the index is TLS_OUT_OF_INDEXES, so this must come
    // before any slot.
    g_tlsIndex = TlsAlloc();
    if (g_tlsIndex == TLS_OUT_OF_INDEXES) return FALSE;
    g_apiLock = new (std::nothrow) CRITICAL_SECTION;
    if (!g_apiLock) return FALSE;
    InitializeCriticalSection(g_apiLock);
    g_systemLibraries = new (std::nothrow) SystemLibraries;
    if (!g_systemLibraries) return FALSE;
    g_systemLibraries->Load();
    // ClientApi exists from attach on, so an unstarted library answers RC_NOT_INITIALIZED through
    // Channel; started_ records the started state.
    g_api = new (std::nothrow) ClientApi;
    if (!g_api) return FALSE;
    // The loader sends no thread-attach for the thread that loads the library, so that thread's
    // slot is made here. If it cannot be made, the whole load fails.
    return CreateErrorSlot() ? TRUE : FALSE;
}

// Threads created after load get their slot here; if this fails, Frame tries again on first use.
BOOL OnThreadAttach(void) { return CreateErrorSlot() ? TRUE : FALSE; }

BOOL OnThreadDetach(void) {
    CriticalSectionLock lock(g_lifecycleLock);
    // If the lock cannot be taken, the slot stays listed and is freed at process detach.
    if (!lock) return FALSE;
    RemoveErrorSlot();
    return TRUE;
}

BOOL OnProcessDetach(void) {
    // Null when attach failed before this lock was made, and then nothing else was made either.
    if (!g_lifecycleLock) return TRUE;
    {
        CriticalSectionLock lock(g_lifecycleLock);
        if (g_apiLock) {
            DeleteCriticalSection(g_apiLock);
            delete g_apiLock;
            g_apiLock = nullptr;
        }
        // An application that ends without WsvdCleanup leaves the worker
        // thread running; at process exit it cannot be stopped (that needs a
        // wait) and goes with the process.
        if (g_api && g_threadStorageGone.load()) g_abandonedTransport = g_api->AbandonTransport();
        // Deleting the api deletes any transport it still holds, and that waits for the worker
        // thread. This is why the abandoning branch above runs first when thread storage is gone.
        delete g_api;
        g_api = nullptr;
        if (g_systemLibraries) {
            g_systemLibraries->Free();
            delete g_systemLibraries;
            g_systemLibraries = nullptr;
        }
        // The calling thread's slot is in the list like every other: its
        // thread-local storage may already be gone at process exit, so it is
        // not read here.
        FreeAllErrorSlots();
        delete g_slots;
        g_slots = nullptr;
        // Freed after the slots; from then on CurrentSlot answers null on every thread.
        if (g_tlsIndex != TLS_OUT_OF_INDEXES) TlsFree(g_tlsIndex);
        g_tlsIndex = TLS_OUT_OF_INDEXES;
    }
    // Deleted outside the block, after the guard has released it.
    DeleteCriticalSection(g_lifecycleLock);
    delete g_lifecycleLock;
    g_lifecycleLock = nullptr;
    return TRUE;
}

QV_DLL_ENTRY_POINT()
QV_DLL_VERSION_EXPORT()
