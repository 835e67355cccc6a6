// The client library against a stand-in server in the same process: what the
// library answers itself, what it refuses before sending, and how it takes
// callbacks.
#include <vendracli.h>

#include <dllsupport/dllversion.h>
#include <testsupport/testsupport.h>
#include <testsupport/threadstate.h>
#include <win32/mutexwaiters.h>
#include <registry/winreg.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <testsupport/fakeserver.h>

namespace {

using qvtest::FakeServer;
using namespace std::string_literals;

// Fills a buffer of `length` bytes with 'x' so that any byte the library leaves alone still shows,
// checks that the call answers the buffer's own address, and returns all `length` bytes,
// terminator and fill included, so callers can inspect both the text and what follows it.
std::string Describe(DWORD code, DWORD length = 100) {
    std::vector<char> buffer(length, 'x');
    EXPECT_EQ(WsvdGetErrorDescription(code, buffer.data(), length), buffer.data());
    return std::string(buffer.data(), buffer.size());
}

// A description is copied into the caller's buffer and zero-filled to its end; a buffer too short
// gets a cut text with no terminator; a null buffer or a zero length answers null and writes
// nothing.
TEST(VendracliLibrary, ErrorDescriptionsAreBoundedCopies) {
    std::string text = Describe(310);
    const std::string want = "310 Bad OID specified";
    EXPECT_EQ(text.substr(0, want.size()), want);
    // Every byte from the end of the text up to byte 99 must be zero: none of the 'x' fill may
    // survive.
    EXPECT_EQ(text.find_first_not_of('\0', want.size()), std::string::npos) << "zero-filled to the end";

    // The expected strings end in an explicit "\0" that is counted in the length, so each
    // comparison also checks the terminator right after the text. For example, "5 Bad error
    // specified" is 21 characters, and 22 takes in its zero.
    EXPECT_EQ(Describe(5).substr(0, 22), std::string("5 Bad error specified\0", 22));
    EXPECT_EQ(Describe(65836).substr(0, 33), std::string("300 Thread local storage failure\0", 33));
    EXPECT_EQ(Describe(397).substr(0, 39), "397 Bad internal communciation command\0"s);
    // With a length of 4, exactly "310 " fits, and the result carries no terminator.
    EXPECT_EQ(Describe(310, 4), "310 ") << "no room for a terminator";

    // The zero-length call below must leave these four bytes as they are.
    char untouched[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(WsvdGetErrorDescription(310, nullptr, 10), nullptr);
    EXPECT_EQ(WsvdGetErrorDescription(310, untouched, 0), nullptr);
    EXPECT_EQ(std::string(untouched, 4), "abcd");
}

// A record declaring size 427 is refused with 291 and left byte for byte as it was, and so is a
// null pointer. Size 428 is accepted and kept, and the fields are filled in.
TEST(VendracliLibrary, VendorInfo) {
    VendorInfo info;
    // The 0x5a fill makes any write by the refused call show up in the memcmp below.
    std::memset(&info, 0x5a, sizeof info);
    info.size = 427;
    VendorInfo before = info;
    EXPECT_EQ(WsvdGetVendorInfo(&info), 0);
    EXPECT_EQ(WsvdGetLastError(), 291u);
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
    EXPECT_EQ(WsvdGetVendorInfo(nullptr), 0);
    EXPECT_EQ(WsvdGetLastError(), 291u);

    info.size = 428;
    ASSERT_EQ(WsvdGetVendorInfo(&info), 1);
    EXPECT_EQ(WsvdGetLastError(), 0u);
    EXPECT_EQ(info.size, 428u);
    EXPECT_EQ(info.majorVersion, 1u);
    EXPECT_EQ(info.minorVersion, 0u);
    EXPECT_EQ(info.buildNumber, 90u);
    EXPECT_EQ(info.enterpriseNumber, 32473u);
    EXPECT_EQ(info.reserved1, 0u);
    EXPECT_EQ(info.reserved2, 0u);
    EXPECT_STREQ(info.vendorName, "Quorvix");
    EXPECT_STREQ(info.vendorOid, "1.3.6.1.4.1.32473");
    // Byte 79 of each text field must be zero.
    for (const char* field : {info.title, info.vendorName, info.vendorOid, info.webAddress, info.email})
        EXPECT_EQ(field[79], 0);
}

// cbSize names the whole extended record. dwExtra starts at 7 and must read 0 afterwards, so the
// call is seen to write the extended part as well.
TEST(VendracliLibrary, VersionExport) {
    QV_DLLVERSIONINFO_EX v{};
    v.info.cbSize = sizeof v;
    v.dwExtra = 7;
    EXPECT_EQ(DllGetVersion(&v.info), 0);
    EXPECT_EQ(v.info.dwMajorVersion, 1u);
    EXPECT_EQ(v.info.dwMinorVersion, 0u);
    EXPECT_EQ(v.info.dwBuildNumber, 90u);
    EXPECT_EQ(v.info.dwPlatformID, 1u);
    EXPECT_EQ(v.dwExtra, 0u);
}

// An INT value has nothing to free and gets 14; an octet string whose pointer is null (v is
// zeroed) gets 77, and so does a null descriptor for an OID.
TEST(VendracliLibrary, FreeDescriptor) {
    smiVALUE v{};
    v.syntax = SNMP_SYNTAX_INT;
    EXPECT_EQ(WsvdFreeDescriptor(SNMP_SYNTAX_INT, &v), 0);
    EXPECT_EQ(WsvdGetLastError(), 14u);
    v.syntax = SNMP_SYNTAX_OCTETS;
    EXPECT_EQ(WsvdFreeDescriptor(SNMP_SYNTAX_OCTETS, &v), 0);
    EXPECT_EQ(WsvdGetLastError(), 77u);
    EXPECT_EQ(WsvdFreeDescriptor(SNMP_SYNTAX_OID, static_cast<void*>(nullptr)), 0);
    EXPECT_EQ(WsvdGetLastError(), 77u);
}

// Before any startup, cleanup still answers 1 and a command answers 0 with 301. Each thread keeps
// its own last code: the main thread's 301 survives the calls made on other threads.
TEST(VendracliLibrary, CommandsBeforeStartupAndCodesPerThread) {
    ASSERT_EQ(WsvdCleanup(), 1) << "cleanup without startup";
    smiVALUE v{};
    EXPECT_EQ(WsvdSetData(1, 1, 1, &v), 0);
    EXPECT_EQ(WsvdGetLastError(), 301u);

    // Threads that the library never saw get their slot on their first call.
    DWORD a = 0, b = 0;
    std::thread ta([&] {
        WsvdSetData(1, 1, 1, &v);
        a = WsvdGetLastError();
    });
    std::thread tb([&] {
        // A zeroed record has size 0, below the 428 required, so it is refused with 291 without
        // any server.
        VendorInfo info{};
        WsvdGetVendorInfo(&info);
        b = WsvdGetLastError();
    });
    ta.join();
    tb.join();
    EXPECT_EQ(a, 301u);
    EXPECT_EQ(b, 291u);
    EXPECT_EQ(WsvdGetLastError(), 301u);
    // tc calls nothing but WsvdGetLastError, so it never gets a slot and reads 298.
    std::thread tc([&] { a = WsvdGetLastError(); });
    tc.join();
    EXPECT_EQ(a, 298u) << "a thread without a slot";
}

// The isolated system holds no server objects, so startup fails with 305, and cleanup afterwards
// still answers 1.
TEST(VendracliLibrary, StartupWithoutServerGives305) {
    qvtest::IsolatedSystem sys;
    EXPECT_EQ(WsvdStartup(), 0);
    EXPECT_EQ(WsvdGetLastError(), 305u);
    EXPECT_EQ(WsvdCleanup(), 1);
}

// Writes a REG_DWORD under the key and value name that transport.h reads the command bound from.
// The tests call it before WsvdStartup.
void SetCommandTimeout(DWORD ms) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\QV-Vendra\\CurrentVersion", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "Command Timeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&ms), sizeof ms);
    RegCloseKey(key);
}

