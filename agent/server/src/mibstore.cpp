// The MIB object store.
#include <vendrasrv/mibstore.h>

#include <vendrasrv/agentserver.h>

#include <winsnmp.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

namespace {

// The instance suffix of every scalar, the default OID value and the default
// IpAddress.
const OidVec kScalarSuffix = {0};
const uint32_t kDefaultOid[2] = {0, 0};
BYTE kDefaultIpAddress[4] = {0, 0, 0, 0};

bool IsOctetSyntax(uint32_t s) {
    return s == SNMP_SYNTAX_BITS || s == SNMP_SYNTAX_OCTETS || s == SNMP_SYNTAX_IPADDR || s == SNMP_SYNTAX_OPAQUE ||
           s == SNMP_SYNTAX_NSAPADDR;
}
bool IsNumberSyntax(uint32_t s) {
    return s == SNMP_SYNTAX_INT || s == SNMP_SYNTAX_NULL || s == SNMP_SYNTAX_CNTR32 || s == SNMP_SYNTAX_GAUGE32 ||
           s == SNMP_SYNTAX_TIMETICKS || s == SNMP_SYNTAX_UINT32;
}

bool ReadNodeOid(HMBKNODE node, OidVec& out) {
    smiOID o{0, nullptr};
    if (!MbkGetNodeOid(node, MBK_ATTR_OID, &o))
        return false;
    out.assign(o.ptr, o.ptr + o.len);
    SnmpFreeDescriptor(SNMP_SYNTAX_OID, &o);
    return true;
}

bool NodeName(HMBKNODE node, std::string& out) {
    char buf[2048];
    DWORD len = sizeof buf;
    if (!node || !MbkGetNodeString(node, MBK_ATTR_NAME, &len, buf))
        return false;
    out.assign(buf, std::min<DWORD>(len, sizeof buf - 1));
    return true;
}

bool EndsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void ClearValue(MibVariable& v) {
    v.octets.clear();
    v.oidValue.clear();
    v.number = 0;
    v.low = 0;
    v.syntax = v.defaultSyntax;
}

// The column index (1 .. count) of a column's sub-identifier; 0 for none.
uint32_t ColumnIndex(const MibTable& t, uint32_t subId) {
    if (subId >= 1 && subId <= t.columnCount && t.columnIds[subId - 1] == subId)
        return subId;
    for (uint32_t i = 0; i < t.columnCount; ++i) {
        if (t.columnIds[i] == subId)
            return i + 1;
    }
    return 0;
}

// The column index a node of the table stands for: the entry node itself
// is column 1.
uint32_t ColumnOfNode(const MibTable& t, HMBKNODE node) {
    if (node == t.entryNode)
        return t.columnCount ? 1 : 0;
    for (uint32_t i = 0; i < t.columnCount; ++i) {
        if (t.columnNodes[i] == node)
            return i + 1;
    }
    OidVec nodeOid;
    if (!ReadNodeOid(node, nodeOid))
        return 0;
    const size_t n = t.entryOid.size();
    if (nodeOid.size() > n && std::equal(t.entryOid.begin(), t.entryOid.end(), nodeOid.begin()))
        return ColumnIndex(t, nodeOid[n]);
    return t.columnCount ? 1 : 0;
}

// Frees what the service allocated for a binding's octets.
void FreeDynamicOctets(SnmpVarBind* b) {
    const BYTE t = b->value.asnType;
    AsnOctetString& s = b->value.asnValue.string;
    if ((t == ASN_OCTETSTRING || t == ASN_SEQUENCE || t == ASN_IPADDRESS || t == ASN_OPAQUE) && s.length &&
        s.dynamic) {
        SnmpUtilMemFree(s.stream);
        s.stream = nullptr;
        s.length = 0;
        s.dynamic = FALSE;
    }
}

// An old OID value would be lost when the binding takes another value.
void FreeOldOidValue(SnmpVarBind* b) {
    if (b->value.asnType == ASN_OBJECTIDENTIFIER)
        SnmpUtilOidFree(&b->value.asnValue.object);
    b->value.asnValue.object = AsnObjectIdentifier{0, nullptr};
}

int PutOctets(SnmpVarBind* b, BYTE type, const std::vector<uint8_t>& data) {
    FreeOldOidValue(b);
    b->value.asnType = type;
    AsnOctetString& s = b->value.asnValue.string;
    s = AsnOctetString{nullptr, 0, FALSE};
    if (data.empty())
        return 1;
    auto* p = static_cast<BYTE*>(SnmpUtilMemAlloc(UINT(data.size())));
    if (!p)
        return 0;
    std::memcpy(p, data.data(), data.size());
    s = AsnOctetString{p, UINT(data.size()), TRUE};
    return 1;
}

void DestroyRow(MibRow* row) {
    MibStore& store = MibStore::Instance();
    for (auto& c : row->columns) {
        if (c)
            store.Remove(c.get());
    }
    store.Remove(row);
    store.Retire(row);
}

}  // namespace

