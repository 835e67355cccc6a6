// Loading and unloading modules, identities, the module path and errors.
#include <cstring>
#include <thread>

#include "mibkit_fixture.h"

using namespace mbktest;

namespace {

// Adds nothing to MibkitTest, so each test starts with the test module path set and nothing
// loaded.
class MibkitLoadTest : public MibkitTest {};

// Reads the text of the calling thread's last error.
std::string LastErrorText() { return Modules::ErrorText(); }

// A small module that needs QUORVIX-SMI and SNMPv2-SMI; tests write it to temporary files,
// sometimes altered, to load it by path.
const char* kTinyModule = R"(QVTINY-MIB DEFINITIONS ::= BEGIN
IMPORTS MODULE-IDENTITY, OBJECT-TYPE, Integer32 FROM SNMPv2-SMI
        quorvix FROM QUORVIX-SMI;
qvTinyMIB MODULE-IDENTITY
    LAST-UPDATED "202612150000Z"
    ORGANIZATION "Quorvix"
    CONTACT-INFO "tests"
    DESCRIPTION "A module for loading tests."
    REVISION "202612150000Z"
    DESCRIPTION "First."
    ::= { quorvix 77 }
qvTinyValue OBJECT-TYPE
    SYNTAX Integer32
    MAX-ACCESS read-only
    STATUS current
    DESCRIPTION "A value."
    ::= { qvTinyMIB 1 }
END
)";

// A module loaded once counts as loaded whether asked for again by module name or by file name
// with either extension.
TEST_F(MibkitLoadTest, SecondLoadOfAModuleGives211UnderEitherIdentity) {
    ASSERT_TRUE(MbkLoadModule("RFC1213-MIB")) << LastErrorText();
    EXPECT_EQ(MbkGetLastError(), 0u);
    for (const char* again : {"RFC1213-MIB", "SmiFile:RFC1213-MIB.tolvik",
                              "SmiFile:RFC1213-MIB.mib"}) {
        EXPECT_FALSE(MbkLoadModule(again)) << again;
        EXPECT_EQ(MbkGetLastError(), MBK_ERR_ALREADY_LOADED) << again;
    }
    char text[512];
    EXPECT_TRUE(MbkGetErrorText(MBK_ERR_ALREADY_LOADED, text, sizeof text));
    EXPECT_NE(std::strstr(text, "already loaded"), nullptr) << text;

    // Unloading removes the module's nodes, and with nothing else loaded the tree has no root
    // left.
    EXPECT_TRUE(MbkUnloadModule("RFC1213-MIB"));
    EXPECT_EQ(Node("sysDescr"), nullptr);
    EXPECT_EQ(MbkMapStrToNode(nullptr), nullptr);  // nothing loaded: no root
    // A second unload fails with its own code instead of succeeding again.
    EXPECT_FALSE(MbkUnloadModule("RFC1213-MIB"));
    EXPECT_EQ(MbkGetLastError(), MBK_ERR_NOT_LOADED);
}