TEST(VendracliLibrary, WindowThatNoServerMadeIsRefused) {
    qvtest::IsolatedSystem sys;
    SetCommandTimeout(100);
    FakeServer zeros(false);
    EXPECT_EQ(WsvdStartup(), 0);
    EXPECT_EQ(WsvdGetLastError(), 305u);
    EXPECT_EQ(WsvdCleanup(), 1);
}

class VendracliFakeServer : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<FakeServer>();
        ASSERT_EQ(WsvdStartup(), 1) << WsvdGetLastError();
        // No window and message 0, so every callback for this agent goes to Record.
        agent_ = WsvdConnectAgent("tester", nullptr, 0, &VendracliFakeServer::Record);
        ASSERT_EQ(agent_, 0x101u);
        calls_.clear();
        onCall_ = nullptr;
    }
    void TearDown() override {
        EXPECT_EQ(WsvdCleanup(), 1);
        server_.reset();
    }

    struct Call {
        AgentHandle agent;
        TableEntryInstanceHandle row;
        DWORD data, message, event, cookie;
    };
    // Appends every callback it receives, then runs onCall_ so that a test can act from inside a
    // callback; it always answers 0.
    static LONG Record(AgentHandle agent, TableEntryInstanceHandle row, DWORD data, UINT message, DWORD event,
                       DWORD cookie) {
        calls_.push_back(Call{agent, row, data, message, event, cookie});
        if (onCall_) onCall_();
        return 0;
    }
    // Builds a callback for the fixture's agent 0x101, with data 0x301 and cookie 77 unless they
    // are given.
    static CallbackRecord Cb(uint32_t event, uint32_t data = 0x301, uint32_t cookie = 77) {
        CallbackRecord r{};
        r.agent = 0x101;
        r.data = data;
        r.event = event;
        r.cookie = cookie;
        return r;
    }

    qvtest::IsolatedSystem sys_;
    std::unique_ptr<FakeServer> server_;
    AgentHandle agent_ = 0;
    static inline std::vector<Call> calls_;
    static inline std::function<void()> onCall_;
};

