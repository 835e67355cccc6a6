// Owners for what the WinSNMP calls hand out: entity, context, PDU and
// variable-list handles, and the octets of SnmpContextToStr. Each holder
// frees what it holds when it goes, with the call that matches its kind.
//
// A holder holds 0 (or empty octets) when it owns nothing; freeing is then
// skipped. `out()` frees what is held and answers where a call writes a new
// one, so a holder can take a call's output directly:
//
//     qvsnmp::ScopedEntity source;
//     SnmpRecvMsg(session, source.out(), ...);
//
// Holders move, never copy. `release()` gives the handle up unfreed.
#pragma once

#include <winsnmp.h>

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

using ScopedEntity = ScopedHandle<SnmpFreeEntity>;
using ScopedContext = ScopedHandle<SnmpFreeContext>;
using ScopedPdu = ScopedHandle<SnmpFreePdu>;
using ScopedVbl = ScopedHandle<SnmpFreeVbl>;

// Octets the library allocated (SnmpContextToStr), freed with
// SnmpFreeDescriptor.
class ScopedOctets {
public:
    ScopedOctets() = default;
    ~ScopedOctets() { reset(); }
    ScopedOctets(ScopedOctets&& other) noexcept : octets_(std::exchange(other.octets_, smiOCTETS{0, nullptr})) {}
    ScopedOctets& operator=(ScopedOctets&& other) noexcept {
        reset();
        octets_ = std::exchange(other.octets_, smiOCTETS{0, nullptr});
        return *this;
    }
    ScopedOctets(const ScopedOctets&) = delete;
    ScopedOctets& operator=(const ScopedOctets&) = delete;

    const smiOCTETS& get() const { return octets_; }
    smiOCTETS* out() {
        reset();
        return &octets_;
    }
    void reset() {
        if (octets_.ptr)
            SnmpFreeDescriptor(SNMP_SYNTAX_OCTETS, &octets_);
        octets_ = smiOCTETS{0, nullptr};
    }

private:
    smiOCTETS octets_{0, nullptr};
};

}  // namespace qvsnmp