int CompareOids(const uint32_t* a, size_t aLen, const uint32_t* b, size_t bLen) {
    const size_t n = std::min(aLen, bLen);
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    if (aLen == bLen)
        return 0;
    return aLen < bLen ? -1 : 1;
}

// ---------------------------------------------------------------------------
// HandleRegistry

HandleRegistry& HandleRegistry::Instance() {
    static HandleRegistry registry;
    return registry;
}

uint32_t HandleRegistry::Issue(void* object, uint32_t kind) {
    if (entries_.size() >= 0xFFFFFF00u)
        return 0;
    while (next_ == 0 || entries_.count(next_))
        ++next_;
    const uint32_t h = next_++;
    entries_.emplace(h, Entry{object, kind});
    return h;
}

void HandleRegistry::Release(uint32_t handle) {
    entries_.erase(handle);
}

void* HandleRegistry::Find(uint32_t handle, uint32_t kind) const {
    auto it = entries_.find(handle);
    if (it == entries_.end() || it->second.kind != kind)
        return nullptr;
    return it->second.object;
}

// ---------------------------------------------------------------------------
// SubscriptionList

int SubscriptionList::Subscribe(ClientSession* session, uint32_t mask, uint32_t cookie, uint32_t* code) {
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].session != session)
            continue;
        if (mask == 0) {
            Remove(i);
        } else {
            entries_[i].mask = mask;
            entries_[i].cookie = cookie;
        }
        return 1;
    }
    try {
        entries_.push_back(Subscription{session, mask, cookie});
    } catch (const std::bad_alloc&) {
        if (code)
            *code = RC_NO_MEMORY;
        return 0;
    }
    return 1;
}

void SubscriptionList::Get(const ClientSession* session, uint32_t* mask, uint32_t* cookie) const {
    for (const auto& s : entries_) {
        if (s.session == session) {
            if (mask)
                *mask = s.mask;
            if (cookie)
                *cookie = s.cookie;
            return;
        }
    }
    if (mask)
        *mask = 0;
}

void SubscriptionList::RemoveSession(const ClientSession* session) {
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].session == session)
            Remove(i);
    }
}

std::vector<Subscription> SubscriptionList::Snapshot() const {
    std::vector<Subscription> out;
    for (const auto& s : entries_) {
        if (s.session)
            out.push_back(s);
    }
    return out;
}

size_t SubscriptionList::size() const {
    return size_t(std::count_if(entries_.begin(), entries_.end(), [](const Subscription& s) { return s.session; }));
}

void SubscriptionList::Remove(size_t i) {
    if (walkers_ > 0) {
        // A walk is under way: mark the entry, drop it when the walk ends.
        entries_[i].session = nullptr;
        dirty_ = true;
    } else {
        entries_.erase(entries_.begin() + std::ptrdiff_t(i));
    }
}

void SubscriptionList::Compact() {
    std::erase_if(entries_, [](const Subscription& s) { return s.session == nullptr; });
    dirty_ = false;
}

// ---------------------------------------------------------------------------
// Objects

MibObject::~MibObject() {
    tag = 0;
}

MibRow::~MibRow() = default;
MibTable::~MibTable() = default;

// ---------------------------------------------------------------------------
// MibStore

MibStore& MibStore::Instance() {
    static MibStore store;
    return store;
}

void MibStore::Add(MibObject* object) {
    object->handle = HandleRegistry::Instance().Issue(object, object->kind);
    live_.insert(object);
}

void MibStore::Remove(MibObject* object) {
    if (!live_.erase(object))
        return;
    HandleRegistry::Instance().Release(object->handle);
}

MibObject* MibStore::FromUserData(void* data) const {
    if (!data || !live_.count(data))
        return nullptr;
    auto* o = static_cast<MibObject*>(data);
    return o->tag == MIB_OBJECT_TAG ? o : nullptr;
}