// A second startup while already started fails with 399. After a cleanup, startup succeeds again
// and resets the code to 0.
TEST_F(VendracliFakeServer, StartupTwiceAndAgain) {
    EXPECT_EQ(WsvdStartup(), 0);
    EXPECT_EQ(WsvdGetLastError(), 399u);
    EXPECT_EQ(WsvdCleanup(), 1);
    EXPECT_EQ(WsvdStartup(), 1);
    EXPECT_EQ(WsvdGetLastError(), 0u);
}

// The connect made in SetUp is the only command sent; its record is read back as the server
// received it.
TEST_F(VendracliFakeServer, ConnectRecordAndPrivateEventName) {
    const auto cmds = server_->Commands();
    ASSERT_EQ(cmds.size(), 1u);
    ASSERT_EQ(cmds[0].command, CW_CONNECT_AGENT);
    ConnectAgentRequest r;
    std::memcpy(&r, cmds[0].record.data(), sizeof r);
    std::string name;
    ASSERT_TRUE(ReadPrivateEventName(r, name));
    // Response event name and 96 random bits: nothing of the thread or the
    // process that another user could use to make the event first.
    char tail[32];
    // "_" plus 8 hex digits, "_" plus 8 more: 18 characters, compared with the name's last 18. For
    // example, thread 0x1a4 in process 0x2b0 gives "_000001a4_000002b0".
    std::snprintf(tail, sizeof tail, "_%08x_%08x", unsigned(GetCurrentThreadId()), unsigned(GetCurrentProcessId()));
    EXPECT_NE(name.substr(name.size() - 18), tail);
    EXPECT_EQ(name.substr(0, std::strlen(CW_RESPONSE_EVENT_NAME) + 1), std::string(CW_RESPONSE_EVENT_NAME) + "_");
    EXPECT_STREQ(r.clientName, "tester");
    EXPECT_EQ(r.processId, GetCurrentProcessId());
    EXPECT_EQ(r.threadId, GetCurrentThreadId());
    // The agent word goes out as 0; the answer carries the handle, as the handler in the callback
    // test shows by writing 0x102 there.
    EXPECT_NE(r.callbackToken, 0u);
    EXPECT_EQ(r.agent, 0u);
    EXPECT_EQ(r.serverWord, 0u);
    EXPECT_NE(std::string(r.exePath).find("vendracli_tests"), std::string::npos);
}

