// What the trap receiver's benchmark reads besides the console: CPU times,
// the load, the kernel's drop count of a UDP socket, percentiles.
#pragma once

#include <sys/types.h>

#include <vector>

namespace trapbench {

// The calling thread's and the whole process's CPU time, in microseconds.
double ThreadCpuMicros();
double ProcessCpuMicros();
// The user and system time of another process so far, in microseconds.
double ChildCpuMicros(pid_t pid);
// The one-minute load average.
double LoadAverage();
// The datagrams the kernel dropped for want of buffer room on the UDP
// sockets bound to `port` (any address), as /proc/net/udp counts them;
// -1 when no such socket is listed.
long UdpDrops(int port);
// The drops on `port` since this was made; -1 when either count is unknown.
class UdpDropCount {
public:
    explicit UdpDropCount(int port) : port_(port), before_(UdpDrops(port)) {}
    long Since() const;

private:
    int port_;
    long before_;
};
// The value at fraction `p` (0..1) of the sorted values; 0 for none.
double Percentile(std::vector<double> v, double p);

}  // namespace trapbench
