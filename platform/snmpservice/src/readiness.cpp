/*
 * Sends state strings to the service manager through sd_notify when built with systemd support,
 * and drops them otherwise. The ready line also reports the bound port and the number of loaded
 * agents.
 */
#include "readiness.h"

#include "log.h"
#include "service.h"

#include <string>

#if QV_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace snmpsvc {

namespace {

void Notify(const std::string& state) {
#if QV_HAVE_SYSTEMD
    // sd_notify reports failure as a negative errno, which is logged as a positive number; a
    // failed notification is only a warning.
    if (const int rc = sd_notify(0, state.c_str()); rc < 0)
        Log(LogLevel::Warning, "cannot notify the service manager: error %d", -rc);
#else
    (void)state;
#endif
}

}  // namespace

void NotifyReady(const Service& service) {
    Notify("READY=1\nSTATUS=listening on port " + std::to_string(service.port()) + " with " +
           std::to_string(service.agentCount()) + " extension agent(s)");
}

void NotifyStopping() {
    Notify("STOPPING=1");
}

}  // namespace snmpsvc
