// Version export and the library's entry point.
#include "convaid.h"

#include <cstring>

QV_API LONG DllGetVersion(CONVAID_VERSIONINFO* info) {
    DWORD size = 0;
    std::memcpy(&size, info, sizeof size);
    if (size != 20 && size != 24 && size != 32) return 1;
    info->dwMajorVersion = 2;
    info->dwMinorVersion = 20;
    info->dwBuildNumber = 411;
    info->dwPlatformID = 1;
    // The longer forms: the word after the platform (24), or the ten bytes
    // after it (32; its last two bytes are kept as they were).
    auto* bytes = reinterpret_cast<unsigned char*>(info);
    if (size == 24) std::memset(bytes + 20, 0, 4);
    if (size == 32) std::memset(bytes + 20, 0, 10);
    return 0;
}
