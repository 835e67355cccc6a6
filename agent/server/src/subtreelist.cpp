// The served subtrees: the subtree list and each subtree's key in the
// registry, their modules and views, and the end of the server's whole view.
#include "agentserver.h"
#include "subtreelist.h"

#include "startupreport.h"

#include <registry/keyutil.h>
#include <registry/winreg.h>
#include <winsnmp/winsnmp.h>

#include <algorithm>
#include <cstdio>
#include <new>

namespace {

// Reads a REG_SZ value; the registry's answer and the value's type go to
// `rc` and `type`, and nothing when it is missing or of another type.
std::optional<std::string> QueryText(HKEY key, const char* name, LONG& rc, DWORD& type) {
    char buf[SUBTREE_TEXT_BYTES];
    DWORD size = sizeof buf - 1;
    type = 0;
    rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    if (rc != ERROR_SUCCESS || type != REG_SZ)
        return std::nullopt;
    buf[std::min<DWORD>(size, sizeof buf - 1)] = 0;
    return std::string(buf);
}

// Reads a REG_SZ value of the subtree key `path` into `out`; false (and
// said why) when it is missing, of another type or does not fit the buffer.
bool ReadText(HKEY key, const std::string& path, const char* name, std::optional<std::string>& out) {
    LONG rc = 0;
    DWORD type = 0;
    out = QueryText(key, name, rc, type);
    if (!out) {
        ReportStartupProblem("subtree key HKEY_LOCAL_MACHINE\\%s: value \"%s\" %s", path.c_str(), name,
                             TextValueProblem(rc, type).c_str());
        return false;
    }
    return true;
}

}  // namespace

MibSubtree::~MibSubtree() {
    if (rootOid.ptr)
        SnmpFreeDescriptor(SNMP_SYNTAX_OID, &rootOid);
    rootOid = smiOID{0, nullptr};
    if (loadedModule && moduleIdentity)
        MbkUnloadModule(moduleIdentity->c_str());
    if (handle)
        HandleRegistry::Instance().Release(handle);
}

