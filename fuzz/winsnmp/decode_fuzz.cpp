// libFuzzer target for the BER decoder: any input either fails cleanly or
// decodes to a message that encodes and decodes back to itself.
#include "roundtrip.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (snmpber::CheckRoundTrip(data, size) == snmpber::RoundTrip::Broken) std::abort();
    return 0;
}
