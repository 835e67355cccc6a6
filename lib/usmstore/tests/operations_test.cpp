// The exports on one open store: codes, key derivation, users, engines,
// links and boot counters.
#include "usmstore.h"
#include "usmtest.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>

namespace {

using namespace usmtest;

const Bytes kIp = {10, 0, 0, 2};

Bytes Digest(const EVP_MD* md, const Bytes& in) {
    Bytes out(EVP_MD_get_size(md));
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
    return out;
}

// RFC 3414 2.6: the master key localized to an engine.
Bytes Localize(const EVP_MD* md, const Bytes& ku, const Bytes& engineId) {
    // ku, then the engine id, then ku again, digested in one pass.
    Bytes in = ku;
    in.insert(in.end(), engineId.begin(), engineId.end());
    in.insert(in.end(), ku.begin(), ku.end());
    return Digest(md, in);
}

// Each test opens a default store inside an isolated system and closes it in TearDown; sys is
// declared before h, so it is built first and destroyed last.
class UsmStore : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SnmpV3LcdUsmOpen(&h, LCDUSM_OPEN_DEFAULT, nullptr)); }
    void TearDown() override { SnmpV3LcdUsmClose(h); }

    // The stored keys of a user.
    Entry Get(const std::string& name) {
        Entry e;
        e.user(name).wantUser();
        EXPECT_TRUE(SnmpV3LcdUsmGetUser(h, &e.e)) << SnmpV3LcdUsmGetLastError();
        return e;
    }

    qvtest::IsolatedSystem sys;
    LCDUSM_HANDLE h = nullptr;
};

TEST(UsmErrors, Descriptions) {
    char buf[80];
    struct Case {
        uint32_t code, size;
        const char* text;
    };
    // Each case gives a code, the buffer size passed and the text expected. With size 5, "[8] Bad
    // session" is cut to its first 4 characters plus the terminating zero; 0xFFFFFFFF prints as
    // -1, a signed number.
    const Case cases[] = {
        {8, 64, "[8] Bad session"}, {9, 64, "[9] Bad error specified"}, {8, 5, "[8] "},
        {1, 64, "[1] Bad error specified"}, {3, 64, "[3] Exception occured on input parameters"},
        {0, 64, "[0] No error"}, {0xFFFFFFFFu, 64, "[-1] Bad error specified"},
    };
    for (const Case& c : cases) {
        std::memset(buf, 'x', sizeof buf);
        ASSERT_EQ(SnmpV3LcdUsmGetErrorDescription(c.code, buf, c.size), buf);
        EXPECT_STREQ(buf, c.text);
        // Past the text every byte up to size must be zero, and the byte at size must keep its 'x'
        // fill: the call writes the whole buffer and nothing beyond it.
        for (uint32_t i = static_cast<uint32_t>(std::strlen(c.text)); i < c.size; ++i) EXPECT_EQ(buf[i], 0);
        EXPECT_EQ(buf[c.size], 'x');
    }
    // A null buffer or size 0 gives null, and size 0 leaves the buffer untouched.
    EXPECT_EQ(SnmpV3LcdUsmGetErrorDescription(8, nullptr, 64), nullptr);
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(SnmpV3LcdUsmGetErrorDescription(8, buf, 0), nullptr);
    EXPECT_EQ(buf[0], 'x');
}

