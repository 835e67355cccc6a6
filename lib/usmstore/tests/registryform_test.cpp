// The store in the registry: the exact form a save writes, and what loads
// and saves do with lists, stale values, plain and sealed keys.
#include "usmstore.h"
#include "usmtest.h"

#include <dataprotect.h>
#include <registryhelpers.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <regex>

namespace {

using namespace usmtest;

// The store's key under HKEY_CURRENT_USER; users and engines live in the two subkeys below.
const char kPath[] = "SOFTWARE\\Quorvix\\SNMP USM LCD";
const std::string kUsers = std::string(kPath) + "\\Users";
const std::string kEngines = std::string(kPath) + "\\EngineIDs";

// Exports the store's whole tree as text on standard output ("-") through the registry tool.
std::string Export() {
    qvtest::RunResult r = qvtest::Run({qvtest::BinPath("qvreg"), "export", std::string("HKCU\\") + kPath, "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// Replaces every sealed key value of an export by a mark and hands back
// its bytes.
std::string MaskSealed(const std::string& text, std::vector<Bytes>& sealed) {
    std::string out;
    // Only AuthKey and PrivKey lines written as hex are replaced; every other line passes through
    // unchanged.
    std::regex value("^(\"(?:AuthKey|PrivKey)\")=hex:(.*)$");
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, value)) {
            out += line + "\n";
            continue;
        }
        std::string name = m[1], hex = m[2];
        // A trailing backslash continues the hex on the next line, so those lines are joined
        // before the bytes are read.
        while (!hex.empty() && hex.back() == '\\' && std::getline(in, line)) {
            hex.pop_back();
            hex += line;
        }
        Bytes b;
        // Reads two hex digits at a time and skips commas, spaces and any other separators.
        for (size_t i = 0; i < hex.size();) {
            if (!isxdigit(static_cast<unsigned char>(hex[i]))) {
                ++i;
                continue;
            }
            b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            i += 2;
        }
        sealed.push_back(b);
        // The mark keeps the sealed bytes out of the comparison with the golden file; the bytes
        // themselves go to the caller in export order.
        out += name + "=<sealed>\n";
    }
    return out;
}

// Expects the value to open; on failure the test fails and an empty result comes back.
Bytes OpenSealed(const Bytes& b) {
    std::vector<uint8_t> plain;
    EXPECT_EQ(dataprotect::Open(b.data(), b.size(), plain), dataprotect::OpenResult::Opened);
    return plain;
}

bool HasKey(const std::string& path) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

// Queries with no buffer, so only whether the value exists counts, not its type or size.
bool HasValue(const std::string& path, const char* name) {
    RegValueBuffer b;
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    LONG e = RegQueryValueExA(k, name, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(k);
    return e == ERROR_SUCCESS;
}

// Creates the key path if it is missing; the ASSERTs end only this helper, not the calling test.
void SetValue(const std::string& path, const char* name, DWORD type, const Bytes& data) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, name, 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
    RegCloseKey(k);
}

// Stores the text as REG_SZ with its terminating NUL counted in the size.
void SetText(const std::string& path, const char* name, const std::string& text) {
    Bytes b = B(text);
    b.push_back(0);
    SetValue(path, name, REG_SZ, b);
}

// Reads at most 4096 bytes; a missing key, missing value or failed read all give an empty result,
// which cannot be told apart from an empty value.
Bytes GetValue(const std::string& path, const char* name) {
    HKEY k = nullptr;
    Bytes b(4096);
    DWORD n = static_cast<DWORD>(b.size());
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return {};
    LONG e = RegQueryValueExA(k, name, nullptr, nullptr, b.data(), &n);
    RegCloseKey(k);
    b.resize(e == ERROR_SUCCESS ? n : 0);
    return b;
}

// Each test gets its own isolated system, so the registry and the key folder start empty every
// time.
class UsmRegistry : public ::testing::Test {
protected:
    // expectCode 0 means the open must succeed; otherwise it must fail with that code, and the
    // handle is still returned because several tests go on using it.
    LCDUSM_HANDLE Open(uint32_t expectCode = 0) {
        LCDUSM_HANDLE h = nullptr;
        BOOL ok = SnmpV3LcdUsmOpen(&h, 0, nullptr);
        EXPECT_EQ(ok, expectCode == 0);
        EXPECT_EQ(SnmpV3LcdUsmGetLastError(), expectCode);
        return h;
    }
    void Add(LCDUSM_HANDLE h, Entry& e, BOOL replace = FALSE) {
        ASSERT_TRUE(SnmpV3LcdUsmAddUser(h, &e.e, replace)) << SnmpV3LcdUsmGetLastError();
    }
    // Enumeration indices start at 1; the first index that fails ends the list.
    std::vector<std::string> UserNames(LCDUSM_HANDLE h, const Bytes& ip, uint32_t port) {
        std::vector<std::string> names;
        for (uint32_t i = 1;; ++i) {
            Entry en;
            en.engine(ip, port).want(&LcdUsmEntry::userName, LCDUSM_USER_NAME);
            if (!SnmpV3LcdUsmEnumUser(h, i, &en.e)) break;
            names.push_back(S(en.out(&LcdUsmEntry::userName)));
        }
        return names;
    }
    bool Exists(LCDUSM_HANDLE h, const std::string& name) {
        Entry e;
        e.user(name);
        return SnmpV3LcdUsmUserExists(h, &e.e);
    }
    // The engines as "a.b.c.d:port", in table order.
    std::vector<std::string> Engines(LCDUSM_HANDLE h) {
        std::vector<std::string> names;
        for (uint32_t i = 1;; ++i) {
            Entry en;
            // A 16-byte buffer holds both 4- and 16-byte addresses, and the port is asked for
            // through outMask alone.
            en.want(&LcdUsmEntry::engineAddress, LCDUSM_ENGINE_ADDRESS, 16);
            en.e.outMask |= LCDUSM_ENGINE_PORT;
            if (!SnmpV3LcdUsmEnumEngine(h, i, &en.e)) break;
            std::string name;
            // Writes every address byte in dotted decimal, whatever the address length.
            for (uint8_t b : en.out(&LcdUsmEntry::engineAddress)) name += (name.empty() ? "" : ".") + std::to_string(b);
            names.push_back(name + ":" + std::to_string(en.e.enginePort));
        }
        return names;
    }
    qvtest::IsolatedSystem sys;
};

// The text depends on the last failure, not only on the code: after a failed save it names the
// key, the file and the registry's answer.
std::string Description(uint32_t code) {
    char text[1024];
    return SnmpV3LcdUsmGetErrorDescription(code, text, sizeof text);
}

// A fixed store: two users, four engines in an order that shows every
// rule of the engine table's order, links and a raised boot counter.
void BuildFixedStore(LCDUSM_HANDLE h) {
    Entry alice;
    // Alice carries every field, including a transport port, so the golden file shows each value a
    // user can have.
    alice.user("alice").security("Alice").auth(kSha, B("alice-auth")).priv(kAes, B("alice-priv")).engine({10, 0, 0, 2}, 161);
    alice.in(&LcdUsmEntry::contextName, LCDUSM_CONTEXT_NAME, B("ctx"));
    alice.in(&LcdUsmEntry::contextEngineId, LCDUSM_CONTEXT_ENGINE_ID, B("ceid"));
    alice.in(&LcdUsmEntry::applicationFlags, LCDUSM_APPLICATION_FLAGS, {1, 2});
    alice.e.transportPort = 1161;
    alice.e.inMask |= LCDUSM_TRANSPORT_PORT;
    ASSERT_TRUE(SnmpV3LcdUsmAddUser(h, &alice.e, FALSE));
    Entry bob;
    bob.user("bob").auth(kMd5, B("bob-auth")).engine({10, 0, 0, 2}, 161).engineId(Unhex("800000020109840301"));
    // Replacing with the same engine address but a new engine ID gives that existing engine its
    // ID.
    ASSERT_TRUE(SnmpV3LcdUsmAddUser(h, &bob.e, TRUE));   // sets the engine's ID
    Entry bob2;
    // A second link for bob to a 16-byte address shows the length rule of the engine order.
    bob2.user("bob").engine(Bytes(16, 0xfe), 161);
    ASSERT_TRUE(SnmpV3LcdUsmAddUser(h, &bob2.e, FALSE));
    for (uint32_t port : {1161u}) {
        Entry e;
        e.engine({10, 0, 0, 2}, port);
        ASSERT_TRUE(SnmpV3LcdUsmAddEngine(h, &e.e, FALSE));
    }
    Entry ten;
    ten.engine({10, 0, 0, 10}, 161).engineId(B("ten"));
    ASSERT_TRUE(SnmpV3LcdUsmAddEngine(h, &ten.e, FALSE));
    uint32_t boots = 0;
    // TRUE raises the boot counter, so the saved engine holds a counter above its starting value.
    ASSERT_TRUE(SnmpV3LcdUsmGetEngineBoots(h, &ten.e, &boots, TRUE));
}

// The export must match the golden file line for line once sealed keys are masked.
TEST_F(UsmRegistry, SaveWritesTheGoldenForm) {
    LCDUSM_HANDLE h = Open();
    BuildFixedStore(h);
    ASSERT_TRUE(SnmpV3LcdUsmUpdate(h));
    SnmpV3LcdUsmClose(h);
    std::vector<Bytes> sealed;
    std::string got = MaskSealed(Export(), sealed);
    std::string golden = qvtest::ReadFile(qvtest::SourceDir() + "/lib/usmstore/tests/golden/fixed-store.reg");
    EXPECT_EQ(got, golden);
    ASSERT_EQ(sealed.size(), 3u);   // bob's AuthKey, alice's AuthKey and PrivKey
    // Opened keys are 16 bytes for the MD5 user and 20 for the SHA user, whatever the length of
    // the text given.
    EXPECT_EQ(OpenSealed(sealed[0]).size(), 16u);
    EXPECT_EQ(OpenSealed(sealed[1]).size(), 20u);
    EXPECT_EQ(OpenSealed(sealed[2]).size(), 20u);
    // A second save of the same store changes nothing, sealed values included.
    std::string before = Export();
    // A fresh handle loads the saved store and saves it at once; the export must be identical,
    // sealed bytes included.
    h = Open();
    ASSERT_TRUE(SnmpV3LcdUsmUpdate(h));
    SnmpV3LcdUsmClose(h);
    EXPECT_EQ(Export(), before);
}

// List values are numbered from 1; after bob goes, the list is renumbered so no third entry is
// left, and his key and his link under the engine are removed too.
TEST_F(UsmRegistry, ListsEndWhereTheStoreEnds) {
    LCDUSM_HANDLE h = Open();
    for (const char* name : {"al", "bob", "carl"}) {
        Entry e;
        e.user(name).engine({10, 0, 0, 1}, 161);
        Add(h, e);
    }
    ASSERT_TRUE(SnmpV3LcdUsmUpdate(h));
    Entry bob;
    bob.user("bob");
    ASSERT_TRUE(SnmpV3LcdUsmDeleteUser(h, &bob.e));
    ASSERT_TRUE(SnmpV3LcdUsmUpdate(h));
    SnmpV3LcdUsmClose(h);
    EXPECT_TRUE(HasValue(kUsers, "1"));
    EXPECT_TRUE(HasValue(kUsers, "2"));
    EXPECT_FALSE(HasValue(kUsers, "3"));
    EXPECT_FALSE(HasKey(kUsers + "\\bob"));
    std::string links = kEngines + "\\10.0.0.1:161\\Users";
    EXPECT_FALSE(HasKey(links + "\\bob"));
    EXPECT_FALSE(HasValue(links, "3"));
    h = Open();
    EXPECT_EQ(UserNames(h, {10, 0, 0, 1}, 161), (std::vector<std::string>{"al", "carl"}));
    // Deleting every user leaves an empty list.
    for (const char* name : {"al", "carl"}) {
        Entry e;
        e.user(name);
        ASSERT_TRUE(SnmpV3LcdUsmDeleteUser(h, &e.e));
    }
    ASSERT_TRUE(SnmpV3LcdUsmUpdate(h));
    SnmpV3LcdUsmClose(h);
    EXPECT_FALSE(HasValue(kUsers, "1"));
    EXPECT_FALSE(HasValue(links, "1"));
}

// A missing list value ends the user load there, so u4 is lost along with the deleted u3; an
// engine without its port is skipped on its own while its neighbours load.
TEST_F(UsmRegistry, LoadStopsAtAListGapAndSkipsAnEngineWithoutPortAlone) {
    LCDUSM_HANDLE h = Open();
    for (const char* name : {"u1", "u2", "u3", "u4"}) {
        Entry e;
        e.user(name);
        Add(h, e);
    }
    for (uint8_t last : {1, 2, 3}) {
        Entry e;
        e.engine({10, 0, 0, last}, 161);
        ASSERT_TRUE(SnmpV3LcdUsmAddEngine(h, &e.e, FALSE));
    }
    ASSERT_TRUE(SnmpV3LcdUsmUpdate(h));
    SnmpV3LcdUsmClose(h);
    ASSERT_TRUE(RegDeleteValueOrTree(kUsers.c_str(), "3", HKEY_CURRENT_USER));
    ASSERT_TRUE(RegDeleteValueOrTree((kEngines + "\\10.0.0.2:161").c_str(), "SNMP Port", HKEY_CURRENT_USER));
    // The open reports INVALID because of the skipped entries, but the handle still serves what
    // loaded.
    h = Open(LCDUSM_ERR_INVALID);
    EXPECT_TRUE(Exists(h, "u1"));
    EXPECT_TRUE(Exists(h, "u2"));
    EXPECT_FALSE(Exists(h, "u4"));
    EXPECT_EQ(Engines(h), (std::vector<std::string>{"10.0.0.1:161", "10.0.0.3:161"}));
    SnmpV3LcdUsmClose(h);
}

// Replacing bob with a bare entry deletes the values of the fields that became empty instead of
// leaving the old ones behind.
TEST_F(UsmRegistry, AnEmptiedFieldLosesItsValue) {
    LCDUSM_HANDLE h = Open();
    Entry full;
    full.user("bob").security("sec").auth(kMd5, B("secret"));
    Add(h, full);
    ASSERT_TRUE(SnmpV3LcdUsmUpdate(h));
    Entry bare;
    bare.user("bob");
    Add(h, bare, TRUE);
    ASSERT_TRUE(SnmpV3LcdUsmUpdate(h));
    SnmpV3LcdUsmClose(h);
    std::string key = kUsers + "\\bob";
    EXPECT_TRUE(HasValue(key, "UserName"));
    for (const char* gone : {"SecurityName", "AuthProtocol", "AuthKey"}) EXPECT_FALSE(HasValue(key, gone)) << gone;
    h = Open();
    Entry got;
    got.user("bob").wantUser();
    ASSERT_TRUE(SnmpV3LcdUsmGetUser(h, &got.e));
    // outMask 0 means the reloaded user carries none of the removed fields.
    EXPECT_EQ(got.e.outMask, 0u);
    SnmpV3LcdUsmClose(h);
}

// A key written in the clear is loaded as it is and sealed at the next save.
TEST_F(UsmRegistry, PlainKeysLoadAndAreSealedAtTheNextSave) {
    std::string key = kUsers + "\\bob";
    Bytes plain = Unhex("9faf3283884e92834ebc9847d8edd963");
    SetText(kUsers, "1", "bob");
    SetValue(key, "UserName", REG_BINARY, B("bob"));
    SetValue(key, "AuthKey", REG_BINARY, plain);
    LCDUSM_HANDLE h = Open();
    Entry got;
    got.user("bob").wantUser();
    ASSERT_TRUE(SnmpV3LcdUsmGetUser(h, &got.e));
    EXPECT_EQ(got.out(&LcdUsmEntry::authKey), plain);
    ASSERT_TRUE(SnmpV3LcdUsmUpdate(h));
    SnmpV3LcdUsmClose(h);
    Bytes stored = GetValue(key, "AuthKey");
    EXPECT_TRUE(dataprotect::LooksSealed(stored.data(), stored.size()));
    EXPECT_EQ(OpenSealed(stored), plain);
}

// In both cases the key cannot be opened: another key folder is set through the environment, or
// the last stored byte is flipped.
TEST_F(UsmRegistry, SealedKeysThatCannotBeOpenedStayStored) {
    LCDUSM_HANDLE h = Open();
    Entry bob;
    bob.user("bob").security("sec").auth(kMd5, B("secret")).priv(kAes, B("other"));
    Add(h, bob);
    ASSERT_TRUE(SnmpV3LcdUsmUpdate(h));
    SnmpV3LcdUsmClose(h);
    std::string key = kUsers + "\\bob";
    Bytes stored = GetValue(key, "AuthKey");

    struct Case {
        const char* what;
        std::function<void()> before, after;
    };
    qvtest::TempDir other;
    // Held by pointer so each case's after step can end the override by resetting it.
    std::unique_ptr<qvtest::ScopedEnv> env;
    Bytes damaged = stored;
    damaged.back() ^= 1;
    const Case cases[] = {
        {"another key folder", [&] { env = std::make_unique<qvtest::ScopedEnv>("QUORVIX_DATAPROTECT_DIR", other.file("k").c_str()); },
         [&] { env.reset(); }},
        {"damaged value", [&] { SetValue(key, "AuthKey", REG_BINARY, damaged); },
         [&] { SetValue(key, "AuthKey", REG_BINARY, stored); }},
    };
    for (const Case& c : cases) {
        c.before();
        Bytes kept = GetValue(key, "AuthKey");
        // The open reports OTHER but still loads bob; only his auth key is missing and his other
        // fields stay intact.
        h = Open(LCDUSM_ERR_OTHER);
        ASSERT_NE(h, nullptr) << c.what;
        Entry got;
        got.user("bob").wantUser();
        ASSERT_TRUE(SnmpV3LcdUsmGetUser(h, &got.e)) << c.what;
        EXPECT_FALSE(got.e.outMask & LCDUSM_AUTH_KEY) << c.what;
        EXPECT_EQ(S(got.out(&LcdUsmEntry::securityName)), "sec") << c.what;
        // An update keeps the bytes it could not open.
        ASSERT_TRUE(SnmpV3LcdUsmUpdate(h)) << c.what;
        SnmpV3LcdUsmClose(h);
        // The save writes back the exact bytes it could not open rather than dropping them.
        EXPECT_EQ(GetValue(key, "AuthKey"), kept) << c.what;
        c.after();
    }
    // With the key folder and the value restored, the 16-byte key opens again.
    h = Open();
    Entry got;
    got.user("bob").wantUser();
    ASSERT_TRUE(SnmpV3LcdUsmGetUser(h, &got.e));
    EXPECT_EQ(got.out(&LcdUsmEntry::authKey).size(), 16u);
    SnmpV3LcdUsmClose(h);
}

TEST_F(UsmRegistry, AnotherUserCannotOpenTheKeys) {
    // Dropping to another account needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
    LCDUSM_HANDLE h = Open();
    Entry bob;
    bob.user("bob").auth(kMd5, B("secret"));
    Add(h, bob);
    ASSERT_TRUE(SnmpV3LcdUsmUpdate(h));
    SnmpV3LcdUsmClose(h);
    // Let nobody read the hive, not the key file.
    ::chmod(sys.registryDir().c_str(), 0777);
    for (const char* f : {"/user.db", "/user.db-wal", "/user.db-shm"}) ::chmod((sys.registryDir() + f).c_str(), 0666);
    // The child passes only when the open fails with OTHER, bob is still found and his auth key is
    // not shown.
    int code = qvtest::RunUnprivileged([] {
        LCDUSM_HANDLE n = nullptr;
        BOOL ok = SnmpV3LcdUsmOpen(&n, 0, nullptr);
        uint32_t error = SnmpV3LcdUsmGetLastError();
        Entry got;
        got.user("bob").wantUser();
        BOOL found = SnmpV3LcdUsmGetUser(n, &got.e);
        bool keyShown = got.e.outMask & LCDUSM_AUTH_KEY;
        SnmpV3LcdUsmClose(n);
        return !ok && error == LCDUSM_ERR_OTHER && found && !keyShown ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

// Two refused saves must each leave the registry exactly as the last good save wrote it.
TEST_F(UsmRegistry, ARefusedSaveChangesNothing) {
    LCDUSM_HANDLE h = Open();
    Entry bob;
    bob.user("bob").auth(kMd5, B("secret"));
    Add(h, bob);
    ASSERT_TRUE(SnmpV3LcdUsmUpdate(h));
    std::string before = Export();
    Entry carol;
    carol.user("carol").auth(kSha, B("secret"));
    Add(h, carol);
    Entry gone;
    gone.user("bob");
    ASSERT_TRUE(SnmpV3LcdUsmDeleteUser(h, &gone.e));

    // The user list refuses changes.
    ASSERT_EQ(QvRegSetKeyReadOnly(HKEY_CURRENT_USER, kUsers.c_str(), TRUE), ERROR_SUCCESS);
    // The user list key is read-only, so the save fails partway through with OTHER.
    EXPECT_FALSE(SnmpV3LcdUsmUpdate(h));
    EXPECT_EQ(SnmpV3LcdUsmGetLastError(), LCDUSM_ERR_OTHER);
    // The text names what was refused, where, and the registry's answer.
    EXPECT_EQ(Description(LCDUSM_ERR_OTHER).rfind("[2] Other error: cannot ", 0), 0u) << Description(LCDUSM_ERR_OTHER);
    EXPECT_NE(Description(LCDUSM_ERR_OTHER).find("HKEY_CURRENT_USER\\" + kUsers), std::string::npos)
        << Description(LCDUSM_ERR_OTHER);
    EXPECT_NE(Description(LCDUSM_ERR_OTHER).find("Access is denied"), std::string::npos)
        << Description(LCDUSM_ERR_OTHER);
    EXPECT_EQ(Export(), before);
    ASSERT_EQ(QvRegSetKeyReadOnly(HKEY_CURRENT_USER, kUsers.c_str(), FALSE), ERROR_SUCCESS);

    // The key file refuses: keys are never written in the clear instead.
    std::string keyFile = sys.dataProtectDir() + "/dataprotect.key";
    ::chmod(keyFile.c_str(), 0644);
    EXPECT_FALSE(SnmpV3LcdUsmUpdate(h));
    EXPECT_EQ(SnmpV3LcdUsmGetLastError(), LCDUSM_ERR_OTHER);
    EXPECT_NE(Description(LCDUSM_ERR_OTHER).find(keyFile), std::string::npos) << Description(LCDUSM_ERR_OTHER);
    ::chmod(keyFile.c_str(), 0600);
    EXPECT_EQ(Export(), before);
    // With 0600 restored, the same pending changes save.
    EXPECT_TRUE(SnmpV3LcdUsmUpdate(h));
    // Once a call succeeds the code's text is its own again.
    EXPECT_EQ(Description(LCDUSM_ERR_OTHER), "[2] Other error");
    SnmpV3LcdUsmClose(h);
}

TEST_F(UsmRegistry, AnUnreadableRegistryFailsTheOpen) {
    // A file of filler bytes in place of the database makes the open fail with OTHER.
    qvtest::WriteFile(sys.registryDir() + "/user.db", std::string(4096, 'x'));
    LCDUSM_HANDLE h = Open(LCDUSM_ERR_OTHER);
    // Even then a handle is returned and closes normally.
    EXPECT_NE(h, nullptr);
    EXPECT_TRUE(SnmpV3LcdUsmClose(h));
}

// A value as the registry holds it; REG_NONE with no data: missing.
struct Stored {
    // REG_NONE with no data stands for a value that is missing.
    DWORD type = REG_NONE;
    Bytes data;
};

// Returns the stored type and bytes; a missing key, missing value or failed read gives the
// REG_NONE default.
Stored GetStored(const std::string& path, const char* name) {
    HKEY k = nullptr;
    Stored v;
    v.data.resize(4096);
    DWORD n = static_cast<DWORD>(v.data.size());
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return {};
    LONG e = RegQueryValueExA(k, name, nullptr, &v.type, v.data.data(), &n);
    RegCloseKey(k);
    if (e != ERROR_SUCCESS) return {};
    v.data.resize(n);
    return v;
}

void PutStored(const std::string& path, const char* name, const Stored& v) {
    // REG_NONE deletes the value, so a case can turn "missing" into a value it writes.
    if (v.type != REG_NONE) return SetValue(path, name, v.type, v.data);
    ASSERT_TRUE(RegDeleteValueOrTree(path.c_str(), name, HKEY_CURRENT_USER)) << path << " " << name;
}

// Text as REG_SZ with its terminating NUL counted.
Stored Sz(const std::string& text) {
    Bytes b = B(text);
    b.push_back(0);
    return {REG_SZ, b};
}

const Bytes kE1 = {10, 0, 0, 1};
const std::string kE1Key = kEngines + "\\10.0.0.1:161";

// Users u1 (with a transport port) and u2, both linked to 10.0.0.1:161,
// u1 also to 10.0.0.2:161, whose boot counter is 2; saved.
void BuildTwoOfEach(LCDUSM_HANDLE h) {
    // Only u1 gets a transport port, so a bad TransportPort value can break u1 alone.
    Entry u1;
    u1.user("u1").auth(kMd5, B("secret-1")).engine(kE1, 161);
    u1.e.transportPort = 1161;
    u1.e.inMask |= LCDUSM_TRANSPORT_PORT;
    ASSERT_TRUE(SnmpV3LcdUsmAddUser(h, &u1.e, FALSE));
    Entry u1b, u2;
    u1b.user("u1").engine({10, 0, 0, 2}, 161);
    ASSERT_TRUE(SnmpV3LcdUsmAddUser(h, &u1b.e, FALSE));
    u2.user("u2").engine(kE1, 161);
    ASSERT_TRUE(SnmpV3LcdUsmAddUser(h, &u2.e, FALSE));
    uint32_t boots = 0;
    Entry e1;
    e1.engine(kE1, 161);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(SnmpV3LcdUsmGetEngineBoots(h, &e1.e, &boots, TRUE));
    ASSERT_TRUE(SnmpV3LcdUsmUpdate(h));
}

// Reads the counter without raising it; 0xEEEEEEEE is left in place if the call writes nothing.
uint32_t Boots(LCDUSM_HANDLE h, const Bytes& address) {
    Entry e;
    e.engine(address, 161);
    uint32_t boots = 0xEEEEEEEE;
    EXPECT_TRUE(SnmpV3LcdUsmGetEngineBoots(h, &e.e, &boots, FALSE));
    return boots;
}

// One value that cannot be read skips its entry alone; an update keeps the
// entry as it is, and once the value is put right the entry loads again.
TEST_F(UsmRegistry, AnEntryThatCannotBeReadIsSkippedAloneAndKept) {
    using Names = std::vector<std::string>;
    const Names both = {"10.0.0.1:161", "10.0.0.2:161"}, second = {"10.0.0.2:161"};
    const struct Case {
        const char* what;
        std::string key;
        const char* value;
        Stored bad;
        std::string skipped;   // the entry the error text names first
        // The links of 10.0.0.1:161 enumerated; the link to a user who was
        // skipped stays but enumerates as not found, which ends the walk.
        Names engines, users, linksOfE1;
    } cases[] = {
        {"port as text", kE1Key, "SNMP Port", Sz("abc"), kE1Key, second, {"u1", "u2"}, {}},
        {"port of 3 bytes", kE1Key, "SNMP Port", {REG_DWORD, {161, 0, 0}}, kE1Key, second, {"u1", "u2"}, {}},
        {"port missing", kE1Key, "SNMP Port", {}, kE1Key, second, {"u1", "u2"}, {}},
        {"port 0", kE1Key, "SNMP Port", {REG_DWORD, {0, 0, 0, 0}}, kE1Key, second, {"u1", "u2"}, {}},
        {"boots as 12ab", kE1Key, "EngineBoots", Sz("12ab"), kE1Key, second, {"u1", "u2"}, {}},
        {"empty address", kE1Key, "IP Address", {REG_BINARY, {}}, kE1Key, second, {"u1", "u2"}, {}},
        {"transport port -1", kUsers + "\\u1", "TransportPort", Sz("-1"), kUsers + "\\u1", both, {"u2"}, {}},
        {"protocol as text", kUsers + "\\u1", "AuthProtocol", Sz("1.3.6"), kUsers + "\\u1", both, {"u2"}, {}},
        {"no user name", kUsers + "\\u1", "UserName", {}, kUsers + "\\u1", both, {"u2"}, {"u2"}},
        {"link flag as text", kE1Key + "\\Users\\u2", "Encrypted", Sz("x"), kE1Key + "\\Users\\u2", both,
         {"u1", "u2"}, {"u1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh isolated system per case, so one case's damage never reaches the next.
        qvtest::IsolatedSystem fresh;
        LCDUSM_HANDLE h = Open();
        BuildTwoOfEach(h);
        SnmpV3LcdUsmClose(h);
        // The good value is kept so it can be put back after the checks.
        const Stored good = GetStored(c.key, c.value);
        PutStored(c.key, c.value, c.bad);
        // The export is taken after the damage, so the later compare shows a save leaves the
        // damaged entry exactly as it is.
        const std::string before = Export();

        h = Open(LCDUSM_ERR_INVALID);
        EXPECT_NE(Description(LCDUSM_ERR_INVALID).find("[5] Parameters are invalid: skipped HKEY_CURRENT_USER\\" +
                                                       c.skipped + ": "),
                  std::string::npos)
            << Description(LCDUSM_ERR_INVALID);
        EXPECT_EQ(Engines(h), c.engines);
        Names users;
        for (const char* u : {"u1", "u2"})
            if (Exists(h, u)) users.push_back(u);
        EXPECT_EQ(users, c.users);
        if (c.engines == both) {
            EXPECT_EQ(UserNames(h, kE1, 161), c.linksOfE1);
        }
        EXPECT_TRUE(SnmpV3LcdUsmUpdate(h));
        SnmpV3LcdUsmClose(h);
        EXPECT_EQ(Export(), before);

        // With the value restored, both engines, both users, both links and the counter of 2 load
        // again.
        PutStored(c.key, c.value, good);
        h = Open();
        EXPECT_EQ(Engines(h), both);
        EXPECT_TRUE(Exists(h, "u1") && Exists(h, "u2"));
        EXPECT_EQ(UserNames(h, kE1, 161), (Names{"u1", "u2"}));
        EXPECT_EQ(Boots(h, kE1), 2u);
        SnmpV3LcdUsmClose(h);
    }
}

// Numbers stored as decimal text read as REG_DWORD does, and a save that
// changes nothing leaves them as they are.
TEST_F(UsmRegistry, DecimalTextReadsAsADword) {
    // Ports, boot counter and link flag written as decimal REG_SZ must load as the same numbers a
    // REG_DWORD would give.
    LCDUSM_HANDLE h = Open();
    BuildTwoOfEach(h);
    SnmpV3LcdUsmClose(h);
    PutStored(kE1Key, "SNMP Port", Sz("161"));
    PutStored(kE1Key, "EngineBoots", Sz("7"));
    PutStored(kUsers + "\\u1", "TransportPort", Sz("2161"));
    PutStored(kE1Key + "\\Users\\u1", "Encrypted", Sz("0"));
    const std::string before = Export();
    h = Open();
    EXPECT_EQ(Engines(h), (std::vector<std::string>{"10.0.0.1:161", "10.0.0.2:161"}));
    EXPECT_EQ(Boots(h, kE1), 7u);
    EXPECT_EQ(UserNames(h, kE1, 161), (std::vector<std::string>{"u1", "u2"}));
    Entry u1;
    // Asks for the transport port alone.
    u1.user("u1").e.outMask |= LCDUSM_TRANSPORT_PORT;
    ASSERT_TRUE(SnmpV3LcdUsmGetUser(h, &u1.e));
    EXPECT_EQ(u1.e.transportPort, 2161u);
    EXPECT_TRUE(SnmpV3LcdUsmUpdate(h));
    SnmpV3LcdUsmClose(h);
    // Nothing changed since the open, so the save keeps the text values as text.
    EXPECT_EQ(Export(), before);
}

}  // namespace
