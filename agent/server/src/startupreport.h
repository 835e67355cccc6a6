// Why the agent server refuses to start, or serves less than it was told:
// one line per reason on standard error, naming the key, value or module.
// The SNMP service only learns that SnmpExtensionInit answered FALSE; these
// lines are what an administrator reads to mend the settings. Lines a client
// can cause later go through ReportPeerProblem, which limits them.
#pragma once

#include <win32/windows.h>

#include <ratelimit/linelimiter.h>

#include <string>

// Writes "vendrasrv: " and the formatted text as one line to standard error.
void ReportStartupProblem(const char* format, ...) __attribute__((format(printf, 1, 2)));

// As ReportStartupProblem, for a line that a client application or a peer
// can cause at will once the server runs (a client dropped, again and
// again): written while `kind` admits a line from `source` (the client's
// name or id), else counted; the count comes out as one line of its own
// before the next line admitted, so that no client fills the log.
void ReportPeerProblem(ratelimit::LineLimiter& kind, const std::string& source, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The system's text for an error code (of the registry or the kernel layer),
// or its number.
std::string SystemErrorText(LONG code);

// mibkit's text for this thread's last error, with what went wrong.
std::string MibkitLastErrorText();

// Room for one text value of a subtree's settings, its terminator included:
// OID texts and module names are far shorter, and a longer value is reported
// (TextValueProblem) rather than cut.
inline constexpr DWORD SUBTREE_TEXT_BYTES = 2048;
// Room for the name of a value of the subtree list, its terminator included.
inline constexpr DWORD SUBTREE_NAME_CHARS = 1024;

// Describes why a REG_SZ value could not be read: missing, another type,
// too long, or the registry's error text.
std::string TextValueProblem(LONG code, DWORD type);
