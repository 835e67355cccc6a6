#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace snmpsvc {

static std::atomic<LogLevel> g_level{LogLevel::Info};
static std::mutex g_logMutex;

void SetLogLevel(LogLevel level) {
    g_level = level;
}

void Log(LogLevel level, const char* fmt, ...) {
    if (level > g_level.load())
        return;
    static const char* const names[] = {"error", "warning", "info", "debug"};
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(g_logMutex);
    fprintf(stderr, "snmpsvc: %s: %s\n", names[int(level)], line);
    fflush(stderr);
}

}  // namespace snmpsvc
