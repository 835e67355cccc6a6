// libFuzzer target for the BER decoder: any input either fails cleanly or
// decodes to a message that encodes and decodes back to itself.
#include "snmpber/ber.h"

#include <cstdlib>

using namespace snmpber;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Message m;
    if (decode(data, size, m) != Error::None) return 0;
    std::vector<uint8_t> wire;
    if (encode(m, wire) != Error::None) std::abort();
    Message again;
    if (decode(wire, again) != Error::None) std::abort();
    // BITS travel as OCTET STRING, so a received BIT STRING comes back as one.
    for (auto& b : m.bindings)
        if (b.value.syntax == Syntax::Bits) b.value.syntax = Syntax::OctetString;
    if (!(again == m)) std::abort();
    return 0;
}
