// Shared helpers of the mibkit tests: the module path, loading with
// automatic unloading, and short ways to read attributes.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mibkit.h"
#include "testsupport/testsupport.h"

namespace mbktest {

inline std::string StandardDir() { return qvtest::StandardMibDir(); }
inline std::string SuiteDir() { return QV_SUITE_MIB_DIR; }

// Loads modules for one test and unloads them at its end, so tests run
// one after another in a single process leave the tree empty.
class Modules {
public:
    Modules() = default;
    explicit Modules(std::initializer_list<const char*> ids) {
        for (const char* id : ids) Load(id);
    }
    ~Modules() {
        for (auto it = loaded_.rbegin(); it != loaded_.rend(); ++it) MbkUnloadModule(it->c_str());
    }
    Modules(const Modules&) = delete;
    Modules& operator=(const Modules&) = delete;
    void Load(const std::string& id) {
        ASSERT_TRUE(MbkLoadModule(id.c_str())) << id << ": " << ErrorText();
        loaded_.push_back(id);
    }
    void Forget(const std::string& id) { std::erase(loaded_, id); }
    static std::string ErrorText() {
        char buf[512];
        MbkGetErrorText(MbkGetLastError(), buf, sizeof buf);
        return buf;
    }
private:
    std::vector<std::string> loaded_;
};

inline HMBKNODE Node(const char* name) { return MbkMapStrToNode(name); }

inline HMBKNODE NodeOf(std::vector<smiUINT32> oid) {
    smiOID o{smiUINT32(oid.size()), oid.data()};
    return MbkMapOidToNode(&o);
}

inline std::string Str(HMBKNODE n, DWORD attr) {
    char buf[1024];
    DWORD len = sizeof buf;
    if (!MbkGetNodeString(n, attr, &len, buf)) return "<fail " + std::to_string(MbkGetLastError()) + ">";
    return std::string(buf, len);
}

inline long Int(HMBKNODE n, DWORD attr) {
    LONG v = -12345;
    if (!MbkGetNodeInt(n, attr, &v)) return -1000 - long(MbkGetLastError());
    return v;
}

inline std::vector<smiUINT32> Oid(HMBKNODE n) {
    smiOID o{0, nullptr};
    if (!MbkGetNodeOid(n, MBK_ATTR_OID, &o)) return {};
    std::vector<smiUINT32> v(o.ptr, o.ptr + o.len);
    std::free(o.ptr);
    return v;
}

inline std::string Dotted(const std::vector<smiUINT32>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "." : "") + std::to_string(v[i]);
    return s;
}

// One step of a pre-order walk, as the agent's GetNext does it.
inline HMBKNODE NextInPreOrder(HMBKNODE n) {
    if (HMBKNODE c = MbkFindNodeChild(n)) return c;
    for (HMBKNODE cur = n; cur; cur = MbkFindNodeParent(cur)) {
        if (HMBKNODE s = MbkFindNodeNextSibling(cur)) return s;
    }
    return nullptr;
}

class MibkitTest : public ::testing::Test {
protected:
    qvtest::ScopedEnv path_{"QUORVIX_MIB_PATH", QV_TEST_MIB_PATH};
};

}  // namespace mbktest
