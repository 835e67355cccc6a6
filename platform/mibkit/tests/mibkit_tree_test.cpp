// The merged node tree: root, order, lookups and which module answers.
#include <algorithm>
#include <set>

#include <sys/wait.h>
#include <unistd.h>

#include "libsmi.h"
#include "mibkit_fixture.h"

using namespace mbktest;

namespace {

// Adds nothing to MibkitTest; it only gives these tests their own suite name.
class MibkitTreeTest : public MibkitTest {};

// Every OID that the parser itself knows for these modules and their
// imports, with all their prefixes: what a full walk has to meet. Worked
// out in a child process, since the library under test owns the parser's
// process-wide state.
std::set<std::vector<smiUINT32>> OidsByTheParser(std::initializer_list<const char*> modules) {
    // The child sends its OIDs back through this pipe as text, one dotted OID per line. If the
    // pipe cannot be made, the set is empty.
    int fds[2];
    if (pipe(fds) != 0) return {};
    // The child calls smiExit then smiInit, so it starts from none of the parent's loaded modules.
    // It then loads the same modules silently (error level 0) and lists every named node of every
    // module it now holds, imports included.
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        smiExit();
        smiInit(nullptr);
        smiSetPath(QV_TEST_MIB_PATH);
        smiSetErrorLevel(0);
        for (const char* m : modules) smiLoadModule(m);
        std::string text;
        for (SmiModule* m = smiGetFirstModule(); m; m = smiGetNextModule(m)) {
            for (SmiNode* n = smiGetFirstNode(m, SMI_NODEKIND_ANY); n; n = smiGetNextNode(n, SMI_NODEKIND_ANY)) {
                // Unnamed nodes are skipped. Their OIDs still reach the set through the prefix
                // expansion below when a named descendant lies under them.
                if (!n->name) continue;
                for (unsigned i = 0; i < n->oidlen; ++i) text += (i ? "." : "") + std::to_string(n->oid[i]);
                text += "\n";
            }
        }
        // A write may send only part of the text, so the loop resumes at the offset. An error or a
        // zero count stops it with what was sent so far.
        for (size_t off = 0; off < text.size();) {
            ssize_t w = write(fds[1], text.data() + off, text.size() - off);
            if (w <= 0) break;
            off += size_t(w);
        }
        // _exit skips atexit handlers and static destructors, so the child does not tear down the
        // copy of the parent's state, the test framework included.
        _exit(0);
    }
    // The parent closes its write end so that read reports end-of-file once the child exits.
    // Otherwise the loop below would wait on a writer that never closes.
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t r; (r = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(r));
    close(fds[0]);
    int status = 0;
    // This reaps the child. Its exit status is not checked; only the text it sent counts.
    waitpid(pid, &status, 0);
    std::set<std::vector<smiUINT32>> out;
    size_t start = 0;
    // Each line such as "1.3.6" becomes {1,3,6}. Every line ends in a newline, so end is found for
    // each one.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::vector<smiUINT32> oid;
        for (size_t p = start; p < end;) {
            size_t dot = text.find('.', p);
            // The last field of a line has no dot of its own, and a later dot belongs to the next
            // line, so the field ends at the newline.
            if (dot == std::string::npos || dot > end) dot = end;
            oid.push_back(smiUINT32(std::stoul(text.substr(p, dot - p))));
            p = dot + 1;
        }
        // Every prefix is added, so {1,3,6} yields {1}, {1,3} and {1,3,6}, because the walk also
        // visits each intermediate node.
        for (size_t len = 1; len <= oid.size(); ++len) out.insert({oid.begin(), oid.begin() + long(len)});
        start = end + 1;
    }
    return out;
}