MibVariable* MibStore::FindVariable(DataHandle handle) const {
    HandleRegistry& r = HandleRegistry::Instance();
    if (void* p = r.Find(handle, MIB_KIND_SCALAR))
        return static_cast<MibVariable*>(static_cast<MibObject*>(p));
    if (void* p = r.Find(handle, MIB_KIND_COLUMN))
        return static_cast<MibVariable*>(static_cast<MibObject*>(p));
    return nullptr;
}

MibTable* MibStore::FindTable(TableEntryHandle handle) const {
    void* p = HandleRegistry::Instance().Find(handle, MIB_KIND_TABLE);
    return p ? static_cast<MibTable*>(static_cast<MibObject*>(p)) : nullptr;
}

MibRow* MibStore::FindRow(TableEntryInstanceHandle handle) const {
    void* p = HandleRegistry::Instance().Find(handle, MIB_KIND_ROW);
    return p ? static_cast<MibRow*>(static_cast<MibObject*>(p)) : nullptr;
}

void MibStore::Keep(std::unique_ptr<MibObject> object, HMBKNODE node) {
    built_.push_back(std::move(object));
    NoteUserData(node);
}

void MibStore::NoteUserData(HMBKNODE node) {
    userDataNodes_.push_back(node);
}

void MibStore::DestroyBuilt() {
    for (auto& o : built_) {
        if (o->kind == MIB_KIND_TABLE) {
            auto* t = static_cast<MibTable*>(o.get());
            auto rows = std::move(t->rows);
            t->rows.clear();
            t->enabledRows.clear();
            for (auto& [key, row] : rows)
                DestroyRow(row);
        }
        Remove(o.get());
    }
    for (HMBKNODE n : userDataNodes_)
        MbkSetNodeUserData(n, nullptr);
    userDataNodes_.clear();
    built_.clear();
    for (MibRow* r : retired_)
        delete r;
    retired_.clear();
}

void MibStore::EndAccess() {
    if (--accesses_ > 0)
        return;
    accesses_ = 0;
    auto rows = std::move(retired_);
    retired_.clear();
    for (MibRow* r : rows)
        delete r;
}

void MibStore::Retire(MibRow* row) {
    if (accesses_ > 0)
        retired_.push_back(row);
    else
        delete row;
}

void MibStore::RemoveSessionSubscriptions(const ClientSession* session) {
    for (const void* p : live_) {
        auto* o = static_cast<MibObject*>(const_cast<void*>(p));
        if (o->kind == MIB_KIND_SCALAR || o->kind == MIB_KIND_COLUMN)
            static_cast<MibVariable*>(o)->subscriptions.RemoveSession(session);
        else if (o->kind == MIB_KIND_TABLE)
            static_cast<MibTable*>(o)->subscriptions.RemoveSession(session);
    }
}

// ---------------------------------------------------------------------------
// Building

int ClassifyObjectNode(HMBKNODE node) {
    std::string name;
    if (!NodeName(node, name) || name.size() <= 5)
        return 0;
    if (EndsWith(name, "Table"))
        return NODE_CLASS_TABLE;
    if (EndsWith(name, "Entry"))
        return NODE_CLASS_ENTRY;
    HMBKNODE parent = MbkFindNodeParent(node);
    std::string parentName, grandName;
    if (!NodeName(parent, parentName) || !EndsWith(parentName, "Entry"))
        return 0;
    if (NodeName(MbkFindNodeParent(parent), grandName) && EndsWith(grandName, "Table"))
        return NODE_CLASS_COLUMN;
    return 0;
}

int ClassifyNode(HMBKNODE node) {
    LONG kind = 0;
    if (!MbkGetNodeInt(node, MBK_ATTR_KIND, &kind))
        return NODE_CLASS_UNKNOWN;
    switch (kind) {
    case MBK_KIND_OBJECT_TYPE: {
        int c = ClassifyObjectNode(node);
        return c == 0 ? NODE_CLASS_SCALAR : c;
    }
    case MBK_KIND_NODE:
    case MBK_KIND_MODULE_IDENTITY:
    case MBK_KIND_OBJECT_IDENTITY:
    case MBK_KIND_OBJECT_GROUP:
    case MBK_KIND_NOTIFICATION_GROUP:
    case MBK_KIND_MODULE_COMPLIANCE:
        return NODE_CLASS_OTHER;
    default:
        return NODE_CLASS_UNKNOWN;
    }
}

