// The loader's entry into the module: DllMain with the process reasons, and
// the version export.
#include <dllsupport/dllentry.h>
#include <dllsupport/dllversion.h>

QV_DLL_ENTRY_POINT()
QV_DLL_VERSION_EXPORT()