TEST_F(UsmStore, DeadHandlesGiveBadSession) {
    // A closed handle, together with null and a made-up pointer, must be refused by every export
    // with BAD_SESSION.
    LCDUSM_HANDLE closed = nullptr;
    ASSERT_TRUE(SnmpV3LcdUsmOpen(&closed, 0, nullptr));
    ASSERT_TRUE(SnmpV3LcdUsmClose(closed));
    uint32_t boots = 0;
    using Call = std::function<BOOL(LCDUSM_HANDLE, LcdUsmEntry*)>;
    const Call calls[] = {
        [](LCDUSM_HANDLE x, LcdUsmEntry*) { return SnmpV3LcdUsmUpdate(x); },
        [](LCDUSM_HANDLE x, LcdUsmEntry*) { return SnmpV3LcdUsmClose(x); },
        [](LCDUSM_HANDLE x, LcdUsmEntry* e) { return SnmpV3LcdUsmAddUser(x, e, TRUE); },
        [](LCDUSM_HANDLE x, LcdUsmEntry* e) { return SnmpV3LcdUsmGetUser(x, e); },
        [](LCDUSM_HANDLE x, LcdUsmEntry* e) { return SnmpV3LcdUsmEnumUser(x, 1, e); },
        [](LCDUSM_HANDLE x, LcdUsmEntry* e) { return SnmpV3LcdUsmUserExists(x, e); },
        [](LCDUSM_HANDLE x, LcdUsmEntry* e) { return SnmpV3LcdUsmDeleteUserFromEngine(x, e); },
        [](LCDUSM_HANDLE x, LcdUsmEntry* e) { return SnmpV3LcdUsmDeleteUser(x, e); },
        [](LCDUSM_HANDLE x, LcdUsmEntry* e) { return SnmpV3LcdUsmAddEngine(x, e, TRUE); },
        [](LCDUSM_HANDLE x, LcdUsmEntry* e) { return SnmpV3LcdUsmGetEngine(x, e); },
        [](LCDUSM_HANDLE x, LcdUsmEntry* e) { return SnmpV3LcdUsmEnumEngine(x, 1, e); },
        [](LCDUSM_HANDLE x, LcdUsmEntry* e) { return SnmpV3LcdUsmEngineExists(x, e); },
        [](LCDUSM_HANDLE x, LcdUsmEntry* e) { return SnmpV3LcdUsmDeleteEngine(x, e); },
        [&](LCDUSM_HANDLE x, LcdUsmEntry* e) { return SnmpV3LcdUsmGetEngineBoots(x, e, &boots, TRUE); },
    };
    Entry e;
    e.user("bob").engine(kIp, 161);
    for (LCDUSM_HANDLE bad : {LCDUSM_HANDLE(nullptr), closed, LCDUSM_HANDLE(uintptr_t(0xdead0000))}) {
        for (const Call& call : calls) {
            EXPECT_FALSE(call(bad, &e.e));
            EXPECT_EQ(SnmpV3LcdUsmGetLastError(), LCDUSM_ERR_BAD_SESSION);
        }
    }
    // The live store saw none of it.
    EXPECT_FALSE(SnmpV3LcdUsmUserExists(h, &e.e));
    // A successful open resets the last error to 0, while a null out pointer is INVALID, not
    // BAD_SESSION.
    EXPECT_TRUE(SnmpV3LcdUsmOpen(&closed, 0, nullptr));
    EXPECT_EQ(SnmpV3LcdUsmGetLastError(), 0u);
    SnmpV3LcdUsmClose(closed);
    EXPECT_FALSE(SnmpV3LcdUsmOpen(nullptr, 0, nullptr));
    EXPECT_EQ(SnmpV3LcdUsmGetLastError(), LCDUSM_ERR_INVALID);
}

TEST_F(UsmStore, KeysAreTheDigestOfTheBytesGiven) {
    Bytes secret = B("maplesyrup");
    struct Case {
        const char* name;
        const Oid* protocol;
        size_t length;
        const EVP_MD* md;
    };
    // sha and md5 store the digest of the given bytes (20 and 16 bytes long); no-auth and an
    // absent protocol store the bytes unchanged. The priv key follows the auth protocol's digest
    // as well.
    const Case cases[] = {
        {"sha", &kSha, 20, EVP_sha1()},
        {"md5", &kMd5, 16, EVP_md5()},
        {"none", &kNoAuth, secret.size(), nullptr},
        {"absent", nullptr, secret.size(), nullptr},
    };
    for (const Case& c : cases) {
        Entry add;
        add.user(c.name).in(&LcdUsmEntry::authKey, LCDUSM_AUTH_KEY, secret)
            .in(&LcdUsmEntry::privKey, LCDUSM_PRIV_KEY, B("another secret"));
        if (c.protocol) add.in(&LcdUsmEntry::authProtocol, LCDUSM_AUTH_PROTOCOL, *c.protocol);
        ASSERT_TRUE(SnmpV3LcdUsmAddUser(h, &add.e, FALSE)) << c.name;
        Entry got = Get(c.name);
        Bytes auth = got.out(&LcdUsmEntry::authKey), priv = got.out(&LcdUsmEntry::privKey);
        EXPECT_EQ(auth.size(), c.length) << c.name;
        EXPECT_EQ(auth, c.md ? Digest(c.md, secret) : secret) << c.name;
        EXPECT_EQ(priv, c.md ? Digest(c.md, B("another secret")) : B("another secret")) << c.name;
    }
}

