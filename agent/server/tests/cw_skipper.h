// A client in this process that writes commands into the server's command
// window without ever taking the named mutex, as any process admitted to
// the window can. Its callbacks are answered at once by a thread of its own,
// whatever session they name. Used by the tests of such clients and by the
// command window's fuzz target, which runs the server's OnCommand itself.
#pragma once

#include "clientsession.h"
#include "commandwindowserver.h"

#include <windowcodec.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace cwtest {

class Skipper {
public:
    // Opens the server's events and makes a private event of its own;
    // `ok()` tells whether all of them are there.
    Skipper() {
        notify_ = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, CW_NOTIFICATION_EVENT_NAME);
        response_ = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, CW_RESPONSE_EVENT_NAME);
        cbResponse_ = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, CW_CALLBACK_RESPONSE_EVENT_NAME);
        eventName_ = PrivateEventName(0x5c1, GetCurrentThreadId(), GetCurrentProcessId());
        private_ = CreateEventA(nullptr, TRUE, FALSE, eventName_.c_str());
        if (ok())
            answerer_ = std::thread([this] { AnswerCallbacks(); });
    }
    ~Skipper() {
        stop_ = true;
        if (answerer_.joinable())
            answerer_.join();
        for (HANDLE h : {notify_, response_, cbResponse_, private_})
            if (h)
                CloseHandle(h);
    }
    Skipper(const Skipper&) = delete;
    Skipper& operator=(const Skipper&) = delete;

    bool ok() const { return notify_ && response_ && cbResponse_ && private_ && Window(); }
    const std::string& eventName() const { return eventName_; }
    static CommandWindow* Window() {
        CommandWindowServer* s = CommandWindowServer_Get();
        return s ? s->Window() : nullptr;
    }

    // Writes one command as a sender would and lets the server's command
    // thread run it; the reply is waited for `waitMs` (a refused command gets
    // none). False when none came; the record then holds what it held.
    bool Send(uint32_t command, void* record, uint32_t size, DWORD waitMs, uint32_t* result = nullptr,
              uint32_t* code = nullptr) {
        Write(command, record, size, 0, 0);
        SetEvent(notify_);
        if (WaitForSingleObject(response_, waitMs) != WAIT_OBJECT_0)
            return false;
        ResetEvent(response_);
        Read(record, size, result, code);
        return true;
    }
    // The same, run on this thread by the server's own handler instead of
    // its command thread; `argument` and `reserved` go into the header.
    // False when the server did not run it (another of its threads was busy
    // with the clients' state); the record then holds what it held. A reply
    // may be overwritten by the server's next callback before it is read:
    // this client, like any that skips the mutex, cannot tell.
    bool Run(uint32_t command, void* record, uint32_t size, uint32_t argument, uint32_t reserved,
             uint32_t* result = nullptr, uint32_t* code = nullptr) {
        Write(command, record, size, argument, reserved);
        ResetEvent(response_);
        CommandWindowServer_Get()->OnCommand(nullptr);
        if (WaitForSingleObject(response_, 0) != WAIT_OBJECT_0)
            return false;   // answered commands set the response event
        ResetEvent(response_);
        Read(record, size, result, code);
        return true;
    }

    // Run, sent again while the server does not let it in, a bounded
    // number of times.
    bool RunUntilLetIn(uint32_t command, void* record, uint32_t size, uint32_t* result = nullptr) {
        for (int tries = 0; tries < 1000; ++tries) {
            if (Run(command, record, size, 0, 0, result))
                return true;
            Sleep(1);
        }
        return false;
    }

    // A registration naming this skipper's private event.
    ConnectAgentRequest Registration(const std::string& name) const {
        ConnectAgentRequest r{};
        r.callbackToken = 0x5c1;
        SetPrivateEventName(r, eventName_);
        r.processId = GetCurrentProcessId();
        SetText(r.clientName, name);
        return r;
    }

private:
    void Write(uint32_t command, const void* record, uint32_t size, uint32_t argument, uint32_t reserved) {
        CommandWindow* w = Window();
        std::memcpy(w->payload, record, std::min<size_t>(size, sizeof w->payload));
        StoreHeaderWord(w->header.command, command);
        StoreHeaderWord(w->header.argument, argument);
        StoreHeaderWord(w->header.resultCode, 0);
        StoreHeaderWord(w->header.result, 1);
        if (reserved)
            StoreHeaderWord(w->header.reserved, reserved);
    }
    static void Read(void* record, uint32_t size, uint32_t* result, uint32_t* code) {
        CommandWindow* w = Window();
        if (result)
            *result = LoadHeaderWord(w->header.result);
        if (code)
            *code = LoadHeaderWord(w->header.resultCode);
        std::memcpy(record, w->payload, std::min<size_t>(size, sizeof w->payload));
    }

    // Every open round that wakes this thread is answered, for any session.
    void AnswerCallbacks() {
        while (!stop_) {
            if (WaitForSingleObject(private_, 20) != WAIT_OBJECT_0)
                continue;
            ResetEvent(private_);
            CommandWindow* w = Window();
            const uint32_t round = w ? LoadHeaderWord(w->header.reserved) : 0;
            if (round == 0 || (round & ~CW_ROUND_MASK) != 0 ||
                !ReplaceHeaderWord(w->header.reserved, round, round | CW_ROUND_BUSY))
                continue;
            StoreHeaderWord(w->header.result, 1);
            StoreHeaderWord(w->header.resultCode, 0);
            if (ReplaceHeaderWord(w->header.reserved, round | CW_ROUND_BUSY, round | CW_ROUND_DONE))
                SetEvent(cbResponse_);
        }
    }

    HANDLE notify_ = nullptr, response_ = nullptr, cbResponse_ = nullptr, private_ = nullptr;
    std::string eventName_;
    std::atomic<bool> stop_{false};
    std::thread answerer_;
};

}  // namespace cwtest
