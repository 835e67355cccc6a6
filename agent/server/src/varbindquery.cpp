// The answers to the SNMP service's requests against the object store: one
// binding's Get or GetNext, and a Set of all its bindings at once.
#include "agentserver.h"

#include <winsnmp/winsnmp.h>

#include <new>
#include <utility>
#include <vector>

namespace {

// The store's object of the node that answers a query, in `object` (null
// when the node carries none); false with the status set when there is no
// node (noSuchName) or its user data cannot be read (genErr).
bool ObjectOfQueriedNode(HMBKNODE node, MibObject** object, AsnInteger32* status) {
    if (!node) {
        *status = SNMP_ERRORSTATUS_NOSUCHNAME;
        return false;
    }
    void* data = nullptr;
    if (!MbkGetNodeUserData(node, &data)) {
        *status = SNMP_ERRORSTATUS_GENERR;
        return false;
    }
    *object = MibStore::Instance().FromUserData(data);
    return true;
}

// The variable `name` names exactly, among what `object` holds now; null
// when none.
MibVariable* FindExactVariable(const AsnObjectIdentifier& name, MibObject* object) {
    MibVariable* v = nullptr;
    if (object && object->kind == MIB_KIND_SCALAR) {
        v = static_cast<MibVariable*>(object);
        return MibVariable_MatchExact(*v, name) ? v : nullptr;
    }
    if (object && object->kind == MIB_KIND_TABLE && MibTable_FindInstance(*static_cast<MibTable*>(object), name, &v))
        return v;
    return nullptr;
}

}  // namespace

void AgentServer_QueryVarBind(SnmpVarBind* binding, UINT requestType, AsnInteger32* status) {
    HMBKNODE node = FindNodeForOid(binding->name);
    MibObject* object = nullptr;
    if (!ObjectOfQueriedNode(node, &object, status))
        return;
    StoreAccess access;
    switch (requestType) {
    case SNMP_PDU_GET:
        AgentServer_Get(binding, status, node, object);
        break;
    case SNMP_PDU_GETNEXT:
        AgentServer_GetNext(binding, status, node, object);
        break;
    case SNMP_PDU_SET: {
        AsnInteger32 index = 0;
        AgentServer_SetBindings(binding, 1, status, &index);
        break;
    }
    default:
        break;   // the other phases of a Set store nothing
    }
}

void AgentServer_Get(SnmpVarBind* binding, AsnInteger32* status, HMBKNODE node, MibObject* object) {
    (void)node;
    MibVariable* v = FindExactVariable(binding->name, object);
    if (!v) {
        *status = SNMP_ERRORSTATUS_NOSUCHNAME;
        return;
    }
    MibVariable_Notify(*v, EVT_PRE_GET);
    if (MibVariable_ToVarBind(*v, binding) == VARBIND_NO_MEMORY)
        *status = SNMP_ERRORSTATUS_GENERR;
    MibVariable_Notify(*v, EVT_POST_GET);
    MibVariable_Notify(*v, EVT_GET);
}

void AgentServer_GetNext(SnmpVarBind* binding, AsnInteger32* status, HMBKNODE node, MibObject* object) {
    MibVariable* v = nullptr;
    for (;;) {
        if (!node) {
            *status = SNMP_ERRORSTATUS_NOSUCHNAME;
            return;
        }
        if (object) {
            if (object->kind == MIB_KIND_SCALAR) {
                auto* scalar = static_cast<MibVariable*>(object);
                if (MibVariable_IsAfter(*scalar, binding->name)) {
                    v = scalar;
                    break;
                }
            } else if (object->kind == MIB_KIND_TABLE) {
                if (MibTable_FindNextInstance(*static_cast<MibTable*>(object), binding->name, node, &v))
                    break;
            } else {
                *status = SNMP_ERRORSTATUS_NOSUCHNAME;
                return;
            }
        }
        node = FindNextNode(node);
        if (!ObjectOfQueriedNode(node, &object, status))
            return;
    }
    MibVariable_Notify(*v, EVT_PRE_GETNEXT);
    if (!MibVariable_WriteVarBindOid(*v, binding) || MibVariable_ToVarBind(*v, binding) == VARBIND_NO_MEMORY)
        *status = SNMP_ERRORSTATUS_GENERR;
    MibVariable_Notify(*v, EVT_POST_GETNEXT);
    MibVariable_Notify(*v, EVT_GETNEXT);
}

