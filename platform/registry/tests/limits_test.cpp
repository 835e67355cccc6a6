// The registry's limits and the writes that must make two things or none:
// the depth of the tree, the size of a value, walks over trees deeper than
// any call stack, and a key made only together with its value.
#include <registry/winreg.h>

#include <registry/inifile.h>
#include <registry/keyutil.h>

#include "regtext.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace {

// A path of `levels` keys below the root.
std::string DeepPath(size_t levels) {
    std::string path = "Deep";
    for (size_t i = 1; i < levels; ++i) path += "\\k";
    return path;
}

bool Exists(HKEY root, const std::string& path) { return bool(qvregistry::ScopedKey(root, path)); }

// The text of HKCU\`sub`, exported and then deleted; empty on failure.
std::string ExportAndDelete(const std::string& sub) {
    std::string text, error;
    std::vector<std::string> skipped;
    if (qvregtool::ExportKey(HKEY_CURRENT_USER, "HKEY_CURRENT_USER", sub, text, error, skipped) != ERROR_SUCCESS)
        return {};
    EXPECT_EQ(ERROR_SUCCESS, qvregistry::DeleteTree(HKEY_CURRENT_USER, sub));
    EXPECT_FALSE(Exists(HKEY_CURRENT_USER, sub));
    return text;
}

TEST(RegistryLimits, TheTreeIsAtMost512LevelsDeep) {
    qvtest::IsolatedSystem sys;
    HKEY k = nullptr;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegCreateKeyExA(HKEY_CURRENT_USER, DeepPath(513).c_str(), 0, nullptr, 0,
                                                       KEY_ALL_ACCESS, nullptr, &k, nullptr));
    EXPECT_FALSE(Exists(HKEY_CURRENT_USER, "Deep"));
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, DeepPath(511).c_str(), 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &k, nullptr));
    // The depth counts from the root, whatever handle the path starts at.
    HKEY last = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(k, "k", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &last, nullptr));
    HKEY deeper = nullptr;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegCreateKeyExA(last, "k", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &deeper,
                                                       nullptr));
    const BYTE v[] = "bottom";
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(last, "v", 0, REG_SZ, v, sizeof v));
    RegCloseKey(last);
    RegCloseKey(k);

    const std::string text = ExportAndDelete("Deep");
    EXPECT_EQ(512u, qvtest::CountOf(text, "]\n"));
    // The export imports again, as deep as it was.
    std::string error;
    ASSERT_TRUE(qvregtool::ImportText(text, error)) << error;
    EXPECT_TRUE(Exists(HKEY_CURRENT_USER, DeepPath(512)));
}

// A hive made before the limit may hold a deeper tree: export and delete
// walk it without a call per level.
TEST(RegistryLimits, ExportAndDeleteWalkAnOlderHiveOf5000Levels) {
    qvtest::IsolatedSystem sys;
    ASSERT_EQ(ERROR_SUCCESS, qvregistry::SetValueCreatingKey(HKEY_CURRENT_USER, "Old", "v", REG_SZ,
                                                             reinterpret_cast<const BYTE*>("x"), 2));
    RegFlushKey(HKEY_CURRENT_USER);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open((sys.registryDir() + "/user.db").c_str(), &db));
        sqlite3_busy_timeout(db, 10000);
        std::string sql =
            "BEGIN;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)"
            " INSERT INTO keys(id, parent, name, fold) SELECT 1000 + i, CASE i WHEN 1 THEN"
            " (SELECT id FROM keys WHERE fold = 'old') ELSE 999 + i END, 'k', 'k' FROM n;"
            "COMMIT;";
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    const std::string text = ExportAndDelete("Old");
    EXPECT_EQ(5001u, qvtest::CountOf(text, "]\n"));
    // Such a text is beyond the limit for import: refused whole.
    std::string error;
    EXPECT_FALSE(qvregtool::ImportText(text, error));
    EXPECT_NE(std::string::npos, error.find("more than 512 levels below its root")) << error;
    EXPECT_FALSE(Exists(HKEY_CURRENT_USER, "Old"));
}

TEST(RegistryLimits, NamesAndDataBeyondTheLimitsAreRefused) {
    qvtest::IsolatedSystem sys;
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, "Lim", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                             nullptr));
    const std::string longest(QV_REG_MAX_VALUE_NAME, 'n');
    const BYTE byte[1] = {1};
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(k, longest.c_str(), 0, REG_BINARY, byte, 1));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValueExA(k, (longest + "n").c_str(), 0, REG_BINARY, byte, 1));
    // The size is refused before any byte is read.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValueExA(k, "big", 0, REG_BINARY, byte, QV_REG_MAX_VALUE_SIZE + 1));
    HKEY sub = nullptr;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegCreateKeyExA(k, std::string(QV_REG_MAX_KEY_NAME + 1, 'k').c_str(), 0,
                                                       nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(k, std::string(QV_REG_MAX_KEY_NAME, 'k').c_str(), 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &sub, nullptr));
    RegCloseKey(sub);
    RegCloseKey(k);
}

// A key that has to be made for a value is made only with it: a refused
// value (here, beyond the size limit; the disk-full case runs in the full
// disk test) leaves no empty key behind, in each form of the write.
TEST(RegistryLimits, AKeyMadeForAValueComesOnlyWithIt) {
    qvtest::IsolatedSystem sys;
    const BYTE byte[1] = {1};
    EXPECT_EQ(ERROR_INVALID_PARAMETER, qvregistry::SetValueCreatingKey(HKEY_CURRENT_USER, "New\\Key", "v", REG_BINARY,
                                                                       byte, QV_REG_MAX_VALUE_SIZE + 1));
    EXPECT_FALSE(Exists(HKEY_CURRENT_USER, "New"));
    ASSERT_EQ(ERROR_SUCCESS, qvregistry::SetValueCreatingKey(HKEY_CURRENT_USER, "New\\Key", "v", REG_BINARY, byte, 1));
    EXPECT_TRUE(Exists(HKEY_CURRENT_USER, "New\\Key"));

    // Inside the caller's own transaction the two calls join it.
    ASSERT_EQ(ERROR_SUCCESS, QvRegBeginTransaction(HKEY_CURRENT_USER, TRUE));
    ASSERT_EQ(ERROR_SUCCESS, qvregistry::SetValueCreatingKey(HKEY_CURRENT_USER, "InTxn", "v", REG_BINARY, byte, 1));
    ASSERT_EQ(ERROR_SUCCESS, QvRegEndTransaction(HKEY_CURRENT_USER, FALSE));
    EXPECT_FALSE(Exists(HKEY_CURRENT_USER, "InTxn"));

    // The tool's add: a value the registry refuses leaves no key.
    auto r = qvtest::Run({qvtest::BinPath("qvreg"), "add", "HKCU\\Tool\\Key", std::string(QV_REG_MAX_VALUE_NAME + 1, 'n'),
                          "REG_SZ", "x"});
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_FALSE(Exists(HKEY_CURRENT_USER, "Tool"));
}

}  // namespace
