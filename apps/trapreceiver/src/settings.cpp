/*
 * Reads the receiver's Startup options through TRegIniFile, falling back to the defaults when a
 * value is missing or, for the notification maximum, when it lies outside 100 to 100,000.
 */
#include "settings.h"

namespace pealix {

int MaximumNotifications(const TRegIniFile& ini) {
    int32_t n = ini.ReadInteger(kStartupSection, "Maximum notifications", kDefaultMaximumNotifications);
    return n >= 100 && n <= 100000 ? n : kDefaultMaximumNotifications;
}

std::string ConsoleCommunity(const TRegIniFile& ini) {
    return ini.ReadString(kStartupSection, "Community", "zarden");
}

bool ReadOption(const TRegIniFile& ini, const char* name, bool def) {
    return ini.ReadInteger(kStartupSection, name, def ? 1 : 0) != 0;
}

}  // namespace pealix
