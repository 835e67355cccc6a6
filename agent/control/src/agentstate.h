// The class-wide state of CSnmpAgent: the OID-text cache, the callback
// registrations, the event deliveries in flight and the table records, with
// the lock that guards the first three between the host's thread and the
// client library's worker thread. The lock is never held while a C
// callback, an event or a client-library call runs: it is a leaf.
#pragma once

#include <vendrax.h>
#include <winsnmp/holders.h>

#include "locks/mutex.h"

#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vendrax {

struct AgentState {
    ~AgentState();  // frees the elements when the library is unloaded

    qv::Mutex lock;
    // The cache in the order entries were made, with an index by whole text
    // and one by handle (the first entry of a handle).
    std::vector<CSnmpAgentDescriptor*> data GUARDED_BY(lock);
    std::unordered_map<std::string, DataHandle> byText GUARDED_BY(lock);
    std::unordered_map<DataHandle, const char*> textOf GUARDED_BY(lock);
    std::vector<CSnmpCallback*> callbacks GUARDED_BY(lock);
    // Events firing right now: the control and the thread firing on it.
    std::vector<std::pair<const CVDFrameworkXCtrl*, std::thread::id>> deliveries GUARDED_BY(lock);
    qv::CondVar delivered;  // a delivery ended
    std::vector<CSnmpTable*> tables;

    HWND window = nullptr;
    WNDCLASSA windowClass{};
    bool connected = false;     // WsvdConnectAgent succeeded, Cleanup not yet run
    bool snmpStarted = false;   // SnmpStartup to balance
    // The session Startup opened, whichever object ran it. Plain, not held:
    // this record goes at unload, when WinSNMP must no longer be called.
    HSNMP_SESSION session = 0;
    std::string loadedModule;   // the module Startup loaded, "" when none

    void ClearData() REQUIRES(lock);
    void ClearCallbacks() REQUIRES(lock);
};

AgentState& State();

// Set on the worker thread while AgentCallback delivers.
bool InCallback();

// A heap copy (new[]) of a text; null for null.
char* CopyText(const char* text);

// Trace lines on standard output.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Holds in `oid` the OID parsed from dotted text (what it held before is
// freed); false, holding nothing, when it does not parse.
bool ParseOid(const char* text, qvsnmp::ScopedOid& oid);

// Gives back the memory of a value that WsvdGetData filled, if it has any.
void FreeValue(smiVALUE& v);

}  // namespace vendrax

namespace vendrax {

// A cell write by VARIANT as tables do it: the current value for the
// syntax, the conversion (FALSE quietly when refused), "\nWsvdSetData ",
// the write; the client library's failures fire Error on `control`.
int WriteVariant(DataHandle handle, const VARIANT& value, CVDFrameworkXCtrl* control);
// Fills *value from the cell's current value; FALSE with Error on failure.
int ReadVariant(DataHandle handle, VARIANT* value, CVDFrameworkXCtrl* control);

}  // namespace vendrax
