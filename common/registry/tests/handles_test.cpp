// Every key the helpers open they close, and they close nothing else: the
// registry calls of this binary are wrapped (-Wl,--wrap) to record handles.
#include "registryhelpers.h"

#include <gtest/gtest.h>
#include <testsupport/testsupport.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {
// Every handle that a successful open or create returned, and every handle passed to a close,
// whether the close failed or not. ExpectBalanced clears both before each checked call.
std::vector<HKEY> g_opened;
std::vector<HKEY> g_closed;
}  // namespace

extern "C" {
// The unwrapped registry functions: under --wrap these names reach the originals, so each wrapper
// records the handle and then forwards the call.
LONG __real_RegOpenKeyExA(HKEY, LPCSTR, DWORD, REGSAM, PHKEY);
LONG __real_RegCreateKeyExA(HKEY, LPCSTR, DWORD, LPSTR, DWORD, REGSAM, const LPSECURITY_ATTRIBUTES, PHKEY, LPDWORD);
LONG __real_RegCloseKey(HKEY);

// Recorded only on success, so a failed open never counts as a key that needs closing.
LONG __wrap_RegOpenKeyExA(HKEY k, LPCSTR sub, DWORD opt, REGSAM sam, PHKEY out) {
    LONG rc = __real_RegOpenKeyExA(k, sub, opt, sam, out);
    if (rc == ERROR_SUCCESS) g_opened.push_back(*out);
    return rc;
}
LONG __wrap_RegCreateKeyExA(HKEY k, LPCSTR sub, DWORD r, LPSTR cls, DWORD opt, REGSAM sam,
                            const LPSECURITY_ATTRIBUTES sa, PHKEY out, LPDWORD disp) {
    LONG rc = __real_RegCreateKeyExA(k, sub, r, cls, opt, sam, sa, out, disp);
    if (rc == ERROR_SUCCESS) g_opened.push_back(*out);
    return rc;
}
// Recorded before forwarding, so a close that fails still shows up, as does a close of a key the
// helpers never opened, such as the root.
LONG __wrap_RegCloseKey(HKEY k) {
    g_closed.push_back(k);
    return __real_RegCloseKey(k);
}
}

namespace {

void SetSz(HKEY root, const char* path, const char* name) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2), ERROR_SUCCESS);
    RegCloseKey(k);
}

// Runs one helper call and checks what it opened equals what it closed.
void ExpectBalanced(const char* what, const std::function<void()>& call) {
    g_opened.clear();
    g_closed.clear();
    call();
    // Sorting the copies makes the order of closing irrelevant, while a handle closed twice or
    // never still makes the vectors differ. The non-empty check keeps a call that opened nothing
    // from passing.
    auto opened = g_opened, closed = g_closed;
    std::sort(opened.begin(), opened.end());
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(opened, closed) << what;
    EXPECT_FALSE(opened.empty()) << what;
}

// Answers true to the first after-1 callbacks, counting values and keys together, and false to the
// after-th one.
class Stopper : public RegistryWalker {
public:
    Stopper(HKEY root, int after) : RegistryWalker(root), left_(after) {}
    bool OnValue(const std::string&, const char*, RegValueBuffer&, DWORD) override { return --left_ > 0; }
    bool OnKey(const char*, DWORD) override { return --left_ > 0; }
private:
    int left_;
};

TEST(RegHelpersHandles, OpenedKeysAreClosedAndRootsAreNot) {
    qvtest::IsolatedSystem sys;
    SetSz(HKEY_CURRENT_USER, "Software\\H", "v");
    SetSz(HKEY_CURRENT_USER, "Software\\H\\A\\B\\C", "v");
    SetSz(HKEY_CURRENT_USER, "Software\\H\\D", "v");
    HKEY root = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_ALL_ACCESS, &root), ERROR_SUCCESS);

    // 1 stops at the first callback and 100 lets the walk finish. The others stop it at keys, so
    // keys opened on several levels must be closed as the walk unwinds.
    for (int stopAfter : {1, 2, 4, 6, 100}) {
        ExpectBalanced("walk", [&] { Stopper(root, stopAfter).Walk("H", 3); });
        g_opened.clear();
        g_closed.clear();
        // With nullptr the walk starts on root itself, and with stopAfter 1 it may open nothing at
        // all, so ExpectBalanced's non-empty check cannot be used here.
        Stopper(root, stopAfter).Walk(nullptr, 3);  // opens nothing at the top
        EXPECT_EQ(std::count(g_closed.begin(), g_closed.end(), root), 0);
        EXPECT_EQ(g_opened.size(), g_closed.size());
    }
    RegValueBuffer v;
    ASSERT_TRUE(v.Resize(2));
    std::memcpy(v.Data(), "y", 2);
    v.SetType(REG_SZ);
    ExpectBalanced("write", [&] { EXPECT_TRUE(RegWriteValue("H\\New", "n", v, root)); });
    ExpectBalanced("delete value", [&] { EXPECT_TRUE(RegDeleteValueOrTree("H\\New", "n", root)); });
    // With the deepest key read-only, the tree delete fails partway, yet the keys it opened must
    // still be closed.
    ASSERT_EQ(QvRegSetKeyReadOnly(root, "H\\A\\B\\C", TRUE), ERROR_SUCCESS);
    ExpectBalanced("failed tree delete", [&] { EXPECT_FALSE(RegDeleteValueOrTree("H", nullptr, root)); });
    ASSERT_EQ(QvRegSetKeyReadOnly(root, "H\\A\\B\\C", FALSE), ERROR_SUCCESS);
    ExpectBalanced("tree delete", [&] { EXPECT_TRUE(RegDeleteValueOrTree("H", nullptr, root)); });
    ExpectBalanced("predefined root", [&] { EXPECT_TRUE(RegWriteValue("Software\\H2", "n", v, HKEY_CURRENT_USER)); });

    EXPECT_EQ(RegCloseKey(root), ERROR_SUCCESS);
}

}  // namespace
