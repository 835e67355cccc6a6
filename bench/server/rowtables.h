// The agent server's two test tables for benchmarks: qvTestTable (1,000
// rows) and qvTestRowTable (10,000 rows) of QUORVIX-TEST-MIB under
// 1.3.6.1.4.1.32473.3, served in this process or by the SNMP service daemon
// with rows made by snmpset as a manager makes them.
#pragma once

#include <testsupport/netsnmp.h>
#include <testsupport/testsupport.h>
#include <registry/winreg.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qvbench {

using Ids = std::vector<UINT>;

extern const Ids kSmallEntry;   // qvTestEntry, 3 columns
extern const Ids kLargeEntry;   // qvTestRowEntry, 4 columns

// The agent server's subtree list: 1.3.6.1.4.1.32473.3 with QUORVIX-TEST-MIB.
void WriteSubtreeList();

Ids Cat(Ids a, std::initializer_list<UINT> b);
// ".1.3.6..."
std::string Dotted(const Ids& oid);

// The SNMP service daemon with the agent server on a free loopback port of a
// fresh hive; community private (read and write). Tables filled
// when asked, by snmpset, forty rows to a request.
struct Daemon {
    explicit Daemon(bool smallTable = true, bool largeTable = true);
    ~Daemon();
    bool Fill(const Ids& entry, UINT n);

    std::unique_ptr<qvtest::IsolatedSystem> sys;
    qvtest::TempDir tmp;
    std::unique_ptr<qvtest::Child> child;
    std::string target;   // 127.0.0.1:port
    int port = 0;
    bool ok = false;
};

}  // namespace qvbench
