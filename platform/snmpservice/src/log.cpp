#include "log.h"

#include <locks/mutex.h>
#include <ratelimit/linelimiter.h>

#include <sys/stat.h>

#include <atomic>
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace snmpsvc {

static std::atomic<LogLevel> g_level{LogLevel::Info};
// Guards no field: one line at a time on standard error. Any thread logs; a
// leaf lock, taken under the service's locks and with none taken under it
// (a kind's limiter is asked before, not under it).
static qv::Mutex g_logMutex;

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

void Write(LogLevel level, const char* line) {
    static const char* const names[] = {"error", "warning", "info", "debug"};
    static const char* const priorities[] = {"<3>", "<4>", "<6>", "<7>"};
    assert(size_t(level) < std::size(names));
    qv::MutexLock lock(g_logMutex);
    static const bool journal = StderrIsJournal();
    fprintf(stderr, "%ssnmpsvc: %s: %s\n", journal ? priorities[int(level)] : "", names[int(level)], line);
    fflush(stderr);
}

void WriteFormatted(LogLevel level, const char* fmt, va_list ap) {
    char line[1024];
    vsnprintf(line, sizeof line, fmt, ap);
    Write(level, line);
}

ratelimit::LineLimiter& Limiter(PeerLine kind) {
    static ratelimit::LineLimiter limiters[] = {
        ratelimit::LineLimiter("refused managers"),   ratelimit::LineLimiter("malformed datagrams"),
        ratelimit::LineLimiter("bad versions"),       ratelimit::LineLimiter("ignored PDUs"),
        ratelimit::LineLimiter("unknown communities"), ratelimit::LineLimiter("Sets with a read-only community"),
        ratelimit::LineLimiter("requests not answered in time"), ratelimit::LineLimiter("late answers"),
        ratelimit::LineLimiter("replies not sent"),   ratelimit::LineLimiter("responses not encoded"),
        ratelimit::LineLimiter("responses too big"),  ratelimit::LineLimiter("failed undos"),
        ratelimit::LineLimiter("requests answered FALSE"), ratelimit::LineLimiter("malformed answers"),
    };
    static_assert(std::size(limiters) == size_t(PeerLine::Count));
    assert(kind < PeerLine::Count);   // Count only counts the kinds
    return limiters[int(kind)];
}

}  // namespace

void SetLogLevel(LogLevel level) {
    g_level = level;
}

void Log(LogLevel level, const char* fmt, ...) {
    if (level > g_level.load())
        return;
    va_list ap;
    va_start(ap, fmt);
    WriteFormatted(level, fmt, ap);
    va_end(ap);
}

void LogPeer(PeerLine kind, LogLevel level, const std::string& source, const char* fmt, ...) {
    if (level > g_level.load())
        return;
    std::string report;
    if (!Limiter(kind).Admit(source, ratelimit::Clock::now(), report))
        return;
    if (!report.empty())
        Write(level, report.c_str());
    va_list ap;
    va_start(ap, fmt);
    WriteFormatted(level, fmt, ap);
    va_end(ap);
}

uint64_t PeerLinesPerMinute() {
    return Limiter(PeerLine::UnknownCommunity).Bound(std::chrono::minutes(1));
}

}  // namespace snmpsvc
