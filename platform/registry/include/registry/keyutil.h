// Reading settings from the registry: an owned key handle, the readers for
// text and numbers that every component's settings use, the walks over a
// key's values and subkeys, the deletion of a key with its tree, and the
// write of a value into a key that may still have to be made.
//
// A numeric setting may be stored either as REG_DWORD or as decimal text
// (REG_SZ or REG_EXPAND_SZ holding digits only), so a value typed by hand
// with the command-line tool reads the same as one written by a program.
#pragma once

#include <registry/winreg.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qvregistry {

// An open key, closed when the holder goes. Opening failure leaves the
// holder empty, with the registry's answer in error().
class ScopedKey {
public:
    ScopedKey() = default;
    ScopedKey(HKEY parent, const char* path, REGSAM access = KEY_READ) {
        error_ = RegOpenKeyExA(parent, path, 0, access, &key_);
        if (error_ != ERROR_SUCCESS)
            key_ = nullptr;
    }
    ScopedKey(HKEY parent, const std::string& path, REGSAM access = KEY_READ)
        : ScopedKey(parent, path.c_str(), access) {}
    // Takes over a key opened elsewhere (by RegCreateKeyExA, say); null
    // leaves the holder empty.
    static ScopedKey Adopt(HKEY owned) {
        ScopedKey k;
        k.key_ = owned;
        return k;
    }
    ~ScopedKey() {
        if (key_)
            RegCloseKey(key_);
    }
    ScopedKey(ScopedKey&& other) noexcept
        : key_(std::exchange(other.key_, nullptr)), error_(other.error_) {}
    ScopedKey& operator=(ScopedKey&& other) noexcept {
        std::swap(key_, other.key_);
        std::swap(error_, other.error_);
        return *this;
    }
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;

    explicit operator bool() const { return key_ != nullptr; }
    HKEY get() const { return key_; }
    LONG error() const { return error_; }

private:
    HKEY key_ = nullptr;
    LONG error_ = ERROR_SUCCESS;
};

inline bool IsTextType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ;
}

// The number a value's data holds: a little-endian REG_DWORD, or text of
// decimal digits that fits in 32 bits (trailing NULs ignored). Nothing for
// any other type or text.
inline std::optional<DWORD> NumberFromData(DWORD type, const BYTE* data, DWORD size) {
    if (type == REG_DWORD) {
        if (size != sizeof(DWORD))
            return std::nullopt;
        DWORD n = 0;
        std::memcpy(&n, data, sizeof n);
        return n;
    }
    if (!IsTextType(type))
        return std::nullopt;
    while (size && data[size - 1] == 0)
        --size;
    if (size == 0)
        return std::nullopt;
    uint64_t n = 0;
    for (DWORD i = 0; i < size; ++i) {
        if (data[i] < '0' || data[i] > '9')
            return std::nullopt;
        n = n * 10 + uint64_t(data[i] - '0');
        if (n > 0xFFFFFFFFu)
            return std::nullopt;
    }
    return DWORD(n);
}

// A value's type and data, whatever its size; nothing when it is missing.
// A value that another writer makes larger between the size query and the
// read is read again with the larger size, a few times.
inline bool QueryValue(HKEY key, const char* name, DWORD& type, std::vector<BYTE>& data) {
    DWORD size = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        data.assign(size + 1, 0);
        DWORD got = size;
        const LONG e = RegQueryValueExA(key, name, nullptr, &type, data.data(), &got);
        if (e == ERROR_SUCCESS) {
            data.resize(got);
            return true;
        }
        if (e != ERROR_MORE_DATA)
            return false;
        size = got;
    }
    return false;
}

// A text value (REG_SZ or REG_EXPAND_SZ, unexpanded); nothing when it is
// missing or of another type.
inline std::optional<std::string> ReadText(HKEY key, const char* name) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!QueryValue(key, name, type, data) || !IsTextType(type))
        return std::nullopt;
    size_t n = data.size();
    while (n && data[n - 1] == 0)
        --n;
    return std::string(reinterpret_cast<const char*>(data.data()), n);
}

// A numeric value in either stored form; nothing when it is missing or
// does not hold a number.
inline std::optional<DWORD> ReadNumber(HKEY key, const char* name) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!QueryValue(key, name, type, data))
        return std::nullopt;
    return NumberFromData(type, data.data(), DWORD(data.size()));
}

// A bounded numeric setting: `fallback` when the value is missing, not a
// number or 0 (the form a cleared setting takes), otherwise the number
// brought into [min, max].
inline DWORD ReadNumber(HKEY key, const char* name, DWORD min, DWORD max, DWORD fallback) {
    const DWORD n = ReadNumber(key, name).value_or(0);
    if (n == 0)
        return fallback;
    return n < min ? min : (n > max ? max : n);
}

// The same, from the subkey `path` of `parent`; `fallback` when the key
// cannot be opened.
inline DWORD ReadNumber(HKEY parent, const char* path, const char* name, DWORD min, DWORD max,
                        DWORD fallback) {
    const ScopedKey key(parent, path);
    return key ? ReadNumber(key.get(), name, min, max, fallback) : fallback;
}

