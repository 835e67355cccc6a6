// The table of system libraries a module keeps loaded.
#include <dllsupport/systemlibraries.h>

#include <cxxabi.h>
#include <initializer_list>

namespace {

// Returns null instead of letting an exception escape the load. The forced unwind of thread
// cancellation is the exception to this: it is rethrown, because swallowing it makes the runtime
// abort.
HMODULE LoadQuietly(const char* name) {
    try {
        return LoadLibraryExA(name, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

SystemLibraries::SystemLibraries() {
    snmpApi.fileName = "SNMPAPI.DLL";
    mgmtApi.fileName = "MGMTAPI.DLL";
    kernel.fileName = "KERNEL32.DLL";
}

SystemLibraries::~SystemLibraries() { Free(); }

// Sets the record's size before GetVersionExA, which requires it. A version or library that fails
// just stays unread or unloaded, so the result is always 1.
int SystemLibraries::Load() {
    version = OSVERSIONINFOA{};
    version.dwOSVersionInfoSize = sizeof version;   // the 148-byte record
    versionRead = GetVersionExA(&version) != FALSE;
    LoadSnmpApi();
    LoadMgmtApi();
    LoadKernel();
    return 1;
}

// The library counts as loaded only when all four entry points resolve; otherwise it is freed at
// once, so Free never sees it half loaded.
int SystemLibraries::LoadSnmpApi() {
    snmpApi.handle = LoadQuietly(snmpApi.fileName);
    if (snmpApi.handle) {
        snmpUtilMemAlloc = GetProcAddress(snmpApi.handle, "SnmpUtilMemAlloc");
        snmpUtilMemFree = GetProcAddress(snmpApi.handle, "SnmpUtilMemFree");
        snmpUtilVarBindListFree = GetProcAddress(snmpApi.handle, "SnmpUtilVarBindListFree");
        snmpUtilOidFree = GetProcAddress(snmpApi.handle, "SnmpUtilOidFree");
        if (snmpUtilMemAlloc && snmpUtilMemFree && snmpUtilVarBindListFree && snmpUtilOidFree) {
            snmpApi.loaded = true;
            return 1;
        }
        FreeLibrary(snmpApi.handle);
    }
    snmpApi.handle = nullptr;
    snmpApi.loaded = false;
    return 0;
}

// Only the first two entry points are required, so snmpMgrGetTrapEx can be null even when mgmtApi
// is loaded.
int SystemLibraries::LoadMgmtApi() {
    mgmtApi.handle = LoadQuietly(mgmtApi.fileName);
    if (mgmtApi.handle) {
        snmpMgrTrapListen = GetProcAddress(mgmtApi.handle, "SnmpMgrTrapListen");
        snmpMgrGetTrap = GetProcAddress(mgmtApi.handle, "SnmpMgrGetTrap");
        snmpMgrGetTrapEx = GetProcAddress(mgmtApi.handle, "SnmpMgrGetTrapEx");   // may be missing
        if (snmpMgrTrapListen && snmpMgrGetTrap) {
            mgmtApi.loaded = true;
            return 1;
        }
        FreeLibrary(mgmtApi.handle);
    }
    mgmtApi.handle = nullptr;
    mgmtApi.loaded = false;
    return 0;
}

void SystemLibraries::LoadKernel() {
    kernel.handle = LoadQuietly(kernel.fileName);
    kernel.loaded = kernel.handle != nullptr;
}

void SystemLibraries::Free() {
    // Only loaded libraries are freed and then marked unloaded, so calling Free again, or after a
    // failed load, does nothing more.
    for (Library* l : {&snmpApi, &mgmtApi, &kernel}) {
        if (l->loaded) {
            FreeLibrary(l->handle);
            l->handle = nullptr;
            l->loaded = false;
        }
    }
}
