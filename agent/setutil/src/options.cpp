/*
 * Turns the utility's arguments into a SetUtilityOptions record and maps type letters to syntax
 * codes. ParseCommandLine resets the record, then takes each argument that starts with '-' or '/',
 * reading its second character as the switch letter in either case and the rest as the value;
 * arguments of any other form are skipped. Each -m pushes one syntax, from SyntaxOfTypeLetter on
 * the value's first character, and one text, so valueSyntaxes and valueTexts always have the same
 * length. ShortSyntaxWord turns a syntax back into the word shown in the summaries.
 */
#include "options.h"

#include <valuetext.h>
#include <winsnmp/types.h>

namespace vendraset {

// Letters are case-sensitive; both 'i' and 'u' give the integer syntax, and any other letter gives
// kNoSyntax.
uint32_t SyntaxOfTypeLetter(char letter) {
    switch (letter) {
    case 'o': return SNMP_SYNTAX_OCTETS;
    case 'i':
    case 'u': return SNMP_SYNTAX_INT;
    case 'd': return SNMP_SYNTAX_OID;
    case 'g': return SNMP_SYNTAX_GAUGE32;
    case 't': return SNMP_SYNTAX_TIMETICKS;
    case 'c': return SNMP_SYNTAX_CNTR32;
    case 'a': return SNMP_SYNTAX_IPADDR;
    case 'p': return SNMP_SYNTAX_NSAPADDR;
    case 'q': return SNMP_SYNTAX_OPAQUE;
    case 'n': return SNMP_SYNTAX_NULL;
    default: return kNoSyntax;
    }
}

const char* ShortSyntaxWord(uint32_t syntax) {
    // Only the SNMPv1 kinds can be set; any other is a bad syntax here.
    const char* name = syntax < SNMP_SYNTAX_CNTR64 ? valuetext::SyntaxName(syntax, "int, int32") : nullptr;
    // A syntax that SyntaxName has no name for also shows as "bad syntax".
    return name ? name : "bad syntax";
}

bool ParseCommandLine(int argc, const char* const* argv, SetUtilityOptions& options) {
    // The record is reset so that nothing from an earlier use carries over.
    options = SetUtilityOptions{};
    // With no arguments at all, the usage is to be shown.
    if (argc < 2) return false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Null arguments and arguments without '-' or '/' are ignored without an error.
        if (!arg || (arg[0] != '-' && arg[0] != '/')) continue;
        // A lone "-" or "/" has a letter of '\0', which reaches the default case and rejects the
        // command line.
        const char letter = arg[1];
        // Only reached when the letter exists, so arg + 2 stays inside the text.
        const char* value = letter ? arg + 2 : arg + 1;
        switch (letter) {
        case 'v': case 'V': options.printVersion = true; break;
        case 'p': case 'P': options.printParameters = true; break;
        case 'o': case 'O': options.printModules = true; break;
        case 'c': case 'C': options.printClients = true; break;
        case 'e': case 'E':
            options.printEntries = true;
            options.entriesOid = value;
            break;
        case 't': case 'T':
            options.printEntries = true;
            options.listColumnValues = true;
            options.entriesOid = value;
            break;
        // A later -a, -r or -i replaces the earlier value.
        case 'a': case 'A': options.addEntryOid = value; break;
        case 'r': case 'R': options.removeEntryOid = value; break;
        case 'i': case 'I': options.instanceOid = value; break;
        case 'w': case 'W': options.modules.emplace_back(value); break;
        case 's': case 'S': options.objects.emplace_back(value); break;
        case 'm': case 'M': {
            // "-m" alone has no type letter: an unknown type with an empty text.
            const char type = value[0];
            options.valueSyntaxes.push_back(SyntaxOfTypeLetter(type));
            options.valueTexts.emplace_back(type ? value + 1 : value);
            break;
        }
        default:
            // An unknown letter stops parsing; the switches read before it stay in options.
            return false;
        }
    }
    return true;
}

}  // namespace vendraset
