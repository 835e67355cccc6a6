// Log lines of the daemon go to standard error, one line per call.
#pragma once

namespace snmpsvc {

enum class LogLevel { Error, Warning, Info, Debug };

void SetLogLevel(LogLevel level);
void Log(LogLevel level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace snmpsvc