TEST_F(UsmStore, ExpandedPasswordGivesTheRfc3414MasterKeys) {
    Bytes expanded = Expand("maplesyrup");
    Bytes engineId = Unhex("000000000000000000000002");
    struct Case {
        const char* name;
        const Oid& protocol;
        const EVP_MD* md;
        const char* master;
        const char* localized;
    };
    // Each user's keys must equal the master key derived from the expanded password; the localized
    // value is recomputed here from the stored auth key and the engine id, not read from the
    // store.
    const Case cases[] = {
        {"md5user", kMd5, EVP_md5(), "9faf3283884e92834ebc9847d8edd963", "526f5eed9fcce26f8964c2930787d82b"},
        {"shauser", kSha, EVP_sha1(), "9fb5cc0381497b3793528939ff788d5d79145211",
         "6695febc9288e36282235fc7151f128497b38f3f"},
    };
    for (const Case& c : cases) {
        Entry add;
        add.user(c.name).auth(c.protocol, expanded).priv(kAes, expanded);
        ASSERT_TRUE(SnmpV3LcdUsmAddUser(h, &add.e, FALSE));
        Entry got = Get(c.name);
        EXPECT_EQ(Hex(got.out(&LcdUsmEntry::authKey)), c.master);
        // The priv key, given the same expanded bytes, stores the same master key.
        EXPECT_EQ(Hex(got.out(&LcdUsmEntry::privKey)), c.master);
        EXPECT_EQ(Hex(Localize(c.md, got.out(&LcdUsmEntry::authKey), engineId)), c.localized);
    }
}

TEST_F(UsmStore, AddWithAndWithoutReplace) {
    Entry first;
    first.user("bob").security("first").auth(kNoAuth, B("k1"));
    first.in(&LcdUsmEntry::contextName, LCDUSM_CONTEXT_NAME, B("ctx"));
    first.e.transportPort = 1161;
    first.e.inMask |= LCDUSM_TRANSPORT_PORT;
    ASSERT_TRUE(SnmpV3LcdUsmAddUser(h, &first.e, FALSE));
    Entry second;
    second.user("bob").security("second");
    // Without replace the second add for bob still succeeds, but the first record stays whole,
    // port included.
    EXPECT_TRUE(SnmpV3LcdUsmAddUser(h, &second.e, FALSE));
    Entry got = Get("bob");
    EXPECT_EQ(S(got.out(&LcdUsmEntry::securityName)), "first");
    EXPECT_EQ(got.e.transportPort, 1161u);

    // With replace the record is rebuilt from the second entry alone: the security name is the
    // only field present, and the old auth key and port are gone.
    EXPECT_TRUE(SnmpV3LcdUsmAddUser(h, &second.e, TRUE));
    got = Get("bob");
    EXPECT_EQ(S(got.out(&LcdUsmEntry::securityName)), "second");
    EXPECT_EQ(got.e.outMask, LCDUSM_SECURITY_NAME);   // nothing else is left
    EXPECT_EQ(got.e.authKey.length, 0u);
}

