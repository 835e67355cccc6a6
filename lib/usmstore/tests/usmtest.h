// Building exchange records for the tests: owned buffers for inputs and
// for requested outputs.
#pragma once

#include "usmstore.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace usmtest {

using Bytes = std::vector<uint8_t>;
using Oid = std::vector<uint32_t>;

// B and S copy byte for byte with no encoding step, so S(B(x)) gives back x for any string,
// embedded zeros included.
inline Bytes B(const std::string& s) { return {s.begin(), s.end()}; }
inline std::string S(const Bytes& b) { return {b.begin(), b.end()}; }

const Oid kMd5 = {1, 3, 6, 1, 6, 3, 10, 1, 1, 2};
const Oid kSha = {1, 3, 6, 1, 6, 3, 10, 1, 1, 3};
const Oid kNoAuth = {1, 3, 6, 1, 6, 3, 10, 1, 1, 1};
const Oid kAes = {1, 3, 6, 1, 6, 3, 10, 1, 2, 4};

class Entry {
public:
    // The record's size member holds sizeof the whole record; the initializer below zeroes every
    // other member.
    Entry() { e.size = sizeof e; }
    LcdUsmEntry e{};

    // Copies `v` into an owned buffer, points the field at it with size and length both set to its
    // byte count, and marks `bit` in inMask. A deque keeps earlier elements in place when one is
    // pushed at the back, so pointers handed out by earlier calls stay valid.
    Entry& in(LcdUsmOctets LcdUsmEntry::*f, uint32_t bit, const Bytes& v) {
        Bytes& b = keep(v);
        e.*f = {b.data(), static_cast<uint32_t>(b.size()), static_cast<uint32_t>(b.size())};
        e.inMask |= bit;
        return *this;
    }
    // As above, but size and length count sub-identifiers, not bytes.
    Entry& in(LcdUsmOid LcdUsmEntry::*f, uint32_t bit, const Oid& v) {
        oids_.push_back(v);
        Oid& o = oids_.back();
        e.*f = {o.data(), static_cast<uint32_t>(o.size()), static_cast<uint32_t>(o.size())};
        e.inMask |= bit;
        return *this;
    }
    Entry& user(const std::string& name) { return in(&LcdUsmEntry::userName, LCDUSM_USER_NAME, B(name)); }
    // One call sets three input bits: address, port and the address buffer's own bit.
    Entry& engine(const Bytes& address, uint32_t port) {
        in(&LcdUsmEntry::engineAddress, LCDUSM_ENGINE_ADDRESS, address);
        e.enginePort = port;
        e.inMask |= LCDUSM_ENGINE_PORT;
        return *this;
    }
    Entry& engineId(const Bytes& id) { return in(&LcdUsmEntry::engineId, LCDUSM_ENGINE_ID, id); }
    Entry& security(const std::string& s) { return in(&LcdUsmEntry::securityName, LCDUSM_SECURITY_NAME, B(s)); }
    // Each call adds fresh buffers, so setting auth twice leaves the first pair owned but unused.
    Entry& auth(const Oid& protocol, const Bytes& secret) {
        in(&LcdUsmEntry::authProtocol, LCDUSM_AUTH_PROTOCOL, protocol);
        return in(&LcdUsmEntry::authKey, LCDUSM_AUTH_KEY, secret);
    }
    Entry& priv(const Oid& protocol, const Bytes& secret) {
        in(&LcdUsmEntry::privProtocol, LCDUSM_PRIV_PROTOCOL, protocol);
        return in(&LcdUsmEntry::privKey, LCDUSM_PRIV_KEY, secret);
    }

    // Requests a field into a fresh buffer of `size` bytes (or sub-identifiers).
    Entry& want(LcdUsmOctets LcdUsmEntry::*f, uint32_t bit, uint32_t size = 256) {
        // length starts at 0, so out() on a field the callee never wrote gives an empty result.
        Bytes& b = keep(Bytes(size, 0xEE));
        (e.*f).data = b.data();
        (e.*f).size = size;
        (e.*f).length = 0;
        e.outMask |= bit;
        return *this;
    }
    Entry& want(LcdUsmOid LcdUsmEntry::*f, uint32_t bit, uint32_t size = 64) {
        oids_.push_back(Oid(size, 0));
        (e.*f).data = oids_.back().data();
        (e.*f).size = size;
        (e.*f).length = 0;
        e.outMask |= bit;
        return *this;
    }
    // Every field GetUser can fill.
    Entry& wantUser() {
        want(&LcdUsmEntry::securityName, LCDUSM_SECURITY_NAME);
        want(&LcdUsmEntry::authProtocol, LCDUSM_AUTH_PROTOCOL);
        want(&LcdUsmEntry::privProtocol, LCDUSM_PRIV_PROTOCOL);
        want(&LcdUsmEntry::authKey, LCDUSM_AUTH_KEY);
        want(&LcdUsmEntry::privKey, LCDUSM_PRIV_KEY);
        want(&LcdUsmEntry::contextName, LCDUSM_CONTEXT_NAME);
        want(&LcdUsmEntry::contextEngineId, LCDUSM_CONTEXT_ENGINE_ID);
        want(&LcdUsmEntry::applicationFlags, LCDUSM_APPLICATION_FLAGS);
        // The transport port is requested by its bit alone, with no buffer attached.
        e.outMask |= LCDUSM_TRANSPORT_PORT;
        return *this;
    }

    Bytes out(LcdUsmOctets LcdUsmEntry::*f) const {
        const LcdUsmOctets& o = e.*f;
        // length may carry the LCDUSM_LENGTH_TOO_SMALL flag, which is masked off so that only the
        // byte count is used.
        return Bytes(o.data, o.data + (o.length & ~LCDUSM_LENGTH_TOO_SMALL));
    }
    Oid out(LcdUsmOid LcdUsmEntry::*f) const {
        const LcdUsmOid& o = e.*f;
        // Unlike the octet version, no flag is masked off here.
        return Oid(o.data, o.data + o.length);
    }

private:
    Bytes& keep(const Bytes& v) {
        bufs_.push_back(v);
        return bufs_.back();
    }
    std::deque<Bytes> bufs_;
    std::deque<Oid> oids_;
};

inline std::string Hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        // High nibble first, so 0xA5 becomes "a5".
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

inline Bytes Unhex(const std::string& h) {
    Bytes b;
    // A trailing odd digit is dropped, so "abc" gives {0xab}. std::stoi throws on a pair with no
    // hex digit.
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

// The password repeated to 1,048,576 bytes (RFC 3414 A.2).
inline Bytes Expand(const std::string& password) {
    Bytes b(1048576);
    // The password repeats cyclically, so "ab" gives "abab..." out to 1,048,576 bytes.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(password[i % password.size()]);
    return b;
}

}  // namespace usmtest