// Each limit: the largest that travels, and one more that is refused with
// nothing reaching the window.
TEST_F(VendracliFakeServer, LimitsAreCheckedBeforeSending) {
    // 200 ids and 2000 bytes cover every length tried below. Each helper points n of them at the
    // shared arrays.
    std::vector<smiUINT32> ids(200, 7);
    auto Oid = [&](size_t n) { return smiOID{smiUINT32(n), ids.data()}; };
    std::vector<uint8_t> bytes(2000, 'q');
    auto Octets = [&](size_t n) {
        smiVALUE v{};
        v.syntax = SNMP_SYNTAX_OCTETS;
        v.value.string = smiOCTETS{smiUINT32(n), bytes.data()};
        return v;
    };
    auto OidValue = [&](size_t n) {
        smiVALUE v{};
        v.syntax = SNMP_SYNTAX_OID;
        v.value.oid = smiOID{smiUINT32(n), ids.data()};
        return v;
    };
    struct Case {
        const char* what;
        std::function<int()> call;
        // 0 means the call is expected to travel; any other value is the code expected for its
        // refusal.
        DWORD refused;
    };
    // Each pair holds the largest case that travels, then one more that is refused. The last pair
    // is two refusals, of a null OID and a null value.
    const std::vector<std::pair<Case, Case>> cases = {
        {{"open 127", [&] { smiOID o = Oid(127); return int(WsvdOpenSubtree(agent_, &o) != 0); }, 0},
         {"open 128", [&] { smiOID o = Oid(128); return int(WsvdOpenSubtree(agent_, &o) != 0); }, 310}},
        {{"data handle 127", [&] { smiOID o = Oid(127); return int(WsvdGetDataHandle(agent_, 0, &o) != 0); }, 0},
         {"data handle 128", [&] { smiOID o = Oid(128); return int(WsvdGetDataHandle(agent_, 0, &o) != 0); }, 310}},
        {{"octets 1407", [&] { smiVALUE v = Octets(1407); return WsvdSetData(agent_, 0, 1, &v); }, 0},
         {"octets 1408", [&] { smiVALUE v = Octets(1408); return WsvdSetData(agent_, 0, 1, &v); }, 313}},
        {{"oid value 127", [&] { smiVALUE v = OidValue(127); return WsvdSetData(agent_, 0, 1, &v); }, 0},
         {"oid value 128", [&] { smiVALUE v = OidValue(128); return WsvdSetData(agent_, 0, 1, &v); }, 313}},
        {{"row 100+27",
          [&] {
              smiOID e = Oid(100), i = Oid(27);
              TableEntryInstanceHandle row = 0;
              return int(WsvdAddTableEntry(agent_, 0, 0, &e, &i, &row) != 0 && row == 0x402);
          },
          0},
         {"row 100+28",
          [&] {
              smiOID e = Oid(100), i = Oid(28);
              TableEntryInstanceHandle row = 0;
              return int(WsvdAddTableEntry(agent_, 0, 0, &e, &i, &row) != 0);
          },
          310}},
        {{"null oid", [&] { return int(WsvdGetTableEntryHandle(agent_, nullptr) != 0); }, 310},
         {"null value", [&] { return WsvdSetData(agent_, 0, 1, nullptr); }, 313}},
    };
    // A case that travels must answer 1 with code 0 and add exactly one command. A refused case
    // must answer 0 with its code, and the second of each pair must leave the command count
    // unchanged.
    for (const auto& [sent, refused] : cases) {
        size_t before = server_->CommandCount();
        if (sent.refused == 0) {
            EXPECT_EQ(sent.call(), 1) << sent.what;
            EXPECT_EQ(WsvdGetLastError(), 0u) << sent.what;
            EXPECT_EQ(server_->CommandCount(), before + 1) << sent.what;
        } else {
            EXPECT_EQ(sent.call(), 0) << sent.what;
            EXPECT_EQ(WsvdGetLastError(), sent.refused) << sent.what;
        }
        before = server_->CommandCount();
        EXPECT_EQ(refused.call(), 0) << refused.what;
        EXPECT_EQ(WsvdGetLastError(), refused.refused) << refused.what;
        EXPECT_EQ(server_->CommandCount(), before) << refused.what << " reached the window";
    }
    // The 1407 octets arrived whole, behind a pointer word of 0.
    for (const auto& c : server_->Commands()) {
        if (c.command != CW_SET_DATA) continue;
        SetDataRequest r;
        std::memcpy(&r, c.record.data(), sizeof r);
        if (r.value.syntax != SNMP_SYNTAX_OCTETS) continue;
        EXPECT_EQ(r.value.word1, 1407u);
        EXPECT_EQ(r.value.word2, 0u);
        EXPECT_EQ(r.value.data.octets[1406], 'q');
    }
}

