// Where mibkit looks for module files.
#pragma once

#include <string>
#include <vector>

namespace mibkit {

// The ':'-separated module path: QUORVIX_MIB_PATH, else the registry
// setting, else the built-in default.
std::string ModulePath();

// The path's folders, empty entries dropped.
std::vector<std::string> SplitPath(const std::string& path);

}  // namespace mibkit
