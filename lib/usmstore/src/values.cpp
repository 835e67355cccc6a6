/*
 * Implements the owning value classes and the table orderings, and reads and converts registry
 * values. OctetString and OidValue copy their input into a fresh allocation made without throwing,
 * so a failed allocation leaves them empty and answers false. The orderings compare by length
 * before bytes and treat an empty value as equivalent to any other. RegistryReadValue sizes a
 * RegValueBuffer with one query and fills it with a second; the typed getters then check the
 * buffer's type and size before copying out, and the setters resize the buffer and stamp its type.
 */
#include "values.h"

#include <registry/keyutil.h>

#include <cstring>
#include <new>
#include <optional>

namespace usm {

bool OctetString::Assign(const uint8_t* bytes, uint32_t length) {
    if (!bytes) return false;
    // The old value is dropped before allocating, so a failed allocation leaves the string empty
    // rather than unchanged.
    data_.reset();
    length_ = 0;
    // A zero length still allocates one byte, so an assigned empty value keeps non-null data and a
    // later Free answers true for it.
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length ? length : 1]);
    if (!copy) return false;
    if (length) std::memcpy(copy.get(), bytes, length);
    data_ = std::move(copy);
    length_ = length;
    return true;
}

bool OctetString::Free() {
    bool had = data_ != nullptr;
    data_.reset();
    length_ = 0;
    return had;
}

bool EngineKey::Assign(const uint8_t* bytes, uint32_t length, uint32_t port, uint32_t& error) {
    if (!bytes) return false;
    if (!address_.Assign(bytes, length)) {
        error = 3;
        return false;
    }
    // Only the address copy can fail, and the port is stored only after it succeeds, so a failed
    // Assign keeps the old port.
    port_ = port;
    return true;
}

bool OidValue::Assign(const uint32_t* ids, uint32_t count) {
    if (!ids) return false;
    data_.reset();
    count_ = 0;
    // One element even for count 0, as in OctetString::Assign, so Free reports data afterwards.
    std::unique_ptr<uint32_t[]> copy(new (std::nothrow) uint32_t[count ? count : 1]);
    if (!copy) return false;
    if (count) std::memcpy(copy.get(), ids, count * sizeof(uint32_t));
    data_ = std::move(copy);
    count_ = count;
    return true;
}

bool OidValue::Free() {
    bool had = data_ != nullptr;
    data_.reset();
    count_ = 0;
    return had;
}

TextList::~TextList() {
    // Unlinked one by one, so a long list does not recurse deeply.
    while (head_) head_ = std::move(head_->next);
}

uint32_t TextList::Append(const std::string& text) {
    // Empty texts are skipped, so Count counts only non-empty entries and 0 can mean nothing was
    // added.
    if (text.empty()) return 0;
    auto node = std::make_unique<Node>();
    node->text = text;
    Node* raw = node.get();
    if (tail_) tail_->next = std::move(node);
    else head_ = std::move(node);
    // tail_ points into the chain owned through head_, which keeps appends constant time; nodes
    // are freed only by the destructor, so it stays valid.
    tail_ = raw;
    return ++count_;
}

bool OctetStringLess(OctetView a, OctetView b) {
    // With an empty side both a<b and b<a are false. Example: {9,9} (length 2) is less than
    // {0,0,0} (length 3) whatever the bytes.
    if (a.empty() || b.empty()) return false;
    if (a.length != b.length) return a.length < b.length;
    return std::memcmp(a.data, b.data, a.length) < 0;
}

bool EngineKeyLess(const EngineKeyView& a, const EngineKeyView& b) {
    if (a.address.empty() || b.address.empty()) return false;
    if (OctetStringLess(a.address, b.address)) return true;
    if (OctetStringLess(b.address, a.address)) return false;
    return a.port < b.port;
}

