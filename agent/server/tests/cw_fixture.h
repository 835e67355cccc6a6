// The server in this process with its real command window, and bare
// protocol clients in child processes (cw_rawclient) that send records byte
// for byte and report the server's bytes back.
#pragma once

#include "fixture.h"

#include "clientsession.h"
#include "commandwindowserver.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace cwtest {

using vsrvtest::Ids;

struct Reply {
    uint32_t result = 0;
    uint32_t code = 0;
    bool answered = false;   // false: the client's own bound ran out
};

using qvtest::Hex;
using qvtest::Unhex;

inline uint32_t WordAt(const std::vector<uint8_t>& b, size_t offset) {
    uint32_t w = 0;
    std::memcpy(&w, b.data() + offset, 4);
    return w;
}

inline void FillOid(InlineOid& o, const Ids& ids) {
    o.length = uint32_t(ids.size());
    for (size_t i = 0; i < ids.size() && i < CW_OID_CAPACITY; ++i)
        o.ids[i] = ids[i];
}

class RawClient {
public:
    explicit RawClient(uint32_t transport = 1)
        : child_({qvtest::BinPath("cw_rawclient")}), transport_(transport) {}
    ~RawClient() {
        if (agent_ && child_.running()) {
            AgentRequest r{agent_};
            Send(CW_DISCONNECT_AGENT, r);
        }
        child_.write("quit\n");
        child_.closeInput();
        if (child_.wait(std::chrono::seconds(5)) < 0)
            child_.kill();
    }

    bool Open() {
        child_.write("open " + std::to_string(transport_) + "\n");
        if (!WaitLine("@open:"))
            return false;
        const std::string line = Line("@open:");
        if (line.rfind("@open:ok:", 0) != 0)
            return false;
        eventName_ = line.substr(9);
        return true;
    }

    // Registers with the server; the AgentHandle, or 0.
    AgentHandle Connect(const std::string& name, uint32_t window = 0, uint32_t message = 0,
                        uint32_t callback = 0x1234, Reply* reply = nullptr) {
        ConnectAgentRequest r{};
        r.window = window;
        r.message = message;
        r.callbackToken = callback;
        SetPrivateEventName(r, eventName_);
        r.processHandle = 0xFFFFFFFFu;
        r.processId = uint32_t(child_.pid());
        r.threadHandle = 0xFFFFFFFEu;
        r.threadId = 0x2c;
        SetText(r.clientName, name);
        SetText(r.exePath, "/opt/raw/" + name);
        Reply rep = Send(CW_CONNECT_AGENT, r);
        if (reply)
            *reply = rep;
        if (rep.result)
            agent_ = r.agent;
        return rep.result ? r.agent : 0;
    }

    // One command; the record receives the server's reply bytes.
    template <typename R>
    Reply Send(uint32_t command, R& record, const char* verb = "send") {
        return SendBytes(command, &record, sizeof record, verb);
    }
    Reply SendBytes(uint32_t command, void* record, size_t size, const char* verb = "send") {
        const std::string id = std::to_string(++next_);
        child_.write(std::string(verb) + " " + id + " " + std::to_string(command) + " " + Hex(record, size) +
                     "\n");
        return ReadReply("@rep:" + id + ":", record, size);
    }

    // One round trip that nothing answers but RC_BAD_COMMAND: once its reply is read,
    // everything the client printed before (its callbacks) is read too.
    void Sync() {
        uint32_t word = 0;
        SendBytes(CW_UNASSIGNED_COMMAND, &word, sizeof word);
    }

