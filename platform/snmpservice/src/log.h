// Log lines of the daemon go to standard error, one line per call:
// "snmpsvc: LEVEL: text". When standard error is the journal's stream
// (JOURNAL_STREAM names its device and inode), each line starts with its
// syslog priority too ("<3>" error, "<4>" warning, "<6>" info, "<7>" debug),
// so that the journal files it at that priority.
//
// Lines that a peer can cause at will go through LogPeer: per kind and
// source, a few lines per interval, then one line with the number held back
// (ratelimit::LineLimiter), so that no flood fills the disk.
#pragma once

#include <cstdint>
#include <string>

namespace snmpsvc {

enum class LogLevel { Error, Warning, Info, Debug };

void SetLogLevel(LogLevel level);
void Log(LogLevel level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The kinds of lines a peer can cause at will, each limited on its own.
enum class PeerLine {
    RefusedManager,
    Malformed,
    BadVersion,
    IgnoredPdu,
    UnknownCommunity,
    ReadOnlySet,
    NoAnswerInTime,
    LateAnswer,
    ReplyFailed,
    Unencodable,
    TooBig,
    UndoFailed,
    AnsweredFalse,
    MalformedAnswer,
    Count
};

// As Log, for a line of `kind` caused by `source` (a manager's address, an
// agent's name): written while that kind's limiter admits a line from the
// source, else counted; the count is written as one line before the next
// line admitted. A line of a level not logged counts for nothing.
void LogPeer(PeerLine kind, LogLevel level, const std::string& source, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// The most lines LogPeer writes for one kind in any minute, whatever the
// number of sources.
uint64_t PeerLinesPerMinute();

}  // namespace snmpsvc