TEST_F(MibkitTreeTest, WalkMeetsEveryOidOnceInLexicographicOrder) {
    Modules mods{"RFC1213-MIB", "IF-MIB", "QUORVIX-TEST-MIB", "QUORVIX-TEST-V1-MIB"};
    // Both a null and an empty string map to the root. The root is named "root", has an empty OID,
    // and has neither parent nor sibling.
    HMBKNODE root = MbkMapStrToNode(nullptr);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(MbkMapStrToNode(""), root);
    EXPECT_EQ(Str(root, MBK_ATTR_NAME), "root");
    EXPECT_TRUE(Oid(root).empty());
    EXPECT_EQ(MbkFindNodeParent(root), nullptr);
    EXPECT_EQ(MbkFindNodeNextSibling(root), nullptr);

    std::vector<std::vector<smiUINT32>> seen;
    std::set<std::string> names;
    int steps = 0;
    // The step cap keeps a cyclic walk from hanging the test; reaching it fails the assertion
    // after the loop.
    for (HMBKNODE n = NextInPreOrder(root); n && steps < 100000; n = NextInPreOrder(n), ++steps) {
        seen.push_back(Oid(n));
        names.insert(Str(n, MBK_ATTR_NAME));
        // Every child knows its parent, and its OID extends the parent's by one.
        HMBKNODE parent = MbkFindNodeParent(n);
        ASSERT_NE(parent, nullptr);
        std::vector<smiUINT32> p = Oid(parent);
        // A child's OID is its parent's plus one arc: parent 1.3.6 has child 1.3.6.1.
        ASSERT_EQ(p.size() + 1, seen.back().size()) << Dotted(seen.back());
        EXPECT_TRUE(std::equal(p.begin(), p.end(), seen.back().begin())) << Dotted(seen.back());
    }
    ASSERT_LT(steps, 100000);
    std::set<std::vector<smiUINT32>> expected =
        OidsByTheParser({"RFC1213-MIB", "IF-MIB", "QUORVIX-TEST-MIB", "QUORVIX-TEST-V1-MIB"});
    // Comparing sets shows the walk misses no OID and adds none. The strict ordering check below
    // also rules out duplicates.
    EXPECT_EQ(std::set<std::vector<smiUINT32>>(seen.begin(), seen.end()), expected);
    EXPECT_GT(seen.size(), 300u);
    // Vector < is lexicographic, so 1.3 precedes 1.3.6, which precedes 1.4. This is pre-order with
    // arcs ascending.
    for (size_t i = 1; i < seen.size(); ++i)
        ASSERT_TRUE(seen[i - 1] < seen[i]) << Dotted(seen[i - 1]) << " then " << Dotted(seen[i]);
    for (const char* name : {"iso", "sysDescr", "ifTable", "ifXEntry", "ifHCOutOctets", "qvTestEntry",
                             "qvTestRowStatus", "qvTestEvent", "qvV1Alarm", "zeroDotZero", "ccitt"})
        EXPECT_TRUE(names.count(name)) << name;
}

TEST_F(MibkitTreeTest, ChildrenOfAnEntryAreItsColumnsInOrder) {
    Modules mods{"QUORVIX-TEST-MIB"};
    std::vector<std::string> columns;
    std::vector<smiUINT32> arcs;
    // Walking first child, then next sibling, gives the columns in ascending arc order.
    for (HMBKNODE c = MbkFindNodeChild(Node("qvTestEntry")); c; c = MbkFindNodeNextSibling(c)) {
        columns.push_back(Str(c, MBK_ATTR_NAME));
        arcs.push_back(Oid(c).back());
        EXPECT_EQ(MbkFindNodeParent(c), Node("qvTestEntry"));
    }
    EXPECT_EQ(columns, (std::vector<std::string>{"qvTestIndex", "qvTestDescr", "qvTestValue"}));
    EXPECT_EQ(arcs, (std::vector<smiUINT32>{1, 2, 3}));
    // A column has no child. That is reported as MBK_ERR_NOT_FOUND, not just as null.
    EXPECT_EQ(MbkFindNodeChild(Node("qvTestValue")), nullptr);
    EXPECT_EQ(MbkGetLastError(), MBK_ERR_NOT_FOUND);
}

// The longest known prefix, found the way callers search: exact lookups
// with the OID shortened one sub-identifier at a time.
std::string LongestPrefix(std::vector<smiUINT32> oid) {
    // The prefix shrinks from full length down to one arc. For 1.3.6.1.2.1.1.3.0, the nine-arc
    // lookup fails and the eight-arc one finds sysUpTime, so the remaining arc gives
    // "sysUpTime.0".
    for (size_t n = oid.size(); n > 0; --n) {
        if (HMBKNODE node = NodeOf({oid.begin(), oid.begin() + long(n)})) {
            std::string text = Str(node, MBK_ATTR_NAME);
            for (size_t i = n; i < oid.size(); ++i) text += "." + std::to_string(oid[i]);
            return text;
        }
    }
    // No prefix, not even the first arc, names a node.
    return "-";
}

