// The server's end of the command window: named objects, the command
// thread, and the callback round trips with their bound.
#include "clientsession.h"
#include "commandwindowserver.h"
#include "servergate.h"

#include <dllsupport/mutexlock.h>
#include <registry/keyutil.h>
#include <registry/winreg.h>

#include <cassert>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

CommandWindowServer* g_commandWindow = nullptr;


uint32_t HandleWord(HANDLE h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }

uint32_t Fail(uint32_t* code, uint32_t c) {
    *code = c;
    return 0;
}

using Clock = std::chrono::steady_clock;

DWORD MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(left);
}

}  // namespace

DWORD ReadCallbackTimeout() {
    return qvregistry::ReadNumber(HKEY_LOCAL_MACHINE, SERVER_SETTINGS_KEY, CALLBACK_TIMEOUT_VALUE,
                                  MIN_CALLBACK_TIMEOUT_MS, MAX_CALLBACK_TIMEOUT_MS, DEFAULT_CALLBACK_TIMEOUT_MS);
}

// ---------------------------------------------------------------------------
// CommandChannel

CommandChannel::~CommandChannel() {
    Stop();
}

int CommandChannel::OnMessage(const MSG& message) {
    // The server posts these to the notification thread only; handled the
    // same way should one arrive here.
    return NotificationThread_OnMessage(message);
}

uint32_t CommandChannel::SendCallback(uint32_t, HANDLE, void*, uint32_t, uint32_t* code) {
    if (code)
        *code = RC_NOT_IMPLEMENTED;
    return 0;
}

// ---------------------------------------------------------------------------
// CommandWindowServer

CommandWindowServer* CommandWindowServer_Get() {
    return g_commandWindow;
}

CommandWindowServer::CommandWindowServer() = default;

void CommandWindowServer::OnThreadStart() {
    // The command thread also wakes while no command comes, to repair what
    // another process wrote over the header.
    waitTimeout_ = HEADER_REPAIR_INTERVAL_MS;
}

CommandWindowServer::~CommandWindowServer() {
    // The command thread first, so that nothing waits on a handle being closed.
    Stop();
    if (g_commandWindow == this)
        g_commandWindow = nullptr;
    if (ownsMutex_ && mutex_)
        CloseHandle(mutex_);
    mutex_ = nullptr;
    for (HANDLE* h : {&notificationEvent_, &responseEvent_, &callbackResponseEvent_}) {
        if (*h)
            CloseHandle(*h);
        *h = nullptr;
    }
    window_ = nullptr;
    // The mapping's view and handle go with mapping_.
}

int CommandWindowServer::CreateChannel(HANDLE mutex) {
    if (!ChannelThread::Start() || !DescribeClientAccess() || !UseOrCreateMutex(mutex))
        return 0;
    const bool made = CreateNamedObjects() && AddWaitHandle(notificationEvent_, this);
    if (made)
        g_commandWindow = this;
    // A mutex of its own was created held, so that no client came first.
    if (ownsMutex_)
        ReleaseMutex(mutex_);
    return made ? 1 : 0;
}

bool CommandWindowServer::DescribeClientAccess() {
    // Every local user (or every member of the client group) may wait for and
    // set the events and map the window for reading and writing; nobody else
    // gets more.
    if (!InitializeSecurityDescriptor(&eventDescriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !AgentServer_SetClientAccess(&eventDescriptor_, SYNCHRONIZE | EVENT_MODIFY_STATE) ||
        !InitializeSecurityDescriptor(&windowDescriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !AgentServer_SetClientAccess(&windowDescriptor_, FILE_MAP_READ | FILE_MAP_WRITE))
        return false;
    eventAttributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &eventDescriptor_, TRUE};
    windowAttributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &windowDescriptor_, TRUE};
    return true;
}

