// The command window as the server creates it, the rights on its named
// objects, registration and the system events to the other clients.
#include "cw_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

namespace cwtest {
namespace {

using CwWindow = CwServerTest;

TEST_F(CwWindow, FreshWindowAndTheRightsOnItsObjects) {
    StartServer();
    const CommandWindow* w = CommandWindowServer_Get()->Window();
    ASSERT_NE(w, nullptr);
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(w), reinterpret_cast<const uint8_t*>(w) + 4096);
    EXPECT_EQ(WordAt(bytes, 0), 0x13315414u);
    EXPECT_EQ(WordAt(bytes, 4), 4096u);
    EXPECT_EQ(WordAt(bytes, 8), 1u);
    EXPECT_EQ(WordAt(bytes, 12), 0xFFFFFFFFu);
    for (size_t i = 16; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], 0) << "byte " << i;

    // Another user opens everything with the protocol's rights, and no more.
    const int rc = qvtest::RunUnprivileged([] {
        HANDLE m = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, CW_MUTEX_NAME);
        HANDLE e = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, CW_NOTIFICATION_EVENT_NAME);
        HANDLE r = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, CW_RESPONSE_EVENT_NAME);
        HANDLE c = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, CW_CALLBACK_RESPONSE_EVENT_NAME);
        HANDLE f = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, CW_WINDOW_NAME);
        if (!m || !e || !r || !c || !f)
            return 1;
        if (OpenEventA(WRITE_DAC, FALSE, CW_NOTIFICATION_EVENT_NAME) ||
            OpenFileMappingA(WRITE_OWNER, FALSE, CW_WINDOW_NAME) || OpenMutexA(WRITE_DAC, FALSE, CW_MUTEX_NAME))
            return 2;
        void* v = MapViewOfFile(f, FILE_MAP_WRITE, 0, 0, CW_WINDOW_SIZE);
        if (!v || !IsValidHeader(static_cast<CommandWindow*>(v)->header))
            return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // Without a client group nothing narrows the objects' modes; the layer's
    // record of each object beside it is the server's alone to write.
    for (const char* name : {CW_MUTEX_NAME, CW_NOTIFICATION_EVENT_NAME, CW_WINDOW_NAME}) {
        const std::string ns = getenv("QUORVIX_OBJECT_NAMESPACE");
        struct stat st {}, record{};
        ASSERT_EQ(stat(qvtest::ObjectDataPath(ns, name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0666u) << name;
        ASSERT_EQ(stat(("/dev/shm/qvk." + ns + "." + name + ".meta").c_str(), &record), 0);
        EXPECT_EQ(record.st_mode & 0777, 0644u) << name;
        EXPECT_EQ(record.st_uid, geteuid()) << name;
    }
}

// Any user admitted to the window can write over its header; the server
// repairs it, so that one write does not refuse every later client.
TEST_F(CwWindow, AnOverwrittenHeaderAndReservedWordAreRepaired) {
    StartServer();
    auto before = NewClient(1);
    ASSERT_NE(before->Connect("before"), 0u);
    const int rc = qvtest::RunUnprivileged([] {
        HANDLE f = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, CW_WINDOW_NAME);
        auto* w = f ? static_cast<CommandWindow*>(MapViewOfFile(f, FILE_MAP_WRITE, 0, 0, CW_WINDOW_SIZE)) : nullptr;
        if (!w)
            return 1;
        __atomic_store_n(&w->header.magic, 0x41414141u, __ATOMIC_RELEASE);
        __atomic_store_n(&w->header.reserved, 0x1234u, __ATOMIC_RELEASE);
        return 0;
    });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(qvtest::WaitUntil([] { return IsValidHeader(CommandWindowServer_Get()->Window()->header); }));

    auto after = NewClient(2);
    const AgentHandle h = after->Connect("after");
    ASSERT_NE(h, 0u);
    EXPECT_NE(DataHandleOf(*after, vsrvtest::kIntegerRW), 0u);
    EXPECT_NE(DataHandleOf(*before, vsrvtest::kIntegerRW), 0u);
    EXPECT_EQ(CommandWindowServer_Get()->Window()->header.reserved, 0u);

    // Written again between commands: the next command still runs.
    __atomic_store_n(&CommandWindowServer_Get()->Window()->header.reserved, 0x77u, __ATOMIC_RELEASE);
    EXPECT_NE(DataHandleOf(*after, vsrvtest::kIntegerRW), 0u);
}

