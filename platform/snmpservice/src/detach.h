// Running as a detached service that tells its caller the truth: the caller
// waits until the daemon serves or gives up, and exits with that outcome.
#pragma once

namespace snmpsvc {

// The detached daemon's side of the report to the process that started it.
class Detachment {
public:
    // Forks. The starting process never returns from here: it exits 0 once
    // the daemon reports that it serves, and otherwise with the daemon's own
    // exit status (1 when it ended by a signal), after the daemon has
    // printed why on the standard error both share. The daemon returns in a
    // session of its own, its working folder "/", still holding the
    // caller's standard streams. False (logged) when it cannot fork.
    bool Begin();
    ~Detachment();

    // The port is bound and every agent has started or been refused: the
    // standard streams go to /dev/null and the starting process exits 0.
    void Serving();

private:
    int report_ = -1;   // write end of the pipe to the starting process
};

}  // namespace snmpsvc
