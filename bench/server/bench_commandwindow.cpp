// Cost of the command window: one command round trip (CW_GET_DATA) from a
// client to the server's command thread, and one SNMP Get whose object has
// an EVT_PRE_GET subscriber that a client in another process (cw_rawclient)
// answers through the window.
#include "agentserver.h"
#include "commandwindowserver.h"
#include <vendrasrv/exports.h>

#include <dllsupport/dllentry.h>
#include <testsupport/registryvalues.h>
#include <testsupport/testsupport.h>

#include <benchmark/benchmark.h>
#include <benchrun.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::vector<UINT> kIntegerRW = {1, 3, 6, 1, 4, 1, 32473, 3, 1, 2, 1};

// The server module started in this process with the test module.
struct Server {
    qvtest::IsolatedSystem sys;
    bool ok = false;
    Server() {
        // The 0 overwrite flag lets a QUORVIX_MIB_PATH already set in the environment win over the
        // build-time path.
        setenv("QUORVIX_MIB_PATH", QV_BENCH_CW_MIB_PATH, 0);
        // With SIGPIPE ignored, a write to a pipe whose reader has gone fails with an error
        // instead of ending the benchmark process.
        signal(SIGPIPE, SIG_IGN);
        // The subtree list holds a value named "test" that points at this key, and the key holds
        // the subtree's root OID, identity and MIB module.
        const std::string key = "SOFTWARE\\QuorvixBench\\Subtree";
        qvtest::SetRegistryText(SUBTREE_LIST_KEY, "test", key);
        qvtest::SetRegistryText(key, SUBTREE_ROOT_OID_VALUE, "1.3.6.1.4.1.32473.3");
        qvtest::SetRegistryText(key, SUBTREE_IDENTITY_VALUE, "bench");
        qvtest::SetRegistryText(key, SUBTREE_MODULE_VALUE, "QUORVIX-TEST-MIB");
        // The attach step must run before AgentServer_Init; the destructor pairs it with
        // OnProcessDetach.
        OnProcessAttach(nullptr);
        HANDLE trap = nullptr;
        AsnObjectIdentifier view{0, nullptr};
        // The last argument creates the command window hub, which makes the named mutex, events
        // and mapping that Client::Open looks for.
        ok = AgentServer_Init(0, &trap, &view, &MakeCommandWindowHub) != FALSE;
    }
    ~Server() {
        OnProcessDetach();
    }
};

// A bare client on this thread: the named objects and its own view.
struct Client {
    // These stay null until Open; the destructor closes only the non-null ones, so a partly failed
    // Open leaks nothing.
    HANDLE mutex = nullptr, notify = nullptr, response = nullptr, mapping = nullptr;
    CommandWindow* window = nullptr;
    bool Open() {
        mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, CW_MUTEX_NAME);
        notify = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, CW_NOTIFICATION_EVENT_NAME);
        response = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, CW_RESPONSE_EVENT_NAME);
        mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, CW_WINDOW_NAME);
        // Any object the server did not create makes Open fail.
        if (!mutex || !notify || !response || !mapping)
            return false;
        window = static_cast<CommandWindow*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, CW_WINDOW_SIZE));
        // A mapped view whose header fails IsValidHeader also counts as no server.
        return window && IsValidHeader(window->header);
    }
    ~Client() {
        if (window)
            UnmapViewOfFile(window);
        for (HANDLE h : {mutex, notify, response, mapping})
            if (h)
                CloseHandle(h);
    }
    // The record is copied into the payload and, once answered, copied back over itself, so
    // callers read reply fields such as connect.agent from their own struct. The return is 0 when
    // the mutex or the answer does not come within 10 s, and *code is then left as it was.
    uint32_t Send(uint32_t command, void* record, uint32_t size, uint32_t* code) {
        // The mutex serializes every client of the one window, so a whole request and its answer
        // run under it.
        if (WaitForSingleObject(mutex, 10000) != WAIT_OBJECT_0)
            return 0;
        std::memcpy(window->payload, record, size);
        window->header.command = command;
        window->header.resultCode = 0;
        window->header.result = 1;
        // The header is fully written before the signal, so the command thread sees a complete
        // request when it wakes.
        SetEvent(notify);
        uint32_t result = 0;
        if (WaitForSingleObject(response, 10000) == WAIT_OBJECT_0) {
            // The client resets the event itself, so the next Send waits for a fresh signal
            // instead of passing through on this one.
            ResetEvent(response);
            result = window->header.result;
            *code = window->header.resultCode;
            std::memcpy(record, window->payload, size);
        }
        // The mutex is released whether or not an answer came.
        ReleaseMutex(mutex);
        return result;
    }
};

