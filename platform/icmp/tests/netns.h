// Runs a piece of a test in a child process inside a network namespace of
// its own (loopback up), with the ICMP settings a case needs. Nothing of
// the machine's own network or settings changes.
#pragma once

#include <functional>
#include <string>

namespace qvtest {

struct NetNsSetup {
    bool pingSockets = true;  // admit the process's group to ping sockets
    bool silent = false;      // the host answers no echo requests
    int loMtu = 0;            // loopback's MTU when not 0
    bool dropRawCapability = false;
};

struct NetNsRun {
    bool ran = false;      // false: namespaces are refused here, `output` says why
    std::string output;    // what the body answered, or why it did not run
};

// `body` runs in the child; its answer comes back as `output`. A body
// that crashes or ends early answers "child ended with status N".
NetNsRun RunInNetNs(const NetNsSetup& setup, const std::function<std::string()>& body);

}  // namespace qvtest
