// The texts of the result codes, shared by the client library (its error
// descriptions) and the tests that check them.
#pragma once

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
