// Log lines of the daemon go to standard error, one line per call:
// "snmpsvc: LEVEL: text". When standard error is the journal's stream
// (JOURNAL_STREAM names its device and inode), each line starts with its
// syslog priority too ("<3>" error, "<4>" warning, "<6>" info, "<7>" debug),
// so that the journal files it at that priority.
#pragma once

namespace snmpsvc {

enum class LogLevel { Error, Warning, Info, Debug };

void SetLogLevel(LogLevel level);
void Log(LogLevel level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace snmpsvc