TEST_F(MibkitTreeTest, EveryLoadAndUnloadMovesTheTreeGeneration) {
    const struct {
        const char* step;
        BOOL (*call)(LPCSTR);
        const char* identity;
        BOOL result;
    } steps[] = {
        {"load", MbkLoadModule, "QUORVIX-TEST-MIB", TRUE},
        {"load again", MbkLoadModule, "QUORVIX-TEST-MIB", FALSE},
        {"load a missing module", MbkLoadModule, "NO-SUCH-MIB", FALSE},
        {"unload", MbkUnloadModule, "QUORVIX-TEST-MIB", TRUE},
        {"unload again", MbkUnloadModule, "QUORVIX-TEST-MIB", FALSE},
    };
    for (const auto& st : steps) {
        // Comparing for inequality rather than for greater means a wrapped counter still passes.
        // Each step, failing ones included, must change the generation.
        const DWORD before = MbkGetTreeGeneration();
        EXPECT_EQ(st.call(st.identity), st.result) << st.step;
        EXPECT_NE(MbkGetTreeGeneration(), before) << st.step;
    }
}

TEST_F(MibkitTreeTest, LongestPrefixLookups) {
    Modules mods{"RFC1213-MIB", "IF-MIB", "QUORVIX-TEST-MIB", "QUORVIX-TEST-V1-MIB"};
    struct Case {
        std::vector<smiUINT32> oid;
        const char* text;
    } cases[] = {
        {{1, 3, 6, 1, 2, 1, 1, 3, 0}, "sysUpTime.0"},
        {{1, 3, 6, 1, 2, 1, 1, 3}, "sysUpTime"},
        {{1, 3, 6, 1, 2, 1, 2, 2, 1, 10, 7}, "ifInOctets.7"},
        {{1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 6, 3}, "ifHCInOctets.3"},
        {{1, 3, 6, 1, 4, 1, 32473, 3, 1, 3, 1, 2, 50}, "qvTestDescr.50"},
        {{1, 3, 6, 1, 4, 1, 32473, 3, 1, 3, 1, 9, 50}, "qvTestEntry.9.50"},
        {{1, 3, 6, 1, 4, 1, 99999, 1}, "enterprises.99999.1"},
        {{1, 3, 6, 1, 4, 1, 32473, 2}, "quorvixAgent"},
        // An implied node (enterprise.0 of a TRAP-TYPE) is passed over.
        {{1, 3, 6, 1, 4, 1, 32473, 4, 0, 7}, "qvTestV1.0.7"},
        {{1, 3, 6, 1, 4, 1, 32473, 4, 0, 5}, "qvV1Alarm"},
        {{1}, "iso"},
        {{0, 0}, "zeroDotZero"},
        {{2, 999}, "-"},
        {{4, 1}, "-"},
    };
    // An unknown column 9 under the entry stops at qvTestEntry, giving "qvTestEntry.9.50". {2,999}
    // and {4,1} find no node at any length and give "-".
    for (const auto& c : cases) EXPECT_EQ(LongestPrefix(c.oid), c.text) << Dotted(c.oid);

    EXPECT_EQ(NodeOf({}), nullptr);  // the empty OID names no node
    // A null OID, and one that claims arcs but has no storage, are refused with
    // MBK_ERR_BAD_ARGUMENT.
    EXPECT_EQ(MbkMapOidToNode(nullptr), nullptr);
    EXPECT_EQ(MbkGetLastError(), MBK_ERR_BAD_ARGUMENT);
    smiOID bad{3, nullptr};
    EXPECT_EQ(MbkMapOidToNode(&bad), nullptr);
    EXPECT_EQ(MbkGetLastError(), MBK_ERR_BAD_ARGUMENT);
}

TEST_F(MibkitTreeTest, ImpliedNodesStandInTheWalkWithTheirNumberAsName) {
    Modules mods{"QUORVIX-TEST-V1-MIB"};
    HMBKNODE implied = MbkFindNodeChild(Node("qvTestV1"));
    ASSERT_NE(implied, nullptr);
    EXPECT_EQ(Str(implied, MBK_ATTR_NAME), "0");
    EXPECT_EQ(Int(implied, MBK_ATTR_KIND), MBK_KIND_NODE);
    EXPECT_EQ(Str(implied, MBK_ATTR_MODULE), "<fail 207>");
    EXPECT_EQ(MbkFindNodeChild(implied), Node("qvV1Alarm"));
    // The implied node shows its number as its name only in the walk; a lookup by that name finds
    // nothing.
    EXPECT_EQ(Node("0"), nullptr);
    EXPECT_EQ(MbkGetLastError(), MBK_ERR_NOT_FOUND);
}

