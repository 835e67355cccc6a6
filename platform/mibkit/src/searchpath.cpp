/*
 * Resolves the ':'-separated module path from the environment, then the machine-wide registry
 * setting, then the compile-time default, and splits such a path into its folders.
 */
#include "searchpath.h"

#include <cstdlib>

#include <registry/keyutil.h>

namespace mibkit {
namespace {

// The machine-wide setting; empty when it (or the registry) is missing.
std::string RegistryModulePath() {
    const qvregistry::ScopedKey key(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Mibkit");
    if (!key)
        return {};
    return qvregistry::ReadText(key.get(), "ModulePath").value_or(std::string());
}

}  // namespace

std::string ModulePath() {
    const char* env = std::getenv("QUORVIX_MIB_PATH");
    // An empty variable counts as unset, so the registry and the default still apply.
    if (env && *env) return env;
    std::string reg = RegistryModulePath();
    if (!reg.empty()) return reg;
    return QV_DEFAULT_MIB_PATH;
}

std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    // Using <= lets the last segment be taken even when empty; e.g. "a::b" gives "a" and "b", and
    // a trailing ':' adds nothing.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace mibkit
