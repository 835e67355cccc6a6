/*
 * Reads /proc-style files and splits their stat and maps lines into the fields that snapshot
 * records are built from. ProcRoot picks the folder, NumericEntries lists the process or thread
 * ids in it, ReadWhole fetches a file, and ParseStat or ParseMapsLine parse its text. ModuleId and
 * MapsForm then give files and paths the forms the records use. No function keeps state between
 * calls, and a parsed maps line's path is a view into the caller's text, which must outlive it.
 */
#include "procfs.h"

#include <cerrno>
#include <cstring>
#include <charconv>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/sysmacros.h>
#include <toolhelp/tlhelp32.h>
#include <unistd.h>
#include <algorithm>

namespace qvth {

// An unset or empty variable gives "/proc". Trailing slashes are removed but a lone "/" stays, so
// "/tmp/x//" becomes "/tmp/x" and callers can append "/" and a pid.
std::string ProcRoot() {
    const char* root = getenv(QUORVIX_PROC_ROOT_ENV);
    std::string r = root && *root ? root : "/proc";
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

// Reads until read returns 0 rather than trusting any size, starting at 4096 bytes and doubling
// whenever the buffer fills. EINTR retries; other errors keep errno across close so callers can
// tell a denied file from a missing one.
bool ReadWhole(const std::string& path, std::string& out) {
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t used = 0;
    out.resize(4096);
    for (;;) {
        ssize_t n = read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            close(fd);
            errno = e;
            return false;
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
        if (used == out.size()) out.resize(out.size() * 2);
    }
    close(fd);
    out.resize(used);
    return true;
}

std::vector<uint32_t> NumericEntries(const std::string& dir) {
    std::vector<uint32_t> ids;
    DIR* d = opendir(dir.c_str());
    if (!d) return ids;
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        uint32_t id = 0;
        auto [end, ec] = std::from_chars(n, n + strlen(n), id);
        // The number must fill the whole name, so ".", "self" and "12a" are skipped, and an id of
        // 0 is dropped.
        if (ec == std::errc() && *end == 0 && id != 0) ids.push_back(id);
    }
    closedir(d);
    std::sort(ids.begin(), ids.end());
    return ids;
}

namespace {

template <typename T>
bool Number(std::string_view s, T& v) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size();
}

// The next blank-separated field of `rest`, consumed.
std::string_view NextField(std::string_view& rest) {
    size_t b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(b);
    size_t e = rest.find(' ');
    std::string_view f = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e);
    return f;
}

}  // namespace

bool ParseStat(std::string_view text, StatLine& out) {
    // The command name may itself hold parentheses, so it runs from the first "(" to the last ")":
    // "100 (we) ird (x) S 1" gives "we) ird (x".
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return false;
    out.comm.assign(text.substr(open + 1, close - open - 1));
    std::string_view rest = text.substr(close + 1);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    // Fields 3 (state) to 41 (policy).
    std::string_view f[39];
    int count = 0;
    while (count < 39) {
        std::string_view v = NextField(rest);
        if (v.empty()) break;
        f[count++] = v;
    }
    // f[k] is stat field k+3, so 20 fields are needed to reach the start time in field 22; "105
    // (short) S 1 2" yields three and fails. The policy in field 41 is optional.
    if (count < 20 || f[0].size() != 1) return false;
    out.state = f[0][0];
    if (!Number(f[1], out.ppid) || !Number(f[16], out.nice) || !Number(f[17], out.threads) ||
        !Number(f[19], out.startTime))
        return false;
    out.policy = 0;
    if (count >= 39 && !Number(f[38], out.policy)) return false;
    return true;
}

int32_t BasePriority(uint32_t policy, int nice) {
    // Policy is tested before nice, so FIFO with nice 19 gives 24. Nice is tested before
    // SCHED_IDLE, so an idle-policy process with nice -15 gives 13.
    if (policy == SCHED_FIFO || policy == SCHED_RR || policy == 6 /* SCHED_DEADLINE */)
        return 24;
    if (nice <= -10) return 13;
    if (nice >= 10 || policy == SCHED_IDLE) return 4;
    return 9;
}

bool ParseMapsLine(std::string_view line, MapsLine& out) {
    std::string_view rest = line;
    std::string_view range = NextField(rest);
    std::string_view perms = NextField(rest);
    std::string_view offset = NextField(rest);
    std::string_view dev = NextField(rest);
    std::string_view inode = NextField(rest);
    size_t dash = range.find('-');
    size_t colon = dev.find(':');
    unsigned major = 0, minor = 0;
    if (dash == std::string_view::npos || perms.size() < 4 || offset.empty() ||
        colon == std::string_view::npos || !Number(inode, out.inode))
        return false;
    auto hex = [](std::string_view s, auto& v) {
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
        return ec == std::errc() && end == s.data() + s.size();
    };
    if (!hex(range.substr(0, dash), out.start) || !hex(range.substr(dash + 1), out.end) ||
        !hex(dev.substr(0, colon), major) || !hex(dev.substr(colon + 1), minor))
        return false;
    out.exec = perms[2] == 'x';
    out.dev = makedev(major, minor);
    size_t b = rest.find_first_not_of(' ');
    // The path keeps its inner spaces, as in "/gone/app (deleted)", and is a view into `line`.
    out.path = b == std::string_view::npos ? std::string_view{} : rest.substr(b);
    return true;
}

uint32_t ModuleId(uint64_t dev, uint64_t inode) {
    uint64_t h = inode * 0x9E3779B97F4A7C15ull ^ (dev + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 29;
    uint32_t id = static_cast<uint32_t>(h ^ (h >> 32));
    return id ? id : 1;   // 0 means "unknown" in process records
}

std::string MapsForm(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        // Only the newline is rewritten, into the four characters \012.
        if (c == '\n') out += "\\012";
        else out += c;
    }
    return out;
}

}  // namespace qvth