bool CommandWindowServer::UseOrCreateMutex(HANDLE mutex) {
    if (mutex) {
        mutex_ = mutex;
        return true;
    }
    SECURITY_DESCRIPTOR mutexDescriptor{};
    if (!InitializeSecurityDescriptor(&mutexDescriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !AgentServer_SetClientAccess(&mutexDescriptor, SYNCHRONIZE | MUTEX_MODIFY_STATE))
        return false;
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), &mutexDescriptor, TRUE};
    mutex_ = CreateMutexA(&sa, TRUE, CW_MUTEX_NAME);
    if (!mutex_)
        return false;
    ownsMutex_ = true;
    return true;
}

bool CommandWindowServer::CreateNamedObjects() {
    notificationEvent_ = CreateEventA(&eventAttributes_, TRUE, FALSE, CW_NOTIFICATION_EVENT_NAME);
    responseEvent_ = CreateEventA(&eventAttributes_, TRUE, FALSE, CW_RESPONSE_EVENT_NAME);
    callbackResponseEvent_ = CreateEventA(&eventAttributes_, TRUE, FALSE, CW_CALLBACK_RESPONSE_EVENT_NAME);
    if (!notificationEvent_ || !responseEvent_ || !callbackResponseEvent_)
        return false;

    mapping_.mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, &windowAttributes_, PAGE_READWRITE, 0, CW_WINDOW_SIZE, CW_WINDOW_NAME);
    mapping_.size = CW_WINDOW_SIZE;
    if (!mapping_.mapping || !mapping_.Map(FILE_MAP_WRITE, 0, CW_WINDOW_SIZE))
        return false;
    window_ = static_cast<CommandWindow*>(mapping_.view);
    InitCommandWindow(*window_);
    return true;
}

void CommandWindowServer::RepairWindow() {
    if (!window_)
        return;
    RepairHeader(window_->header);
    // Only while no other thread of the server uses the window.
    if (!g_serverGate.TryHold())
        return;
    ClearRoundWord();
    g_serverGate.EndCommand(ServerGate::Admission::Own);
}

void CommandWindowServer::ClearRoundWord() {
    // Outside a callback round the word belongs to no round: whatever a
    // process left there would refuse every later command.
    if (LoadHeaderWord(window_->header.reserved) != 0)
        StoreHeaderWord(window_->header.reserved, 0);
}

void CommandWindowServer::OnTimeout() {
    RepairWindow();
    RemoveStaleEvents();
}

void CommandWindowServer::WatchDroppedClientEvent(const std::string& name) {
    if (name.empty())
        return;
    qv::MutexLock lk(staleLock_);
    if (staleCandidates_.size() >= MAX_WATCHED_EVENTS)
        staleCandidates_.erase(staleCandidates_.begin());
    staleCandidates_.push_back(name);
}

void CommandWindowServer::RemoveStaleEvents() {
    std::vector<std::string> names;
    {
        qv::MutexLock lk(staleLock_);
        const auto now = Clock::now();
        if (staleCandidates_.empty() || now < nextStaleCheck_)
            return;
        nextStaleCheck_ = now + std::chrono::milliseconds(STALE_EVENT_CHECK_MS);
        names.swap(staleCandidates_);
    }
    // Opening a name whose every holder has ended removes its file; one
    // that a live process still holds opens, and is looked at again later.
    std::vector<std::string> held;
    for (const std::string& name : names) {
        if (HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, name.c_str())) {
            CloseHandle(h);
            held.push_back(name);
        } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
            held.push_back(name);
        }
    }
    qv::MutexLock lk(staleLock_);
    for (std::string& name : held) {
        if (staleCandidates_.size() < MAX_WATCHED_EVENTS)
            staleCandidates_.push_back(std::move(name));
    }
}

uint32_t CommandWindowServer::NextRound() {
    qv::MutexLock lk(roundLock_);
    lastRound_ = (lastRound_ + 1) & CW_ROUND_MASK;
    if (lastRound_ == 0)
        lastRound_ = 1;
    return lastRound_;
}

CommandWindowServer::Abandoned CommandWindowServer::TakeAbandoned() {
    qv::MutexLock lk(roundLock_);
    const Abandoned a = abandoned_;
    abandoned_ = Abandoned{};
    return a;
}

