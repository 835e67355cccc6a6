// Registry helpers shared by the conversion library and the SNMPv3
// datastore: a tree walker with value and key callbacks, a buffer for one
// value, and writing or deleting one value or a whole key tree.
//
// None of them ever closes a root key it is given; every key they open they
// close again.
//
// Threads: the helpers have none of their own, no lock and no state shared
// between calls; each walker and buffer belongs to one thread at a time,
// and calls on different ones may run at once.
#pragma once

#include <registry/winreg.h>

#include <string>

// One registry value's data, size in bytes and type.
class RegValueBuffer {
public:
    RegValueBuffer() = default;
    ~RegValueBuffer();
    RegValueBuffer(const RegValueBuffer&) = delete;
    RegValueBuffer& operator=(const RegValueBuffer&) = delete;

    // Drops the old data and allocates `bytes`; on allocation failure the
    // buffer holds no data and size 0. Answers whether it holds the bytes.
    bool Resize(DWORD bytes);
    // Drops the data; size 0, type kept.
    void Release();

    BYTE* Data() { return data_; }
    const BYTE* Data() const { return data_; }
    DWORD Size() const { return size_; }
    DWORD Type() const { return type_; }
    // The bytes in use, at most what Resize allocated.
    void SetSize(DWORD bytes) { size_ = bytes <= capacity_ ? bytes : capacity_; }
    void SetType(DWORD type) { type_ = type; }
    DWORD Capacity() const { return capacity_; }

private:
    BYTE* data_ = nullptr;
    DWORD size_ = 0;
    DWORD capacity_ = 0;
    DWORD type_ = 0;
};

// Creates or opens root\subkey and sets one value from the buffer: both or
// neither, in one write transaction of the hive (inside a transaction the
// calling thread holds on that hive, its end decides).
bool RegWriteValue(const char* subkey, const char* valueName, const RegValueBuffer& value, HKEY root);

// With a value name ("" is the unnamed value): deletes that value of
// root\subkey. With none: deletes root\subkey with its whole tree.
bool RegDeleteValueOrTree(const char* subkey, const char* valueName, HKEY root);

// Walks a key tree below a root it does not own. Values of a key come
// before its subkeys; each subkey is announced to OnKey just before its own
// walk. A callback answering false stops the walk.
class RegistryWalker {
public:
    static constexpr DWORD kVisitValues = 1;
    static constexpr DWORD kVisitKeys = 2;

    explicit RegistryWalker(HKEY root) : root_(root) {}
    virtual ~RegistryWalker() = default;
    RegistryWalker(const RegistryWalker&) = delete;
    RegistryWalker& operator=(const RegistryWalker&) = delete;

    // The base class stops at the first value or key it meets.
    virtual bool OnValue(const std::string& keyPath, const char* valueName,
                         RegValueBuffer& value, DWORD depth);
    virtual bool OnKey(const char* subkeyName, DWORD depth);

    HKEY Root() const { return root_; }
    HKEY SetRoot(HKEY root);

    bool WriteValue(const char* subkey, const char* valueName, const RegValueBuffer& value);
    bool DeleteValueOrKey(const char* subkey, const char* valueName);

    // Walks root\subkey, or with nullptr the root itself (reported path "").
    // A subkey's path is its parent's path, a backslash and its name.
    bool Walk(const char* subkey, DWORD flags);

private:
    bool WalkOpenKey(const std::string& path, HKEY key, DWORD flags, DWORD depth);
    bool WalkValues(const std::string& path, HKEY key, DWORD depth);
    bool WalkSubkeys(const std::string& path, HKEY key, DWORD flags, DWORD depth);

    HKEY root_;
};
