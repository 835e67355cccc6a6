#include "searchpath.h"

#include <cstdlib>

#if defined(QV_MIBKIT_HAVE_REGISTRY) && __has_include("winreg.h")
#define MIBKIT_USE_REGISTRY 1
#include "winreg.h"
#endif

namespace mibkit {
namespace {

// The machine-wide setting; empty when it (or the registry) is missing.
std::string RegistryModulePath() {
#ifdef MIBKIT_USE_REGISTRY
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Mibkit", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return {};
    std::string result;
    char data[4096];
    DWORD type = 0;
    DWORD size = sizeof(data) - 1;
    if (RegQueryValueExA(key, "ModulePath", nullptr, &type, reinterpret_cast<BYTE*>(data),
                         &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size < sizeof(data)) {
        data[size] = '\0';
        result = data;
    }
    RegCloseKey(key);
    return result;
#else
    return {};
#endif
}

}  // namespace

std::string ModulePath() {
    const char* env = std::getenv("QUORVIX_MIB_PATH");
    if (env && *env) return env;
    std::string reg = RegistryModulePath();
    if (!reg.empty()) return reg;
    return QV_DEFAULT_MIB_PATH;
}

std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace mibkit
