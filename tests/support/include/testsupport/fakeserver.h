// A stand-in for the agent server's end of the command window, inside the
// test process: it makes the named objects, records every command that
// reaches the window, answers it through a handler, and calls clients back
// the way the server does (one round at a time, numbered in the header's
// reserved word).
#pragma once

#include <win32/windows.h>

#include <windowcodec.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

struct Received {
    uint32_t command;
    std::vector<uint8_t> record;
    uint32_t reserved;
};

class FakeServer {
public:
    // Answers a command in place: returns the result word, sets the code.
    using Handler = std::function<uint32_t(uint32_t command, uint8_t* record, uint32_t& code)>;

    explicit FakeServer(bool validHeader = true) {
        mutex_ = CreateMutexA(nullptr, FALSE, CW_MUTEX_NAME);
        notification_ = CreateEventA(nullptr, TRUE, FALSE, CW_NOTIFICATION_EVENT_NAME);
        response_ = CreateEventA(nullptr, TRUE, FALSE, CW_RESPONSE_EVENT_NAME);
        callbackResponse_ = CreateEventA(nullptr, TRUE, FALSE, CW_CALLBACK_RESPONSE_EVENT_NAME);
        mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, CW_WINDOW_SIZE, CW_WINDOW_NAME);
        window_ = static_cast<CommandWindow*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, CW_WINDOW_SIZE));
        if (validHeader)
            InitCommandWindow(*window_);
        else
            std::memset(window_, 0, sizeof *window_);
        thread_ = std::thread([this] { Loop(); });
    }
    ~FakeServer() {
        stop_ = true;
        thread_.join();
        UnmapViewOfFile(window_);
        for (HANDLE h : {mutex_, notification_, response_, callbackResponse_, mapping_, clientEvent_})
            if (h) CloseHandle(h);
    }

    void SetHandler(Handler h) {
        std::lock_guard<std::mutex> lk(lock_);
        handler_ = std::move(h);
    }
    // Commands reach the window but get no reply.
    void SetSilent(bool silent) { silent_ = silent; }
    std::vector<Received> Commands() {
        std::lock_guard<std::mutex> lk(lock_);
        return received_;
    }
    size_t CommandCount() {
        std::lock_guard<std::mutex> lk(lock_);
        return received_.size();
    }
    CommandWindow* Window() const { return window_; }
    // What the server answers without a handler: handles for connect, open,
    // object look-up and a new row, result 1 for everything.
    static uint32_t DefaultAnswer(uint32_t command, uint8_t* record) {
        if (command == CW_CONNECT_AGENT) reinterpret_cast<ConnectAgentRequest*>(record)->agent = 0x101;
        if (command == CW_OPEN_SUBTREE) reinterpret_cast<OpenSubtreeRequest*>(record)->subtree = 0x201;
        if (command == CW_GET_DATA_HANDLE) reinterpret_cast<GetDataHandleRequest*>(record)->data = 0x301;
        if (command == CW_ADD_TABLE_ENTRY) {
            reinterpret_cast<AddTableEntryRequest*>(record)->tableEntry = 0x401;
            reinterpret_cast<AddTableEntryRequest*>(record)->instance = 0x402;
        }
        return 1;
    }

    HANDLE Mutex() const { return mutex_; }
    const std::string& ClientEventName() const { return eventName_; }

    // Never waited out by a client that answers, however loaded the machine.
    static constexpr DWORD kAnswerBoundMs = 60000;

    struct Answer {
        bool answered = false;
        uint32_t result = 0;
        uint32_t code = 0;
    };
    // One callback round to the connected client, as the server runs it:
    // the mutex held, waiting at most `waitMs` for the answer (a short bound
    // only where the test waits for a client that does not answer).
    Answer Callback(const CallbackRecord& record, DWORD waitMs = kAnswerBoundMs, uint32_t round = 0) {
        Answer a;
        if (WaitForSingleObject(mutex_, kAnswerBoundMs) != WAIT_OBJECT_0) return a;
        if (!round) round = ++lastRound_;
        std::memcpy(window_->payload, &record, sizeof record);
        StoreHeaderWord(window_->header.command, CW_CALLBACK);
        StoreHeaderWord(window_->header.resultCode, 0);
        StoreHeaderWord(window_->header.result, 1);
        ResetEvent(callbackResponse_);
        StoreHeaderWord(window_->header.reserved, round);
        SetEvent(clientEvent_);
        const DWORD r = WaitForSingleObject(callbackResponse_, waitMs);
        if (r == WAIT_OBJECT_0 &&
            LoadHeaderWord(window_->header.reserved) == (round | CW_ROUND_DONE)) {
            a.answered = true;
            a.result = LoadHeaderWord(window_->header.result);
            a.code = LoadHeaderWord(window_->header.resultCode);
        }
        // The round is over whatever happened.
        StoreHeaderWord(window_->header.reserved, 0);
        ResetEvent(callbackResponse_);
        ReleaseMutex(mutex_);
        return a;
    }

private:
    void Loop() {
        while (!stop_) {
            if (WaitForSingleObject(notification_, 20) != WAIT_OBJECT_0) continue;
            ResetEvent(notification_);
            const uint32_t command = LoadHeaderWord(window_->header.command);
            const uint32_t size = CommandRecordSize(command);
            Received rec{command, std::vector<uint8_t>(window_->payload, window_->payload + size),
                         LoadHeaderWord(window_->header.reserved)};
            if (command == CW_CONNECT_AGENT && size) {
                auto* c = reinterpret_cast<ConnectAgentRequest*>(window_->payload);
                std::string name;
                if (ReadPrivateEventName(*c, name) && !clientEvent_) {
                    eventName_ = name;
                    clientEvent_ = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
                }
            }
            Handler h;
            {
                std::lock_guard<std::mutex> lk(lock_);
                received_.push_back(rec);
                h = handler_;
            }
            if (silent_) continue;
            uint32_t code = 0;
            uint32_t result = h ? h(command, window_->payload, code) : DefaultAnswer(command, window_->payload);
            StoreHeaderWord(window_->header.result, result);
            StoreHeaderWord(window_->header.resultCode, code);
            SetEvent(response_);
        }
    }

    HANDLE mutex_ = nullptr, notification_ = nullptr, response_ = nullptr, callbackResponse_ = nullptr;
    HANDLE mapping_ = nullptr, clientEvent_ = nullptr;
    CommandWindow* window_ = nullptr;
    std::string eventName_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    std::mutex lock_;
    Handler handler_;
    std::vector<Received> received_;
    uint32_t lastRound_ = 0;
    std::thread thread_;
};

}  // namespace qvtest
