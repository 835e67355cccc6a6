// The notification thread: tells the other clients that a client registered
// or left, after the command that did it has been answered.
#include "clientsession.h"
#include "commandwindowserver.h"
#include "servergate.h"

#include <dllsupport/mutexlock.h>

#include <exception>

NotificationThread::~NotificationThread() {
    Stop();
}

int NotificationThread::Start(HANDLE) {
    return WorkerThread::Start() ? 1 : 0;
}

int NotificationThread::OnMessage(const MSG& message) {
    return NotificationThread_OnMessage(message);
}

int NotificationThread_OnMessage(const MSG& message) {
    uint32_t value = 0;
    if (message.message == MSG_CLIENT_CONNECTED)
        value = SYS_CLIENT_CONNECTED;
    else if (message.message == MSG_CLIENT_DISCONNECTED)
        value = SYS_CLIENT_DISCONNECTED;
    else
        return 1;
    AgentServer* server = AgentServer_Current();
    if (!server)
        return 1;
    // A mutex held past the bound loses this notification, not the thread.
    MutexLock lock;
    if (!lock.Acquire(server->mutex, server->queryWaitMs))
        return 1;
    const GateHold held;
    try {
        AgentServer_NotifyOtherClients(static_cast<AgentHandle>(message.lParam), value);
    } catch (const std::exception&) {
        // A failed notification must not end the thread.
    }
    return 1;
}
