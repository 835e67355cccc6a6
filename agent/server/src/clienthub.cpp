// Callbacks to clients, the system notifications, and the command window
// with the notification thread as the server core's client hub.
#include "clientsession.h"
#include "commandwindowserver.h"
#include "servergate.h"
#include "startupreport.h"

#include <dllsupport/mutexlock.h>

#include <memory>
#include <new>
#include <vector>

namespace {

// The running hub's notification thread, which Post uses to find where to send. Start sets it only
// after both threads are up, and Stop clears it first. A client that appears or leaves while it is
// null is not announced.
NotificationThread* g_notificationThread = nullptr;

// Copies the client handles so a caller can call clients back while sessions leave the list. Each
// handle is looked up again with ClientSession_Find before use, so a session dropped mid-round is
// skipped rather than touched.
std::vector<AgentHandle> ClientHandles(const AgentServer& server) REQUIRES(g_serverGate) {
    std::vector<AgentHandle> handles;
    handles.reserve(server.clients.size());
    for (const ClientSession* c : server.clients)
        handles.push_back(c->handle);
    return handles;
}

// No answer in time, or the round failed: the client is dropped, said once,
// and the agent goes on.
void DropAbandoned(CommandWindowServer& server, const CommandWindowServer::Abandoned& gone)
    REQUIRES(g_serverGate) {
    // A client may come back and be dropped again and again.
    static ratelimit::LineLimiter dropped("dropped clients");
    // The abandoned client is named by handle. If it has already left, or was dropped earlier, the
    // lookup fails and nothing is reported or dropped a second time.
    ClientSession* s = ClientSession_Find(gone.client);
    if (!s)
        return;
    // timedOut separates a callback that was not answered within the callback time-out from one
    // that could not be delivered. Both reports pass through the same limiter, keyed by the
    // client's name.
    if (gone.timedOut)
        ReportPeerProblem(dropped, s->name, "client %u (\"%s\") dropped: callback not answered within %u ms",
                          unsigned(s->id), s->name, unsigned(server.CallbackTimeout()));
    else
        ReportPeerProblem(dropped, s->name, "client %u (\"%s\") dropped: its callback could not be delivered",
                          unsigned(s->id), s->name);
    // The private event's name goes to the command window's watch before the session is dropped,
    // because ClientSession_Drop frees the session and its name with it.
    server.WatchDroppedClientEvent(s->privateEventName);
    ClientSession_Drop(s);
}

// The message carries the session's handle, not its address, so the notification thread resolves
// it later and a session gone by then is never dereferenced. When the thread reports id 0, nothing
// is posted.
void Post(ClientSession* session, UINT message) REQUIRES(g_serverGate) {
    if (!session || !AgentServer_Current() || !g_notificationThread)
        return;
    const DWORD thread = g_notificationThread->ThreadId();
    if (thread)
        PostThreadMessageA(thread, message, 0, static_cast<LPARAM>(session->handle));
}

class CommandWindowHub : public ClientHub {
public:
    // Destruction runs Stop, so a hub released without an explicit Stop still ends both threads.
    // Stop on an already empty hub resets nothing.
    ~CommandWindowHub() override { Stop(); }

    // Both objects are allocated before anything starts. On any failure the locals free whatever
    // was made and the members stay empty, so the hub holds both threads or neither. The mutex
    // handle is not owned here.
    int Start(AgentServer& server, HANDLE mutex) override {
        (void)server;
        auto window = std::unique_ptr<CommandWindowServer>(new (std::nothrow) CommandWindowServer);
        auto notify = std::unique_ptr<NotificationThread>(new (std::nothrow) NotificationThread);
        if (!window || !notify)
            return 0;
        window->SetCallbackTimeout(ReadCallbackTimeout());
        // Ids restart before the channel exists, so the first client of this server gets id 2.
        ClientSession_ResetIds();
        if (!window->CreateChannel(mutex))
            return 0;
        if (!notify->Start(mutex))
            return 0;
        // The members and the global are set only after both starts succeed, so Post never sees a
        // half-started hub.
        window_ = std::move(window);
        notify_ = std::move(notify);
        g_notificationThread = notify_.get();
        return 1;
    }

    // The global is cleared only when it points at this hub's thread, and it is cleared before
    // that thread is destroyed.
    void Stop() override {
        // The notification thread before the command window.
        if (g_notificationThread == notify_.get())
            g_notificationThread = nullptr;
        notify_.reset();
        window_.reset();
    }

