// The MIB object store of the agent server: one object per scalar and per
// table of the loaded MIB modules, rows with their column instances, the
// clients' subscriptions, and the conversions between stored values and the
// SNMP service's bindings.
//
// Every call runs under the server's gate (servergate.h): held by the thread
// that serves a request, or by the command thread for the command it runs.
// The store's own fields are GUARDED_BY the gate; its calls take the gate's
// StoreLockMark as their fact, checked in a debug build.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <commandwindow.h>
#include <mibkit.h>
#include <snmpservice/snmpext.h>
#include "servergate.h"

// A connected client; defined with the client sessions. The store only keeps
// references to it in subscriptions.
class ClientSession;

inline constexpr uint32_t MIB_OBJECT_TAG = 0x15738233;

// Object kinds.
inline constexpr uint32_t MIB_KIND_NONE = 0;
inline constexpr uint32_t MIB_KIND_SCALAR = 2;
inline constexpr uint32_t MIB_KIND_TABLE = 4;
inline constexpr uint32_t MIB_KIND_COLUMN = 5;
inline constexpr uint32_t MIB_KIND_ROW = 6;

// Handle kinds beyond the object kinds, for the other lists of the server.
inline constexpr uint32_t HANDLE_KIND_SUBTREE = 100;
inline constexpr uint32_t HANDLE_KIND_SESSION = 101;

// Results of ClassifyNode.
inline constexpr int NODE_CLASS_UNKNOWN = 0;
inline constexpr int NODE_CLASS_OTHER = 1;
inline constexpr int NODE_CLASS_SCALAR = 2;
inline constexpr int NODE_CLASS_TABLE = 3;
inline constexpr int NODE_CLASS_ENTRY = 4;
inline constexpr int NODE_CLASS_COLUMN = 5;

// Row options: this bit makes a row visible to SNMP.
inline constexpr uint32_t ROW_OPTION_ENABLED = 8;

using OidVec = std::vector<uint32_t>;

// Lexicographic order of sub-identifiers, a prefix before its extensions
// (the order of SnmpOidCompare over the whole length): below 0, 0, above 0.
int CompareOids(const uint32_t* a, size_t aLen, const uint32_t* b, size_t bLen);
inline int CompareOids(const OidVec& a, const OidVec& b) {
    return CompareOids(a.data(), a.size(), b.data(), b.size());
}

// Sub-identifiers held elsewhere, to look rows up without a copy.
struct OidView {
    const uint32_t* ids;
    size_t length;
};

// The order of CompareOids for the row maps, which a view searches too.
struct OidOrder {
    using is_transparent = void;
    bool operator()(const OidVec& a, const OidVec& b) const { return CompareOids(a, b) < 0; }
    bool operator()(const OidVec& a, const OidView& b) const {
        return CompareOids(a.data(), a.size(), b.ids, b.length) < 0;
    }
    bool operator()(const OidView& a, const OidVec& b) const {
        return CompareOids(a.ids, a.length, b.data(), b.size()) < 0;
    }
};

// The OID of a MIB node; false when the node has none.
bool ReadNodeOid(HMBKNODE node, OidVec& out);

// ---------------------------------------------------------------------------
// Handles: 32-bit values issued from one table for every kind of thing a
// client may name, and checked by lookup only.

// Issued handles start here, away from 0 (no handle) and the small numbers
// of counts and indexes.
inline constexpr uint32_t FIRST_HANDLE = 0x00010000;
// No new handle is issued beyond this many live ones, so that the search for
// a free value in the 32-bit space always ends soon.
inline constexpr size_t MAX_LIVE_HANDLES = 0xFFFFFF00u;

class HandleRegistry {
public:
    static HandleRegistry& Instance();
    // A new handle for `object` of `kind`; 0 when none is left or memory
    // runs out.
    uint32_t Issue(void* object, uint32_t kind);
    void Release(uint32_t handle);
    // The object behind a live handle of that kind, else null.
    void* Find(uint32_t handle, uint32_t kind) const;
    size_t size() const {
        StoreLockMark::AssertHeld();
        return entries_.size();
    }

private:
    struct Entry {
        void* object;
        uint32_t kind;
    };
    std::unordered_map<uint32_t, Entry> entries_ GUARDED_BY(g_serverGate);
    uint32_t next_ GUARDED_BY(g_serverGate) = FIRST_HANDLE;
};

// ---------------------------------------------------------------------------
// Subscriptions of one object or table, in the order they were made. A walk
// (Notify) stays valid while callbacks add or remove entries.