TEST_F(VendracliFakeServer, GetDataCopiesTheReply) {
    // The handler writes its answer into the request record itself. Data 1 gives an empty octet
    // string, plus instance OID 1.2.3 only when the OID was asked for. Data 2 gives an instance
    // OID of length 128. Any other data fails with RC_BAD_DATA_HANDLE.
    server_->SetHandler([](uint32_t command, uint8_t* record, uint32_t& code) -> uint32_t {
        if (command != CW_GET_DATA) return 1;
        auto* r = reinterpret_cast<GetDataRequest*>(record);
        if (r->data == 1) {  // an empty octet string of a column instance
            r->value.syntax = SNMP_SYNTAX_OCTETS;
            r->value.word1 = 0;
            r->instanceOid.length = r->wantOid ? 3 : 0;
            r->instanceOid.ids[0] = 1, r->instanceOid.ids[1] = 2, r->instanceOid.ids[2] = 3;
        } else if (r->data == 2) {  // an instance OID of 128: the client refuses it
            r->instanceOid.length = 128;
            r->value.syntax = SNMP_SYNTAX_INT;
        } else {
            code = RC_BAD_DATA_HANDLE;
            return 0;
        }
        return 1;
    });
    smiVALUE v{};
    // Even an empty string gets a non-null block. A second free of the same value answers 0 with
    // 77, the code seen earlier for a null pointer.
    ASSERT_EQ(WsvdGetData(agent_, 5, 1, &v), 1);
    EXPECT_EQ(v.syntax, SNMP_SYNTAX_OCTETS);
    EXPECT_EQ(v.value.string.len, 0u);
    EXPECT_NE(v.value.string.ptr, nullptr) << "a block of its own";
    EXPECT_EQ(WsvdFreeDescriptor(v.syntax, &v), 1);
    EXPECT_EQ(WsvdFreeDescriptor(v.syntax, &v), 0);
    EXPECT_EQ(WsvdGetLastError(), 77u);
    GetDataRequest sent;
    std::memcpy(&sent, server_->Commands().back().record.data(), sizeof sent);
    EXPECT_EQ(sent.wantOid, 0u);
    EXPECT_EQ(sent.subtree, 5u);

    smiOID oid{};
    // The OID and the value each get their own copy, and each is freed on its own.
    ASSERT_EQ(WsvdGetDataEx(agent_, 1, &oid, &v), 1);
    std::memcpy(&sent, server_->Commands().back().record.data(), sizeof sent);
    EXPECT_EQ(sent.wantOid, 1u);
    EXPECT_EQ(sent.subtree, 0u);
    ASSERT_EQ(oid.len, 3u);
    EXPECT_EQ(oid.ptr[2], 3u);
    EXPECT_EQ(WsvdFreeDescriptor(SNMP_SYNTAX_OID, &oid), 1);
    EXPECT_EQ(WsvdFreeDescriptor(v.syntax, &v), 1);

    // The reply's 128-id OID is refused with 313, and oid comes back empty with a null pointer, so
    // there is nothing to free.
    EXPECT_EQ(WsvdGetDataEx(agent_, 2, &oid, &v), 0);
    EXPECT_EQ(WsvdGetLastError(), 313u);
    EXPECT_EQ(oid.len, 0u);
    EXPECT_EQ(oid.ptr, nullptr);

    EXPECT_EQ(WsvdGetData(agent_, 5, 3, &v), 0);
    EXPECT_EQ(WsvdGetLastError(), 314u) << "the server's code travels unchanged";
}

// Wrong record sizes (ClientInformation 423, TableEntryInstanceInfo 1055) answer 0 with the code
// left at 0, and nothing is sent. A null record gets 292.
TEST_F(VendracliFakeServer, EnumerationsCheckTheRecordSize) {
    ClientInformation info{};
    info.size = 423;
    EXPECT_EQ(WsvdEnumClient(agent_, 0, &info), 0);
    EXPECT_EQ(WsvdGetLastError(), 0u);
    EXPECT_EQ(WsvdGetClientInformation(agent_, agent_, &info), 0);
    TableEntryInstanceInfo rows{};
    rows.size = 1055;
    EXPECT_EQ(WsvdEnumTableEntryInstance(agent_, 0, 1, &rows), 0);
    EXPECT_EQ(WsvdGetLastError(), 0u);
    EXPECT_EQ(server_->CommandCount(), 1u) << "only the connect was sent";
    EXPECT_EQ(WsvdEnumClient(agent_, 0, nullptr), 0);
    EXPECT_EQ(WsvdGetLastError(), 292u);

    server_->SetHandler([](uint32_t command, uint8_t* record, uint32_t&) -> uint32_t {
        if (command == CW_ENUM_SUBTREE) {
            auto* r = reinterpret_cast<EnumSubtreeRequest*>(record);
            std::strcpy(r->moduleIdentity, "QUORVIX-TEST-MIB");
            r->subtree = 0x77;
        }
        return 1;
    });
    char text[8];
    std::memset(text, 'x', sizeof text);
    SubtreeHandle subtree = 0;
    // The 8-byte buffer takes the first 8 characters of the module identity with no terminator,
    // and the handle comes back as the handler set it.
    ASSERT_EQ(WsvdEnumSubtree(agent_, 1, text, sizeof text, &subtree), 1);
    EXPECT_EQ(std::string(text, sizeof text), "QUORVIX-");
    EXPECT_EQ(subtree, 0x77u);
}