int CommandWindowServer::OnSignalled(HANDLE* signalled) {
    OnCommand(signalled);
    return 0;
}

void CommandWindowServer::OnCommand(HANDLE*) {
    ResetEvent(notificationEvent_);
    if (!window_)
        return;
    CommandWindowHeader& header = window_->header;
    RepairHeader(header);
    const uint32_t command = LoadHeaderWord(header.command);
    const uint32_t argument = LoadHeaderWord(header.argument);
    const uint32_t reserved = LoadHeaderWord(header.reserved);
    // A callback's record is the client's answer, not a command's.
    const uint32_t size = command == CW_CALLBACK ? 0 : CommandRecordSize(command);

    CopyRecordIn(size);
    AgentHandle sender = 0;
    std::memcpy(&sender, record_, sizeof sender);
    // Whatever the sender did with the named mutex, the command runs only
    // while no other thread of the server uses the clients' state.
    ServerGate::Admission admission = ServerGate::Admission::Refused;
    if (!g_serverGate.BeginCommand(command, reserved, sender, &admission))
        return;   // not run, window left alone
    RunAdmitted(command, argument, size);
    // Outside a round the word has no owner; no round can open before the
    // gate is given back.
    if (admission == ServerGate::Admission::Own)
        ClearRoundWord();
    g_serverGate.EndCommand(admission);
}

void CommandWindowServer::RunAdmitted(uint32_t command, uint32_t argument, uint32_t size) {
    const StoreLockMark held;
    uint32_t code = RC_SUCCESS;
    const uint32_t result = RunCommand(command, argument, &code);
    Answer(size, result, code);
}

void CommandWindowServer::CopyRecordIn(uint32_t size) {
    // The record is copied out once: the client's other threads (or anybody
    // who can map the window) may write meanwhile, and every check must hold
    // for the data that is used.
    assert(size <= sizeof record_);
    std::memset(record_, 0, sizeof record_);
    if (size != 0)
        std::memcpy(record_, window_->payload, size);
}

uint32_t CommandWindowServer::RunCommand(uint32_t command, uint32_t argument, uint32_t* code) {
    try {
        if (command == CW_CONNECT_AGENT)
            return RunRegistration(argument, code);
        return DispatchCommand(command, record_, argument, code);
    } catch (const std::bad_alloc&) {
        *code = RC_NO_MEMORY;
        return 0;
    }
}

uint32_t CommandWindowServer::RunRegistration(uint32_t argument, uint32_t* code) {
    auto& r = *reinterpret_cast<ConnectAgentRequest*>(record_);
    r.serverWord = 0;
    std::string name;
    HANDLE event = nullptr;
    if (ReadPrivateEventName(r, name))
        event = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
    uint32_t result = 0;
    if (!event) {
        *code = RC_CONNECT_FAILED;
    } else {
        r.serverWord = HandleWord(event);
        result = DispatchCommand(CW_CONNECT_AGENT, record_, argument, code);
    }
    // The handle stays the server's own.
    r.serverWord = 0;
    return result;
}

void CommandWindowServer::Answer(uint32_t size, uint32_t result, uint32_t code) {
    CommandWindowHeader& header = window_->header;
    assert(size <= sizeof record_);
    if (size != 0)
        std::memcpy(window_->payload, record_, size);
    StoreHeaderWord(header.result, result);
    StoreHeaderWord(header.resultCode, code);
    SetEvent(responseEvent_);
}

void CommandWindowServer::CloseRound(uint32_t round, bool* answered) {
    CommandWindowHeader& header = window_->header;
    // The client may be in the middle of writing a command or its answer:
    // it gets the same bound once more, then the server takes the window back.
    const auto grace = Clock::now() + std::chrono::milliseconds(callbackTimeout_);
    if (answered && !*answered) {
        for (;;) {
            uint32_t seen = round;
            if (ExchangeHeaderWord(header.reserved, seen, 0))
                break;
            if (seen == (round | CW_ROUND_DONE)) {
                *answered = true;   // just in time; the caller reads it and closes again
                return;
            }
            if (seen != (round | CW_ROUND_BUSY) || Clock::now() >= grace) {
                // Somebody else's value, or a client that died while writing.
                StoreHeaderWord(header.reserved, 0);
                break;
            }
            Sleep(1);
        }
    } else {
        StoreHeaderWord(header.reserved, 0);
    }
    // A command of the round that already runs finishes first: its reply is
    // in the window, and the state is the holder's again, before it goes on.
    g_serverGate.CloseRound();
}

