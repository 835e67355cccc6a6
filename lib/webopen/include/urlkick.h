// liburlkick: opens a page of the configured web site in the desktop's
// default browser.
//
// The site base is the REG_SZ value "SiteBase" of HKEY_LOCAL_MACHINE
// "Software\\Quorvix\\UrlKick"; when it is missing, unreadable or of another
// type the base is "https://quorvix.example.org/". A page's address is the
// base (given a final slash when it has none), the page's name and ".html".
//
// The library writes nothing and keeps no state between calls; it may be
// called from several threads at once.
#pragma once

#include <win32/export.h>

#include <stdint.h>

// Opens the page of `page`; a code without a page of its own opens "index".
//
// Answers non-zero when the desktop's opener (xdg-open, searched in PATH)
// was started, and 0 otherwise. Whether a browser then shows the page is
// not known: the call never waits for it. The caller is left without a
// child process to reap. Failures go to standard error: a site base that is
// not an http or https address of a host (without user part, query or
// fragment, blanks, control or non-ASCII characters, at most 2,000
// characters) is named with the setting; a missing opener or a failed start
// prints the warning that names the page's address.
QV_API int setURL(uint32_t page);
