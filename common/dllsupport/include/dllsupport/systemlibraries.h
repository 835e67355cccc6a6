// The system libraries a module keeps loaded while it is.
#pragma once

#include <win32/windows.h>

class SystemLibraries {
public:
    SystemLibraries();
    ~SystemLibraries();
    SystemLibraries(const SystemLibraries&) = delete;
    SystemLibraries& operator=(const SystemLibraries&) = delete;

    // Reads the system version and loads the libraries; always 1.
    int Load();
    void Free();
    int LoadSnmpApi();
    int LoadMgmtApi();
    void LoadKernel();

    struct Library {
        bool loaded = false;
        HMODULE handle = nullptr;
        const char* fileName = nullptr;
    };

    bool versionRead = false;
    Library snmpApi;
    FARPROC snmpUtilMemAlloc = nullptr;
    FARPROC snmpUtilMemFree = nullptr;
    FARPROC snmpUtilVarBindListFree = nullptr;
    FARPROC snmpUtilOidFree = nullptr;
    Library mgmtApi;
    FARPROC snmpMgrTrapListen = nullptr;
    FARPROC snmpMgrGetTrap = nullptr;
    FARPROC snmpMgrGetTrapEx = nullptr;
    Library kernel;
    OSVERSIONINFOA version{};
};
