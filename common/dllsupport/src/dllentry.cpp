// Dispatch of the loader's and the thread layer's notifications to the
// module's hooks.
#include <dllsupport/dllentry.h>

QV_API BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    switch (reason) {
    case DLL_PROCESS_DETACH: return OnProcessDetach() == 1;
    case DLL_PROCESS_ATTACH: return OnProcessAttach(instance) == 1;
    case DLL_THREAD_ATTACH: return OnThreadAttach() == 1;
    case DLL_THREAD_DETACH: return OnThreadDetach() == 1;
    default: return FALSE;
    }
}

QV_API BOOL DllNotifyHook(void) { return TRUE; }

namespace qvdll {

namespace {
HINSTANCE g_instance = nullptr;
DWORD g_cookie = 0;
bool g_attached = false;

void OnThread(void* context, DWORD reason) {
    (void)context;
    DllMain(g_instance, reason, nullptr);
}
}  // namespace

void Attach() {
    g_instance = QvModuleFromAddress(reinterpret_cast<const void*>(&Attach));
    g_attached = DllMain(g_instance, DLL_PROCESS_ATTACH, nullptr) != FALSE;
    // A library whose attach failed hears of no threads.
    if (g_attached) g_cookie = QvAddThreadNotify(&OnThread, nullptr);
}

void Detach() {
    if (g_cookie) QvRemoveThreadNotify(g_cookie);
    g_cookie = 0;
    DllMain(g_instance, DLL_PROCESS_DETACH, nullptr);
    g_attached = false;
}

bool Attached() { return g_attached; }

}  // namespace qvdll