int AgentServer_BuildObjects() {
    HMBKNODE root = MbkMapStrToNode(nullptr);
    if (!root)
        return 0;
    MibStore& store = MibStore::Instance();
    for (HMBKNODE node = root; node; node = FindNextNode(node)) {
        switch (ClassifyNode(node)) {
        case NODE_CLASS_SCALAR: {
            auto v = std::make_unique<MibVariable>();
            v->kind = MIB_KIND_SCALAR;
            v->node = node;
            MibVariable_LoadNodeSyntax(*v);
            v->suffix = &kScalarSuffix;
            v->baseOid = &v->nodeOid;
            v->ownsBase = true;
            v->prefixLength = v->nodeOid.empty() ? -1 : int32_t(v->nodeOid.size());
            store.Add(v.get());
            MbkSetNodeUserData(node, static_cast<MibObject*>(v.get()));
            store.Keep(std::move(v), node);
            break;
        }
        case NODE_CLASS_ENTRY: {
            auto t = std::make_unique<MibTable>();
            t->kind = MIB_KIND_TABLE;
            t->node = node;
            if (!MibTable_Attach(*t, node)) {
                MbkSetNodeUserData(node, nullptr);
                break;
            }
            store.Add(t.get());
            MbkSetNodeUserData(node, static_cast<MibObject*>(t.get()));
            store.Keep(std::move(t), node);
            break;
        }
        case NODE_CLASS_COLUMN:
            break;   // its table put itself there
        default:
            MbkSetNodeUserData(node, nullptr);
            break;
        }
    }
    return 1;
}

void AgentServer_DestroyObjects() {
    MibStore::Instance().DestroyBuilt();
}

// ---------------------------------------------------------------------------
// MibVariable

void MibVariable_LoadNodeSyntax(MibVariable& v) {
    if (!v.node)
        return;
    LONG syntax = 0;
    if (!MbkGetNodeInt(v.node, MBK_ATTR_SYNTAX, &syntax))
        return;
    v.defaultSyntax = uint32_t(syntax);
    smiVALUE d{};
    d.syntax = v.defaultSyntax;
    switch (v.defaultSyntax) {
    case SNMP_SYNTAX_OID:
        d.value.oid = smiOID{2, const_cast<smiUINT32*>(kDefaultOid)};
        break;
    case SNMP_SYNTAX_IPADDR:
        d.value.string = smiOCTETS{4, kDefaultIpAddress};
        break;
    default:
        break;   // empty octets, zero numbers, an empty value of another syntax
    }
    MibVariable_SetValue(v, d);
    LONG access = 0;
    if (!MbkGetNodeInt(v.node, MBK_ATTR_ACCESS, &access))
        return;
    v.access = access;
    ReadNodeOid(v.node, v.nodeOid);
}

int MibVariable_SetValue(MibVariable& v, const smiVALUE& value) {
    ClearValue(v);
    v.syntax = value.syntax;
    try {
        if (IsOctetSyntax(value.syntax)) {
            const smiOCTETS& s = value.value.string;
            if (s.len && !s.ptr) {
                v.syntax = SNMP_SYNTAX_NULL;
                return 0;
            }
            v.octets.assign(s.ptr, s.ptr + s.len);
        } else if (IsNumberSyntax(value.syntax)) {
            v.number = value.value.uNumber;
        } else if (value.syntax == SNMP_SYNTAX_OID) {
            const smiOID& o = value.value.oid;
            if (o.len && !o.ptr) {
                v.syntax = SNMP_SYNTAX_NULL;
                return 0;
            }
            v.oidValue.assign(o.ptr, o.ptr + o.len);
        } else if (value.syntax == SNMP_SYNTAX_CNTR64) {
            v.number = value.value.hNumber.hipart;
            v.low = value.value.hNumber.lopart;
        } else {
            v.syntax = v.defaultSyntax;
            return 0;
        }
    } catch (const std::bad_alloc&) {
        ClearValue(v);
        v.syntax = SNMP_SYNTAX_NULL;
        return 0;
    }
    return 1;
}

