// Tells the service manager when the daemon is ready and when it stops
// (the notification socket of NOTIFY_SOCKET); does nothing without one.
#pragma once

namespace snmpsvc {

class Service;

// Once the port is bound and every agent's start-up has ended.
void NotifyReady(const Service& service);
void NotifyStopping();

}  // namespace snmpsvc
