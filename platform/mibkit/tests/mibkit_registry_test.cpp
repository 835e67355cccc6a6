// The module path from the machine-wide registry setting.
#include <cstring>

#include "mibkit_fixture.h"
#include <registry/winreg.h>

using namespace mbktest;

namespace {

TEST(MibkitRegistry, ModulePathSettingIsUsedWhenTheEnvironmentLeavesItOpen) {
    qvtest::IsolatedSystem isolated;
    qvtest::TempDir dir;
    // A module that only this folder holds; its imports come from the
    // standard and suite folders, so the setting lists all three.
    std::string text = qvtest::ReadFile(SuiteDir() + "/QUORVIX-SMI.mib");
    std::string renamed = text;
    for (size_t at; (at = renamed.find("QUORVIX-SMI")) != std::string::npos;) renamed.replace(at, 11, "QVREGPATH-SMI");
    qvtest::WriteFile(dir.file("QVREGPATH-SMI.mib"), renamed);
    std::string setting = dir.path() + ":" + StandardDir() + ":" + SuiteDir();

    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Mibkit", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "ModulePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(setting.c_str()),
                             DWORD(setting.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);

    {
        qvtest::ScopedEnv unset("QUORVIX_MIB_PATH", nullptr);
        Modules mods{"QVREGPATH-SMI"};
        EXPECT_NE(Node("quorvixAgent"), nullptr);
    }
    // The environment wins over the setting.
    qvtest::ScopedEnv env("QUORVIX_MIB_PATH", QV_TEST_MIB_PATH);
    EXPECT_FALSE(MbkLoadModule("QVREGPATH-SMI"));
    EXPECT_EQ(MbkGetLastError(), MBK_ERR_MODULE_NOT_FOUND);
}

}  // namespace
