// mibkit when memory runs out: this binary holds the library's own objects,
// and their allocations are wrapped (testsupport/faultinjection.h) so that
// the Nth of them, on the calling thread only, fails. Every call either
// answers as it would have or fails with MBK_ERR_NO_MEMORY; a failed one
// leaves the tree (nodes, handles, names, modules, notification types) as
// it was, the same call succeeds right after, and the sanitizer preset sees
// no leak.
#include "mibkit_fixture.h"
#include "nodetree.h"

#include <testsupport/faultinjection.h>

#include <functional>
#include <map>
#include <shared_mutex>
#include <sstream>

namespace {

using namespace mbktest;
using qvtest::WithFailure;

// Loading a module with its imports makes a few thousand allocations: the
// bound only keeps a wrongly counting wrapper from looping.
constexpr unsigned kMostFailures = 20000;

// What a call answered: its value (a handle, a length, a count, a flag) and
// the thread's last error.
struct Outcome {
    uintptr_t value = 0;
    DWORD code = 0;
};

template <typename T>
Outcome Answer(T value) {
    return {uintptr_t(value), MbkGetLastError()};
}

// The whole tree as the calls show it, handles included, with the
// notification types, and what lies behind: modules, identities, names,
// OIDs and the slots in use.
std::string Tree() {
    std::ostringstream out;
    unsigned nodes = 0;
    for (HMBKNODE n = MbkMapStrToNode(nullptr); n && nodes < 100000; n = NextInPreOrder(n), ++nodes)
        out << reinterpret_cast<uintptr_t>(n) << ' ' << Dotted(Oid(n)) << ' ' << Str(n, MBK_ATTR_NAME) << ' '
            << Str(n, MBK_ATTR_MODULE) << '\n';
    const DWORD traps = MbkEnumTrap(0, nullptr, 0);
    for (DWORD i = 1; i <= traps; ++i) {
        char name[256];
        MbkEnumTrap(i, name, sizeof name);
        out << "trap " << name << '\n';
    }
    mibkit::State& s = mibkit::S();
    qv::ReaderLock lock(mibkit::g_treeLock);
    for (const auto& m : s.modules) out << "module " << m->name << (m->explicitLoad ? " loaded\n" : "\n");
    std::map<std::string, std::string> identities(s.identities.begin(), s.identities.end());
    for (const auto& [id, module] : identities) out << "identity " << id << ": " << module << '\n';
    size_t live = 0;
    for (const auto& slot : s.slots) live += slot.node != nullptr;
    out << "names " << s.byName.size() << ", OIDs " << s.byOid.size() << ", slots " << live << '\n';
    return out.str();
}

// One call: `prepare` runs first without failures; `run` is the call with
// its allocations failing in turn (it allocates nothing of its own, since
// this file's allocations are wrapped too); `expect` is the code it answers when
// memory does not run out; `undo` takes back what a successful run did.
struct Call {
    const char* name;
    std::function<Outcome()> run;
    DWORD expect = MBK_ERR_NONE;
    std::function<void()> prepare = [] {};
    std::function<void()> undo = [] {};
};

void Load(const char* id) { ASSERT_TRUE(MbkLoadModule(id)) << id << ": " << Modules::ErrorText(); }
void Unload(const char* id) { ASSERT_TRUE(MbkUnloadModule(id)) << id << ": " << Modules::ErrorText(); }

const char kBeep[] = "QUORVIX-QVBEEP-MIB";
const char kV1[] = "SmiFile:QUORVIX-TEST-V1-MIB.mib";

const std::vector<Call>& Calls() {
    static const std::vector<Call> calls = {
        {"load a module with an import the tree lacks", [] { return Answer(MbkLoadModule(kBeep)); },
         MBK_ERR_NONE, [] {}, [] { Unload(kBeep); }},
        {"load an SMIv1 module with a trap and three new imports", [] { return Answer(MbkLoadModule(kV1)); },
         MBK_ERR_NONE, [] {}, [] { Unload(kV1); }},
        {"load a module that another one imported", [] { return Answer(MbkLoadModule("QUORVIX-SMI")); },
         MBK_ERR_NONE, [] { Load(kBeep); },
         [] {
             Unload("QUORVIX-SMI");
             Unload(kBeep);
         }},
        {"unload a module and the import only it needs", [] { return Answer(MbkUnloadModule(kV1)); },
         MBK_ERR_NONE, [] { Load(kV1); }},
        {"map a name", [] { return Answer(MbkMapStrToNode("ifAdminStatus")); }},
        {"map a name no module defines", [] { return Answer(MbkMapStrToNode("noSuchObject")); },
         MBK_ERR_NOT_FOUND},
        {"map an OID", [] {
             static smiUINT32 ids[] = {1, 3, 6, 1, 2, 1, 2, 2, 1, 7};
             const smiOID oid{10, ids};
             return Answer(MbkMapOidToNode(&oid));
         }},
        {"an OID into memory of the library's", [] {
             smiOID o{0, nullptr};
             const BOOL ok = MbkGetNodeOid(Node("ifAdminStatus"), MBK_ATTR_OID, &o);
             std::free(o.ptr);
             return Answer(ok);
         }},
        {"a name into too small a buffer", [] {
             char buffer[4];
             DWORD length = sizeof buffer;
             return Answer(MbkGetNodeString(Node("ifAdminStatus"), MBK_ATTR_NAME, &length, buffer));
         }, MBK_ERR_BUFFER_TOO_SMALL},
        {"a named number's label", [] {
             HMBKLISTELEMENT e = nullptr;
             char label[32];
             DWORD length = sizeof label;
             const BOOL ok = MbkGetNodeList(Node("ifAdminStatus"), MBK_ATTR_NAMED_NUMBERS, &e) &&
                             MbkGetListElementString(e, MBK_ATTR_LABEL, &length, label);
             return Answer(ok);
         }},
        {"the text of the last error", [] {
             // It keeps the last error: its answer tells.
             char text[256];
             const BOOL ok = MbkGetErrorText(MBK_ERR_NO_MEMORY, text, sizeof text);
             return Outcome{uintptr_t(ok), ok ? DWORD(MBK_ERR_NONE) : DWORD(MBK_ERR_NO_MEMORY)};
         }},
    };
    return calls;
}

class MibkitFaults : public MibkitTest {
protected:
    Modules base_{"SNMPv2-SMI", "SNMPv2-TC", "SNMPv2-CONF", "RFC1213-MIB"};
};

// Each call with each of its allocations failing in turn: the answer it
// gives without a failure, or MBK_ERR_NO_MEMORY and the tree unchanged; and
// the same call answering in full right after.
TEST_F(MibkitFaults, EveryCallAnswersNoMemoryAndChangesNothing) {
    unsigned failures = 0;
    for (const Call& c : Calls()) {
        for (unsigned n = 1; n <= kMostFailures; ++n) {
            c.prepare();
            if (HasFatalFailure()) return;
            const std::string before = Tree();
            Outcome o;
            const bool failed = WithFailure(n, [&] { o = c.run(); });
            if (!failed) {
                EXPECT_EQ(o.code, c.expect) << c.name << " after " << n - 1 << " allocations";
                c.undo();
                break;
            }
            if (o.code != c.expect) {
                ++failures;
                EXPECT_EQ(o.code, DWORD(MBK_ERR_NO_MEMORY)) << c.name << ", allocation " << n;
                EXPECT_EQ(o.value, 0u) << c.name << ", allocation " << n;
                ASSERT_EQ(Tree(), before) << c.name << ", allocation " << n;
            }
            const Outcome again = c.run();
            EXPECT_EQ(again.code, c.expect) << c.name << " after allocation " << n << " failed";
            c.undo();
            if (HasFatalFailure()) return;
        }
    }
    // The loads and unloads above all (some 450 in all).
    EXPECT_GE(failures, 100u);
}

}  // namespace