// Each bad identity fails with the code of its row; the relative path is refused as an argument,
// not searched for.
TEST_F(MibkitLoadTest, BadIdentitiesFailWithTheirCodes) {
    struct Case {
        const char* identity;
        DWORD code;
    } cases[] = {
        {nullptr, MBK_ERR_BAD_ARGUMENT},
        {"", MBK_ERR_BAD_ARGUMENT},
        {"SmiFile:", MBK_ERR_BAD_ARGUMENT},
        {"NO-SUCH-MIB", MBK_ERR_MODULE_NOT_FOUND},
        {"SmiFile:NO-SUCH-MIB.mib", MBK_ERR_MODULE_NOT_FOUND},
        {"SmiFile:NO-SUCH-MIB.tolvik", MBK_ERR_MODULE_NOT_FOUND},
        {"SmiFile:/nonexistent/folder/X.mib", MBK_ERR_MODULE_NOT_FOUND},
        {"../mibs/RFC1213-MIB", MBK_ERR_BAD_ARGUMENT},
    };
    // A null identity is printed as "(null)" so the message stays readable.
    for (const auto& c : cases) {
        EXPECT_FALSE(MbkLoadModule(c.identity)) << (c.identity ? c.identity : "(null)");
        EXPECT_EQ(MbkGetLastError(), c.code) << (c.identity ? c.identity : "(null)");
    }
    EXPECT_FALSE(MbkLoadModule("NO-SUCH-MIB"));
    // The error text names the module that was not found.
    EXPECT_NE(LastErrorText().find("NO-SUCH-MIB"), std::string::npos) << LastErrorText();
    // Unloading with no identity is an argument error, and the failed loads above left no tree
    // behind.
    EXPECT_FALSE(MbkUnloadModule(nullptr));
    EXPECT_EQ(MbkGetLastError(), MBK_ERR_BAD_ARGUMENT);
    EXPECT_EQ(MbkMapStrToNode(nullptr), nullptr);
}

TEST_F(MibkitLoadTest, ErrorTextsCutToTheBufferAndUnknownCodesFail) {
    char small[8];
    // A short buffer still succeeds: the text is cut to 7 characters plus its NUL.
    EXPECT_TRUE(MbkGetErrorText(MBK_ERR_PARSE, small, sizeof small));
    EXPECT_EQ(std::strlen(small), 7u);
    char buf[512];
    // An unknown code fails, but the buffer still receives a text naming that code.
    EXPECT_FALSE(MbkGetErrorText(4711, buf, sizeof buf));
    EXPECT_NE(std::strstr(buf, "4711"), nullptr);
    // A zero-size buffer has no room even for the NUL, so the call fails.
    EXPECT_FALSE(MbkGetErrorText(MBK_ERR_PARSE, buf, 0));
}

TEST_F(MibkitLoadTest, BrokenModuleGivesParseErrorAndEarlierModulesStayUsable) {
    Modules mods{"RFC1213-MIB"};
    HMBKNODE sysDescr = Node("sysDescr");
    ASSERT_NE(sysDescr, nullptr);

    qvtest::TempDir dir;
    std::string broken = kTinyModule;
    // An unterminated text swallows the rest of the module.
    broken.replace(broken.find("\"A value.\""), 10, "\"A value.");
    // The broken module is loaded by full path, so the module path plays no part.
    qvtest::WriteFile(dir.file("QVTINY-MIB.mib"), broken);
    std::string id = "SmiFile:" + dir.file("QVTINY-MIB.mib");
    EXPECT_FALSE(MbkLoadModule(id.c_str()));
    EXPECT_EQ(MbkGetLastError(), MBK_ERR_PARSE);
    std::string text = LastErrorText();
    // The parse error names both the file and the module it held.
    EXPECT_NE(text.find(dir.file("QVTINY-MIB.mib")), std::string::npos) << text;
    EXPECT_NE(text.find("QVTINY-MIB"), std::string::npos) << text;
    EXPECT_EQ(Node("qvTinyValue"), nullptr);

    // What was loaded before is untouched.
    EXPECT_EQ(Node("sysDescr"), sysDescr);
    EXPECT_EQ(Str(sysDescr, MBK_ATTR_MODULE), "RFC1213-MIB");

    // The repaired file loads: nothing of the failed parse stuck.
    qvtest::WriteFile(dir.file("QVTINY-MIB.mib"), kTinyModule);
    // Reloading the same file path succeeds, so the failed load was not recorded as loaded.
    mods.Load(id);
    EXPECT_NE(Node("qvTinyValue"), nullptr);
}