// A second agent, 0x102, is connected with a real window and no function. System events for it
// arrive as posted messages, wParam carrying the cookie and lParam the data. Other events for it
// fail with code 1. A system event for 0x101 goes to Record, and a throw inside Record is answered
// with code 2.
TEST_F(VendracliFakeServer, CallbacksReachTheWindowOrTheFunction) {
    // A window of this process receives the system events.
    std::atomic<bool> done{false};
    std::atomic<UINT> got{0};
    std::atomic<WPARAM> wparam{0};
    std::atomic<LPARAM> lparam{0};
    std::atomic<uint32_t> hwnd{0};
    std::thread ui([&] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = DefWindowProcA;
        wc.lpszClassName = "VendracliTestWindow";
        RegisterClassA(&wc);
        HWND w = CreateWindowExA(0, "VendracliTestWindow", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        // The window is carried as a 32-bit word, like Registration's window field, and turned
        // back with QV_U32_TO_HWND.
        hwnd = QV_HWND_TO_U32(w);
        // At most 6000 turns of 10 ms, about 60 s, so the thread ends even if the message never
        // arrives.
        for (int i = 0; i < 6000 && !done; ++i) {
            MSG m;
            while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
                if (m.message == WM_USER + 5) {
                    wparam = m.wParam;
                    lparam = m.lParam;
                    got = m.message;
                }
            }
            Sleep(10);
        }
        DestroyWindow(w);
    });
    ASSERT_TRUE(qvtest::WaitUntil([&] { return hwnd.load() != 0; }));
    AgentHandle windowed = 0;
    server_->SetHandler([](uint32_t command, uint8_t* record, uint32_t&) -> uint32_t {
        if (command == CW_CONNECT_AGENT) reinterpret_cast<ConnectAgentRequest*>(record)->agent = 0x102;
        return 1;
    });
    windowed = WsvdConnectAgent("windowed", QV_U32_TO_HWND(hwnd.load()), WM_USER + 5, nullptr);
    ASSERT_EQ(windowed, 0x102u);

    CallbackRecord sys = Cb(EVT_SYSTEM, 0x555, SYS_CLIENT_CONNECTED);
    sys.agent = 0x102;
    auto a = server_->Callback(sys);
    EXPECT_TRUE(a.answered);
    EXPECT_EQ(a.result, 1u);
    EXPECT_TRUE(qvtest::WaitUntil([&] { return got.load() != 0; }));
    EXPECT_EQ(wparam.load(), WPARAM(SYS_CLIENT_CONNECTED));
    EXPECT_EQ(lparam.load(), LPARAM(0x555));
    done = true;
    ui.join();

    // A windowed client with no function: other events have nowhere to go.
    CallbackRecord get = Cb(EVT_PRE_GET);
    get.agent = 0x102;
    a = server_->Callback(get);
    EXPECT_TRUE(a.answered);
    EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(a.code, 1u);

    // Without a window, the system event calls the function.
    a = server_->Callback(Cb(EVT_SYSTEM, 0, SYS_SERVER_STOPPING));
    EXPECT_TRUE(a.answered);
    EXPECT_EQ(a.result, 1u);
    // Only one entry: neither the posted system event nor the refused EVT_PRE_GET reached Record.
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].agent, 0x101u);
    EXPECT_EQ(calls_[0].event, EVT_SYSTEM);
    EXPECT_EQ(calls_[0].cookie, SYS_SERVER_STOPPING);

    // An exception in the application's code is answered with 2.
    onCall_ = [] { throw 1; };
    a = server_->Callback(Cb(EVT_GET));
    EXPECT_TRUE(a.answered);
    EXPECT_EQ(a.code, 2u);
}