TEST_F(UsmStore, NamesThatWouldShareARegistryKeyAreRefused) {
    Entry bob;
    bob.user("bob");
    ASSERT_TRUE(SnmpV3LcdUsmAddUser(h, &bob.e, FALSE));
    // Each name would clash or be unusable as a key name: BOB folds to bob's key ignoring case,
    // "bob\0x" stops at its zero byte giving bob, "\0bob" gives an empty key name, and 256 u's
    // pass the 255-character limit.
    const std::string refused[] = {"BOB", std::string("bob\0x", 5), std::string("\0bob", 4), std::string(256, 'u')};
    for (const std::string& name : refused) {
        Entry e;
        e.user(name).engine(kIp, 161);
        // Replace is asked, yet each add is refused, since by bytes each name is a different user
        // from bob.
        EXPECT_FALSE(SnmpV3LcdUsmAddUser(h, &e.e, TRUE)) << name.size();
        EXPECT_EQ(SnmpV3LcdUsmGetLastError(), LCDUSM_ERR_INVALID);
    }
    Entry engine;
    engine.engine(kIp, 161);
    EXPECT_FALSE(SnmpV3LcdUsmEngineExists(h, &engine.e));   // the refused adds made no engine
    Entry longest;
    // 255 characters is the longest name accepted.
    longest.user(std::string(255, 'u'));
    EXPECT_TRUE(SnmpV3LcdUsmAddUser(h, &longest.e, FALSE));
    // An engine key name over 255 characters ("255." times 64 and more).
    Entry wide;
    // 64 address bytes of 255 give 64 groups of "255" joined by 63 dots: 64*3 + 63 = 255
    // characters, and ":161" brings the key name to 259.
    wide.user("carol").engine(Bytes(64, 255), 161);
    EXPECT_FALSE(SnmpV3LcdUsmAddUser(h, &wide.e, FALSE));
    EXPECT_EQ(SnmpV3LcdUsmGetLastError(), LCDUSM_ERR_INVALID);
    EXPECT_FALSE(SnmpV3LcdUsmAddEngine(h, &wide.e, FALSE));
    EXPECT_EQ(SnmpV3LcdUsmGetLastError(), LCDUSM_ERR_INVALID);
    // After a delete the name is free again, in any case.
    EXPECT_TRUE(SnmpV3LcdUsmDeleteUser(h, &bob.e));
    Entry upper;
    upper.user("BOB");
    // BOB is free once bob is deleted, because the delete also drops bob's key name.
    EXPECT_TRUE(SnmpV3LcdUsmAddUser(h, &upper.e, FALSE));
}

