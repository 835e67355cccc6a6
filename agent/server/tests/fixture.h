// In-process set-up of the server tests: a fresh registry with the subtree
// list, the module hooks run as the loader would, bindings in the service's
// memory forms, and a client hub that records the callbacks.
#pragma once

#include "agentserver.h"
#include <vendrasrv/exports.h>

#include <dllsupport/dllentry.h>
#include <testsupport/registryvalues.h>
#include <testsupport/testsupport.h>
#include <registry/winreg.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace vsrvtest {

using Ids = std::vector<UINT>;

// The server's client list, for a test that reads or changes it while no
// thread of the server serves a request or runs a command (between the steps
// it waits for); the analysis cannot see that.
inline std::vector<ClientSession*>& IdleClients() NO_THREAD_SAFETY_ANALYSIS {
    return AgentServer_Current()->clients;
}

// OIDs of the suite's test module.
inline Ids TestOid(std::initializer_list<UINT> tail) {
    Ids o = {1, 3, 6, 1, 4, 1, 32473, 3};
    o.insert(o.end(), tail);
    return o;
}
inline Ids Cat(Ids a, const Ids& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline const Ids kTestRoot = TestOid({});
inline const Ids kEndOfView = {1, 3, 6, 1, 4, 1, 32473, 4};
inline const Ids kIntegerRO = TestOid({1, 1, 1});
inline const Ids kStringRO = TestOid({1, 1, 2});
inline const Ids kIntegerRW = TestOid({1, 2, 1});
inline const Ids kStringRW = TestOid({1, 2, 2});
inline const Ids kOidRW = TestOid({1, 2, 3});
inline const Ids kIpRW = TestOid({1, 2, 4});
inline const Ids kEnumRW = TestOid({1, 2, 8});
inline const Ids kEntry = TestOid({1, 3, 1});      // qvTestEntry: index, descr, value
inline const Ids kRowEntry = TestOid({1, 4, 1});   // qvTestRowEntry: index, name, count, status

using qvtest::SetRegistryNumber;
using qvtest::SetRegistryText;

// One value of the subtree list and the subtree's key.
inline void AddSubtree(const std::string& valueName, const std::string& root, const std::string& module,
                       bool withIdentity = true) {
    const std::string key = "SOFTWARE\\QuorvixTest\\Subtrees\\" + valueName;
    SetRegistryText(SUBTREE_LIST_KEY, valueName, key);
    SetRegistryText(key, SUBTREE_ROOT_OID_VALUE, root);
    if (withIdentity)
        SetRegistryText(key, SUBTREE_IDENTITY_VALUE, "identity of " + valueName);
    SetRegistryText(key, SUBTREE_MODULE_VALUE, module);
}

// A binding list in the service's memory; freed as the service frees it.
class Bindings {
public:
    Bindings() = default;
    explicit Bindings(const std::vector<Ids>& oids) {
        for (const auto& o : oids)
            AddNull(o);
    }
    ~Bindings() { SnmpUtilVarBindListFree(&list_); }
    Bindings(const Bindings&) = delete;
    Bindings& operator=(const Bindings&) = delete;

    SnmpVarBind& AddNull(const Ids& oid) {
        SnmpVarBind& b = Append(oid);
        b.value.asnType = ASN_NULL;
        return b;
    }
    SnmpVarBind& AddInt(const Ids& oid, BYTE type, UINT n) {
        SnmpVarBind& b = Append(oid);
        b.value.asnType = type;
        b.value.asnValue.unsigned32 = n;
        return b;
    }
    SnmpVarBind& AddOctets(const Ids& oid, BYTE type, const std::string& s) {
        SnmpVarBind& b = Append(oid);
        b.value.asnType = type;
        if (!s.empty()) {
            auto* p = static_cast<BYTE*>(SnmpUtilMemAlloc(UINT(s.size())));
            std::memcpy(p, s.data(), s.size());
            b.value.asnValue.string = AsnOctetString{p, UINT(s.size()), TRUE};
        }
        return b;
    }
    SnmpVarBind& AddOid(const Ids& oid, const Ids& value) {
        SnmpVarBind& b = Append(oid);
        b.value.asnType = ASN_OBJECTIDENTIFIER;
        AsnObjectIdentifier src{UINT(value.size()), const_cast<UINT*>(value.data())};
        SnmpUtilOidCpy(&b.value.asnValue.object, &src);
        return b;
    }

    SnmpVarBindList* list() { return &list_; }
    SnmpVarBind& operator[](size_t i) { return list_.list[i]; }
    Ids Oid(size_t i) const {
        const auto& n = list_.list[i].name;
        return Ids(n.ids, n.ids + n.idLength);
    }
    std::string Text(size_t i) const {
        const auto& s = list_.list[i].value.asnValue.string;
        return std::string(reinterpret_cast<const char*>(s.stream), s.length);
    }
    BYTE Type(size_t i) const { return list_.list[i].value.asnType; }
    UINT Number(size_t i) const { return list_.list[i].value.asnValue.unsigned32; }

private:
    SnmpVarBind& Append(const Ids& oid) {
        list_.list = static_cast<SnmpVarBind*>(
            SnmpUtilMemReAlloc(list_.list, UINT(sizeof(SnmpVarBind) * (list_.len + 1))));
        SnmpVarBind& b = list_.list[list_.len++];
        std::memset(&b, 0, sizeof b);
        AsnObjectIdentifier src{UINT(oid.size()), const_cast<UINT*>(oid.data())};
        if (!oid.empty())
            SnmpUtilOidCpy(&b.name, &src);
        return b;
    }
    SnmpVarBindList list_{nullptr, 0};
};

struct Answer {
    BOOL ok = FALSE;
    AsnInteger32 status = -1;
    AsnInteger32 index = -1;
};
inline Answer Query(BYTE type, Bindings& b) {
    Answer a;
    a.ok = SnmpExtensionQuery(type, b.list(), &a.status, &a.index);
    return a;
}

// A callback as the client hub was asked to send it.
struct Call {
    ClientSession* session;
    TableEntryInstanceHandle row;
    uint32_t data;
    uint32_t flag;
    uint32_t cookie;
};

// Stands in for the command window server: keeps every callback.
class RecordingHub : public ClientHub {
public:
    static inline std::vector<Call> calls;
    static inline int starts = 0;
    static inline std::vector<uint32_t> broadcasts;
    static std::unique_ptr<ClientHub> Make() { return std::make_unique<RecordingHub>(); }

    int Start(AgentServer&, HANDLE mutex) override {
        ++starts;
        return mutex != nullptr;
    }
    void Stop() override {}
    void DestroySession(ClientSession*) override {}
    void RequestCallback(ClientSession* s, TableEntryInstanceHandle row, uint32_t data, uint32_t flag,
                         uint32_t cookie) override {
        calls.push_back(Call{s, row, data, flag, cookie});
        if (onCall)
            onCall(calls.back());
    }
    void NotifyAllClients(uint32_t value) override { broadcasts.push_back(value); }
    static inline std::function<void(const Call&)> onCall;
};

// A registered client as the store sees it: only its address matters here.
inline ClientSession* FakeSession(int n) {
    static char sessions[8];
    return reinterpret_cast<ClientSession*>(&sessions[n]);
}

// The module attached, the test module served as subtree "1".
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // CTest may pass only the first variable of a test's environment.
        setenv("QUORVIX_MIB_PATH", QV_TEST_MIB_PATH, 0);
        RecordingHub::calls.clear();
        RecordingHub::broadcasts.clear();
        RecordingHub::starts = 0;
        RecordingHub::onCall = nullptr;
        ASSERT_TRUE(OnProcessAttach(nullptr));
    }
    void TearDown() override {
        OnProcessDetach();
    }
    // Starts the server on the subtrees written so far (the test module by
    // default); the first view is kept in view_.
    bool Init() {
        HANDLE trap = nullptr;
        return AgentServer_Init(1000, &trap, &view_, makeHub_) != FALSE;
    }
    void StartWithTestModule(bool withHub = false) {
        AddSubtree("1", "1.3.6.1.4.1.32473.3", "QUORVIX-TEST-MIB");
        if (withHub)
            makeHub_ = &RecordingHub::Make;
        ASSERT_TRUE(Init());
    }
    static Ids ViewIds(const AsnObjectIdentifier& v) { return Ids(v.ids, v.ids + v.idLength); }

    // A client subscribed to a table or object, registered with the server.
    void Register(ClientSession* s) { IdleClients().push_back(s); }

    MibTable* TableAt(const Ids& entry) {
        smiOID o{smiUINT32(entry.size()), const_cast<smiUINT32*>(entry.data())};
        HMBKNODE n = MbkMapOidToNode(&o);
        void* d = nullptr;
        if (!n || !MbkGetNodeUserData(n, &d))
            return nullptr;
        const StoreLockMark held;   // the server is idle between the test's steps
        MibObject* obj = MibStore::Instance().FromUserData(d);
        return obj && obj->kind == MIB_KIND_TABLE ? static_cast<MibTable*>(obj) : nullptr;
    }
    MibVariable* ScalarAt(const Ids& oid) {
        smiOID o{smiUINT32(oid.size()), const_cast<smiUINT32*>(oid.data())};
        HMBKNODE n = MbkMapOidToNode(&o);
        void* d = nullptr;
        if (!n || !MbkGetNodeUserData(n, &d))
            return nullptr;
        const StoreLockMark held;
        MibObject* obj = MibStore::Instance().FromUserData(d);
        return obj && obj->kind == MIB_KIND_SCALAR ? static_cast<MibVariable*>(obj) : nullptr;
    }
    // A row added as a client adds one, enabled or not.
    MibRow* AddRow(MibTable* t, const Ids& instance, bool enabled = true) {
        const StoreLockMark held;   // as the command thread marks a client's command
        MibRow* r = nullptr;
        uint32_t code = 0;
        EXPECT_TRUE(MibTable_AddRow(*t, instance.data(), instance.size(), &r, &code)) << code;
        if (r && enabled)
            MibRow_SetOptions(*r, ROW_OPTION_ENABLED);
        return r;
    }

    qvtest::IsolatedSystem sys_;
    AsnObjectIdentifier view_{0, nullptr};
    // The hub the server starts with; none unless a test asks for one.
    ClientHubFactory makeHub_ = nullptr;
};

}  // namespace vsrvtest