TEST_F(VendracliFakeServer, CommandFromInsideCallbackSkipsMutexAndApiLock) {
    // Another application thread waits for the mutex (and holds the API
    // lock) while the server thread, holding the mutex, calls us back.
    std::atomic<int> setResult{-1};
    std::atomic<uint32_t> reservedSeen{0};
    onCall_ = [&] {
        smiVALUE v{};
        v.syntax = SNMP_SYNTAX_INT;
        v.value.sNumber = 42;
        setResult = WsvdSetData(0x101, 0, 0x301, &v);
    };
    server_->SetHandler([&](uint32_t command, uint8_t*, uint32_t&) -> uint32_t {
        if (command == CW_SET_DATA) reservedSeen = server_->Window()->header.reserved;
        return 1;
    });
    std::atomic<int> otherResult{-1};
    std::thread other;
    // The other thread starts once the round is open; the round is opened
    // by the fake server holding the mutex, so it must wait for it.
    onCall_ = [&, first = onCall_]() mutable {
        other = std::thread([&] {
            smiVALUE v{};
            otherResult = WsvdGetData(0x101, 0, 0x301, &v);
            WsvdFreeDescriptor(v.syntax, &v);
        });
        // Waiting for the mutex, it holds the API lock: the command below
        // must pass both.
        DWORD waiters = 0;
        // The callback goes on only once at least one thread is queued on the named mutex, so the
        // SetData below meets a held mutex and a held API lock.
        EXPECT_TRUE(qvtest::WaitUntil(
            [&] { return qvktest::MutexWaiters(CW_MUTEX_NAME, waiters) && waiters >= 1; }));
        first();
    };
    auto a = server_->Callback(Cb(EVT_PRE_GET), 5000, 9);
    EXPECT_TRUE(a.answered);
    EXPECT_EQ(a.result, 1u);
    EXPECT_EQ(setResult.load(), 1) << WsvdGetLastError();
    EXPECT_EQ(reservedSeen.load(), 9u | CW_ROUND_BUSY) << "the command claimed the round";
    other.join();
    EXPECT_EQ(otherResult.load(), 1);
}

TEST_F(VendracliFakeServer, NothingIsWrittenAfterTheServerGaveUp) {
    // The application is slow; the server gives up the round before it
    // answers, and a command from inside the late callback must not touch
    // the window either.
    std::atomic<int> setResult{-1};
    std::atomic<DWORD> setCode{0};
    std::atomic<bool> release{false};
    onCall_ = [&] {
        for (int i = 0; i < 6000 && !release; ++i) Sleep(10);
        smiVALUE v{};
        v.syntax = SNMP_SYNTAX_INT;
        setResult = WsvdSetData(0x101, 0, 0x301, &v);
        setCode = WsvdGetLastError();
    };
    auto a = server_->Callback(Cb(EVT_PRE_GET), 100);
    EXPECT_FALSE(a.answered);
    const size_t before = server_->CommandCount();
    // Somebody else's round trip is in the window now.
    server_->Window()->header.command = CW_GET_DATA;
    server_->Window()->header.result = 7;
    release = true;
    ASSERT_TRUE(qvtest::WaitUntil([&] { return setResult.load() != -1; }));
    EXPECT_EQ(setResult.load(), 0);
    // The late command fails with 305 and adds no command to the count.
    EXPECT_EQ(setCode.load(), 305u);
    // The worker takes its signals one at a time: once it took a signal sent
    // after the late round (one that opens no round, so it writes nothing),
    // the late round is over and whatever it wrote is in the window.
    HANDLE wake = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, server_->ClientEventName().c_str());
    ASSERT_NE(wake, nullptr);
    ASSERT_TRUE(SetEvent(wake));
    // Polls until the event is no longer signalled, which means the worker has taken it.
    EXPECT_TRUE(qvtest::WaitUntil([&] { return WaitForSingleObject(wake, 0) == WAIT_TIMEOUT; }));
    CloseHandle(wake);
    EXPECT_EQ(calls_.size(), 1u);
    EXPECT_EQ(server_->Window()->header.result, 7u);
    EXPECT_EQ(server_->Window()->header.reserved, 0u);
    EXPECT_EQ(server_->CommandCount(), before);
    onCall_ = nullptr;
    // The library goes on working for the next round.
    a = server_->Callback(Cb(EVT_GET));
    EXPECT_TRUE(a.answered);
    EXPECT_EQ(a.result, 1u);
}

