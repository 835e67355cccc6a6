// The texts of the agent's result codes, which the client library hands to
// applications. Linked from the protocol library (no installed library
// exports these routines), so not installed with vendraresultcodes.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vendraresultcodes.h"

struct ResultCodeEntry {
    uint32_t code;
    const char* text;
};

// Every code that has a text, in rising order.
std::span<const ResultCodeEntry> ResultCodeTable();

// The text of exactly this code, or nullptr when it has none (no masking:
// callers that want the low 16 bits take them first).
const char* ResultCodeText(uint32_t code);
