// What the store's load and save share: a key held with its path, the
// reading of one value, and the names that error texts give.
#pragma once

#include "store.h"

#include <string>

namespace usm {

// An opened key and its path below the store's root (for error texts),
// closed however the scope is left.
struct ScopedKey {
    HKEY key = nullptr;
    std::string path;
    ScopedKey() = default;
    ~ScopedKey() {
        if (key) RegCloseKey(key);
    }
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;
};

// The first refusal a load or a save met, for the error text.
struct FirstFailure {
    bool failed = false;
    std::string why;
    void Note(const std::string& cause) {
        if (!failed) why = cause;
        failed = true;
    }
};

// Begins the store's transaction on its hive (a write one when `write`);
// a transaction the caller holds on this thread serves, and `own` says
// whether this one is to be ended. False (the cause in the handle's error
// detail) when the hive refuses.
bool BeginStoreTransaction(LcdUsmHandle& h, bool write, bool& own);

// The path of `name` below `parent`.
std::string Below(const ScopedKey& parent, const std::string& name);

// One value of an open key into `buffer`: the registry's answer
// (ERROR_FILE_NOT_FOUND when it is missing).
LONG ReadValue(HKEY key, const std::string& name, RegValueBuffer& buffer);

// "HKEY_CURRENT_USER\path" for a path below the store's root.
std::string Where(const LcdUsmHandle& h, const std::string& path);
// The system's text for a registry error, with its number.
std::string SystemText(LONG error);

}  // namespace usm