int MibVariable_GetValue(const MibVariable& v, smiVALUE* out) {
    std::memset(out, 0, sizeof *out);
    out->syntax = v.syntax;
    if (IsOctetSyntax(v.syntax)) {
        out->value.string.len = smiUINT32(v.octets.size());
        out->value.string.ptr = v.octets.empty() ? nullptr : const_cast<smiBYTE*>(v.octets.data());
        return 1;
    }
    switch (v.syntax) {
    case SNMP_SYNTAX_OID:
        out->value.oid.len = smiUINT32(v.oidValue.size());
        out->value.oid.ptr = v.oidValue.empty() ? nullptr : const_cast<smiUINT32*>(v.oidValue.data());
        return 1;
    case SNMP_SYNTAX_NULL:
        return 1;
    case SNMP_SYNTAX_CNTR64:
        out->value.hNumber.hipart = v.number;
        out->value.hNumber.lopart = v.low;
        return 1;
    case SNMP_SYNTAX_INT:
    case SNMP_SYNTAX_CNTR32:
    case SNMP_SYNTAX_GAUGE32:
    case SNMP_SYNTAX_TIMETICKS:
    case SNMP_SYNTAX_UINT32:
        out->value.uNumber = v.number;
        return 1;
    default:
        return 0;
    }
}

int MibVariable_GetInstanceOid(const MibVariable& v, uint32_t* count, uint32_t* ids, uint32_t capacity) {
    if (v.kind == MIB_KIND_SCALAR) {
        if (v.nodeOid.size() > capacity)
            return 0;
        std::copy(v.nodeOid.begin(), v.nodeOid.end(), ids);
        *count = uint32_t(v.nodeOid.size());
        return 1;
    }
    if (!v.baseOid || !v.suffix)
        return 0;
    const size_t total = v.baseOid->size() + 1 + v.suffix->size();
    if (total > capacity)
        return 0;
    uint32_t* p = std::copy(v.baseOid->begin(), v.baseOid->end(), ids);
    *p++ = v.columnId;
    std::copy(v.suffix->begin(), v.suffix->end(), p);
    *count = uint32_t(total);
    return 1;
}

int MibVariable_ToVarBind(const MibVariable& v, SnmpVarBind* b) {
    FreeDynamicOctets(b);
    switch (v.syntax) {
    case SNMP_SYNTAX_INT:
        FreeOldOidValue(b);
        b->value.asnType = ASN_INTEGER;
        b->value.asnValue.number = AsnInteger32(v.number);
        return 1;
    case SNMP_SYNTAX_OCTETS:
    case SNMP_SYNTAX_OPAQUE:
        return PutOctets(b, BYTE(v.syntax), v.octets);
    case SNMP_SYNTAX_NULL:
        FreeOldOidValue(b);
        b->value.asnType = ASN_NULL;
        return 1;
    case SNMP_SYNTAX_OID: {
        FreeOldOidValue(b);
        b->value.asnType = ASN_OBJECTIDENTIFIER;
        AsnObjectIdentifier src = v.oidValue.empty()
                                      ? AsnObjectIdentifier{2, const_cast<UINT*>(kDefaultOid)}
                                      : AsnObjectIdentifier{UINT(v.oidValue.size()), const_cast<UINT*>(v.oidValue.data())};
        return SnmpUtilOidCpy(&b->value.asnValue.object, &src) == SNMPAPI_NOERROR ? 1 : 0;
    }
    case SNMP_SYNTAX_IPADDR:
        if (v.octets.size() == 4)
            return PutOctets(b, ASN_IPADDRESS, v.octets);
        FreeOldOidValue(b);
        b->value.asnType = ASN_IPADDRESS;
        b->value.asnValue.address = AsnOctetString{kDefaultIpAddress, 4, FALSE};
        return 1;
    case SNMP_SYNTAX_CNTR32:
    case SNMP_SYNTAX_GAUGE32:
    case SNMP_SYNTAX_TIMETICKS:
        FreeOldOidValue(b);
        b->value.asnType = BYTE(v.syntax);
        b->value.asnValue.unsigned32 = v.number;
        return 1;
    default:
        return 0;   // SNMPv1 has no form for it: the binding keeps its type
    }
}

