// Where the trap receiver keeps its settings, and the readers of the values
// that need more than a plain number.
#pragma once

#include <registry/inifile.h>

#include <string>

namespace pealix {

inline constexpr const char* kSettingsKey = "SOFTWARE\\Quorvix\\Pealix\\1.0";
inline constexpr const char* kStartupSection = "Startup";

// "Maximum notifications": 100 to 100,000, else (or missing) 10,000.
inline constexpr int kDefaultMaximumNotifications = 10000;
int MaximumNotifications(const TRegIniFile& ini);

// "Community" of the console's context: "zarden" unless set.
std::string ConsoleCommunity(const TRegIniFile& ini);

// A check option: missing or not a number gives `def`; 0 clears, any other
// number checks.
bool ReadOption(const TRegIniFile& ini, const char* name, bool def);

}  // namespace pealix
