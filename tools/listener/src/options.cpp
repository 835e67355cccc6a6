// Defaults, settings, command line and the parameter report of askwatch.
#include "listener.h"

#include <stdio.h>
#include <strings.h>


#include <console.h>
#include <registry/keyutil.h>
#include <registry/winreg.h>

ListenerOptions g_options;

// The usage text that PrintUsage prints; the closing empty string marks the end of the table and
// is not printed, so the test's kUsage is all the other lines joined.
const char* const kUsageLines[] = {
    "\n",
    "\nUsage: askwatch [-v] [-c(community)] [-pudp] [-pipx]",
    "\n",
    "\nOptions (No space between switch and parameter):",
    "\n",
    "\n   -v              Display WinSNMP module version.",
    "\n   -c community    Community [default = zarden].",
    "\n   -ludp port      Port number for IP/UDP transport [default = 161].",
    "\n   -lipx port      Port number for IPX transport [default = 36879].",
    "\n   -p              Print parameters.",
    "\n",
    "\nExamples: \n",
    "\nSNMP Listen: askwatch",
    "\nSNMP Listen: askwatch -ludp16100",
    "\nSNMP Listen: askwatch -ludp16100 -lipx16101 -cTersoln",
    "\n",
    "",
};

namespace {

// The built-in defaults, used when neither the registry nor the command line gives a value.
constexpr uint16_t kDefaultUdpPort = 161;
constexpr uint16_t kDefaultIpxPort = 36879;
constexpr const char* kDefaultCommunity = "zarden";

// A port value of the settings key, in either stored form of a number;
// false when it is missing, not a number or out of range.
bool ReadPort(HKEY key, const char* name, uint16_t& out) {
    // A missing value, one of another kind or one above 0xFFFF returns false and leaves `out` as
    // it was, so the caller's earlier value stays.
    const std::optional<DWORD> n = qvregistry::ReadNumber(key, name);
    if (!n || *n > 0xFFFF) return false;
    out = static_cast<uint16_t>(*n);
    return true;
}

// Digits up to the first other character, after optional white space and a
// sign, as atoi reads them; kept in 16 bits.
uint16_t ReadPortText(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = false;
    // Only one sign is taken; "+-5" stops at the second sign and gives 0.
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    // The sum wraps in 32 bits on very long digit strings; only the low 16 bits survive the cast
    // anyway.
    uint32_t n = 0;
    while (*text >= '0' && *text <= '9') n = n * 10u + static_cast<uint32_t>(*text++ - '0');
    // Negation in unsigned arithmetic: "-1" gives n = 1, then 0u - 1 = 0xFFFFFFFF, which the cast
    // turns into 65535; "65537" keeps 65537 - 65536 = 1, and no digits at all give 0.
    if (negative) n = 0u - n;
    return static_cast<uint16_t>(n);
}

}  // namespace

void SetDefaultParameters(ListenerOptions& options) {
    options.udpPort = kDefaultUdpPort;
    options.ipxPort = kDefaultIpxPort;
    options.community = kDefaultCommunity;
    options.printParameters = false;
    options.printVersion = false;

    // Without the settings key the built-in defaults set above stay untouched.
    const qvregistry::ScopedKey key(HKEY_LOCAL_MACHINE, ASKWATCH_SETTINGS_KEY);
    if (!key) return;
    // A community stored as another kind, such as REG_DWORD, yields nothing, so the default
    // community stays.
    if (auto community = qvregistry::ReadText(key.get(), ASKWATCH_COMMUNITY_VALUE)) options.community = *community;
    ReadPort(key.get(), ASKWATCH_UDP_PORT_VALUE, options.udpPort);
    ReadPort(key.get(), ASKWATCH_IPX_PORT_VALUE, options.ipxPort);
}

void ParseOptions(int argc, const char* const* argv, ListenerOptions& options) {
    // argv[0] is skipped; when a switch comes twice, the later one wins.
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Words that start with neither '-' nor '/' are passed over without a message.
        if (!arg || (arg[0] != '-' && arg[0] != '/')) continue;
        // A lone "-" has '\0' here and falls to the default branch, which prints the usage text.
        switch (arg[1]) {
        case 'c':
        case 'C':
            // Everything after the letter is the community; "-c" alone sets an empty community.
            options.community = arg + 2;
            break;
        case 'l':
        case 'L':
            // The comparison ignores case and covers at most three characters, so "-lud" fails on
            // its '\0' and gets the usage text; arg + 5 is read only after all three letters
            // matched.
            if (strncasecmp(arg + 2, "udp", 3) == 0) {
                options.udpPort = ReadPortText(arg + 5);
            } else if (strncasecmp(arg + 2, "ipx", 3) == 0) {
                options.ipxPort = ReadPortText(arg + 5);
            } else {
                PrintUsage(kUsageLines);
            }
            // Any accepted -l switch also turns on the parameter report, so main prints the report
            // twice.
            options.printParameters = true;
            break;
        case 'p':
        case 'P':
            options.printParameters = true;
            break;
        case 'v':
        case 'V':
            options.printVersion = true;
            break;
        default:
            PrintUsage(kUsageLines);
        }
    }
}

// The ports are unsigned 16-bit values promoted to int for %d, so they print as 0..65535.
void PrintParameters(const ListenerOptions& options) {
    printf("\n\nCurrent parameters:\n");
    printf("\nCommunity: %s", options.community.c_str());
    printf("\nIP/UDP listen communication port: %d", options.udpPort);
    printf("\nIPX listen communication port: %d", options.ipxPort);
    printf("\n");
}