void MibVariable_FromVarBind(MibVariable& v, const SnmpVarBind* b) {
    ClearValue(v);
    const BYTE t = b->value.asnType;
    try {
        switch (t) {
        case ASN_INTEGER:
        case ASN_COUNTER32:
        case ASN_GAUGE32:
        case ASN_TIMETICKS:
            v.syntax = t;
            v.number = b->value.asnValue.unsigned32;
            break;
        case ASN_OCTETSTRING:
        case ASN_SEQUENCE:
        case ASN_IPADDRESS:
        case ASN_OPAQUE: {
            v.syntax = t;
            const AsnOctetString& s = b->value.asnValue.string;
            if (s.length && s.stream)
                v.octets.assign(s.stream, s.stream + s.length);
            break;
        }
        case ASN_NULL:
            v.syntax = SNMP_SYNTAX_NULL;
            break;
        case ASN_OBJECTIDENTIFIER: {
            v.syntax = SNMP_SYNTAX_OID;
            const AsnObjectIdentifier& o = b->value.asnValue.object;
            if (o.idLength && o.ids)
                v.oidValue.assign(o.ids, o.ids + o.idLength);
            break;
        }
        default:
            break;   // the default syntax, empty
        }
    } catch (const std::bad_alloc&) {
        ClearValue(v);
    }
}

int MibVariable_WriteVarBindOid(const MibVariable& v, SnmpVarBind* b) {
    uint32_t ids[2 * MAXOBJIDSIZE];
    OidVec big;
    uint32_t* p = ids;
    const size_t total = (v.baseOid ? v.baseOid->size() : 0) + (v.kind == MIB_KIND_COLUMN ? 1 : 0) +
                         (v.suffix ? v.suffix->size() : 0);
    if (total > sizeof ids / sizeof ids[0]) {
        big.resize(total);
        p = big.data();
    }
    uint32_t* w = p;
    if (v.baseOid)
        w = std::copy(v.baseOid->begin(), v.baseOid->end(), w);
    if (v.kind == MIB_KIND_COLUMN)
        *w++ = v.columnId;
    if (v.suffix)
        w = std::copy(v.suffix->begin(), v.suffix->end(), w);
    SnmpUtilOidFree(&b->name);
    AsnObjectIdentifier src{UINT(total), p};
    return SnmpUtilOidCpy(&b->name, &src) == SNMPAPI_NOERROR ? 1 : 0;
}

bool MibVariable_MatchExact(const MibVariable& v, const AsnObjectIdentifier& oid) {
    if (!v.suffix || v.prefixLength < 0 || oid.idLength <= UINT(v.prefixLength) || !oid.ids)
        return false;
    return CompareOids(oid.ids + v.prefixLength, oid.idLength - UINT(v.prefixLength), v.suffix->data(),
                       v.suffix->size()) == 0;
}

bool MibVariable_IsAfter(const MibVariable& v, const AsnObjectIdentifier& oid) {
    if (!v.suffix || v.prefixLength < 0 || !v.baseOid)
        return false;
    if (oid.idLength && !oid.ids)
        return false;
    // Compare with base OID + suffix without building it.
    const OidVec& base = *v.baseOid;
    const size_t n = std::min<size_t>(oid.idLength, base.size());
    int c = CompareOids(oid.ids, n, base.data(), n);
    if (c != 0)
        return c < 0;
    if (oid.idLength <= base.size())
        return true;   // a prefix of the instance (or the base itself)
    return CompareOids(oid.ids + base.size(), oid.idLength - base.size(), v.suffix->data(), v.suffix->size()) < 0;
}

bool MibVariable_IsWritable(const MibVariable& v) {
    return v.access == MBK_ACCESS_READ_WRITE || v.access == MBK_ACCESS_READ_CREATE ||
           v.access == MBK_ACCESS_WRITE_ONLY;
}

bool MibVariable_HasSyntax(const MibVariable& v, const SnmpVarBind* b) {
    return v.syntax == b->value.asnType;
}

int MibVariable_Subscribe(MibVariable& v, ClientSession* session, uint32_t mask, uint32_t cookie, uint32_t* code) {
    return v.subscriptions.Subscribe(session, mask, cookie, code);
}

void MibVariable_GetSubscription(const MibVariable& v, const ClientSession* session, uint32_t* mask,
                                 uint32_t* cookie) {
    v.subscriptions.Get(session, mask, cookie);
}

void MibVariable_Notify(MibVariable& v, uint32_t flag) {
    StoreCallbacks* cb = MibStore::Instance().callbacks();
    if (!cb)
        return;
    const uint32_t data = v.handle;
    v.subscriptions.Walk([&](const Subscription& s) {
        if ((s.mask & flag) && cb->IsRegistered(s.session))
            cb->Callback(s.session, 0, data, flag, s.cookie);
    });
}