struct Subscription {
    ClientSession* session;
    uint32_t mask;
    uint32_t cookie;
};

class SubscriptionList {
public:
    // Creates or changes the session's entry; mask 0 removes an entry that
    // existed. 1, or 0 with code RC_NO_MEMORY.
    int Subscribe(ClientSession* session, uint32_t mask, uint32_t cookie, uint32_t* code);
    // The entry's mask and cookie; no entry: mask 0, cookie untouched.
    void Get(const ClientSession* session, uint32_t* mask, uint32_t* cookie) const;
    void RemoveSession(const ClientSession* session);
    // The live entries, for copying them to a new row.
    std::vector<Subscription> Snapshot() const;
    size_t size() const;

    // Calls fn(entry) for each live entry in order; entries appended meanwhile
    // are met too, entries removed meanwhile are skipped.
    template <typename Fn>
    void Walk(Fn&& fn) {
        StoreLockMark::AssertHeld();
        ++walkers_;
        for (size_t i = 0; i < entries_.size(); ++i) {
            Subscription s = entries_[i];
            if (s.session)
                fn(s);
        }
        if (--walkers_ == 0 && dirty_)
            Compact();
    }

private:
    void Remove(size_t i) REQUIRES(g_serverGate);
    void Compact() REQUIRES(g_serverGate);
    std::vector<Subscription> entries_ GUARDED_BY(g_serverGate);
    int walkers_ GUARDED_BY(g_serverGate) = 0;
    bool dirty_ GUARDED_BY(g_serverGate) = false;
};

// ---------------------------------------------------------------------------
// Objects.

struct MibObject {
    uint32_t tag = MIB_OBJECT_TAG;
    HMBKNODE node = nullptr;   // none for a row
    uint32_t kind = MIB_KIND_NONE;
    uint32_t handle = 0;       // issued when the object enters the store
    virtual ~MibObject();
};

struct MibTable;
struct MibRow;

// A scalar (MIB_KIND_SCALAR) or a column instance (MIB_KIND_COLUMN).
struct MibVariable : MibObject {
    uint32_t syntax = SNMP_SYNTAX_NULL;
    // The value: a number (SNMP_SYNTAX_INT, _NULL, _CNTR32, _GAUGE32,
    // _TIMETICKS, _UINT32), octets (SNMP_SYNTAX_OCTETS, _BITS, _IPADDR,
    // _OPAQUE, _NSAPADDR), sub-identifiers (SNMP_SYNTAX_OID), or a
    // Counter64's high and low word (SNMP_SYNTAX_CNTR64).
    uint32_t number = 0;
    uint32_t low = 0;
    std::vector<uint8_t> octets;
    OidVec oidValue;

    const OidVec* baseOid = nullptr;   // scalar: nodeOid; column instance: the entry OID
    OidVec nodeOid;
    const OidVec* suffix = nullptr;    // scalar: the shared .0; column instance: the row's instance
    int32_t column = -1;               // 1 .. column count; -1 for a scalar
    uint32_t columnId = 0;             // the column's own sub-identifier in OIDs
    uint32_t defaultSyntax = SNMP_SYNTAX_NULL;
    int32_t prefixLength = -1;
    int32_t access = 1;
    bool ownsBase = false;
    MibRow* row = nullptr;             // the row of a column instance
    SubscriptionList subscriptions;
};

struct MibRow : MibObject {
    uint32_t options = 0;
    // Element 0 is never used; 1 .. columnCount are the columns.
    std::vector<std::unique_ptr<MibVariable>> columns;
    uint32_t columnCount = 0;
    bool enabled = false;
    const OidVec* entryOid = nullptr;
    OidVec instance;
    uint32_t instanceStart = 0;
    uint32_t creationTime = 0;
    AgentHandle creator = 0;
    MibTable* table = nullptr;
    ~MibRow() override;
};

struct MibTable : MibObject {
    uint32_t options = 0;
    using RowMap = std::map<OidVec, MibRow*, OidOrder>;
    // Rows in ascending order of their instance OIDs; the enabled ones again,
    // so that lookups by SNMP cost a logarithm of the rows.
    RowMap rows;
    RowMap enabledRows;
    // The enabled row a GetNext answered last, where a walk asks next; none
    // once any row leaves the enabled rows (an insertion keeps it valid).
    mutable std::optional<RowMap::const_iterator> lastAnswered;
    HMBKNODE entryNode = nullptr;
    uint32_t columnCount = 0;
    std::vector<uint32_t> columnIds;   // the sub-identifier of column i at i - 1
    std::vector<HMBKNODE> columnNodes;
    OidVec entryOid;
    SubscriptionList subscriptions;
    ~MibTable() override;
};

