// The datastore's owning value classes, the orderings of its tables, and
// its registry value reader with the typed accessors of a value buffer.
#pragma once

#include <registryhelpers.h>

#include <cstdint>
#include <memory>
#include <string>

namespace usm {

// A borrowed run of bytes; empty when data is null or length is 0.
struct OctetView {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    bool empty() const { return !data || !length; }
};

// Owned octets. Contents are copied only through Assign.
class OctetString {
public:
    OctetString() = default;
    virtual ~OctetString() = default;
    OctetString(OctetString&&) noexcept = default;
    OctetString& operator=(OctetString&&) noexcept = default;
    OctetString(const OctetString&) = delete;
    OctetString& operator=(const OctetString&) = delete;

    // Null bytes: false, nothing changes. Else the old data goes and a copy
    // is kept; false when it cannot be allocated (then empty).
    bool Assign(const uint8_t* bytes, uint32_t length);
    bool Assign(OctetView v) { return Assign(v.data, v.length); }
    // Empties the value; answers whether there was data.
    bool Free();
    const uint8_t* Data() const { return data_.get(); }
    uint32_t Length() const { return data_ ? length_ : 0; }
    bool Empty() const { return !data_ || !length_; }
    OctetView View() const { return {data_.get(), Length()}; }

private:
    std::unique_ptr<uint8_t[]> data_;
    uint32_t length_ = 0;
};

// An engine's address octets and port.
class EngineKey {
public:
    EngineKey() = default;
    virtual ~EngineKey() = default;
    EngineKey(EngineKey&&) noexcept = default;
    EngineKey& operator=(EngineKey&&) noexcept = default;
    EngineKey(const EngineKey&) = delete;
    EngineKey& operator=(const EngineKey&) = delete;

    // As OctetString::Assign; an allocation failure sets `error` to 3. The
    // port is kept on success.
    bool Assign(const uint8_t* bytes, uint32_t length, uint32_t port, uint32_t& error);
    void Free() { address_.Free(); }
    const OctetString& Address() const { return address_; }
    uint32_t Port() const { return port_; }

private:
    OctetString address_;
    uint32_t port_ = 0;
};

// A borrowed engine key.
struct EngineKeyView {
    OctetView address;
    uint32_t port = 0;
};

// Owned sub-identifiers.
class OidValue {
public:
    OidValue() = default;
    virtual ~OidValue() = default;
    OidValue(OidValue&&) noexcept = default;
    OidValue& operator=(OidValue&&) noexcept = default;
    OidValue(const OidValue&) = delete;
    OidValue& operator=(const OidValue&) = delete;

    bool Assign(const uint32_t* ids, uint32_t count);
    bool Free();
    const uint32_t* Data() const { return data_.get(); }
    uint32_t Count() const { return data_ ? count_ : 0; }
    bool Empty() const { return !data_ || !count_; }

private:
    std::unique_ptr<uint32_t[]> data_;
    uint32_t count_ = 0;
};

// A singly linked list of owned texts, in the order appended.
class TextList {
public:
    struct Node {
        std::string text;
        std::unique_ptr<Node> next;
    };
    TextList() = default;
    virtual ~TextList();
    TextList(const TextList&) = delete;
    TextList& operator=(const TextList&) = delete;

    // An empty text is not added and gives 0; else the new count.
    uint32_t Append(const std::string& text);
    uint32_t Count() const { return count_; }
    const Node* Head() const { return head_.get(); }

private:
    std::unique_ptr<Node> head_;
    Node* tail_ = nullptr;
    uint32_t count_ = 0;
};

// Registry key paths to delete at the next update, in the order recorded.
class PendingKeyList : public TextList {
public:
    uint32_t PendingKeyListAdd(const std::string& path) { return Append(path); }
};

// Shorter first, then unsigned bytes; an empty value is never less nor
// greater than anything.
bool OctetStringLess(OctetView a, OctetView b);
// OctetStringLess on the addresses, then the port as unsigned number.
bool EngineKeyLess(const EngineKeyView& a, const EngineKeyView& b);

// Transparent comparators for the tables.
struct OctetLess {
    using is_transparent = void;
    static OctetView V(const OctetString& s) { return s.View(); }
    static OctetView V(OctetView v) { return v; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const { return OctetStringLess(V(a), V(b)); }
};
struct EngineLess {
    using is_transparent = void;
    static EngineKeyView V(const EngineKey& k) { return {k.Address().View(), k.Port()}; }
    static EngineKeyView V(const EngineKeyView& v) { return v; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const { return EngineKeyLess(V(a), V(b)); }
};

// Reads one value of root\subkey (subkey null or "": the root itself) into
// `buffer`; false when the key or value cannot be read. The root stays open.
bool RegistryReadValue(const char* subkey, const char* valueName, RegValueBuffer& buffer, HKEY root);
// The same below a walker's root.
bool RegistryKeyReadValue(const RegistryWalker& walker, const char* subkey, const char* valueName,
                          RegValueBuffer& buffer);

// Typed access to a value buffer. A getter refuses a type it does not
// accept and leaves its output untouched.
void RegistryValueSetType(RegValueBuffer& v, DWORD type);
// REG_DWORD or REG_DWORD_BIG_ENDIAN of at least 4 bytes: the first four as
// stored.
bool RegistryValueGetDword(const RegValueBuffer& v, uint32_t& out);
// A number as every setting of the suite may be stored: as
// RegistryValueGetDword reads it, or as decimal text (REG_SZ or
// REG_EXPAND_SZ of digits only, at most 4294967295; keyutil.h).
bool RegistryValueGetNumber(const RegValueBuffer& v, uint32_t& out);
// REG_SZ, REG_EXPAND_SZ, REG_LINK or REG_MULTI_SZ: the text up to its first
// zero or the end of the data.
bool RegistryValueGetString(const RegValueBuffer& v, std::string& out);
// REG_BINARY, REG_RESOURCE_LIST or REG_FULL_RESOURCE_DESCRIPTOR whose size
// equals `length`: copies the bytes.
bool RegistryValueGetBinary(const RegValueBuffer& v, uint8_t* destination, uint32_t length);
// Each setter replaces what the buffer held; false when it cannot allocate.
bool RegistryValueSetDword(RegValueBuffer& v, uint32_t value);
bool RegistryValueSetString(RegValueBuffer& v, const char* text, bool expand);
bool RegistryValueSetBinary(RegValueBuffer& v, const uint8_t* bytes, uint32_t length);
void RegistryValueRelease(RegValueBuffer& v);

// A value buffer whose type is one of the binary types.
bool IsBinaryType(DWORD type);

}  // namespace usm
