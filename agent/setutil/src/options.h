// The command line of vendraset: what each switch asks for.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace vendraset {

// No type letter known for a -m switch: the value then converts to nothing.
inline constexpr uint32_t kNoSyntax = 0;

struct SetUtilityOptions {
    bool printParameters = false;
    bool printVersion = false;
    bool printModules = false;
    bool printClients = false;
    bool printEntries = false;
    bool listColumnValues = false;
    std::string entriesOid;
    // A switch given without a value still counts as given, with the empty text.
    std::optional<std::string> addEntryOid;
    std::optional<std::string> removeEntryOid;
    std::optional<std::string> instanceOid;
    std::vector<std::string> modules;
    std::vector<std::string> objects;
    std::vector<std::string> valueTexts;
    std::vector<uint32_t> valueSyntaxes;
};

// Reads argv[1..argc-1] into `options`. False when the usage is to be shown:
// no argument at all, or a switch letter the program does not take.
bool ParseCommandLine(int argc, const char* const* argv, SetUtilityOptions& options);

// The syntax code of a -m type letter (case matters), kNoSyntax for none.
uint32_t SyntaxOfTypeLetter(char letter);

// The short syntax word of the parameter summary and the set lines.
const char* ShortSyntaxWord(uint32_t syntax);

}  // namespace vendraset