// ---------------------------------------------------------------------------
// What the store needs of the rest of the server: whether a session is still
// registered, and a way to call a client back. Set by the server; without it
// nobody is called back.

class StoreCallbacks {
public:
    virtual ~StoreCallbacks() = default;
    virtual bool IsRegistered(const ClientSession* session) const REQUIRES(g_serverGate) = 0;
    virtual void Callback(ClientSession* session, TableEntryInstanceHandle row, uint32_t data, uint32_t flag,
                          uint32_t cookie) REQUIRES(g_serverGate) = 0;
};

// The store as a whole: the set of live objects, the objects built at
// start-up, and the accesses in progress.
class MibStore {
public:
    static MibStore& Instance();

    // Enters the handle registry and the live set; false (and neither) when
    // memory runs out.
    bool Add(MibObject* object);
    void Remove(MibObject* object);   // leaves both
    bool IsLive(const void* object) const {
        StoreLockMark::AssertHeld();
        return live_.count(object) != 0;
    }
    // A live object behind a node's user pointer, else null.
    MibObject* FromUserData(void* data) const;

    MibVariable* FindVariable(DataHandle handle) const;   // scalar or column instance
    MibTable* FindTable(TableEntryHandle handle) const;
    MibRow* FindRow(TableEntryInstanceHandle handle) const;

    // Objects on nodes, owned until the teardown.
    void Keep(std::unique_ptr<MibObject> object, HMBKNODE node);
    void NoteUserData(HMBKNODE node);
    void DestroyBuilt();
    size_t builtCount() const {
        StoreLockMark::AssertHeld();
        return built_.size();
    }

    // An access (Get, GetNext or Set) in progress: rows deleted meanwhile
    // are destroyed when the last access ends.
    void BeginAccess() {
        StoreLockMark::AssertHeld();
        ++accesses_;
    }
    void EndAccess();
    void Retire(MibRow* row);
    // Room to retire `rows` more rows, so that Retire cannot fail; false
    // when memory runs out.
    bool MakeRoomToRetire(size_t rows = 1);
    // A row already out of its table's lists: its columns and the row
    // leave the store, and the row is retired.
    void DestroyRow(MibRow* row);

    void SetCallbacks(StoreCallbacks* callbacks) {
        StoreLockMark::AssertHeld();
        callbacks_ = callbacks;
    }
    StoreCallbacks* callbacks() const {
        StoreLockMark::AssertHeld();
        return callbacks_;
    }

    // Removes a session's subscriptions from every object and table.
    void RemoveSessionSubscriptions(const ClientSession* session);

private:
    std::unordered_set<const void*> live_ GUARDED_BY(g_serverGate);
    std::vector<std::unique_ptr<MibObject>> built_ GUARDED_BY(g_serverGate);
    std::vector<HMBKNODE> userDataNodes_ GUARDED_BY(g_serverGate);
    std::vector<MibRow*> retired_ GUARDED_BY(g_serverGate);
    int accesses_ GUARDED_BY(g_serverGate) = 0;
    StoreCallbacks* callbacks_ GUARDED_BY(g_serverGate) = nullptr;
};

// Keeps an access open for its scope.
class StoreAccess {
public:
    StoreAccess() { MibStore::Instance().BeginAccess(); }
    ~StoreAccess() { MibStore::Instance().EndAccess(); }
    StoreAccess(const StoreAccess&) = delete;
    StoreAccess& operator=(const StoreAccess&) = delete;
};

// ---------------------------------------------------------------------------
// Building.

int AgentServer_BuildObjects();
// Destroys what AgentServer_BuildObjects built and clears the nodes' user
// pointers.
void AgentServer_DestroyObjects();
int ClassifyNode(HMBKNODE node);
int ClassifyObjectNode(HMBKNODE node);

// ---------------------------------------------------------------------------
// MibVariable.