void BM_CommandRoundTrip(benchmark::State& state) {
    Server server;
    Client client;
    if (!server.ok || !client.Open()) {
        state.SkipWithError("no server");
        return;
    }
    // A registration needs a private event; this client only sends commands.
    HANDLE own = CreateEventA(nullptr, TRUE, FALSE, PrivateEventName(7, GetCurrentThreadId(), GetCurrentProcessId()).c_str());
    // The private event name given here matches the event created just above.
    ConnectAgentRequest connect{};
    SetPrivateEventName(connect, PrivateEventName(7, GetCurrentThreadId(), GetCurrentProcessId()));
    uint32_t code = 0;
    // The set-up results are not checked here; a failed set-up shows up as a failed CW_GET_DATA in
    // the loop.
    client.Send(CW_CONNECT_AGENT, &connect, sizeof connect, &code);
    GetDataHandleRequest find{};
    find.agent = connect.agent;
    find.oid.length = uint32_t(kIntegerRW.size());
    std::copy(kIntegerRW.begin(), kIntegerRW.end(), find.oid.ids);
    client.Send(CW_GET_DATA_HANDLE, &find, sizeof find, &code);
    GetDataRequest get{};
    get.agent = connect.agent;
    get.data = find.data;
    // Each iteration is one complete round trip: lock, signal, wait for the answer, unlock.
    for (auto _ : state) {
        if (!client.Send(CW_GET_DATA, &get, sizeof get, &code)) {
            state.SkipWithError("command failed");
            break;
        }
    }
    AgentRequest bye{connect.agent};
    client.Send(CW_DISCONNECT_AGENT, &bye, sizeof bye, &code);
    // The private event is closed only after the disconnect has been answered.
    CloseHandle(own);
}
// Real time is measured because most of each iteration is spent waiting on the server thread, not
// on this thread's CPU.
BENCHMARK(BM_CommandRoundTrip)->UseRealTime();

void BM_GetWithPreGetCallback(benchmark::State& state) {
    Server server;
    if (!server.ok) {
        state.SkipWithError("no server");
        return;
    }
    qvtest::Child raw({qvtest::BinPath("cw_rawclient")});
    raw.write("open 1\n");
    if (!raw.waitForOutput("@open:ok:")) {
        state.SkipWithError("no client");
        return;
    }
    const std::string out = raw.out();
    // 9 is the length of "@open:ok:"; the private event name runs from there to the end of the
    // line.
    const size_t at = out.find("@open:ok:") + 9;
    const std::string name = out.substr(at, out.find('\n', at) - at);

    // Register the client and subscribe it through its own window round trips.
    auto send = [&](int id, uint32_t command, void* record, size_t size) {
        // The child's protocol is "send ID COMMAND HEX", answered with "@rep:ID:RESULT:CODE:HEX".
        // A distinct ID per command keeps an earlier reply in the accumulated output from matching
        // a later one.
        raw.write("send " + std::to_string(id) + " " + std::to_string(command) + " " + qvtest::Hex(record, size) +
                  "\n");
        const std::string tag = "@rep:" + std::to_string(id) + ":";
        if (!raw.waitForOutput(tag))
            return false;
        const std::string o = raw.out();
        const size_t p = o.find(tag) + tag.size();
        std::istringstream in(o.substr(p, o.find('\n', p) - p));
        std::string result, code, hex;
        std::getline(in, result, ':');
        std::getline(in, code, ':');
        std::getline(in, hex);
        const std::vector<uint8_t> bytes = qvtest::Unhex(hex);
        // At most size bytes are copied back, so a short or empty hex reply leaves the rest of the
        // record unchanged.
        std::memcpy(record, bytes.data(), std::min(size, bytes.size()));
        return result == "1";
    };
    ConnectAgentRequest connect{};
    connect.callbackToken = 1;
    SetPrivateEventName(connect, name);
    GetDataHandleRequest find{};
    DataOptionsRequest sub{};
    // The && chain skips each later step once one has failed, and connect.agent and find.data are
    // read only after their replies have been copied in.
    bool ok = send(1, CW_CONNECT_AGENT, &connect, sizeof connect);
    find.agent = connect.agent;
    find.oid.length = uint32_t(kIntegerRW.size());
    std::copy(kIntegerRW.begin(), kIntegerRW.end(), find.oid.ids);
    ok = ok && send(2, CW_GET_DATA_HANDLE, &find, sizeof find);
    sub.agent = connect.agent;
    sub.target = find.data;
    // With EVT_PRE_GET on this object, each Get in the loop waits for cw_rawclient's answer
    // through the window before the server replies.
    sub.eventMask = EVT_PRE_GET;
    ok = ok && send(3, CW_SET_DATA_OPTIONS, &sub, sizeof sub);
    if (!ok) {
        state.SkipWithError("set-up failed");
        return;
    }

    std::vector<UINT> oid = kIntegerRW;
    // The trailing 0 makes the scalar's instance for the SNMP Get; the window lookup above takes
    // the OID without it.
    oid.push_back(0);
    for (auto _ : state) {
        SnmpVarBind vb{};
        // The name points into oid's storage, which outlives every iteration, so nothing is
        // allocated or freed per Get.
        vb.name = AsnObjectIdentifier{UINT(oid.size()), oid.data()};
        vb.value.asnType = ASN_NULL;
        SnmpVarBindList list{&vb, 1};
        AsnInteger32 status = 0, index = 0;
        // A Get fails either when the query itself returns false or when it returns any error
        // status.
        if (!SnmpExtensionQuery(SNMP_PDU_GET, &list, &status, &index) || status != SNMP_ERRORSTATUS_NOERROR) {
            state.SkipWithError("get failed");
            break;
        }
    }
    AgentRequest bye{connect.agent};
    send(4, CW_DISCONNECT_AGENT, &bye, sizeof bye);
    // The child is told to quit and its input is closed, and the benchmark waits at most 5 s for
    // it to exit.
    raw.write("quit\n");
    raw.closeInput();
    raw.wait(std::chrono::seconds(5));
}
BENCHMARK(BM_GetWithPreGetCallback)->UseRealTime();

}  // namespace

QV_BENCHMARK_MAIN()