// ---------------------------------------------------------------------------
// MibTable

int MibTable_Attach(MibTable& t, HMBKNODE entryNode) {
    if (!ReadNodeOid(entryNode, t.entryOid))
        return 0;
    t.entryNode = entryNode;
    MibStore& store = MibStore::Instance();
    for (HMBKNODE c = MbkFindNodeChild(entryNode); c; c = MbkFindNodeNextSibling(c)) {
        ++t.columnCount;
        OidVec o;
        t.columnIds.push_back(ReadNodeOid(c, o) && !o.empty() ? o.back() : t.columnCount);
        t.columnNodes.push_back(c);
        MbkSetNodeUserData(c, static_cast<MibObject*>(&t));
        store.NoteUserData(c);
    }
    return 1;
}

int MibTable_AddRow(MibTable& t, const uint32_t* instance, size_t length, MibRow** out, uint32_t* code) {
    if (out)
        *out = nullptr;
    MibStore& store = MibStore::Instance();
    MibRow* raw = nullptr;
    try {
        OidVec key(instance, instance + length);
        if (t.rows.count(key)) {
            if (code)
                *code = RC_DUPLICATE_INSTANCE;
            return 0;
        }
        auto row = std::make_unique<MibRow>();
        row->kind = MIB_KIND_ROW;
        if (!MibRow_Init(*row, t, instance, length)) {
            if (code)
                *code = RC_ENTRY_CREATION_FAILED;
            return 0;
        }
        row->table = &t;
        for (const Subscription& s : t.subscriptions.Snapshot()) {
            for (uint32_t i = 1; i <= row->columnCount; ++i)
                MibVariable_Subscribe(*row->columns[i], s.session, s.mask, s.cookie, nullptr);
        }
        t.rows.emplace(std::move(key), row.get());
        raw = row.release();
    } catch (const std::bad_alloc&) {
        if (code)
            *code = RC_NO_MEMORY;
        return 0;
    }
    store.Add(raw);
    for (uint32_t i = 1; i <= raw->columnCount; ++i)
        store.Add(raw->columns[i].get());
    raw->enabled = false;
    raw->options = 0;
    raw->creator = 0;
    raw->creationTime = uint32_t(time(nullptr));
    if (out)
        *out = raw;
    return 1;
}

int MibTable_DeleteRow(MibTable& t, MibRow* row, uint32_t* code) {
    if (!MibTable_HasRow(t, row)) {
        if (code)
            *code = RC_BAD_INSTANCE_HANDLE;
        return 0;
    }
    t.enabledRows.erase(row->instance);
    t.rows.erase(row->instance);
    DestroyRow(row);
    return 1;
}

bool MibTable_FindInstance(const MibTable& t, const AsnObjectIdentifier& oid, MibVariable** out) {
    const size_t start = t.entryOid.size() + 1;
    if (oid.idLength <= start || !oid.ids)
        return false;
    auto it = t.enabledRows.find(OidVec(oid.ids + start, oid.ids + oid.idLength));
    return it != t.enabledRows.end() && MibRow_FindInstance(*it->second, oid, out);
}

bool MibTable_FindNextInstance(const MibTable& t, const AsnObjectIdentifier& oid, HMBKNODE node, MibVariable** out) {
    if (oid.idLength && !oid.ids)
        return false;
    const uint32_t column = ColumnOfNode(t, node);
    if (column == 0 || t.enabledRows.empty())
        return false;
    // The column's instances all begin with entry OID + column; compare the
    // requested OID with that prefix first, then look the rest up.
    OidVec prefix = t.entryOid;
    prefix.push_back(t.columnIds[column - 1]);
    const size_t k = prefix.size();
    const size_t m = std::min<size_t>(oid.idLength, k);
    const int c = CompareOids(oid.ids, m, prefix.data(), m);
    if (c > 0)
        return false;
    auto it = t.enabledRows.begin();
    if (c == 0 && oid.idLength >= k)
        it = t.enabledRows.upper_bound(OidVec(oid.ids + k, oid.ids + oid.idLength));
    if (it == t.enabledRows.end())
        return false;
    *out = it->second->columns[column].get();
    return true;
}

