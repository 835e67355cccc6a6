// A bare command-window client for the server's tests: it speaks the
// protocol with nothing but the kernel layer and the record layouts, so the
// tests see exactly the bytes the server writes.
//
// Driven by lines on standard input, answers on standard output:
//   open <transport>            -> @open:ok:<event name> | @open:fail:<step>
//   send <id> <command> <hex>   -> @rep:<id>:<result>:<code>:<hex>   (holds the mutex)
//   raw <id> <command> <hex>    -> the same without the mutex and without
//                                  the round word (a client that skips the rules)
//   mode answer|hold|die <tag>  how the next callbacks are handled -> @ack:<tag>
//   oncb <command> <hex> <tag>  a command to send from inside the next callback -> @ack:<tag>
//   cbsend <id> <command> <hex> -> @cbrep:<id>:...  (from the held callback)
//   cbanswer                    -> @cbanswered:ok|refused  (answers the held callback)
//   lock <tag> / unlock <tag>   holds the mutex / lets it go -> @locked:<tag>:ok|fail, @unlocked:<tag>
//   quit
// Every callback is printed as @cb:<n>:<round>:<hex of the record>.
#include <win32/windows.h>

#include <testsupport/testsupport.h>
#include <windowcodec.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr DWORD kWait = 10000;   // the tool's own bound on every wait

HANDLE g_mutex, g_notify, g_response, g_cbResponse, g_private, g_mapping;
CommandWindow* g_window;
std::mutex g_out;

void Say(const std::string& line) {
    std::lock_guard<std::mutex> lk(g_out);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

using qvtest::Hex;
using qvtest::Unhex;

std::atomic<uint32_t> g_agent{0};   // this client's AgentHandle once registered

bool Claim(uint32_t round) {
    if (round == 0)
        return false;
    return ReplaceHeaderWord(g_window->header.reserved, round, round | CW_ROUND_BUSY);
}

// One command through the window; the caller arranged the right to use it.
std::string RoundTrip(const std::string& tag, uint32_t command, std::vector<uint8_t>& rec) {
    CommandWindowHeader& h = g_window->header;
    std::memcpy(g_window->payload, rec.data(), rec.size());
    StoreHeaderWord(h.command, command);
    StoreHeaderWord(h.resultCode, 0);
    StoreHeaderWord(h.result, 1);
    SetEvent(g_notify);
    if (WaitForSingleObject(g_response, kWait) != WAIT_OBJECT_0)
        return "@" + tag + ":0:timeout:";
    ResetEvent(g_response);
    const uint32_t result = LoadHeaderWord(h.result);
    const uint32_t code = LoadHeaderWord(h.resultCode);
    std::memcpy(rec.data(), g_window->payload, rec.size());
    return "@" + tag + ":" + std::to_string(result) + ":" + std::to_string(code) + ":" + Hex(rec.data(), rec.size());
}

struct Pending {
    uint32_t command;
    std::vector<uint8_t> rec;
    std::string id;
};

std::mutex g_lock;
std::condition_variable g_changed;
std::string g_mode = "answer";
std::deque<Pending> g_onCallback;   // sent from inside the next callback
std::deque<Pending> g_cbSends;      // sent from inside the held callback
bool g_answerHeld = false;
std::atomic<bool> g_stop{false};

// From the callback thread: a command under the round's claim.
void SendInCallback(uint32_t round, Pending& p) {
    if (!Claim(round)) {
        // The server gave the round up: nothing is written.
        Say("@cbrep:" + p.id + ":0:" + std::to_string(RC_CONNECT_FAILED) + ":");
        return;
    }
    const std::string line = RoundTrip("cbrep:" + p.id, p.command, p.rec);
    StoreHeaderWord(g_window->header.reserved, round);
    Say(line);
}

bool Answer(uint32_t round) {
    if (!Claim(round))
        return false;
    StoreHeaderWord(g_window->header.result, 1);
    StoreHeaderWord(g_window->header.resultCode, 0);
    StoreHeaderWord(g_window->header.reserved, round | CW_ROUND_DONE);
    SetEvent(g_cbResponse);
    return true;
}

void CallbackThread() {
    int n = 0;
    while (!g_stop) {
        if (WaitForSingleObject(g_private, 100) != WAIT_OBJECT_0)
            continue;
        ResetEvent(g_private);
        uint32_t round = LoadHeaderWord(g_window->header.reserved);
        uint8_t rec[sizeof(CallbackRecord)];
        std::memcpy(rec, g_window->payload, sizeof rec);
        uint32_t addressee = 0;
        std::memcpy(&addressee, rec, sizeof addressee);
        // Woken too late: the round is over (0 or flag bits) or belongs to
        // another client. Nothing of it may be claimed.
        if ((round & (CW_ROUND_BUSY | CW_ROUND_DONE)) != 0 || addressee != g_agent.load())
            round = 0;
        Say("@cb:" + std::to_string(++n) + ":" + std::to_string(round) + ":" + Hex(rec, sizeof rec));
        std::unique_lock<std::mutex> lk(g_lock);
        const std::string mode = g_mode;
        if (mode == "die")
            _exit(3);
        if (mode == "answer") {
            std::deque<Pending> queued;
            queued.swap(g_onCallback);
            lk.unlock();
            for (Pending& p : queued)
                SendInCallback(round, p);
            Answer(round);
            continue;
        }
        // hold: wait for instructions (bounded) until told to answer.
        g_answerHeld = false;
        for (int i = 0; i < 600 && !g_answerHeld && !g_stop; ++i) {
            g_changed.wait_for(lk, std::chrono::milliseconds(100),
                               [] { return g_answerHeld || !g_cbSends.empty() || g_stop.load(); });
            while (!g_cbSends.empty()) {
                Pending p = std::move(g_cbSends.front());
                g_cbSends.pop_front();
                lk.unlock();
                SendInCallback(round, p);
                lk.lock();
            }
        }
        if (g_answerHeld) {
            lk.unlock();
            Say(Answer(round) ? "@cbanswered:ok" : "@cbanswered:refused");
        }
    }
}

bool Open(uint32_t transport, std::string& failed, std::string& name) {
    g_mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, CW_MUTEX_NAME);
    if (!g_mutex) return failed = "mutex", false;
    g_notify = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, CW_NOTIFICATION_EVENT_NAME);
    g_response = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, CW_RESPONSE_EVENT_NAME);
    g_cbResponse = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, CW_CALLBACK_RESPONSE_EVENT_NAME);
    if (!g_notify || !g_response || !g_cbResponse) return failed = "events", false;
    name = PrivateEventName(transport, GetCurrentThreadId(), GetCurrentProcessId());
    static SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    QvSetServiceAccess(&sd);
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    g_private = CreateEventA(&sa, TRUE, FALSE, name.c_str());
    if (!g_private) return failed = "private", false;
    g_mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, CW_WINDOW_NAME);
    if (!g_mapping) return failed = "mapping", false;
    g_window = static_cast<CommandWindow*>(MapViewOfFile(g_mapping, FILE_MAP_WRITE, 0, 0, CW_WINDOW_SIZE));
    if (!g_window) return failed = "view", false;
    if (!IsValidHeader(g_window->header)) return failed = "header", false;
    return true;
}