// An import whose source module cannot be found fails the whole load with that module's name in
// the error text.
TEST_F(MibkitLoadTest, MissingImportNamesTheModuleThatIsMissing) {
    qvtest::TempDir dir;
    std::string text = kTinyModule;
    text.replace(text.find("QUORVIX-SMI"), 11, "QUORVIX-GONE-MIB");
    qvtest::WriteFile(dir.file("QVTINY-MIB.mib"), text);
    std::string id = "SmiFile:" + dir.file("QVTINY-MIB.mib");
    EXPECT_FALSE(MbkLoadModule(id.c_str()));
    EXPECT_EQ(MbkGetLastError(), MBK_ERR_MODULE_NOT_FOUND);
    EXPECT_NE(LastErrorText().find("QUORVIX-GONE-MIB"), std::string::npos) << LastErrorText();
    // The failed load leaves no root, so none of the modules it imported stayed loaded.
    EXPECT_EQ(MbkMapStrToNode(nullptr), nullptr);
}

TEST_F(MibkitLoadTest, TolvikFilesAreModuleTextAndFallBackToTheModuleName) {
    qvtest::TempDir dir;
    qvtest::WriteFile(dir.file("QVTINY-MIB.tolvik"), kTinyModule);
    // The temporary folder comes first, ahead of the test modules, so the .tolvik file is found
    // there.
    std::string path = dir.path() + ":" + QV_TEST_MIB_PATH;
    qvtest::ScopedEnv env("QUORVIX_MIB_PATH", path.c_str());

    Modules mods;
    mods.Load("SmiFile:QVTINY-MIB.tolvik");
    EXPECT_EQ(Str(Node("qvTinyValue"), MBK_ATTR_MODULE), "QVTINY-MIB");
    // Loading by module name sees the load made through the .tolvik file.
    EXPECT_FALSE(MbkLoadModule("QVTINY-MIB"));
    EXPECT_EQ(MbkGetLastError(), MBK_ERR_ALREADY_LOADED);
    EXPECT_TRUE(MbkUnloadModule("SmiFile:QVTINY-MIB.tolvik"));
    // Forget keeps the Modules destructor from unloading a module already gone.
    mods.Forget("SmiFile:QVTINY-MIB.tolvik");

    // By name, a NAME.tolvik file is found as well.
    mods.Load("QVTINY-MIB");
    EXPECT_NE(Node("qvTinyValue"), nullptr);

    // No RFC1213-MIB.tolvik anywhere: the module's text file serves.
    mods.Load("SmiFile:RFC1213-MIB.tolvik");
    EXPECT_EQ(Str(Node("sysUpTime"), MBK_ATTR_MODULE), "RFC1213-MIB");
}

// A SmiFile identity with a full path is opened directly; one with a bare file name is searched
// for along the module path.
TEST_F(MibkitLoadTest, FilesByFullPathAndByNameAlongThePath) {
    Modules mods;
    mods.Load("SmiFile:" + SuiteDir() + "/QUORVIX-QVBEEP-MIB.mib");
    EXPECT_NE(Node("speakerControl"), nullptr);
    mods.Load("SmiFile:IF-MIB.mib");
    EXPECT_NE(Node("ifXTable"), nullptr);
    // Unloading by module name also ends a load made by file.
    EXPECT_TRUE(MbkUnloadModule("QUORVIX-QVBEEP-MIB"));
    // The file load ended by module name is dropped from Modules so it is not unloaded twice.
    mods.Forget("SmiFile:" + SuiteDir() + "/QUORVIX-QVBEEP-MIB.mib");
    EXPECT_EQ(Node("speakerControl"), nullptr);
}

// An empty folder as the path makes the lookup fail, and the error names the folder searched.
TEST_F(MibkitLoadTest, ModulePathComesFromTheEnvironmentElseTheDefault) {
    qvtest::IsolatedSystem isolated;  // an empty registry, if there is one
    {
        qvtest::TempDir empty;
        qvtest::ScopedEnv env("QUORVIX_MIB_PATH", empty.path().c_str());
        EXPECT_FALSE(MbkLoadModule("RFC1213-MIB"));
        EXPECT_EQ(MbkGetLastError(), MBK_ERR_MODULE_NOT_FOUND);
        EXPECT_NE(LastErrorText().find(empty.path()), std::string::npos) << LastErrorText();
    }
    // The rest relies on the built-in default matching the standard module folder.
    if (StandardDir() != "/usr/local/share/quorvix/mibs") GTEST_SKIP() << "standard modules elsewhere";
    // An empty QUORVIX_MIB_PATH counts as unset, so with an empty registry the built-in default is
    // used.
    qvtest::ScopedEnv unset("QUORVIX_MIB_PATH", "");
    Modules mods{"RFC1213-MIB"};
    EXPECT_NE(Node("sysDescr"), nullptr);
}