bool MibTable_HasRow(const MibTable& t, const MibRow* row) {
    if (!row || !MibStore::Instance().IsLive(row) || row->table != &t)
        return false;
    auto it = t.rows.find(row->instance);
    return it != t.rows.end() && it->second == row;
}

bool MibTable_FindRow(const MibTable& t, const uint32_t* instance, size_t length, MibRow** out) {
    auto it = t.rows.find(OidVec(instance, instance + length));
    if (it == t.rows.end())
        return false;
    *out = it->second;
    return true;
}

int MibTable_Subscribe(MibTable& t, ClientSession* session, uint32_t mask, uint32_t cookie, uint32_t* code) {
    return t.subscriptions.Subscribe(session, mask, cookie, code);
}

void MibTable_Notify(MibTable& t, uint32_t flag, MibRow* row) {
    StoreCallbacks* cb = MibStore::Instance().callbacks();
    if (!cb)
        return;
    const uint32_t data = t.handle;
    const uint32_t rowHandle = row ? row->handle : 0;
    t.subscriptions.Walk([&](const Subscription& s) {
        if ((s.mask & flag) && cb->IsRegistered(s.session))
            cb->Callback(s.session, rowHandle, data, flag, s.cookie);
    });
}

// ---------------------------------------------------------------------------
// MibRow

int MibRow_Init(MibRow& r, const MibTable& t, const uint32_t* instance, size_t length) {
    r.entryOid = &t.entryOid;
    r.instance.assign(instance, instance + length);
    r.instanceStart = uint32_t(t.entryOid.size() + 1);
    r.columnCount = t.columnCount;
    r.columns.resize(size_t(t.columnCount) + 1);
    if (!t.entryNode || !MbkFindNodeChild(t.entryNode))
        return 0;
    for (uint32_t i = 1; i <= t.columnCount; ++i) {
        auto c = std::make_unique<MibVariable>();
        c->kind = MIB_KIND_COLUMN;
        c->node = t.columnNodes[i - 1];
        MibVariable_LoadNodeSyntax(*c);
        c->baseOid = &t.entryOid;
        c->column = int32_t(i);
        c->columnId = t.columnIds[i - 1];
        c->suffix = &r.instance;
        c->prefixLength = int32_t(t.entryOid.size());
        c->ownsBase = false;
        c->row = &r;
        r.columns[i] = std::move(c);
    }
    return 1;
}

void MibRow_SetEnabled(MibRow& r, bool enabled) {
    if (r.enabled == enabled)
        return;
    r.enabled = enabled;
    if (!r.table)
        return;
    if (enabled)
        r.table->enabledRows.emplace(r.instance, &r);
    else
        r.table->enabledRows.erase(r.instance);
}

void MibRow_SetOptions(MibRow& r, uint32_t options) {
    if ((r.options ^ options) & ROW_OPTION_ENABLED)
        MibRow_SetEnabled(r, (options & ROW_OPTION_ENABLED) != 0);
    r.options = options;
}

int MibRow_CompareInstance(const MibRow& r, const uint32_t* instance, size_t length, int* order) {
    *order = CompareOids(instance, length, r.instance.data(), r.instance.size());
    return 1;
}

bool MibRow_FindInstance(const MibRow& r, const AsnObjectIdentifier& oid, MibVariable** out) {
    if (r.instance.empty() || oid.idLength <= r.instanceStart || !oid.ids || !r.table)
        return false;
    if (CompareOids(oid.ids + r.instanceStart, oid.idLength - r.instanceStart, r.instance.data(),
                    r.instance.size()) != 0)
        return false;
    const uint32_t column = ColumnIndex(*r.table, oid.ids[r.instanceStart - 1]);
    if (column == 0)
        return false;
    *out = r.columns[column].get();
    return true;
}

void MibRow_FillInfo(const MibRow& r, TableEntryInstanceInfo* info) {
    info->instance = r.handle;
    info->creator = r.creator;
    info->creationTime = r.creationTime;
    info->options = r.options;
    info->columnCount = r.columnCount;
    auto fill = [](const OidVec& o, InfoOid& out) {
        if (o.size() >= CW_OID_CAPACITY) {
            out.length = 0;
            return;
        }
        out.length = uint32_t(o.size());
        std::copy(o.begin(), o.end(), out.ids);
    };
    fill(r.entryOid ? *r.entryOid : OidVec{}, info->entryOid);
    fill(r.instance, info->instanceOid);
}
