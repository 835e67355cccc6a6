// Registry trees for the copy's tests: writing keys and values, and a tree
// read back with the plain registry calls, so that the copy is not checked
// with its own walker.
#pragma once

#include <registry/winreg.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace convaidtest {

inline void SetValue(HKEY root, const std::string& path, const char* name, DWORD type, const std::string& bytes) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS)
        << path;
    ASSERT_EQ(RegSetValueExA(k, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

inline void MakeKey(HKEY root, const std::string& path) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

inline bool KeyExists(HKEY root, const std::string& path) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

// The tree below a key as "relative\key#" for every key and
// "relative\key|name" -> "type:bytes" for every value; read with the plain
// registry calls so the copy is not checked with its own walker.
using Tree = std::map<std::string, std::string>;

inline void DumpKey(HKEY key, const std::string& rel, Tree& out) {
    out[rel + "#"] = "key";
    for (DWORD i = 0;; ++i) {
        char name[256];
        BYTE data[512];
        DWORD nameLen = sizeof name, dataLen = sizeof data, type = 0;
        if (RegEnumValueA(key, i, name, &nameLen, nullptr, &type, data, &dataLen) != ERROR_SUCCESS) break;
        out[rel + "|" + name] = std::to_string(type) + ":" + std::string(reinterpret_cast<char*>(data), dataLen);
    }
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD nameLen = sizeof name;
        if (RegEnumKeyExA(key, i, name, &nameLen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY sub = nullptr;
        if (RegOpenKeyExA(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
        DumpKey(sub, rel + "\\" + name, out);
        RegCloseKey(sub);
    }
}

inline Tree Dump(HKEY root, const std::string& path) {
    Tree out;
    HKEY k = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return out;
    DumpKey(k, "", out);
    RegCloseKey(k);
    return out;
}

}  // namespace convaidtest
