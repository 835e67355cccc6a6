// Owners for what the WinSNMP calls hand out: session, entity, context, PDU
// and variable-list handles, the octets of SnmpContextToStr and the OIDs of
// SnmpStrToOid or SnmpOidCopy. Each holder frees what it holds when it goes,
// with the call that matches its kind (a session with SnmpClose).
//
// A holder holds 0 (or empty octets) when it owns nothing; freeing is then
// skipped. `out()` frees what is held and answers where a call writes a new
// one, so a holder can take a call's output directly:
//
//     qvsnmp::ScopedEntity source;
//     SnmpRecvMsg(session, source.out(), ...);
//
// Holders move, never copy. `release()` gives the handle up unfreed. A
// session's holder frees every handle the session still has: free the
// others first where their own holders outlive it.
#pragma once

#include <winsnmp/winsnmp.h>

#include <cstdint>
#include <utility>

namespace qvsnmp {

template <SNMPAPI_STATUS (*Free)(uint32_t)>
class ScopedHandle {
public:
    ScopedHandle() = default;
    explicit ScopedHandle(uint32_t handle) : handle_(handle) {}
    ~ScopedHandle() { reset(); }
    ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    uint32_t get() const { return handle_; }
    explicit operator bool() const { return handle_ != 0; }
    uint32_t* out() {
        reset();
        return &handle_;
    }
    uint32_t release() { return std::exchange(handle_, 0); }
    void reset(uint32_t handle = 0) {
        if (handle_ != 0)
            Free(handle_);
        handle_ = handle;
    }

private:
    uint32_t handle_ = 0;
};

using ScopedSession = ScopedHandle<SnmpClose>;
using ScopedEntity = ScopedHandle<SnmpFreeEntity>;
using ScopedContext = ScopedHandle<SnmpFreeContext>;
using ScopedPdu = ScopedHandle<SnmpFreePdu>;
using ScopedVbl = ScopedHandle<SnmpFreeVbl>;

// A descriptor the library allocated ({len, ptr}), freed with
// SnmpFreeDescriptor and `kSyntax`.
template <class Descriptor, smiUINT32 kSyntax>
class ScopedDescriptor {
public:
    ScopedDescriptor() = default;
    ~ScopedDescriptor() { reset(); }
    ScopedDescriptor(ScopedDescriptor&& other) noexcept : d_(std::exchange(other.d_, Descriptor{0, nullptr})) {}
    ScopedDescriptor& operator=(ScopedDescriptor&& other) noexcept {
        reset();
        d_ = std::exchange(other.d_, Descriptor{0, nullptr});
        return *this;
    }
    ScopedDescriptor(const ScopedDescriptor&) = delete;
    ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;

    const Descriptor& get() const { return d_; }
    Descriptor* out() {
        reset();
        return &d_;
    }
    void reset() {
        if (d_.ptr)
            SnmpFreeDescriptor(kSyntax, &d_);
        d_ = Descriptor{0, nullptr};
    }

private:
    Descriptor d_{0, nullptr};
};

using ScopedOctets = ScopedDescriptor<smiOCTETS, SNMP_SYNTAX_OCTETS>;
using ScopedOid = ScopedDescriptor<smiOID, SNMP_SYNTAX_OID>;

}  // namespace qvsnmp
