// The property the BER decoder's fuzz target checks, shared with the test
// that replays the seed corpus: an input either fails to decode, or decodes
// to a message that encodes and decodes back to itself.
#pragma once

#include "snmpber/ber.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace snmpber {

enum class RoundTrip { NotAMessage, Holds, Broken };

inline RoundTrip CheckRoundTrip(const uint8_t* data, size_t size) {
    Message m;
    if (decode(data, size, m) != Error::None) return RoundTrip::NotAMessage;
    std::vector<uint8_t> wire;
    if (encode(m, wire) != Error::None) return RoundTrip::Broken;
    Message again;
    if (decode(wire, again) != Error::None) return RoundTrip::Broken;
    // BITS travel as OCTET STRING, so a received BIT STRING comes back as one.
    for (auto& b : m.bindings)
        if (b.value.syntax == Syntax::Bits) b.value.syntax = Syntax::OctetString;
    return again == m ? RoundTrip::Holds : RoundTrip::Broken;
}

}  // namespace snmpber