// send ID COMMAND HEX under the mutex; raw ID COMMAND HEX without it.
void SendCommand(const std::string& verb, std::istringstream& in) {
    std::string id, hex;
    uint32_t command = 0;
    in >> id >> command >> hex;
    std::vector<uint8_t> rec = Unhex(hex);
    if (verb == "raw") {
        Say(RoundTrip("rep:" + id, command, rec));
        return;
    }
    const DWORD w = WaitForSingleObject(g_mutex, kWait);
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
        Say("@rep:" + id + ":0:nomutex:");
        return;
    }
    const std::string reply = RoundTrip("rep:" + id, command, rec);
    // The first callback may come as soon as the mutex is free: the
    // new handle must be known before.
    if (command == CW_CONNECT_AGENT && rec.size() == sizeof(ConnectAgentRequest) &&
        reply.rfind("@rep:" + id + ":1:", 0) == 0) {
        uint32_t agent = 0;
        std::memcpy(&agent, rec.data() + offsetof(ConnectAgentRequest, agent), sizeof agent);
        g_agent = agent;
    }
    ReleaseMutex(g_mutex);
    Say(reply);
}

// oncb COMMAND HEX TAG: sent from inside the next callback; cbsend ID
// COMMAND HEX: sent from inside the callback being held.
void QueueCallbackCommand(const std::string& verb, std::istringstream& in) {
    Pending p{};
    std::string hex;
    if (verb == "cbsend")
        in >> p.id;
    in >> p.command >> hex;
    p.rec = Unhex(hex);
    std::lock_guard<std::mutex> lk(g_lock);
    if (verb == "oncb") {
        std::string tag;
        in >> tag;
        p.id = "oncb";
        g_onCallback.push_back(std::move(p));
        Say("@ack:" + tag);
    } else {
        g_cbSends.push_back(std::move(p));
    }
    g_changed.notify_all();
}

// lock TAG / unlock TAG: holds the mutex between commands.
void LockOrUnlock(const std::string& verb, std::istringstream& in) {
    std::string tag;
    in >> tag;
    if (verb == "unlock") {
        ReleaseMutex(g_mutex);
        Say("@unlocked:" + tag);
        return;
    }
    const DWORD w = WaitForSingleObject(g_mutex, kWait);
    Say("@locked:" + tag + (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED ? ":ok" : ":fail"));
}

}  // namespace

int main() {
    std::thread worker;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb == "open") {
            uint32_t transport = 0;
            in >> transport;
            std::string failed, name;
            if (Open(transport, failed, name)) {
                worker = std::thread(CallbackThread);
                Say("@open:ok:" + name);
            } else {
                Say("@open:fail:" + failed);
            }
        } else if (verb == "send" || verb == "raw") {
            SendCommand(verb, in);
        } else if (verb == "mode") {
            std::string tag;
            {
                std::lock_guard<std::mutex> lk(g_lock);
                in >> g_mode >> tag;
            }
            Say("@ack:" + tag);
        } else if (verb == "oncb" || verb == "cbsend") {
            QueueCallbackCommand(verb, in);
        } else if (verb == "cbanswer") {
            std::lock_guard<std::mutex> lk(g_lock);
            g_answerHeld = true;
            g_changed.notify_all();
        } else if (verb == "lock" || verb == "unlock") {
            LockOrUnlock(verb, in);
        } else if (verb == "quit") {
            break;
        }
    }
    g_stop = true;
    g_changed.notify_all();
    if (worker.joinable())
        worker.join();
    return 0;
}
