#include "registryhelpers.h"

#include <new>
#include <vector>

namespace {

// Names of subkeys are at most this long, whatever a count query said.
constexpr DWORD kMaxKeyName = QV_REG_MAX_KEY_NAME;

// Closes a key this code opened, however the scope is left.
class OpenedKey {
public:
    explicit OpenedKey(HKEY key) : key_(key) {}
    ~OpenedKey() { RegCloseKey(key_); }
    OpenedKey(const OpenedKey&) = delete;
    OpenedKey& operator=(const OpenedKey&) = delete;
    HKEY get() const { return key_; }
private:
    HKEY key_;
};

}  // namespace

RegValueBuffer::~RegValueBuffer() { Release(); }

bool RegValueBuffer::Resize(DWORD bytes) {
    Release();
    // Never a null data pointer for a held buffer, even for 0 bytes: the
    // registry reads a null pointer as "only tell me the size".
    data_ = new (std::nothrow) BYTE[bytes ? bytes : 1];
    if (!data_) return false;
    size_ = capacity_ = bytes;
    return true;
}

void RegValueBuffer::Release() {
    delete[] data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
}

bool RegWriteValue(const char* subkey, const char* valueName, const RegValueBuffer& value, HKEY root) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(root, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    OpenedKey opened(key);
    return RegSetValueExA(key, valueName, 0, value.Type(), value.Data(), value.Size()) == ERROR_SUCCESS;
}

bool RegDeleteValueOrTree(const char* subkey, const char* valueName, HKEY root) {
    if (!subkey) return false;
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, subkey, 0, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &key) != ERROR_SUCCESS)
        return false;
    {
        OpenedKey opened(key);
        if (valueName) return RegDeleteValueA(key, valueName) == ERROR_SUCCESS;

        // Each round deletes the first subkey; a failure ends the loop, so a
        // key that cannot go away does not spin.
        for (;;) {
            DWORD subkeys = 0;
            if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                return false;
            if (subkeys == 0) break;
            char name[kMaxKeyName + 1];
            DWORD len = sizeof name;
            if (RegEnumKeyExA(key, 0, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                return false;
            if (!RegDeleteValueOrTree(name, nullptr, key)) return false;
        }
    }
    return RegDeleteKeyA(root, subkey) == ERROR_SUCCESS;
}

bool RegistryWalker::OnValue(const std::string&, const char*, RegValueBuffer&, DWORD) { return false; }

bool RegistryWalker::OnKey(const char*, DWORD) { return false; }

HKEY RegistryWalker::SetRoot(HKEY root) {
    HKEY old = root_;
    root_ = root;
    return old;
}

bool RegistryWalker::WriteValue(const char* subkey, const char* valueName, const RegValueBuffer& value) {
    return RegWriteValue(subkey, valueName, value, root_);
}

bool RegistryWalker::DeleteValueOrKey(const char* subkey, const char* valueName) {
    return RegDeleteValueOrTree(subkey, valueName, root_);
}

bool RegistryWalker::Walk(const char* subkey, DWORD flags) {
    if (!subkey) return WalkOpenKey(std::string(), root_, flags, 0);
    HKEY key = nullptr;
    if (RegOpenKeyExA(root_, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    return WalkKey(subkey, key, flags, 0);
}

bool RegistryWalker::WalkKey(const std::string& path, HKEY key, DWORD flags, DWORD depth) {
    OpenedKey opened(key);
    return WalkOpenKey(path, key, flags, depth);
}

bool RegistryWalker::WalkOpenKey(const std::string& path, HKEY key, DWORD flags, DWORD depth) {
    DWORD subkeys = 0, longestSubkey = 0, values = 0, longestName = 0, longestData = 0;
    if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, &longestSubkey, nullptr, &values,
                         &longestName, &longestData, nullptr, nullptr) != ERROR_SUCCESS)
        return false;

    if (flags & kVisitValues) {
        RegValueBuffer buffer;
        if (!buffer.Resize(longestData)) return false;
        std::vector<char> name(longestName + 1);
        for (DWORD i = 0;; ++i) {
            DWORD nameLen = static_cast<DWORD>(name.size());
            DWORD dataLen = buffer.Capacity();
            DWORD type = 0;
            LONG rc = RegEnumValueA(key, i, name.data(), &nameLen, nullptr, &type, buffer.Data(), &dataLen);
            if (rc == ERROR_NO_MORE_ITEMS) break;
            if (rc != ERROR_SUCCESS) {
                // Skip the index; past the counted values a failing index
                // would otherwise repeat forever.
                if (i >= values) break;
                continue;
            }
            buffer.SetSize(dataLen);
            buffer.SetType(type);
            if (!OnValue(path, name.data(), buffer, depth)) return false;
        }
    }

    std::vector<char> name((longestSubkey > kMaxKeyName ? longestSubkey : kMaxKeyName) + 1);
    for (DWORD i = 0;; ++i) {
        DWORD nameLen = static_cast<DWORD>(name.size());
        LONG rc = RegEnumKeyExA(key, i, name.data(), &nameLen, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) return true;
        if (rc != ERROR_SUCCESS) {
            if (i >= subkeys) return true;
            continue;
        }
        if ((flags & kVisitKeys) && !OnKey(name.data(), depth)) return false;
        HKEY sub = nullptr;
        if (RegOpenKeyExA(key, name.data(), 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
        if (!WalkKey(path + "\\" + name.data(), sub, flags, depth + 1)) return false;
    }
}