// From inside a callback, cleanup fails with 399, the same code as a second startup. The library
// stays started, and the ReleaseSubtree afterwards succeeds.
TEST_F(VendracliFakeServer, CleanupFromInsideACallbackIsRefused) {
    std::atomic<int> result{-1};
    std::atomic<DWORD> code{0};
    onCall_ = [&] {
        result = WsvdCleanup();
        code = WsvdGetLastError();
    };
    auto a = server_->Callback(Cb(EVT_GET));
    EXPECT_TRUE(a.answered);
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(code.load(), 399u);
    onCall_ = nullptr;
    // Still started: commands go on.
    EXPECT_EQ(WsvdReleaseSubtree(agent_, 1), 1);
}

TEST_F(VendracliFakeServer, ACallbackForAnotherClientIsLeftAlone) {
    CallbackRecord r = Cb(EVT_GET);
    r.agent = 0x999;
    auto a = server_->Callback(r, 200);
    EXPECT_FALSE(a.answered);
    EXPECT_TRUE(calls_.empty());
}

// Another process overwrote the header: the client waits its bound for the
// server to repair it, and a header never repaired fails that call only.
TEST(VendracliTimeouts, AnOverwrittenHeaderIsWaitedForAndFailsOneCallOnly) {
    qvtest::IsolatedSystem sys;
    // Never waited out: the header is repaired while the call waits.
    SetCommandTimeout(60000);
    FakeServer server;
    ASSERT_EQ(WsvdStartup(), 1);
    AgentHandle agent = WsvdConnectAgent("t", nullptr, 0, nullptr);
    ASSERT_NE(agent, 0u);
    smiUINT32 ids[] = {1, 3, 6, 1, 4, 1, 32473, 3};
    smiOID root{8, ids};

    uint32_t& magic = server.Window()->header.magic;
    // Any value other than CW_MAGIC makes the header not the server's.
    __atomic_store_n(&magic, 0x41414141u, __ATOMIC_RELEASE);
    const pid_t caller = qvtest::ThreadId();
    std::thread repair([&] {
        // Repaired once the call sleeps between its looks at the header.
        qvtest::WaitUntil([&] { return qvtest::BlockedSystemCall(caller) == qvtest::kLayerWaitSystemCall; });
        __atomic_store_n(&magic, CW_MAGIC, __ATOMIC_RELEASE);
    });
    EXPECT_EQ(WsvdOpenSubtree(agent, &root), 0x201u) << WsvdGetLastError();
    repair.join();

    // Waited out once below; the calls around it are answered well within it.
    SetCommandTimeout(5000);
    WsvdCleanup();
    ASSERT_EQ(WsvdStartup(), 1);
    agent = WsvdConnectAgent("t", nullptr, 0, nullptr);
    ASSERT_NE(agent, 0u);
    __atomic_store_n(&magic, 0u, __ATOMIC_RELEASE);
    const size_t before = server.CommandCount();
    EXPECT_EQ(WsvdOpenSubtree(agent, &root), 0u);
    EXPECT_EQ(WsvdGetLastError(), 305u);
    EXPECT_EQ(server.CommandCount(), before);
    __atomic_store_n(&magic, CW_MAGIC, __ATOMIC_RELEASE);
    EXPECT_EQ(WsvdOpenSubtree(agent, &root), 0x201u);
    EXPECT_EQ(WsvdCleanup(), 1);
}

TEST(VendracliTimeouts, AServerThatStopsAnsweringGives305) {
    qvtest::IsolatedSystem sys;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\QV-Vendra\\CurrentVersion", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD ms = 200;
    RegSetValueExA(key, "Command Timeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&ms), sizeof ms);
    RegCloseKey(key);
    FakeServer server;
    ASSERT_EQ(WsvdStartup(), 1);
    // The first command meets the silence: nothing here waits for an answer
    // within the short bound.
    const AgentHandle agent = 0x101;
    server.SetSilent(true);
    EXPECT_EQ(WsvdDisconnectAgent(agent), 0);
    EXPECT_EQ(WsvdGetLastError(), 305u);
    // The window's state is unknown now: nothing more is sent.
    server.SetSilent(false);
    const size_t before = server.CommandCount();
    // Even with the server answering again, the broken transport fails at once with 305 and adds
    // no command.
    EXPECT_EQ(WsvdDisconnectAgent(agent), 0);
    EXPECT_EQ(WsvdGetLastError(), 305u);
    EXPECT_EQ(server.CommandCount(), before);
    // The mutex was given back.
    EXPECT_EQ(WaitForSingleObject(server.Mutex(), 20000), WAIT_OBJECT_0);
    ReleaseMutex(server.Mutex());
    EXPECT_EQ(WsvdCleanup(), 1);
}

}  // namespace