namespace {

// The command window carries these values to clients; a longer one would
// be stored and then refused to every client that reads it.
bool FitsCommandWindow(const SnmpVarBind& b) {
    switch (b.value.asnType) {
    case ASN_OCTETSTRING:
    case ASN_BITS:
    case ASN_IPADDRESS:
    case ASN_OPAQUE:
    case ASN_NSAPADDRESS:
        return b.value.asnValue.string.length <= CW_MAX_VALUE_OCTETS;
    case ASN_OBJECTIDENTIFIER:
        return b.value.asnValue.object.idLength <= CW_MAX_VALUE_OID;
    default:
        return true;
    }
}

MibObject* ObjectForOid(const AsnObjectIdentifier& oid) {
    return ObjectOfNode(FindNodeForOid(oid));
}

// Whether a Set may make a row with this instance. For an entry indexed by
// one INTEGER object the instance is one sub-identifier within that
// object's range; other index kinds are not checked.
bool InstanceFitsIndex(const MibTable& t, const uint32_t* instance, size_t length) {
    UINT ids[MBK_OID_ROOM];
    smiOID indexOid{0, ids};
    if (!t.entryNode || !MbkGetNodeOid(t.entryNode, MBK_ATTR_INDEX_OBJECT, &indexOid))
        return true;
    HMBKNODE index = MbkMapOidToNode(&indexOid);
    LONG syntax = 0;
    if (!index || !MbkGetNodeInt(index, MBK_ATTR_SYNTAX, &syntax) || syntax != SNMP_SYNTAX_INT)
        return true;
    LONG low = 0, high = INT32_MAX;
    if (!MbkGetNodeInt(index, MBK_ATTR_RANGE_MIN, &low) || !MbkGetNodeInt(index, MBK_ATTR_RANGE_MAX, &high)) {
        low = 0;
        high = INT32_MAX;
    }
    return length == 1 && instance[0] <= uint32_t(INT32_MAX) && int64_t(instance[0]) >= low &&
           int64_t(instance[0]) <= high;
}

// A row a Set made, until every binding of the Set has passed.
struct CreatedRow {
    MibTable* table;
    MibRow* row;
};

// Checks one binding without storing anything. A missing row of a table is
// made (enabled, nobody told) and recorded in `created`.
AsnInteger32 CheckSetBinding(SnmpVarBind& b, std::vector<CreatedRow>& created) {
    if (!FindNodeForOid(b.name))
        return SNMP_ERRORSTATUS_NOSUCHNAME;
    MibObject* object = ObjectForOid(b.name);
    MibVariable* v = FindExactVariable(b.name, object);
    if (!v && object && object->kind == MIB_KIND_TABLE) {
        auto& t = *static_cast<MibTable*>(object);
        const size_t start = t.entryOid.size() + 1;
        if (b.name.idLength <= start)
            return SNMP_ERRORSTATUS_NOSUCHNAME;
        if (!InstanceFitsIndex(t, b.name.ids + start, b.name.idLength - start))
            return SNMP_ERRORSTATUS_NOCREATION;
        MibRow* row = nullptr;
        uint32_t code = 0;
        if (!MibTable_AddRow(t, b.name.ids + start, b.name.idLength - start, &row, &code)) {
            // A hidden row of a client holds the instance: it cannot be
            // created. Anything else is the agent's own failure.
            return code == RC_DUPLICATE_INSTANCE ? SNMP_ERRORSTATUS_NOSUCHNAME : SNMP_ERRORSTATUS_GENERR;
        }
        // Room for every binding's row was made before the first.
        created.push_back(CreatedRow{&t, row});
        if (!MibRow_SetEnabled(*row, true))
            return SNMP_ERRORSTATUS_GENERR;
        v = FindExactVariable(b.name, object);
    }
    if (!v)
        return SNMP_ERRORSTATUS_NOSUCHNAME;
    if (!MibVariable_IsWritable(*v))
        return SNMP_ERRORSTATUS_READONLY;
    if (!MibVariable_HasSyntax(*v, &b))
        return SNMP_ERRORSTATUS_BADVALUE;
    // SNMPv2's code; the service answers an SNMPv1 manager badValue.
    if (!FitsCommandWindow(b))
        return SNMP_ERRORSTATUS_WRONGLENGTH;
    return SNMP_ERRORSTATUS_NOERROR;
}

// The answer carries the stored value. It keeps the value as the manager
// sent it for a syntax without an SNMPv1 form, and when memory for the copy
// runs out.
void StoreSetValue(MibVariable& v, SnmpVarBind& b, MibValue&& value) {
    MibVariable_Notify(v, EVT_PRE_SET);
    MibVariable_Store(v, std::move(value));
    SnmpVarBind answer{};
    if (MibVariable_ToVarBind(v, &answer) == VARBIND_WRITTEN) {
        SnmpUtilAsnAnyFree(&b.value);
        b.value = answer.value;
    }
    MibVariable_Notify(v, EVT_POST_SET);
    MibVariable_Notify(v, EVT_SET);
}

void RemoveCreatedRows(const std::vector<CreatedRow>& created) {
    for (auto it = created.rbegin(); it != created.rend(); ++it)
        MibTable_DeleteRow(*it->table, it->row, nullptr);
}

// Every binding checked (rows made) and its value copied; false with
// status and index set, the rows removed again, when one fails.
bool PrepareSet(SnmpVarBind* bindings, UINT count, std::vector<CreatedRow>& created, std::vector<MibValue>& values,
                AsnInteger32* status, AsnInteger32* index) {
    for (UINT i = 0; i < count; ++i) {
        *status = CheckSetBinding(bindings[i], created);
        if (*status == SNMP_ERRORSTATUS_NOERROR) {
            MibVariable* v = FindExactVariable(bindings[i].name, ObjectForOid(bindings[i].name));
            if (!MibVariable_CopyVarBind(*v, &bindings[i], &values[i]))
                *status = SNMP_ERRORSTATUS_GENERR;
        }
        if (*status != SNMP_ERRORSTATUS_NOERROR) {
            // A Set that fails changes nothing: the rows it made go again.
            RemoveCreatedRows(created);
            *index = AsnInteger32(i + 1);
            return false;
        }
    }
    return true;
}

}  // namespace

