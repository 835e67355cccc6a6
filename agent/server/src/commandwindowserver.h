// The server's end of the command window: the command thread that runs the
// clients' commands, the callbacks to clients, and the notification thread
// that tells the clients when another one registers or leaves.
#pragma once

#include <win32/windows.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <windowcodec.h>
#include <dllsupport/filemapping.h>
#include <dllsupport/workerthread.h>
#include <locks/mutex.h>
#include "agentserver.h"

// Thread messages of the notification thread; lParam is the handle of the
// session concerned (the session itself may be gone when the message is
// handled).
inline constexpr UINT MSG_CLIENT_CONNECTED = WM_USER + 11;
inline constexpr UINT MSG_CLIENT_DISCONNECTED = WM_USER + 12;

// ---------------------------------------------------------------------------
// Callback rounds follow the rules written beside CW_ROUND_MASK in
// commandwindow.h; the server bounds each round by the setting below.

// Settings of the server under HKEY_LOCAL_MACHINE SERVER_SETTINGS_KEY.
// How long the server waits for a client's answer to one callback, in
// milliseconds (REG_DWORD, or decimal text).
inline constexpr char CALLBACK_TIMEOUT_VALUE[] = "Callback Timeout";
inline constexpr DWORD DEFAULT_CALLBACK_TIMEOUT_MS = 3000;
inline constexpr DWORD MIN_CALLBACK_TIMEOUT_MS = 10;
inline constexpr DWORD MAX_CALLBACK_TIMEOUT_MS = 600000;
// The setting, read from the registry; the default when missing or unusable.
DWORD ReadCallbackTimeout();
// How often an idle command thread repairs the window's header.
inline constexpr DWORD HEADER_REPAIR_INTERVAL_MS = 50;
// How often it looks whether dropped clients' private events are held no
// more, and how many names it keeps for that.
inline constexpr DWORD STALE_EVENT_CHECK_MS = 1000;
inline constexpr size_t MAX_WATCHED_EVENTS = 256;

// ---------------------------------------------------------------------------

// The command thread without a window: callbacks are not implemented here.
class CommandChannel : public ChannelThread {
public:
    ~CommandChannel() override;
    int OnMessage(const MSG& message) override;
    // command, the client's private event, record, length, out code -> the
    // client's result word.
    virtual uint32_t SendCallback(uint32_t command, HANDLE event, void* record, uint32_t length, uint32_t* code)
        REQUIRES(g_serverGate);
};

class CommandWindowServer : public CommandChannel {
public:
    CommandWindowServer();
    ~CommandWindowServer() override;

    // Starts the command thread, creates the events and the window. The
    // mutex is the server's (kept, not closed here); without one the server
    // creates its own. 1 or 0.
    virtual int CreateChannel(HANDLE mutex);
    // The caller holds the gate (a serving thread); the command thread never
    // calls back.
    uint32_t SendCallback(uint32_t command, HANDLE event, void* record, uint32_t length, uint32_t* code) override
        REQUIRES(g_serverGate);
    // The command thread's handler of the notification event.
    int OnSignalled(HANDLE* signalled) override;
    void OnCommand(HANDLE* signalled);
    // Idle command thread: repairs the window, removes stale private events.
    void OnThreadStart() override;
    void OnTimeout() override;
    // The private event of a client dropped while its process may still
    // live: its file is removed once no process holds it any more.
    void WatchDroppedClientEvent(const std::string& name) EXCLUDES(staleLock_);