    // A command the client sends from inside the next callback.
    template <typename R>
    void OnCallback(uint32_t command, const R& record) {
        const std::string tag = std::to_string(++next_);
        child_.write("oncb " + std::to_string(command) + " " + Hex(&record, sizeof record) + " " + tag + "\n");
        EXPECT_TRUE(child_.waitForOutput("@ack:" + tag + "\n"));
    }
    // From inside the callback held in mode "hold".
    template <typename R>
    Reply SendFromHeldCallback(uint32_t command, R& record) {
        const std::string id = std::to_string(++next_);
        child_.write("cbsend " + id + " " + std::to_string(command) + " " + Hex(&record, sizeof record) + "\n");
        return ReadReply("@cbrep:" + id + ":", &record, sizeof record);
    }
    // The reply of the command queued with OnCallback (the n-th such, from 1).
    Reply CallbackCommandReply(int n, void* record, size_t size) const {
        const std::string prefix = "@cbrep:oncb:";
        std::string line;
        qvtest::WaitUntil([&] {
            const std::string out = child_.out();
            size_t at = std::string::npos;
            for (size_t from = 0, k = 0; k < size_t(n); ++k, from = at + 1) {
                at = out.find(prefix, from);
                if (at == std::string::npos)
                    return false;
            }
            const size_t end = out.find('\n', at);
            if (end == std::string::npos)
                return false;
            line = out.substr(at, end - at);
            return true;
        });
        return line.empty() ? Reply{} : Parse(line, prefix, record, size);
    }
    std::string AnswerHeldCallback() {
        child_.write("cbanswer\n");
        if (!WaitLine("@cbanswered:"))
            return "none";
        return Line("@cbanswered:").substr(12);
    }
    void Mode(const std::string& mode) {
        const std::string tag = std::to_string(++next_);
        child_.write("mode " + mode + " " + tag + "\n");
        EXPECT_TRUE(child_.waitForOutput("@ack:" + tag + "\n"));
    }

    // Holds the server's mutex from this process until Unlock.
    bool Lock() {
        const std::string tag = std::to_string(++next_);
        child_.write("lock " + tag + "\n");
        return WaitLine("@locked:" + tag + ":") && Line("@locked:" + tag + ":") == "@locked:" + tag + ":ok";
    }
    void Unlock() {
        const std::string tag = std::to_string(++next_);
        child_.write("unlock " + tag + "\n");
        EXPECT_TRUE(WaitLine("@unlocked:" + tag));
    }

    int Callbacks() const {
        const std::string out = child_.out();
        int n = 0;
        for (size_t at = out.find("@cb:"); at != std::string::npos; at = out.find("@cb:", at + 1)) {
            if (out.find('\n', at) == std::string::npos)
                break;   // still being written
            ++n;
        }
        return n;
    }
    bool WaitCallbacks(int n) {
        return qvtest::WaitUntil([&] { return Callbacks() >= n; });
    }
    // The n-th callback record (from 1), as the server wrote it.
    std::vector<uint8_t> Callback(int n, uint32_t* round = nullptr) const {
        const std::string line = Line("@cb:" + std::to_string(n) + ":");
        std::istringstream in(line.substr(4));
        std::string num, r, hex;
        std::getline(in, num, ':');
        std::getline(in, r, ':');
        std::getline(in, hex);
        if (round)
            *round = uint32_t(std::stoul(r.empty() ? "0" : r));
        return Unhex(hex);
    }