namespace detail {

// Runs a walk's visitor: one that answers nothing goes on; one that answers
// a LONG goes on on ERROR_SUCCESS and stops the walk with anything else.
template <typename Visit, typename... Args>
LONG VisitOne(Visit& visit, Args&&... args) {
    if constexpr (std::is_void_v<std::invoke_result_t<Visit&, Args...>>) {
        visit(std::forward<Args>(args)...);
        return ERROR_SUCCESS;
    } else {
        return LONG(visit(std::forward<Args>(args)...));
    }
}

}  // namespace detail

// Calls visit(name, type, data) for each value of the key, in the key's
// order; the data is the value's bytes as stored. Values that grow during
// the walk are read again with the larger buffers. Answers ERROR_SUCCESS
// after the last value, the registry's error when a read fails, or what a
// visitor answered to stop the walk.
template <typename Visit>
LONG ForEachValue(HKEY key, Visit&& visit) {
    DWORD maxName = 0, maxData = 0;
    LONG e = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName,
                              &maxData, nullptr, nullptr);
    if (e != ERROR_SUCCESS)
        return e;
    std::string name, data;
    for (DWORD i = 0;; ++i) {
        DWORD type = 0, cch = 0, cb = 0;
        for (;;) {
            name.resize(maxName + 1);
            data.resize(maxData);
            cch = maxName + 1;
            cb = maxData;
            e = RegEnumValueA(key, i, name.data(), &cch, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()),
                              &cb);
            if (e != ERROR_MORE_DATA)
                break;
            maxName = cch > maxName ? cch : maxName;
            maxData = cb > maxData ? cb : maxData;
        }
        if (e == ERROR_NO_MORE_ITEMS)
            return ERROR_SUCCESS;
        if (e != ERROR_SUCCESS)
            return e;
        name.resize(cch);
        data.resize(cb);
        e = detail::VisitOne(visit, std::as_const(name), type, std::as_const(data));
        if (e != ERROR_SUCCESS)
            return e;
    }
}

// Calls visit(name) for each subkey of the key, in the key's order, with
// the same answers as ForEachValue.
template <typename Visit>
LONG ForEachSubkey(HKEY key, Visit&& visit) {
    char name[QV_REG_MAX_KEY_NAME + 1];
    for (DWORD i = 0;; ++i) {
        DWORD cch = sizeof name;
        LONG e = RegEnumKeyExA(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (e == ERROR_NO_MORE_ITEMS)
            return ERROR_SUCCESS;
        if (e != ERROR_SUCCESS)
            return e;
        const std::string subkey(name, cch);
        e = detail::VisitOne(visit, subkey);
        if (e != ERROR_SUCCESS)
            return e;
    }
}

// Deletes the key `path` of `parent` with every key and value below it,
// deepest first, in creation order. Answers ERROR_SUCCESS, or the first
// failure (the key cannot be opened: ERROR_FILE_NOT_FOUND when it is
// missing; a key below it cannot be deleted), after which nothing more is
// deleted. It keeps one open key per level, not a call: any depth does.
inline LONG DeleteTree(HKEY parent, const std::string& path) {
    struct Level {
        ScopedKey key;
        std::string name;   // within the level above
    };
    std::vector<Level> levels;
    levels.push_back({ScopedKey(parent, path, KEY_ALL_ACCESS), path});
    while (!levels.empty()) {
        if (!levels.back().key)
            return levels.back().key.error();
        char name[QV_REG_MAX_KEY_NAME + 1];
        DWORD cch = sizeof name;
        LONG e = RegEnumKeyExA(levels.back().key.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (e == ERROR_SUCCESS) {
            std::string child(name, cch);
            ScopedKey key(levels.back().key.get(), child, KEY_ALL_ACCESS);
            levels.push_back({std::move(key), std::move(child)});
            continue;
        }
        if (e != ERROR_NO_MORE_ITEMS)
            return e;
        const std::string done = std::move(levels.back().name);
        levels.pop_back();
        e = RegDeleteKeyA(levels.empty() ? parent : levels.back().key.get(), done.c_str());
        if (e != ERROR_SUCCESS)
            return e;
    }
    return ERROR_SUCCESS;
}

// Sets the value `name` of the key `path` below `parent`, making the key
// (and the keys above it) when it is missing: both or neither, in one
// write transaction of the hive. Inside a transaction the calling thread
// holds already, the two calls join that one, and its end decides.
inline LONG SetValueCreatingKey(HKEY parent, const char* path, const char* name, DWORD type, const BYTE* data,
                                DWORD size) {
    const LONG begun = QvRegBeginTransaction(parent, TRUE);
    if (begun != ERROR_SUCCESS && begun != ERROR_ALREADY_EXISTS)
        return begun;
    HKEY key = nullptr;
    LONG e = RegCreateKeyExA(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key,
                             nullptr);
    if (e == ERROR_SUCCESS) {
        e = RegSetValueExA(key, name, 0, type, data, size);
        RegCloseKey(key);
    }
    if (begun == ERROR_SUCCESS) {
        const LONG ended = QvRegEndTransaction(parent, e == ERROR_SUCCESS ? TRUE : FALSE);
        if (e == ERROR_SUCCESS)
            e = ended;
    }
    return e;
}

}  // namespace qvregistry