    void SetCallbackTimeout(DWORD ms) { callbackTimeout_ = ms; }
    DWORD CallbackTimeout() const { return callbackTimeout_; }
    CommandWindow* Window() const { return window_; }
    // The session whose callback was last given up, and why; client 0 when
    // none. Cleared by TakeAbandoned.
    struct Abandoned {
        AgentHandle client = 0;
        bool timedOut = false;   // no answer within the bound; else the round failed
    };
    Abandoned TakeAbandoned() EXCLUDES(roundLock_);

private:
    // The steps of CreateChannel: the access rights the clients get, the
    // server's mutex (or one of its own, created held), the events and the
    // window.
    bool DescribeClientAccess();
    bool UseOrCreateMutex(HANDLE mutex);
    bool CreateNamedObjects();
    // Magic, size and version written again; a reserved word outside any
    // round reset to 0.
    void RepairWindow();
    void RemoveStaleEvents() EXCLUDES(staleLock_);
    // The steps of one command: the record copied out of the window (size 0:
    // nothing copied), let in by the server's gate, run, its answer written
    // back, the window's round word settled.
    void CopyRecordIn(uint32_t size);
    void RunAdmitted(uint32_t command, uint32_t argument, uint32_t size) REQUIRES(g_serverGate);
    uint32_t RunCommand(uint32_t command, uint32_t argument, uint32_t* code) REQUIRES(g_serverGate);
    // Registration opens the client's private event first: without it,
    // RC_CONNECT_FAILED.
    uint32_t RunRegistration(uint32_t argument, uint32_t* code) REQUIRES(g_serverGate);
    void Answer(uint32_t size, uint32_t result, uint32_t code);
    // A round word that no round owns set back to 0.
    void ClearRoundWord() REQUIRES(g_serverGate);
    uint32_t NextRound() REQUIRES(g_serverGate) EXCLUDES(roundLock_);
    // The steps of one callback: the record written and the round opened,
    // the client signalled and its answer awaited within the bound, then the
    // answer taken (or the client marked abandoned) and the round closed.
    enum class Outcome { Answered, Silent, Failed };
    uint32_t OpenCallbackRound(uint32_t command, AgentHandle client, const void* record, uint32_t length)
        REQUIRES(g_serverGate);
    Outcome AwaitAnswer(uint32_t round, HANDLE event) REQUIRES(g_serverGate);
    uint32_t CollectAnswer(uint32_t round, AgentHandle client, Outcome outcome, void* record, uint32_t length,
                           uint32_t* code) REQUIRES(g_serverGate) EXCLUDES(roundLock_);
    // Ends the current round: no command of it runs any more, and the window
    // is free for the next user. Waits (bounded) for a client still writing,
    // then for the command of the round that runs on the command thread.
    void CloseRound(uint32_t round, bool* answered) REQUIRES(g_serverGate);

    SECURITY_DESCRIPTOR eventDescriptor_{};
    SECURITY_DESCRIPTOR windowDescriptor_{};
    SECURITY_ATTRIBUTES eventAttributes_{};
    SECURITY_ATTRIBUTES windowAttributes_{};
    HANDLE mutex_ = nullptr;
    bool ownsMutex_ = false;
    HANDLE notificationEvent_ = nullptr;
    HANDLE responseEvent_ = nullptr;
    HANDLE callbackResponseEvent_ = nullptr;
    FileMapping mapping_;
    CommandWindow* window_ = nullptr;
    DWORD callbackTimeout_ = DEFAULT_CALLBACK_TIMEOUT_MS;
    // The command thread's copy of the record it runs.
    alignas(8) uint8_t record_[CW_PAYLOAD_SIZE] = {};

    // Which commands may run, and the round in progress, are the server
    // gate's (servergate.h). roundLock_ guards the two fields below; it is
    // taken alone, under no other lock but the gate.
    qv::Mutex roundLock_ ACQUIRED_AFTER(g_serverGate);
    uint32_t lastRound_ GUARDED_BY(roundLock_) = 0;
    Abandoned abandoned_ GUARDED_BY(roundLock_);

    // Names of dropped clients' private events, until their files are gone:
    // added under the gate, looked at by the idle command thread without it.
    // Taken alone, under no other lock but the gate.
    qv::Mutex staleLock_ ACQUIRED_AFTER(g_serverGate);
    std::vector<std::string> staleCandidates_ GUARDED_BY(staleLock_);
    std::chrono::steady_clock::time_point nextStaleCheck_ GUARDED_BY(staleLock_){};
};

class NotificationThread : public WorkerThread {
public:
    ~NotificationThread() override;
    int OnMessage(const MSG& message) override;
    // Starts the thread. `mutex` is not kept: each notification takes the
    // running server's mutex afresh.
    virtual int Start(HANDLE mutex);

private:
    using WorkerThread::Start;
};

// ---------------------------------------------------------------------------

// The command window server of the running agent, or null.
CommandWindowServer* CommandWindowServer_Get();

// Sends the session's client a CallbackRecord; nothing when the session has
// no private event. A client whose callback fails or times out is dropped.
uint32_t RequestCallback(ClientSession* session, TableEntryInstanceHandle row, uint32_t data, uint32_t window,
                         uint32_t message, uint32_t callback, uint32_t flag, uint32_t cookie, uint32_t* code)
    REQUIRES(g_serverGate);

int NotificationThread_OnMessage(const MSG& message);
void PostClientAppeared(ClientSession* session) REQUIRES(g_serverGate);
void PostClientGone(ClientSession* session) REQUIRES(g_serverGate);
// EVT_SYSTEM with `value` to every registered client but the one concerned.
void AgentServer_NotifyOtherClients(AgentHandle concerned, uint32_t value) REQUIRES(g_serverGate);
void AgentServer_NotifyAllClients(uint32_t value);

// The command window and the notification thread as the server core sees
// them; installed into the core by the shared library.
std::unique_ptr<ClientHub> MakeCommandWindowHub();
