// setURL: a page code to the page's address on the configured site.
#include "urlkick.h"

#include "webopen.h"

#include <iterator>

namespace {

// Indexed by page code; a gap opens "index".
constexpr const char* kPages[] = {
    nullptr,           nullptr,       "download",     "products",
    "maillist",        "sarvea",      "sarveb",       "sarvec",
    "qvWinSNMP",       "peerscope",   "qvTreelumePE", "dll-tessel",
    "qvWinSNMP-utils", "orbika",      "vendra",       "qvmodc",
    "pricelst",        "qvmibkit",    "snmpv3",       "shaper",
    "SNMP-Nook",       nullptr,       "agent",        "tolvik-pp",
};

}  // namespace

const char* PageName(uint32_t code) {
    if (code < std::size(kPages) && kPages[code]) return kPages[code];
    return "index";
}

int OpenSitePage(const char* pageName) {
    std::optional<std::string> base = ConfiguredSiteBase();
    if (!base) return 0;
    return LaunchDefaultBrowser(".html", *base + pageName + ".html");
}

int setURL(uint32_t page) {
    // A C caller must never see an exception; only allocation can throw.
    try {
        return OpenSitePage(PageName(page));
    } catch (...) {
        return 0;
    }
}