TEST_F(UsmStore, EnginesAndBootCounters) {
    Entry add;
    // Adding a user with an engine address also creates that engine with the given id.
    add.user("bob").engine(kIp, 161).engineId(B("id-1"));
    ASSERT_TRUE(SnmpV3LcdUsmAddUser(h, &add.e, FALSE));
    Entry en;
    en.want(&LcdUsmEntry::engineId, LCDUSM_ENGINE_ID).want(&LcdUsmEntry::engineAddress, LCDUSM_ENGINE_ADDRESS);
    en.e.outMask |= LCDUSM_ENGINE_PORT;
    ASSERT_TRUE(SnmpV3LcdUsmEnumEngine(h, 1, &en.e));
    EXPECT_EQ(en.out(&LcdUsmEntry::engineAddress), kIp);
    EXPECT_EQ(en.e.enginePort, 161u);
    EXPECT_EQ(S(en.out(&LcdUsmEntry::engineId)), "id-1");
    // Only one engine exists, so index 2 is INDEX, not NOT_FOUND.
    EXPECT_FALSE(SnmpV3LcdUsmEnumEngine(h, 2, &en.e));
    EXPECT_EQ(SnmpV3LcdUsmGetLastError(), LCDUSM_ERR_INDEX);

    Entry engine;
    engine.engine(kIp, 161).engineId(B("id-2"));
    // Without replace an existing engine is kept: the call answers false but sets no error code.
    EXPECT_FALSE(SnmpV3LcdUsmAddEngine(h, &engine.e, FALSE));
    EXPECT_EQ(SnmpV3LcdUsmGetLastError(), 0u);
    EXPECT_TRUE(SnmpV3LcdUsmAddEngine(h, &engine.e, TRUE));
    Entry get;
    get.engine(kIp, 161).want(&LcdUsmEntry::engineId, LCDUSM_ENGINE_ID);
    ASSERT_TRUE(SnmpV3LcdUsmGetEngine(h, &get.e));
    EXPECT_EQ(S(get.out(&LcdUsmEntry::engineId)), "id-2");
    Entry none;
    none.user("bob");
    // An entry without an engine address adds nothing, again with no error code.
    EXPECT_FALSE(SnmpV3LcdUsmAddEngine(h, &none.e, TRUE));
    EXPECT_EQ(SnmpV3LcdUsmGetLastError(), 0u);

    uint32_t boots = 99;
    // With increment, each call answers the counter before raising it (0, 1, 2); reads without
    // increment then see 3 both times.
    for (uint32_t expect : {0u, 1u, 2u}) {
        ASSERT_TRUE(SnmpV3LcdUsmGetEngineBoots(h, &engine.e, &boots, TRUE));
        EXPECT_EQ(boots, expect);
    }
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(SnmpV3LcdUsmGetEngineBoots(h, &engine.e, &boots, FALSE));
        EXPECT_EQ(boots, 3u);
    }
    EXPECT_FALSE(SnmpV3LcdUsmGetEngineBoots(h, &engine.e, nullptr, TRUE));
    EXPECT_EQ(SnmpV3LcdUsmGetLastError(), LCDUSM_ERR_INVALID);
    Entry other;
    other.engine(kIp, 1161);
    // Port 1161 names another engine than 161, so its boots are NOT_FOUND.
    EXPECT_FALSE(SnmpV3LcdUsmGetEngineBoots(h, &other.e, &boots, TRUE));
    EXPECT_EQ(SnmpV3LcdUsmGetLastError(), LCDUSM_ERR_NOT_FOUND);
}

