// CPU times, load and socket drops, read from the kernel.
#include "measures.h"

#include <testsupport/testsupport.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace trapbench {

namespace {

double Micros(const timespec& t) { return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3; }

double ClockMicros(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return Micros(t);
}

}  // namespace

double ThreadCpuMicros() { return ClockMicros(CLOCK_THREAD_CPUTIME_ID); }

double ProcessCpuMicros() { return ClockMicros(CLOCK_PROCESS_CPUTIME_ID); }

double ChildCpuMicros(pid_t pid) {
    const std::string stat = qvtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    unsigned long utime = 0, stime = 0;
    // After the name: state and eleven fields, then utime and stime.
    if (std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                    &stime) != 2)
        return 0;
    return double(utime + stime) * 1e6 / double(sysconf(_SC_CLK_TCK));
}

double LoadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : 0;
}

// A line: "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref
// pointer drops", the addresses as hex "ADDR:PORT".
long UdpDrops(int port) {
    std::istringstream table(qvtest::ReadFile("/proc/net/udp"));
    std::string line;
    std::getline(table, line);
    long drops = -1;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string sl, local, field;
        fields >> sl >> local;
        const size_t colon = local.find(':');
        if (colon == std::string::npos || std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
        for (int i = 0; i < 10; ++i) fields >> field;
        long n = 0;
        if (fields >> n) drops = std::max<long>(drops, 0) + n;
    }
    return drops;
}

long UdpDropCount::Since() const {
    const long now = UdpDrops(port_);
    return now >= 0 && before_ >= 0 ? now - before_ : -1;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace trapbench