void AgentServer_SetBindings(SnmpVarBind* bindings, UINT count, AsnInteger32* status, AsnInteger32* index) {
    // Clients called back may delete rows; those stay in memory until the
    // Set is over, since the bindings still point into them.
    StoreAccess access;
    *status = SNMP_ERRORSTATUS_NOERROR;
    *index = 0;
    std::vector<CreatedRow> created;
    std::vector<MibValue> values;
    // A Set that fails takes back the rows it made: room for that first.
    bool room = false;
    try {
        created.reserve(count);
        values.resize(count);
        room = MibStore::Instance().MakeRoomToRetire(count);
    } catch (const std::bad_alloc&) {
    }
    if (!room) {
        *status = SNMP_ERRORSTATUS_GENERR;
        *index = 1;
        return;
    }
    if (!PrepareSet(bindings, count, created, values, status, index))
        return;
    for (const CreatedRow& c : created)
        MibTable_Notify(*c.table, EVT_CREATE_ENTRY, c.row);
    for (UINT i = 0; i < count; ++i) {
        // Looked up again: a client called back may have removed a row.
        MibVariable* v = FindExactVariable(bindings[i].name, ObjectForOid(bindings[i].name));
        if (!v) {
            *status = SNMP_ERRORSTATUS_GENERR;
            *index = AsnInteger32(i + 1);
            return;
        }
        StoreSetValue(*v, bindings[i], std::move(values[i]));
    }
}
