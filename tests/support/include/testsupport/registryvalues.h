// Registry values that tests and benchmarks write under HKEY_LOCAL_MACHINE,
// creating the key; a failure fails the running test. For binaries that
// link the registry (qvregistry).
#pragma once

#include <registry/winreg.h>

#include <gtest/gtest.h>

#include <string>

namespace qvtest {

inline void SetRegistryValue(const std::string& key, const std::string& name, DWORD type, const void* data,
                             DWORD size) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS)
        << key;
    EXPECT_EQ(RegSetValueExA(h, name.c_str(), 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS)
        << key << "\\" << name;
    RegCloseKey(h);
}

inline void SetRegistryText(const std::string& key, const std::string& name, const std::string& text) {
    SetRegistryValue(key, name, REG_SZ, text.c_str(), DWORD(text.size() + 1));
}

inline void SetRegistryNumber(const std::string& key, const std::string& name, DWORD n) {
    SetRegistryValue(key, name, REG_DWORD, &n, sizeof n);
}

}  // namespace qvtest