TEST_F(MibkitTreeTest, TheModuleLoadedFirstAnswersForASharedOid) {
    HMBKNODE ifDescr;
    {
        Modules mods{"RFC1213-MIB", "IF-MIB"};
        ifDescr = Node("ifDescr");
        EXPECT_EQ(Str(ifDescr, MBK_ATTR_MODULE), "RFC1213-MIB");
        // A lookup by OID returns the same handle as the lookup by name.
        EXPECT_EQ(NodeOf({1, 3, 6, 1, 2, 1, 2, 2, 1, 2}), ifDescr);
        // This user data is checked after the unload, to show that the handle and its data outlive
        // the change of answering module.
        ASSERT_TRUE(MbkSetNodeUserData(ifDescr, &ifDescr));

        // When the first module leaves, the next takes over the same node.
        EXPECT_TRUE(MbkUnloadModule("RFC1213-MIB"));
        mods.Forget("RFC1213-MIB");
        EXPECT_EQ(Node("ifDescr"), ifDescr);
        EXPECT_EQ(Str(ifDescr, MBK_ATTR_MODULE), "IF-MIB");
        void* data = nullptr;
        EXPECT_TRUE(MbkGetNodeUserData(ifDescr, &data));
        EXPECT_EQ(data, &ifDescr);
        // This name exists only in RFC1213-MIB, so it is gone with that module.
        EXPECT_EQ(Node("ipAdEntAddr"), nullptr);
    }
    // Loaded in the other order, IF-MIB answers for the shared node, while RFC1213-MIB still
    // answers for its own nodes.
    Modules mods{"IF-MIB", "RFC1213-MIB"};
    EXPECT_EQ(Str(Node("ifDescr"), MBK_ATTR_MODULE), "IF-MIB");
    EXPECT_EQ(Str(Node("ipAdEntAddr"), MBK_ATTR_MODULE), "RFC1213-MIB");
}

TEST_F(MibkitTreeTest, UserDataIsOnePointerPerNode) {
    Modules mods{"RFC1213-MIB"};
    HMBKNODE a = Node("sysDescr");
    HMBKNODE b = Node("sysName");
    int x = 0, y = 0;
    // The pointer starts non-null, so the check shows that Get writes null for a node never set.
    void* data = &x;
    EXPECT_TRUE(MbkGetNodeUserData(a, &data));
    EXPECT_EQ(data, nullptr);
    EXPECT_TRUE(MbkSetNodeUserData(a, &x));
    EXPECT_TRUE(MbkSetNodeUserData(b, &y));
    EXPECT_TRUE(MbkGetNodeUserData(a, &data));
    EXPECT_EQ(data, &x);
    EXPECT_TRUE(MbkGetNodeUserData(b, &data));
    EXPECT_EQ(data, &y);
    // Setting null clears the node's pointer.
    EXPECT_TRUE(MbkSetNodeUserData(a, nullptr));
    EXPECT_TRUE(MbkGetNodeUserData(a, &data));
    EXPECT_EQ(data, nullptr);

    // Made-up handles are refused.
    for (uintptr_t v : {uintptr_t(0), uintptr_t(0x12345678), ~uintptr_t(0)}) {
        HMBKNODE bogus = reinterpret_cast<HMBKNODE>(v);
        EXPECT_FALSE(MbkSetNodeUserData(bogus, &x));
        EXPECT_EQ(MbkGetLastError(), MBK_ERR_BAD_HANDLE);
        EXPECT_EQ(MbkFindNodeParent(bogus), nullptr);
    }
    // A null out pointer is refused as MBK_ERR_BAD_ARGUMENT even with a valid handle.
    EXPECT_FALSE(MbkGetNodeUserData(a, nullptr));
    EXPECT_EQ(MbkGetLastError(), MBK_ERR_BAD_ARGUMENT);
}

}  // namespace