    // Unlike ClientSession_Drop, this does not take the session out of the server's client list;
    // that stays the caller's job.
    void DestroySession(ClientSession* session) override REQUIRES(g_serverGate) {
        if (!session)
            return;
        ClientSession_Destruct(*session);
        delete session;
    }

    // Calls back with the window, message and callback token the client gave at registration; the
    // code written by the call is discarded.
    void RequestCallback(ClientSession* session, TableEntryInstanceHandle row, uint32_t data, uint32_t flag,
                         uint32_t cookie) override REQUIRES(g_serverGate) {
        if (!session)
            return;
        uint32_t code = 0;
        ::RequestCallback(session, row, data, session->window, session->message, session->callbackToken, flag,
                          cookie, &code);
    }

    // Delegates to AgentServer_NotifyAllClients, which takes the named mutex and the gate itself.
    void NotifyAllClients(uint32_t value) override { AgentServer_NotifyAllClients(value); }

private:
    std::unique_ptr<CommandWindowServer> window_;
    std::unique_ptr<NotificationThread> notify_;
};

}  // namespace

// The ClientHubFactory that serves clients through the command window and the notification thread.
std::unique_ptr<ClientHub> MakeCommandWindowHub() {
    return std::make_unique<CommandWindowHub>();
}

// Returns 0 without sending when there is no command window server, when the session's tag is not
// CLIENT_SESSION_TAG, or when it has no private event. Otherwise it fills a CallbackRecord and
// sends it as CW_CALLBACK on the client's private event. A client the window abandoned during the
// round is dropped afterwards, with the gate still held.
uint32_t RequestCallback(ClientSession* session, TableEntryInstanceHandle row, uint32_t data, uint32_t window,
                         uint32_t message, uint32_t callback, uint32_t flag, uint32_t cookie, uint32_t* code) {
    CommandWindowServer* server = CommandWindowServer_Get();
    if (!session || !server || session->tag != CLIENT_SESSION_TAG || !session->privateEvent)
        return 0;
    CallbackRecord record{};
    record.agent = session->handle;
    record.instance = row;
    record.window = window;
    record.message = message;
    record.callbackToken = callback;
    record.data = data;
    record.event = flag;
    record.cookie = cookie;
    // The client may disconnect from inside its callback: afterwards only
    // the handle is used, never the session, and the event is held here
    // until the round is over.
    const SharedHandle event = session->privateEvent;
    // The result from SendCallback is returned unchanged, even when a client is dropped just
    // after.
    const uint32_t result = server->SendCallback(CW_CALLBACK, event.get(), &record, sizeof record, code);
    if (const CommandWindowServer::Abandoned gone = server->TakeAbandoned(); gone.client)
        DropAbandoned(*server, gone);
    return result;
}

void PostClientAppeared(ClientSession* session) {
    Post(session, MSG_CLIENT_CONNECTED);
}

void PostClientGone(ClientSession* session) {
    Post(session, MSG_CLIENT_DISCONNECTED);
}

// Calls back every client except the concerned one. The concerned client's handle goes as data,
// with EVT_SYSTEM as the flag and `value` as the cookie. A client that left before its turn is
// skipped by the lookup.
void AgentServer_NotifyOtherClients(AgentHandle concerned, uint32_t value) {
    AgentServer* server = AgentServer_Current();
    if (!server)
        return;
    // Clients may leave or be dropped during the round: walk a copy.
    for (AgentHandle h : ClientHandles(*server)) {
        if (h == concerned)
            continue;
        if (ClientSession* s = ClientSession_Find(h)) {
            uint32_t code = 0;
            RequestCallback(s, 0, concerned, s->window, s->message, s->callbackToken, EVT_SYSTEM, value, &code);
        }
    }
}

// Unlike AgentServer_NotifyOtherClients, this takes the named mutex and then the gate for the
// whole round. It reaches every client, passes data 0, and notifies nobody if the mutex cannot be
// acquired.
void AgentServer_NotifyAllClients(uint32_t value) {
    AgentServer* server = AgentServer_Current();
    if (!server)
        return;
    MutexLock lock;
    if (!lock.Acquire(server->mutex))
        return;
    const GateHold held;
    for (AgentHandle h : ClientHandles(*server)) {
        if (ClientSession* s = ClientSession_Find(h)) {
            uint32_t code = 0;
            RequestCallback(s, 0, 0, s->window, s->message, s->callbackToken, EVT_SYSTEM, value, &code);
        }
    }
}