TEST_F(UsmStore, LinksEnumerationAndDeletes) {
    // Added out of order, the links enumerate sorted by OctetStringLess, shorter first: al (2
    // bytes), bob (3), carol (5).
    for (const char* name : {"carol", "al", "bob"}) {
        Entry add;
        add.user(name).engine(kIp, 161).security(std::string("sec-") + name);
        ASSERT_TRUE(SnmpV3LcdUsmAddUser(h, &add.e, FALSE));
    }
    Entry loner;
    loner.user("dave");
    // dave is added without an engine, so he exists but has no link.
    ASSERT_TRUE(SnmpV3LcdUsmAddUser(h, &loner.e, FALSE));
    std::vector<std::string> names;
    for (uint32_t i = 1; i <= 3; ++i) {
        Entry en;
        en.engine(kIp, 161).want(&LcdUsmEntry::userName, LCDUSM_USER_NAME).want(&LcdUsmEntry::securityName,
                                                                                LCDUSM_SECURITY_NAME);
        ASSERT_TRUE(SnmpV3LcdUsmEnumUser(h, i, &en.e));
        names.push_back(S(en.out(&LcdUsmEntry::userName)));
        EXPECT_EQ(S(en.out(&LcdUsmEntry::securityName)), "sec-" + names.back());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"al", "bob", "carol"}));
    // Index 0 and one past the three links are both INDEX errors.
    for (uint32_t bad : {0u, 4u}) {
        Entry en;
        en.engine(kIp, 161).want(&LcdUsmEntry::userName, LCDUSM_USER_NAME);
        EXPECT_FALSE(SnmpV3LcdUsmEnumUser(h, bad, &en.e));
        EXPECT_EQ(SnmpV3LcdUsmGetLastError(), LCDUSM_ERR_INDEX);
    }

    Entry daveThere;
    daveThere.user("dave").engine(kIp, 161).wantUser();
    EXPECT_FALSE(SnmpV3LcdUsmGetUser(h, &daveThere.e));   // exists, but not linked
    EXPECT_EQ(SnmpV3LcdUsmGetLastError(), LCDUSM_ERR_NOT_FOUND);
    EXPECT_FALSE(SnmpV3LcdUsmUserExists(h, &daveThere.e));

    Entry bobThere;
    bobThere.user("bob").engine(kIp, 161);
    EXPECT_TRUE(SnmpV3LcdUsmUserExists(h, &bobThere.e));
    // Removing only the link leaves bob as a user; a second removal is NOT_FOUND.
    EXPECT_TRUE(SnmpV3LcdUsmDeleteUserFromEngine(h, &bobThere.e));
    EXPECT_FALSE(SnmpV3LcdUsmUserExists(h, &bobThere.e));
    EXPECT_FALSE(SnmpV3LcdUsmDeleteUserFromEngine(h, &bobThere.e));
    EXPECT_EQ(SnmpV3LcdUsmGetLastError(), LCDUSM_ERR_NOT_FOUND);
    Entry bob;
    bob.user("bob");
    EXPECT_TRUE(SnmpV3LcdUsmUserExists(h, &bob.e));

    Entry carol;
    carol.user("carol");
    EXPECT_TRUE(SnmpV3LcdUsmDeleteUser(h, &carol.e));
    EXPECT_FALSE(SnmpV3LcdUsmUserExists(h, &carol.e));
    Entry nobody;
    nobody.user("nobody");
    // Deleting a user that does not exist succeeds; only an entry without a name is INVALID.
    EXPECT_TRUE(SnmpV3LcdUsmDeleteUser(h, &nobody.e));
    Entry noName;
    EXPECT_FALSE(SnmpV3LcdUsmDeleteUser(h, &noName.e));
    EXPECT_EQ(SnmpV3LcdUsmGetLastError(), LCDUSM_ERR_INVALID);
    Entry en;
    en.engine(kIp, 161).want(&LcdUsmEntry::userName, LCDUSM_USER_NAME);
    // Deleting carol dropped her link too, and bob's link is gone, so only al remains on the
    // engine.
    ASSERT_TRUE(SnmpV3LcdUsmEnumUser(h, 1, &en.e));
    EXPECT_EQ(S(en.out(&LcdUsmEntry::userName)), "al");
    EXPECT_FALSE(SnmpV3LcdUsmEnumUser(h, 2, &en.e));

    Entry engine;
    engine.engine(kIp, 161);
    EXPECT_TRUE(SnmpV3LcdUsmDeleteEngine(h, &engine.e));
    EXPECT_FALSE(SnmpV3LcdUsmDeleteEngine(h, &engine.e));
    EXPECT_EQ(SnmpV3LcdUsmGetLastError(), LCDUSM_ERR_NOT_FOUND);
}

TEST_F(UsmStore, MissingKeysGiveTheirCodes) {
    Entry empty;
    Entry engineOnly;
    engineOnly.engine(kIp, 161);
    // An add with an engine but no user name is refused before any engine is made.
    EXPECT_FALSE(SnmpV3LcdUsmAddUser(h, &engineOnly.e, TRUE));
    EXPECT_EQ(SnmpV3LcdUsmGetLastError(), LCDUSM_ERR_INVALID);
    EXPECT_FALSE(SnmpV3LcdUsmEngineExists(h, &engineOnly.e));   // nothing was made
    // Lookups without a key are NOT_FOUND, while an engine index of 0 is INDEX.
    EXPECT_FALSE(SnmpV3LcdUsmGetUser(h, &empty.e));
    EXPECT_EQ(SnmpV3LcdUsmGetLastError(), LCDUSM_ERR_NOT_FOUND);
    EXPECT_FALSE(SnmpV3LcdUsmUserExists(h, &empty.e));
    EXPECT_EQ(SnmpV3LcdUsmGetLastError(), LCDUSM_ERR_NOT_FOUND);
    EXPECT_FALSE(SnmpV3LcdUsmEnumUser(h, 1, &empty.e));
    EXPECT_EQ(SnmpV3LcdUsmGetLastError(), LCDUSM_ERR_NOT_FOUND);
    EXPECT_FALSE(SnmpV3LcdUsmEnumEngine(h, 0, &empty.e));
    EXPECT_EQ(SnmpV3LcdUsmGetLastError(), LCDUSM_ERR_INDEX);
    EXPECT_FALSE(SnmpV3LcdUsmAddUser(h, nullptr, TRUE));
    EXPECT_EQ(SnmpV3LcdUsmGetLastError(), LCDUSM_ERR_INVALID);
    Entry wrongSize;
    wrongSize.user("bob");
    // An entry whose size field differs from what the store expects is refused as INVALID.
    wrongSize.e.size = 232;
    EXPECT_FALSE(SnmpV3LcdUsmAddUser(h, &wrongSize.e, TRUE));
    EXPECT_EQ(SnmpV3LcdUsmGetLastError(), LCDUSM_ERR_INVALID);
}