// Unloading IF-MIB also drops SNMPv2-MIB, which only it imported, but keeps SNMPv2-SMI, which
// QUORVIX-TEST-MIB still imports.
TEST_F(MibkitLoadTest, UnloadKeepsWhatOtherLoadedModulesImport) {
    Modules mods{"IF-MIB", "QUORVIX-TEST-MIB"};
    HMBKNODE ifX = Node("ifXTable");
    HMBKNODE sysDescr = Node("sysDescr");  // SNMPv2-MIB, imported by IF-MIB only
    HMBKNODE enterprises = Node("enterprises");  // SNMPv2-SMI, imported by both
    HMBKNODE entry = Node("qvTestEntry");
    ASSERT_TRUE(ifX && sysDescr && enterprises && entry);
    // The user data set here is read back after the unload to show that surviving nodes keep it.
    ASSERT_TRUE(MbkSetNodeUserData(entry, &mods));

    EXPECT_TRUE(MbkUnloadModule("IF-MIB"));
    mods.Forget("IF-MIB");
    EXPECT_EQ(Node("ifXTable"), nullptr);
    EXPECT_EQ(Node("sysDescr"), nullptr);
    // Handles of nodes that left are refused, never followed.
    LONG kind = 0;
    EXPECT_FALSE(MbkGetNodeInt(ifX, MBK_ATTR_KIND, &kind));
    EXPECT_EQ(MbkGetLastError(), MBK_ERR_BAD_HANDLE);
    EXPECT_EQ(MbkFindNodeChild(sysDescr), nullptr);
    EXPECT_EQ(MbkGetLastError(), MBK_ERR_BAD_HANDLE);
    // Handles of nodes that stay keep working, user data included.
    EXPECT_EQ(Node("enterprises"), enterprises);
    EXPECT_EQ(Node("qvTestEntry"), entry);
    void* data = nullptr;
    EXPECT_TRUE(MbkGetNodeUserData(entry, &data));
    EXPECT_EQ(data, &mods);
    // An imported module loaded on its own is a load of its own.
    mods.Load("SNMPv2-SMI");
    EXPECT_FALSE(MbkLoadModule("SNMPv2-SMI"));
    EXPECT_EQ(MbkGetLastError(), MBK_ERR_ALREADY_LOADED);
}

// A second thread keeps looking up a node of RFC1213-MIB and mapping an IF-MIB OID while this
// thread loads and unloads IF-MIB five times.
TEST_F(MibkitLoadTest, LookupsRunWhileAnotherThreadLoadsAndUnloads) {
    Modules mods{"RFC1213-MIB"};
    HMBKNODE sysName = Node("sysName");
    ASSERT_NE(sysName, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        for (int i = 0; i < 200000 && !stop; ++i) {
            // Each lookup must give the same handle and name, whatever the other thread is doing.
            if (Node("sysName") != sysName || Str(sysName, MBK_ATTR_NAME) != "sysName") ++bad;
            // The answer is ignored; the call only has to survive the node appearing and
            // vanishing.
            NodeOf({1, 3, 6, 1, 2, 1, 31, 1, 1});  // ifXEntry comes and goes
        }
    });
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(MbkLoadModule("IF-MIB")) << LastErrorText();
        EXPECT_TRUE(MbkUnloadModule("IF-MIB"));
    }
    // Stop is set after the load loop so the reader does not run all 200000 rounds once the loads
    // are done.
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