TEST_F(CwWindow, RegistrationIdsInformationAndSystemEvents) {
    StartServer();
    auto a = NewClient(1);
    auto b = NewClient(2);
    const AgentHandle ha = a->Connect("alpha", 0x501, 0x8001, 0xAAAA);
    ASSERT_NE(ha, 0u);
    // 126 characters of the name are kept, 259 of the path.
    Reply rep;
    const AgentHandle hb = b->Connect(std::string(200, 'n'), 0, 0, 0xBBBB, &rep);
    ASSERT_NE(hb, 0u);
    EXPECT_EQ(rep.code, 0u);

    // The first client hears of the second, with its handle as data word;
    // the second hears nothing of itself.
    ASSERT_TRUE(a->WaitCallbacks(1));
    const std::vector<uint8_t> cb = a->Callback(1);
    ASSERT_EQ(cb.size(), 32u);
    EXPECT_EQ(WordAt(cb, 0), ha);
    EXPECT_EQ(WordAt(cb, 4), 0u);
    EXPECT_EQ(WordAt(cb, 8), 0x501u);
    EXPECT_EQ(WordAt(cb, 12), 0x8001u);
    EXPECT_EQ(WordAt(cb, 16), 0xAAAAu);
    EXPECT_EQ(WordAt(cb, 20), hb);
    EXPECT_EQ(WordAt(cb, 24), EVT_SYSTEM);
    EXPECT_EQ(WordAt(cb, 28), SYS_CLIENT_CONNECTED);

    ClientInformationRequest info{};
    info.agent = ha;
    info.client = hb;
    info.info.size = 424;
    info.info.flags = 0x77;
    info.info.spare = 0x5A;
    ASSERT_EQ(a->Send(CW_GET_CLIENT_INFORMATION, info).result, 1u);
    std::vector<uint8_t> ib(reinterpret_cast<uint8_t*>(&info.info), reinterpret_cast<uint8_t*>(&info.info) + 424);
    EXPECT_EQ(WordAt(ib, 0), 424u);   // left as sent
    EXPECT_EQ(WordAt(ib, 4), hb);
    EXPECT_EQ(WordAt(ib, 8), 3u);     // alpha got 2
    EXPECT_EQ(WordAt(ib, 12), 0xFFFFFFFFu);
    EXPECT_EQ(WordAt(ib, 16), uint32_t(b->pid()));
    EXPECT_EQ(WordAt(ib, 20), 0xFFFFFFFEu);
    EXPECT_EQ(WordAt(ib, 24), 0x2cu);
    const uint32_t now = uint32_t(time(nullptr));
    EXPECT_LE(WordAt(ib, 28), now);
    EXPECT_GT(WordAt(ib, 28), now - 600);
    EXPECT_EQ(WordAt(ib, 32), 0x77u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&ib[36])), std::string(126, 'n'));
    EXPECT_EQ(ib[36 + 126], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&ib[163])), std::string("/opt/raw/") + std::string(200, 'n'));
    EXPECT_EQ(ib[423], 0x5A);

    info.client = ha;
    ASSERT_EQ(b->Send(CW_GET_CLIENT_INFORMATION, info).result, 1u);
    EXPECT_EQ(info.info.clientId, 2u);
    EXPECT_EQ(TextOf(info.info.clientName), "alpha");

    // A record naming a registered client again: RC_ALREADY_CONNECTED; a
    // private event that does not open: RC_CONNECT_FAILED, and no session is
    // made.
    ConnectAgentRequest again{};
    again.agent = ha;
    SetPrivateEventName(again, a->eventName());
    EXPECT_EQ(a->Send(CW_CONNECT_AGENT, again).code, RC_ALREADY_CONNECTED);
    ConnectAgentRequest nobody{};
    SetPrivateEventName(nobody, PrivateEventName(9, 9, 9));
    Reply r305 = a->Send(CW_CONNECT_AGENT, nobody);
    EXPECT_EQ(r305.result, 0u);
    EXPECT_EQ(r305.code, RC_CONNECT_FAILED);
    EXPECT_EQ(nobody.agent, 0u);
    EXPECT_EQ(nobody.serverWord, 0u);
    ConnectAgentRequest unterminated{};
    std::memset(unterminated.eventName, 'x', sizeof unterminated.eventName);
    unterminated.eventNameLength = 5000;
    EXPECT_EQ(a->Send(CW_CONNECT_AGENT, unterminated).code, RC_CONNECT_FAILED);
    EXPECT_EQ(vsrvtest::IdleClients().size(), 2u);

    // Leaving: the other client hears it with the former handle.
    AgentRequest bye{hb};
    ASSERT_EQ(b->Send(CW_DISCONNECT_AGENT, bye).result, 1u);
    b->Forget();
    const std::vector<uint8_t> gone = a->WaitSystem(SYS_CLIENT_DISCONNECTED, hb);
    ASSERT_EQ(gone.size(), 32u);
    EXPECT_EQ(WordAt(gone, 0), ha);
    // b may have heard of a (the notification runs after the command), but
    // never of itself.
    b->Sync();
    EXPECT_FALSE(b->SawData(hb));
    EXPECT_EQ(b->Send(CW_DISCONNECT_AGENT, bye).code, RC_BAD_AGENT_HANDLE);
}