TEST_F(UsmStore, ABufferTooSmallGivesTheLengthNeeded) {
    Entry add;
    add.user("bob").security("sec").auth(kMd5, B("secret"));
    ASSERT_TRUE(SnmpV3LcdUsmAddUser(h, &add.e, FALSE));
    Entry get;
    // The auth key is asked for with an 8-byte buffer, short of the 16 bytes an MD5 key takes.
    get.user("bob").want(&LcdUsmEntry::securityName, LCDUSM_SECURITY_NAME).want(&LcdUsmEntry::authKey,
                                                                               LCDUSM_AUTH_KEY, 8);
    EXPECT_FALSE(SnmpV3LcdUsmGetUser(h, &get.e));
    EXPECT_EQ(SnmpV3LcdUsmGetLastError(), LCDUSM_ERR_BAD_SESSION);
    // The length comes back as 0x80000010, holding 16, the MD5 key length, below its top bit;
    // outMask reports the security name but not the auth key.
    EXPECT_EQ(get.e.authKey.length, 0x80000010u);
    EXPECT_EQ(get.e.outMask, LCDUSM_SECURITY_NAME);
}

TEST_F(UsmStore, OpenParameters) {
    // Mode 1 with an empty path: the default path below the given root.
    LcdUsmOpenParams params{HKEY_LOCAL_MACHINE, "", "name"};
    LCDUSM_HANDLE m = nullptr;
    ASSERT_TRUE(SnmpV3LcdUsmOpen(&m, LCDUSM_OPEN_PARAMS, &params));
    Entry add;
    add.user("bob");
    ASSERT_TRUE(SnmpV3LcdUsmAddUser(m, &add.e, FALSE));
    ASSERT_TRUE(SnmpV3LcdUsmUpdate(m));
    SnmpV3LcdUsmClose(m);
    HKEY k = nullptr;
    // Once Update runs, the user is found under the default path below HKEY_LOCAL_MACHINE.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvix\\SNMP USM LCD\\Users\\bob", 0, KEY_READ, &k),
              ERROR_SUCCESS);
    RegCloseKey(k);
    // Mode 0 ignores them: the user store under HKEY_CURRENT_USER is empty.
    ASSERT_TRUE(SnmpV3LcdUsmOpen(&m, LCDUSM_OPEN_DEFAULT, &params));
    EXPECT_FALSE(SnmpV3LcdUsmUserExists(m, &add.e));
    SnmpV3LcdUsmClose(m);
    // A root that is no key: the load fails, the handle is still handed out.
    LcdUsmOpenParams bad{reinterpret_cast<HKEY>(uintptr_t(0x1234)), "x", nullptr};
    // Open fails with OTHER yet sets m, which Close must still accept.
    EXPECT_FALSE(SnmpV3LcdUsmOpen(&m, LCDUSM_OPEN_PARAMS, &bad));
    EXPECT_EQ(SnmpV3LcdUsmGetLastError(), LCDUSM_ERR_OTHER);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(SnmpV3LcdUsmClose(m));
}

}  // namespace
