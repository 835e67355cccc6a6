// Entry point: DllMain runs from the library's constructor and destructor
// and from the thread layer's thread start and end. The library keeps no
// state, so every reason runs the empty hook.
#include <dllsupport/dllentry.h>

BOOL OnProcessAttach(HINSTANCE) { return DllNotifyHook(); }
BOOL OnProcessDetach(void) { return DllNotifyHook(); }
BOOL OnThreadAttach(void) { return DllNotifyHook(); }
BOOL OnThreadDetach(void) { return DllNotifyHook(); }

QV_DLL_ENTRY_POINT()
