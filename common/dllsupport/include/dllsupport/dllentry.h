// The entry dispatch of a shared library: the loader's constructor and
// destructor call DllMain with the process reasons, the win32 layer's thread
// start and end give the thread reasons.
//
// A library that uses it defines the four hooks below and writes
// QV_DLL_ENTRY_POINT() once in one of its sources. A hook with no work
// answers DllNotifyHook().
#pragma once

#include <win32/windows.h>

// DllMain exists in each library that links it; a library's version script
// decides whether it is exported.
QV_API BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
QV_API BOOL DllNotifyHook(void);

// Supplied by each module; 1 means success.
BOOL OnProcessAttach(HINSTANCE instance);
BOOL OnProcessDetach(void);
BOOL OnThreadAttach(void);
BOOL OnThreadDetach(void);

namespace qvdll {
void Attach();
void Detach();
// Whether the process attach of this module answered TRUE.
bool Attached();
}  // namespace qvdll

#define QV_DLL_ENTRY_POINT()                                          \
    __attribute__((constructor)) static void QvDllConstructor_() {    \
        ::qvdll::Attach();                                            \
    }                                                                 \
    __attribute__((destructor)) static void QvDllDestructor_() {      \
        ::qvdll::Detach();                                            \
    }
