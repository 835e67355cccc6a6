// What stands behind setURL: the page table, the site base setting and the
// start of the desktop's opener.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The page name of `code`: a table entry, or "index".
const char* PageName(uint32_t code);

// The site base from the setting (or the built-in one), ending with a
// slash; nothing when the setting holds no usable address, which is then
// reported on standard error.
std::optional<std::string> ConfiguredSiteBase();

// Opens the site base, `pageName` and ".html"; non-zero when the opener
// started.
int OpenSitePage(const char* pageName);

// Starts the desktop's opener with `address` as its only argument; non-zero
// when it started, otherwise 0 after a warning on standard error that names
// the address.
int LaunchDefaultBrowser(const char* extension, const std::string& address);