uint32_t CommandWindowServer::SendCallback(uint32_t command, HANDLE event, void* record, uint32_t length,
                                           uint32_t* code) {
    uint32_t local = 0;
    if (!code)
        code = &local;
    if (length >= CW_PAYLOAD_SIZE)
        return Fail(code, RC_RECORD_TOO_LARGE);
    if (!window_ || !record)
        return Fail(code, RC_CONNECT_FAILED);
    // A command never waits for a client: the command thread calls nobody back.
    assert(GetCurrentThreadId() != ThreadId());
    // The caller normally holds the mutex already; nobody waits past the
    // callback bound for it.
    MutexLock lock;
    if (!lock.Acquire(mutex_, callbackTimeout_))
        return Fail(code, RC_CONNECT_FAILED);
    AgentHandle client = 0;
    if (length >= sizeof client)
        std::memcpy(&client, record, sizeof client);
    const uint32_t round = OpenCallbackRound(command, client, record, length);
    const Outcome outcome = AwaitAnswer(round, event);
    return CollectAnswer(round, client, outcome, record, length, code);
}

uint32_t CommandWindowServer::OpenCallbackRound(uint32_t command, AgentHandle client, const void* record,
                                                uint32_t length) {
    assert(length < CW_PAYLOAD_SIZE);
    CommandWindowHeader& header = window_->header;
    RepairHeader(header);
    const uint32_t round = NextRound();
    g_serverGate.OpenRound(round, client);
    std::memcpy(window_->payload, record, length);
    StoreHeaderWord(header.command, command);
    StoreHeaderWord(header.resultCode, 0);
    StoreHeaderWord(header.result, 1);
    // A signal left by a round that was given up must not end this one.
    ResetEvent(callbackResponseEvent_);
    StoreHeaderWord(header.reserved, round);
    return round;
}

CommandWindowServer::Outcome CommandWindowServer::AwaitAnswer(uint32_t round, HANDLE event) {
    if (!SetEvent(event))
        return Outcome::Failed;
    const auto deadline = Clock::now() + std::chrono::milliseconds(callbackTimeout_);
    for (;;) {
        const DWORD left = MsLeft(deadline);
        if (left == 0)
            return Outcome::Silent;
        const DWORD r = WaitForSingleObject(callbackResponseEvent_, left);
        if (r != WAIT_OBJECT_0)
            return r == WAIT_TIMEOUT ? Outcome::Silent : Outcome::Failed;
        ResetEvent(callbackResponseEvent_);
        if (LoadHeaderWord(window_->header.reserved) == (round | CW_ROUND_DONE))
            return Outcome::Answered;
        // Not this round's answer: keep waiting for it.
    }
}

uint32_t CommandWindowServer::CollectAnswer(uint32_t round, AgentHandle client, Outcome outcome, void* record,
                                            uint32_t length, uint32_t* code) {
    bool answered = outcome == Outcome::Answered;
    if (!answered)
        CloseRound(round, &answered);   // the answer may still come in while the round closes
    if (answered) {
        CommandWindowHeader& header = window_->header;
        const uint32_t result = LoadHeaderWord(header.result);
        *code = LoadHeaderWord(header.resultCode);
        std::memcpy(record, window_->payload, length);
        CloseRound(round, nullptr);
        return result;
    }
    {
        qv::MutexLock lk(roundLock_);
        abandoned_ = Abandoned{client, outcome == Outcome::Silent};
    }
    return Fail(code, RC_CONNECT_FAILED);
}