int MibSubtree_SetKeyPath(MibSubtree& t, const char* text) {
    if (!text)
        return 0;
    try {
        t.keyPath = std::string(text);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

int MibSubtree_ReadRegistry(MibSubtree& t) {
    if (!t.keyPath)
        return 0;
    const std::string& path = *t.keyPath;
    // Read access is all the server needs of the key.
    const qvregistry::ScopedKey key(HKEY_LOCAL_MACHINE, path, KEY_READ);
    if (!key) {
        ReportStartupProblem("subtree key HKEY_LOCAL_MACHINE\\%s cannot be opened: %s", path.c_str(),
                             SystemErrorText(key.error()).c_str());
        return 0;
    }
    const bool ok = ReadText(key.get(), path, SUBTREE_ROOT_OID_VALUE, t.rootOidText) &&
                    ReadText(key.get(), path, SUBTREE_IDENTITY_VALUE, t.identity) &&
                    ReadText(key.get(), path, SUBTREE_MODULE_VALUE, t.moduleIdentity);
    return ok ? 1 : 0;
}

int MibSubtree_LoadModule(MibSubtree& t) {
    if (!t.moduleIdentity)
        return 0;
    if (MbkLoadModule(t.moduleIdentity->c_str())) {
        t.loadedModule = true;
        return 1;
    }
    if (MbkGetLastError() == MBK_ERR_ALREADY_LOADED)
        return 1;
    ReportStartupProblem("subtree key HKEY_LOCAL_MACHINE\\%s: mibkit cannot load module \"%s\": %s",
                         t.keyPath ? t.keyPath->c_str() : "", t.moduleIdentity->c_str(),
                         MibkitLastErrorText().c_str());
    return 0;
}

int MibSubtree_GetView(MibSubtree& t, AsnObjectIdentifier* view) {
    if (!t.rootOidText)
        return 0;
    if (!t.rootOid.ptr) {
        smiOID o{0, nullptr};
        if (!SnmpStrToOid(t.rootOidText->c_str(), &o) || o.len == 0 || !o.ptr) {
            if (o.ptr)
                SnmpFreeDescriptor(SNMP_SYNTAX_OID, &o);
            return 0;
        }
        t.rootOid = o;
    }
    view->idLength = t.rootOid.len;
    view->ids = t.rootOid.ptr;
    return 1;
}

int AgentServer_GetView(AgentServer& s, uint32_t index, AsnObjectIdentifier* view) {
    if (!view || index >= s.subtrees.size() || !s.subtrees[index])
        return 0;
    return MibSubtree_GetView(*s.subtrees[index], view);
}

namespace {

// ERROR_MORE_DATA when a value of the subtree list has a name or data longer
// than a subtree has room for.
LONG SubtreeEntryFits(const std::string& name, const std::string& data) {
    return name.size() + 1 < SUBTREE_NAME_CHARS && data.size() < SUBTREE_TEXT_BYTES ? ERROR_SUCCESS
                                                                                     : ERROR_MORE_DATA;
}

// Whether the first value of the subtree list reads: ERROR_SUCCESS, or why
// not.
LONG ReadFirstListValue(HKEY key) {
    LONG first = ERROR_NO_MORE_ITEMS;   // until a value is met
    const LONG rc =
        qvregistry::ForEachValue(key, [&](const std::string& name, DWORD, const std::string& data) -> LONG {
            first = SubtreeEntryFits(name, data);
            return ERROR_NO_MORE_ITEMS;   // the first value is all it looks at
        });
    return rc == ERROR_SUCCESS || rc == ERROR_NO_MORE_ITEMS ? first : rc;
}

// Why the subtree list's key gives no subtree, or "" when it may: it holds
// at least one value, with a name and data, and its first value reads.
std::string SubtreeListProblem(HKEY key) {
    DWORD values = 0, longestName = 0, longestData = 0;
    LONG rc = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, &longestName,
                               &longestData, nullptr, nullptr);
    if (rc != ERROR_SUCCESS)
        return "cannot be read: " + SystemErrorText(rc);
    if (values < 1)
        return "holds no value: add one REG_SZ value per subtree, naming the subtree's key";
    if (longestName < 1 || longestData < 1)
        return "holds only values with an empty name or empty data";
    rc = ReadFirstListValue(key);
    if (rc != ERROR_SUCCESS)
        return "cannot be read: " + SystemErrorText(rc);
    return {};
}

// Adds the subtree that value `index` of the subtree list names, or says
// why the value is skipped.
void AddListedSubtree(AgentServer& s, DWORD index, const std::string& name, DWORD type, const std::string& data) {
    if (const LONG rc = SubtreeEntryFits(name, data); rc != ERROR_SUCCESS) {
        ReportStartupProblem("value %u of the subtree list cannot be read: %s; skipped", unsigned(index),
                             SystemErrorText(rc).c_str());
        return;
    }
    if (type != REG_SZ) {
        ReportStartupProblem("value \"%s\" of the subtree list is not of type REG_SZ: skipped", name.c_str());
        return;
    }
    auto* t = new (std::nothrow) MibSubtree;
    if (!t)
        return;
    t->server = &s;
    t->index = s.subtreeCounter;
    // The key path ends at the first NUL of the data.
    if (!MibSubtree_SetKeyPath(*t, data.c_str())) {
        delete t;
        return;
    }
    try {
        s.subtrees.push_back(t);
    } catch (const std::bad_alloc&) {
        delete t;
        return;
    }
    t->handle = HandleRegistry::Instance().Issue(t, HANDLE_KIND_SUBTREE);
    ++s.subtreeCounter;
}

}  // namespace

int AgentServer_ReadSubtreeList(AgentServer& s) {
    s.subtreeCounter = 0;
    const qvregistry::ScopedKey key(HKEY_LOCAL_MACHINE, SUBTREE_LIST_KEY);
    if (!key) {
        ReportStartupProblem("cannot open the subtree list HKEY_LOCAL_MACHINE\\%s: %s", SUBTREE_LIST_KEY,
                             SystemErrorText(key.error()).c_str());
        return 0;
    }
    if (const std::string problem = SubtreeListProblem(key.get()); !problem.empty()) {
        ReportStartupProblem("the subtree list HKEY_LOCAL_MACHINE\\%s %s", SUBTREE_LIST_KEY, problem.c_str());
        fputs("\nFAIL konec\n\n", stdout);
        fflush(stdout);
        return 0;
    }
    DWORD index = 0;
    const LONG rc =
        qvregistry::ForEachValue(key.get(), [&](const std::string& name, DWORD type, const std::string& data) {
            AddListedSubtree(s, index++, name, type, data);
        });
    if (rc != ERROR_SUCCESS)
        ReportStartupProblem("value %u of the subtree list cannot be read: %s; skipped", unsigned(index),
                             SystemErrorText(rc).c_str());
    return 1;
}

namespace {

// A root OID text that does not parse leaves the subtree without a view.
void ReportUnparsableRoot(const MibSubtree& t) {
    smiOID o{0, nullptr};
    const bool ok = SnmpStrToOid(t.rootOidText->c_str(), &o) && o.len > 0;
    if (o.ptr)
        SnmpFreeDescriptor(SNMP_SYNTAX_OID, &o);
    if (!ok)
        ReportStartupProblem("subtree key HKEY_LOCAL_MACHINE\\%s: value \"%s\" \"%s\" is not a dotted OID",
                             t.keyPath->c_str(), SUBTREE_ROOT_OID_VALUE, t.rootOidText->c_str());
}

// The service stops asking for views at the first dropped subtree.
void ReportDropped(const MibSubtree& t, size_t slot, bool firstDropped) {
    const char* path = t.keyPath ? t.keyPath->c_str() : "";
    if (slot == 0)
        ReportStartupProblem("subtree key HKEY_LOCAL_MACHINE\\%s dropped: without the first subtree of the list "
                             "the agent does not start", path);
    else if (firstDropped)
        ReportStartupProblem("subtree key HKEY_LOCAL_MACHINE\\%s dropped: it and the subtrees listed after it "
                             "get no view", path);
    else
        ReportStartupProblem("subtree key HKEY_LOCAL_MACHINE\\%s dropped", path);
}

}  // namespace

void LoadSubtrees(AgentServer& s) {
    bool dropped = false;
    for (size_t i = 0; i < s.subtrees.size(); ++i) {
        MibSubtree*& t = s.subtrees[i];
        if (MibSubtree_ReadRegistry(*t)) {
            ReportUnparsableRoot(*t);
            if (MibSubtree_LoadModule(*t))
                continue;
        }
        ReportDropped(*t, i, !dropped);
        dropped = true;
        delete t;
        t = nullptr;
    }
}

int ChooseEndOfView(AgentServer& s) {
    int best = -1;
    smiOID bestOid{0, nullptr};
    for (size_t i = 0; i < s.subtrees.size(); ++i) {
        MibSubtree* t = s.subtrees[i];
        if (!t || !t->rootOidText)
            continue;
        smiOID o{0, nullptr};
        if (!SnmpStrToOid(t->rootOidText->c_str(), &o))
            continue;
        smiINT order = 0;
        if (best < 0 || (SnmpOidCompare(&o, &bestOid, 0, &order) && order > 0)) {
            if (bestOid.ptr)
                SnmpFreeDescriptor(SNMP_SYNTAX_OID, &bestOid);
            bestOid = o;
            best = int(i);
        } else {
            SnmpFreeDescriptor(SNMP_SYNTAX_OID, &o);
        }
    }
    if (bestOid.ptr)
        SnmpFreeDescriptor(SNMP_SYNTAX_OID, &bestOid);
    if (best < 0)
        return 0;
    if (!AgentServer_GetView(s, uint32_t(best), &s.endOfView))
        return 0;
    UINT n = s.endOfView.idLength;
    if (n == 0 || n > END_OF_VIEW_CAPACITY)
        return 0;
    std::copy(s.endOfView.ids, s.endOfView.ids + n, s.endOfViewIds);
    // A last sub-identifier that cannot grow carries into the one before,
    // so that the OID still follows the whole subtree.
    while (n > 0 && s.endOfViewIds[n - 1] == 0xFFFFFFFFu)
        --n;
    if (n == 0)
        return 0;
    ++s.endOfViewIds[n - 1];
    s.endOfView = AsnObjectIdentifier{n, s.endOfViewIds};
    s.endOfView2 = s.endOfView;
    return 1;
}

void FreeSubtrees(AgentServer& s) {
    for (MibSubtree* t : s.subtrees)
        delete t;
    s.subtrees.clear();
}
