// Reading and parsing the /proc files that snapshots are made of.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qvth {

// The folder read instead of /proc (QUORVIX_PROC_ROOT), without a trailing "/".
std::string ProcRoot();

// Reads a whole file (of any length) into `out`; false with errno set.
bool ReadWhole(const std::string& path, std::string& out);

// The numeric entries of a folder (process or thread ids), ascending.
std::vector<uint32_t> NumericEntries(const std::string& dir);

// The fields of a stat line that snapshots use.
struct StatLine {
    std::string comm;       // between the first "(" and the last ")"
    char state = 0;
    uint32_t ppid = 0;
    int nice = 0;
    uint32_t threads = 0;
    uint64_t startTime = 0;
    uint32_t policy = 0;    // 0 when the line is too short to carry it
};
// False for a line that cannot be parsed.
bool ParseStat(std::string_view text, StatLine& out);

// Base priority of a process from its policy and the nice of its main thread.
int32_t BasePriority(uint32_t policy, int nice);

// One line of a maps file.
struct MapsLine {
    uint64_t start = 0, end = 0;
    bool exec = false;
    uint64_t dev = 0;       // makedev(major, minor)
    uint64_t inode = 0;
    std::string_view path;  // as the file shows it; empty for anonymous memory
};
// Calls `fn` for each parsable line of a maps file.
template <typename Fn>
void ForEachMapsLine(std::string_view text, Fn&& fn);
bool ParseMapsLine(std::string_view line, MapsLine& out);

// 32 bits from a file's device and inode.
uint32_t ModuleId(uint64_t dev, uint64_t inode);

// A path in the form the maps file shows it: a newline as "\012".
std::string MapsForm(std::string_view path);

template <typename Fn>
void ForEachMapsLine(std::string_view text, Fn&& fn) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        MapsLine m;
        if (ParseMapsLine(line, m)) fn(m);
    }
}

}  // namespace qvth
