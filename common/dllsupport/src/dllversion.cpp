// The version export in the standard record layout.
#include <dllsupport/dllversion.h>

// Fills a 20- or 24-byte version record from the module's GetVersionValues and answers 0; a null
// record or any other size answers 1 untouched. The platform is Windows when that flag is set,
// else NT when its flag is, else 0. A 24-byte record also gets its extra field set to 0.
QV_API HRESULT DllGetVersion(DLLVERSIONINFO* record) {
    if (!record || (record->cbSize != sizeof(DLLVERSIONINFO) &&
                    record->cbSize != sizeof(QV_DLLVERSIONINFO_EX)))
        return 1;
    record->dwMajorVersion = 0;
    record->dwMinorVersion = 0;
    record->dwBuildNumber = 0;
    record->dwPlatformID = 0;
    DWORD major = 0, minor = 0, build = 0, extra = 0;
    BOOL windowsFlag = FALSE, ntFlag = FALSE;
    GetVersionValues(&major, &minor, &build, &windowsFlag, &ntFlag, &extra);
    record->dwMajorVersion = major;
    record->dwMinorVersion = minor;
    record->dwBuildNumber = build;
    record->dwPlatformID = windowsFlag ? DLLVER_PLATFORM_WINDOWS : ntFlag ? DLLVER_PLATFORM_NT : 0;
    if (record->cbSize == sizeof(QV_DLLVERSIONINFO_EX))
        reinterpret_cast<QV_DLLVERSIONINFO_EX*>(record)->dwExtra = 0;
    return 0;
}
