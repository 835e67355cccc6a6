#include "log.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace snmpsvc {

static std::atomic<LogLevel> g_level{LogLevel::Info};
static std::mutex g_logMutex;

namespace {

// JOURNAL_STREAM is "DEVICE:INODE" of the stream the service manager gave
// standard error; it is inherited, so it counts only while it still names
// standard error.
bool StderrIsJournal() {
    const char* stream = getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    struct stat st {};
    return stream && sscanf(stream, "%llu:%llu", &dev, &ino) == 2 && fstat(2, &st) == 0 &&
           st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

void SetLogLevel(LogLevel level) {
    g_level = level;
}

void Log(LogLevel level, const char* fmt, ...) {
    if (level > g_level.load())
        return;
    static const char* const names[] = {"error", "warning", "info", "debug"};
    static const char* const priorities[] = {"<3>", "<4>", "<6>", "<7>"};
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(g_logMutex);
    static const bool journal = StderrIsJournal();
    fprintf(stderr, "%ssnmpsvc: %s: %s\n", journal ? priorities[int(level)] : "", names[int(level)], line);
    fflush(stderr);
}

}  // namespace snmpsvc