    // The first EVT_SYSTEM callback with this value (and data word, unless
    // any), waited for; empty when none came.
    std::vector<uint8_t> WaitSystem(uint32_t value, uint32_t data = kAnyData) {
        std::vector<uint8_t> found;
        qvtest::WaitUntil([&] {
            for (int n = 1, count = Callbacks(); n <= count; ++n) {
                std::vector<uint8_t> b = Callback(n);
                if (b.size() == 32 && WordAt(b, 24) == EVT_SYSTEM && WordAt(b, 28) == value &&
                    (data == kAnyData || WordAt(b, 20) == data)) {
                    found = b;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Whether any callback so far carried this data word.
    bool SawData(uint32_t data) const {
        for (int n = 1, count = Callbacks(); n <= count; ++n) {
            std::vector<uint8_t> b = Callback(n);
            if (b.size() == 32 && WordAt(b, 20) == data)
                return true;
        }
        return false;
    }
    static constexpr uint32_t kAnyData = 0xFFFFFFFFu;

    bool WaitExit() { return child_.wait(std::chrono::seconds(20)) >= 0; }
    void Kill() {
        child_.kill();
        child_.wait(std::chrono::seconds(20));
    }
    bool Running() { return child_.running(); }
    void Forget() { agent_ = 0; }
    pid_t pid() const { return child_.pid(); }
    const std::string& eventName() const { return eventName_; }
    AgentHandle agent() const { return agent_; }
    std::string Output() const { return child_.out(); }

private:
    // The first whole line that starts with `prefix`; empty while it is
    // missing or not yet written to its end.
    std::string Line(const std::string& prefix) const {
        const std::string out = child_.out();
        const size_t at = out.find(prefix);
        if (at == std::string::npos)
            return {};
        const size_t end = out.find('\n', at);
        if (end == std::string::npos)
            return {};
        return out.substr(at, end - at);
    }
    bool WaitLine(const std::string& prefix) {
        return qvtest::WaitUntil([&] { return !Line(prefix).empty(); });
    }
    Reply ReadReply(const std::string& prefix, void* record, size_t size) {
        if (!WaitLine(prefix))
            return Reply{};
        return Parse(Line(prefix), prefix, record, size);
    }
    static Reply Parse(const std::string& line, const std::string& prefix, void* record, size_t size) {
        Reply rep;
        std::istringstream in(line.substr(prefix.size()));
        std::string result, code, hex;
        std::getline(in, result, ':');
        std::getline(in, code, ':');
        std::getline(in, hex);
        if (code == "timeout" || code == "nomutex" || result.empty())
            return rep;
        rep.answered = true;
        rep.result = uint32_t(std::stoul(result));
        rep.code = uint32_t(std::stoul(code));
        const std::vector<uint8_t> bytes = Unhex(hex);
        if (bytes.size() == size)
            std::memcpy(record, bytes.data(), size);
        return rep;
    }

    qvtest::Child child_;
    uint32_t transport_;
    std::string eventName_;
    AgentHandle agent_ = 0;
    int next_ = 0;
};

// The server's bound for a callback's answer: generous wherever a live
// client answers (a loaded machine may not run it for seconds), short only
// where the test waits for the server to give up on a silent client.
inline constexpr DWORD kLiveClientBoundMs = 60000;
inline constexpr DWORD kSilentClientBoundMs = 700;

// The test module served with the real command window.
class CwServerTest : public vsrvtest::ServerTest {
protected:
    void StartServer(DWORD callbackTimeoutMs = kLiveClientBoundMs) {
        // A client that died must not take the test with it on its next write.
        signal(SIGPIPE, SIG_IGN);
        setenv("QUORVIX_MIB_PATH", QV_CW_MIB_PATH, 0);
        setenv("QV_BUILD_DIR", QV_CW_BUILD_DIR, 0);
        vsrvtest::SetRegistryNumber(SERVER_SETTINGS_KEY, CALLBACK_TIMEOUT_VALUE, callbackTimeoutMs);
        makeHub_ = &MakeCommandWindowHub;
        StartWithTestModule();
        ASSERT_NE(CommandWindowServer_Get(), nullptr);
    }

    std::unique_ptr<RawClient> NewClient(uint32_t transport = 1) {
        auto c = std::make_unique<RawClient>(transport);
        EXPECT_TRUE(c->Open());
        return c;
    }

    // Handles the server issues, asked for through the window.
    DataHandle DataHandleOf(RawClient& c, const Ids& oid, Reply* reply = nullptr) {
        GetDataHandleRequest r{};
        r.agent = c.agent();
        FillOid(r.oid, oid);
        Reply rep = c.Send(CW_GET_DATA_HANDLE, r);
        if (reply)
            *reply = rep;
        return rep.result ? r.data : 0;
    }
    TableEntryHandle TableOf(RawClient& c, const Ids& entry) {
        GetTableEntryHandleRequest r{};
        r.agent = c.agent();
        FillOid(r.entryOid, entry);
        return c.Send(CW_GET_TABLE_ENTRY_HANDLE, r).result ? r.tableEntry : 0;
    }
    // Adds a row; its handle, or 0 (the reply in `reply`).
    TableEntryInstanceHandle AddRowThroughWindow(RawClient& c, const Ids& entry, const Ids& instance,
                                                 uint32_t options, Reply* reply = nullptr) {
        AddTableEntryRequest r{};
        r.agent = c.agent();
        r.options = options;
        FillOid(r.entryOid, entry);
        FillOid(r.instanceOid, instance);
        Reply rep = c.Send(CW_ADD_TABLE_ENTRY, r);
        if (reply)
            *reply = rep;
        return rep.result ? r.instance : 0;
    }
    Reply Subscribe(RawClient& c, uint32_t target, uint32_t mask, uint32_t cookie) {
        DataOptionsRequest r{};
        r.agent = c.agent();
        r.target = target;
        r.eventMask = mask;
        r.cookie = cookie;
        return c.Send(CW_SET_DATA_OPTIONS, r);
    }
    SetDataRequest IntegerValue(RawClient& c, DataHandle data, uint32_t n) {
        SetDataRequest r{};
        r.agent = c.agent();
        r.data = data;
        r.value.syntax = SNMP_SYNTAX_INT;
        r.value.word1 = n;
        return r;
    }
};

}  // namespace cwtest