void MibVariable_LoadNodeSyntax(MibVariable& v);
// 1, or 0 when the value is unusable (the variable is then emptied) or memory
// runs out (the old value stays).
int MibVariable_SetValue(MibVariable& v, const smiVALUE& value);
// The value; octets and sub-identifiers point at the object's own copy.
int MibVariable_GetValue(const MibVariable& v, smiVALUE* out);
int MibVariable_GetInstanceOid(const MibVariable& v, uint32_t* count, uint32_t* ids, uint32_t capacity);
// Writes the value into the binding: VARBIND_WRITTEN; VARBIND_NO_FORM for a
// syntax SNMPv1 has no form for (the binding keeps its type);
// VARBIND_NO_MEMORY when memory for the copy runs out (the binding is then
// left without a value).
inline constexpr int VARBIND_WRITTEN = 1;
inline constexpr int VARBIND_NO_FORM = 0;
inline constexpr int VARBIND_NO_MEMORY = -1;
int MibVariable_ToVarBind(const MibVariable& v, SnmpVarBind* binding);
// A binding's value for a variable, copied before anything is stored, so
// that storing it cannot fail.
struct MibValue {
    uint32_t syntax = SNMP_SYNTAX_NULL;
    uint32_t number = 0;
    std::vector<uint8_t> octets;
    OidVec oidValue;
};
// 0 when memory runs out.
int MibVariable_CopyVarBind(const MibVariable& v, const SnmpVarBind* binding, MibValue* out);
void MibVariable_Store(MibVariable& v, MibValue&& value);
int MibVariable_WriteVarBindOid(const MibVariable& v, SnmpVarBind* binding);
bool MibVariable_MatchExact(const MibVariable& v, const AsnObjectIdentifier& oid);
bool MibVariable_IsAfter(const MibVariable& v, const AsnObjectIdentifier& oid);
bool MibVariable_IsWritable(const MibVariable& v);
bool MibVariable_HasSyntax(const MibVariable& v, const SnmpVarBind* binding);
int MibVariable_Subscribe(MibVariable& v, ClientSession* session, uint32_t mask, uint32_t cookie, uint32_t* code);
void MibVariable_GetSubscription(const MibVariable& v, const ClientSession* session, uint32_t* mask,
                                 uint32_t* cookie);
void MibVariable_Notify(MibVariable& v, uint32_t flag);

// ---------------------------------------------------------------------------
// MibTable.

int MibTable_Attach(MibTable& t, HMBKNODE entryNode);
// Adds a disabled row (options 0, creator 0, created now). 1, or 0 with
// code RC_DUPLICATE_INSTANCE (an equal row exists, enabled or not), RC_NO_MEMORY,
// or RC_ENTRY_CREATION_FAILED.
int MibTable_AddRow(MibTable& t, const uint32_t* instance, size_t length, MibRow** out, uint32_t* code);
// 1, or 0 with code RC_BAD_INSTANCE_HANDLE when the row is not in the table
// or RC_NO_MEMORY (the row stays).
int MibTable_DeleteRow(MibTable& t, MibRow* row, uint32_t* code);
// The column instance named by `oid` in an enabled row.
bool MibTable_FindInstance(const MibTable& t, const AsnObjectIdentifier& oid, MibVariable** out);
// The first column instance after `oid` of the column `node` stands for
// (the entry node: column 1), among the enabled rows.
bool MibTable_FindNextInstance(const MibTable& t, const AsnObjectIdentifier& oid, HMBKNODE node,
                               MibVariable** out);
bool MibTable_HasRow(const MibTable& t, const MibRow* row);
// The row, enabled or not, with exactly this instance.
bool MibTable_FindRow(const MibTable& t, const uint32_t* instance, size_t length, MibRow** out);
// The column index (1 .. column count) of a column's sub-identifier; 0 for
// none.
uint32_t MibTable_ColumnIndex(const MibTable& t, uint32_t subId);
int MibTable_Subscribe(MibTable& t, ClientSession* session, uint32_t mask, uint32_t cookie, uint32_t* code);
void MibTable_Notify(MibTable& t, uint32_t flag, MibRow* row);

// ---------------------------------------------------------------------------
// MibRow.

int MibRow_Init(MibRow& r, const MibTable& t, const uint32_t* instance, size_t length);
// Makes the row visible to SNMP or hides it; the options word stays. 1, or
// 0 (nothing changed) when memory runs out.
int MibRow_SetEnabled(MibRow& r, bool enabled);
// Takes the row out of its table's enabled rows (when there).
void MibTable_RemoveEnabled(MibTable& t, const MibRow& r);
int MibRow_SetOptions(MibRow& r, uint32_t options);
int MibRow_CompareInstance(const MibRow& r, const uint32_t* instance, size_t length, int* order);
bool MibRow_FindInstance(const MibRow& r, const AsnObjectIdentifier& oid, MibVariable** out);
// Fills everything of the record but its size field.
void MibRow_FillInfo(const MibRow& r, TableEntryInstanceInfo* info);