bool RegistryReadValue(const char* subkey, const char* valueName, RegValueBuffer& buffer, HKEY root) {
    const qvregistry::ScopedKey opened(root, subkey, KEY_READ);
    if (!opened) return false;
    HKEY key = opened.get();
    DWORD size = 0;
    // The first query passes no buffer, only to learn the size; the second fills a buffer of that
    // size. If the value grows in between, the second query fails and the buffer is released.
    if (RegQueryValueExA(key, valueName, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) return false;
    if (!buffer.Resize(size)) return false;
    DWORD type = 0;
    if (RegQueryValueExA(key, valueName, nullptr, &type, buffer.Data(), &size) != ERROR_SUCCESS) {
        buffer.Release();
        return false;
    }
    buffer.SetSize(size);
    buffer.SetType(type);
    return true;
}

bool RegistryKeyReadValue(const RegistryWalker& walker, const char* subkey, const char* valueName,
                          RegValueBuffer& buffer) {
    return RegistryReadValue(subkey, valueName, buffer, walker.Root());
}

void RegistryValueSetType(RegValueBuffer& v, DWORD type) { v.SetType(type); }

bool RegistryValueGetDword(const RegValueBuffer& v, uint32_t& out) {
    if (v.Type() != REG_DWORD && v.Type() != REG_DWORD_BIG_ENDIAN) return false;
    if (v.Size() < 4 || !v.Data()) return false;
    std::memcpy(&out, v.Data(), 4);
    return true;
}

bool RegistryValueGetNumber(const RegValueBuffer& v, uint32_t& out) {
    if (RegistryValueGetDword(v, out)) return true;
    if (!qvregistry::IsTextType(v.Type()) || !v.Data()) return false;
    const std::optional<DWORD> n = qvregistry::NumberFromData(v.Type(), v.Data(), v.Size());
    if (n) out = *n;
    return n.has_value();
}

bool RegistryValueGetString(const RegValueBuffer& v, std::string& out) {
    DWORD t = v.Type();
    if (t != REG_SZ && t != REG_EXPAND_SZ && t != REG_LINK && t != REG_MULTI_SZ) return false;
    const char* p = reinterpret_cast<const char*>(v.Data());
    // A buffer with no data reads as an empty string and still succeeds.
    if (!p) {
        out.clear();
        return true;
    }
    // For REG_MULTI_SZ this keeps only the first string.
    out.assign(p, strnlen(p, v.Size()));
    return true;
}

bool IsBinaryType(DWORD type) {
    return type == REG_BINARY || type == REG_RESOURCE_LIST || type == REG_FULL_RESOURCE_DESCRIPTOR;
}

bool RegistryValueGetBinary(const RegValueBuffer& v, uint8_t* destination, uint32_t length) {
    // The size must match exactly: a 16-byte value read with length 20 fails and copies nothing.
    if (!IsBinaryType(v.Type()) || length != v.Size()) return false;
    if (length) std::memcpy(destination, v.Data(), length);
    return true;
}

bool RegistryValueSetDword(RegValueBuffer& v, uint32_t value) {
    if (!v.Resize(4)) return false;
    std::memcpy(v.Data(), &value, 4);
    v.SetType(REG_DWORD);
    return true;
}

bool RegistryValueSetString(RegValueBuffer& v, const char* text, bool expand) {
    if (!text) text = "";
    // The terminating zero is stored too, so "ab" gives a 3-byte value and a null text stores just
    // the zero.
    size_t n = std::strlen(text) + 1;
    if (!v.Resize(static_cast<DWORD>(n))) return false;
    std::memcpy(v.Data(), text, n);
    v.SetType(expand ? REG_EXPAND_SZ : REG_SZ);
    return true;
}

bool RegistryValueSetBinary(RegValueBuffer& v, const uint8_t* bytes, uint32_t length) {
    if (!v.Resize(length)) return false;
    if (length) std::memcpy(v.Data(), bytes, length);
    v.SetType(REG_BINARY);
    return true;
}

void RegistryValueRelease(RegValueBuffer& v) { v.Release(); }

}  // namespace usm
