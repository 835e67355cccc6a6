// A save into a hive that is full: the registry's writes are wrapped at
// link time to answer as a full hive does.
#include "store.h"
#include "usmtest.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

extern "C" LONG __real_RegSetValueExA(HKEY, LPCSTR, DWORD, DWORD, const BYTE*, DWORD);

namespace {
bool g_full = false;
}  // namespace

extern "C" LONG __wrap_RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                                      DWORD size) {
    return g_full ? ERROR_CANTWRITE : __real_RegSetValueExA(key, name, reserved, type, data, size);
}

namespace {

using namespace usmtest;

TEST(UsmFullHive, TheRefusedSaveNamesTheKeyTheValueAndTheCause) {
    qvtest::IsolatedSystem sys;
    usm::LcdUsmHandle h;
    usm::LcdUsmManager m;
    ASSERT_EQ(m.Open(h, LCDUSM_OPEN_DEFAULT, nullptr), LCDUSM_ERR_NONE);
    Entry bob;
    bob.user("bob").engine({10, 0, 0, 1}, 161);
    ASSERT_EQ(m.AddUser(h, &bob.e, FALSE), LCDUSM_ERR_NONE);
    g_full = true;
    EXPECT_EQ(m.Update(h), LCDUSM_ERR_OTHER);
    g_full = false;
    EXPECT_EQ(h.errorDetail,
              "cannot write HKEY_CURRENT_USER\\SOFTWARE\\Quorvix\\SNMP USM LCD\\Users\\bob value \"UserName\": "
              "The configuration key could not be written (1013)");
    EXPECT_EQ(m.Update(h), LCDUSM_ERR_NONE);
    EXPECT_EQ(h.errorDetail, "");
}

}  // namespace