TEST_F(CwWindow, ServerStoppingReachesEveryClientAtUnload) {
    StartServer();
    auto a = NewClient(1);
    auto b = NewClient(2);
    const AgentHandle ha = a->Connect("a");
    ASSERT_NE(ha, 0u);
    ASSERT_NE(b->Connect("b"), 0u);
    ASSERT_EQ(a->WaitSystem(SYS_CLIENT_CONNECTED).size(), 32u);   // b's arrival
    OnProcessDetach();
    const std::vector<uint8_t> sa = a->WaitSystem(SYS_SERVER_STOPPING);
    const std::vector<uint8_t> sb = b->WaitSystem(SYS_SERVER_STOPPING);
    ASSERT_EQ(sa.size(), 32u);
    ASSERT_EQ(sb.size(), 32u);
    EXPECT_EQ(WordAt(sa, 0), ha);
    EXPECT_EQ(WordAt(sa, 20), 0u);
    EXPECT_EQ(WordAt(sb, 20), 0u);
    a->Forget();
    b->Forget();
    ASSERT_TRUE(OnProcessAttach(nullptr));
}

TEST_F(CwWindow, TheCallbackBoundComesFromItsSetting) {
    EXPECT_EQ(ReadCallbackTimeout(), DEFAULT_CALLBACK_TIMEOUT_MS);   // no key
    struct Case {
        bool text;
        DWORD number;
        const char* textValue;
        DWORD expected;
    } cases[] = {
        {false, 1500, nullptr, 1500},
        {false, 0, nullptr, DEFAULT_CALLBACK_TIMEOUT_MS},
        {false, 1, nullptr, MIN_CALLBACK_TIMEOUT_MS},
        {false, 0xFFFFFFFFu, nullptr, MAX_CALLBACK_TIMEOUT_MS},
        {true, 0, "2500", 2500},
        {true, 0, "25x", DEFAULT_CALLBACK_TIMEOUT_MS},
        {true, 0, "", DEFAULT_CALLBACK_TIMEOUT_MS},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text ? k.textValue : std::to_string(k.number));
        if (k.text)
            vsrvtest::SetRegistryText(SERVER_SETTINGS_KEY, CALLBACK_TIMEOUT_VALUE, k.textValue);
        else
            vsrvtest::SetRegistryNumber(SERVER_SETTINGS_KEY, CALLBACK_TIMEOUT_VALUE, k.number);
        EXPECT_EQ(ReadCallbackTimeout(), k.expected);
    }
}

}  // namespace
}  // namespace cwtest
