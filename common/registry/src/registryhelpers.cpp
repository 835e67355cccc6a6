#include "registryhelpers.h"

#include <registry/keyutil.h>

#include <cstring>
#include <new>

namespace {

// What a walk's visitor answers when a callback stopped the walk.
constexpr LONG kStopWalk = ERROR_INVALID_FUNCTION;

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

// The key and the value in one write, so that a value the registry refuses
// leaves no new empty key behind.
bool RegWriteValue(const char* subkey, const char* valueName, const RegValueBuffer& value, HKEY root) {
    return qvregistry::SetValueCreatingKey(root, subkey, valueName, value.Type(), value.Data(), value.Size()) ==
           ERROR_SUCCESS;
}

bool RegDeleteValueOrTree(const char* subkey, const char* valueName, HKEY root) {
    if (!subkey) return false;
    if (!valueName) return qvregistry::DeleteTree(root, subkey) == ERROR_SUCCESS;
    const qvregistry::ScopedKey key(root, subkey, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
    if (!key)
        return false;
    return RegDeleteValueA(key.get(), valueName) == ERROR_SUCCESS;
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
    const qvregistry::ScopedKey key(root_, subkey, KEY_READ);
    if (!key) return false;
    return WalkOpenKey(subkey, key.get(), flags, 0);
}

// A key that cannot be read fails the walk; a value or subkey that cannot
// be read ends that part of the key's walk, and one that cannot be opened
// is passed over.
bool RegistryWalker::WalkOpenKey(const std::string& path, HKEY key, DWORD flags, DWORD depth) {
    if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS)
        return false;
    if ((flags & kVisitValues) && !WalkValues(path, key, depth)) return false;
    return WalkSubkeys(path, key, flags, depth);
}

bool RegistryWalker::WalkValues(const std::string& path, HKEY key, DWORD depth) {
    RegValueBuffer buffer;
    bool stopped = false;
    qvregistry::ForEachValue(key, [&](const std::string& name, DWORD type, const std::string& data) -> LONG {
        const DWORD size = static_cast<DWORD>(data.size());
        if ((!buffer.Data() || buffer.Capacity() < size) && !buffer.Resize(size)) {
            stopped = true;
            return ERROR_OUTOFMEMORY;
        }
        if (size) std::memcpy(buffer.Data(), data.data(), size);
        buffer.SetSize(size);
        buffer.SetType(type);
        if (OnValue(path, name.c_str(), buffer, depth)) return ERROR_SUCCESS;
        stopped = true;
        return kStopWalk;
    });
    return !stopped;
}

bool RegistryWalker::WalkSubkeys(const std::string& path, HKEY key, DWORD flags, DWORD depth) {
    bool stopped = false;
    qvregistry::ForEachSubkey(key, [&](const std::string& name) -> LONG {
        if ((flags & kVisitKeys) && !OnKey(name.c_str(), depth)) {
            stopped = true;
            return kStopWalk;
        }
        const qvregistry::ScopedKey sub(key, name, KEY_READ);
        if (!sub) return ERROR_SUCCESS;
        if (WalkOpenKey(path + "\\" + name, sub.get(), flags, depth + 1)) return ERROR_SUCCESS;
        stopped = true;
        return kStopWalk;
    });
    return !stopped;
}
