// The keys the store derives authenticate against net-snmp's agent: as
// master keys, and localized to the agent's engine.
#include "usmstore.h"
#include "usmtest.h"

#include <testsupport/netsnmp.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>

namespace {

using namespace usmtest;

// The OID asked of the agent; its answer is read by EngineIdOf as the agent's engine ID.
const char kEngineIdOid[] = "1.3.6.1.6.3.10.2.1.1.0";

// Hashes master key, engine ID and master key again, joined in that order, with the given digest;
// the result is as long as the digest, 16 bytes for MD5 and 20 for SHA-1.
Bytes Localize(const EVP_MD* md, const Bytes& ku, const Bytes& engineId) {
    Bytes in = ku;
    in.insert(in.end(), engineId.begin(), engineId.end());
    in.insert(in.end(), ku.begin(), ku.end());
    Bytes out(EVP_MD_get_size(md));
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
    return out;
}

// The master keys as the store hands them back for one user.
struct Keys {
    Bytes auth, priv;
};

// Uses a new handle that is closed without Update, so the user only lives in memory long enough to
// read back the keys the store derived from the same passphrase the agent's createUser lines use.
Keys StoreKeys(const std::string& user, const Oid& protocol) {
    LCDUSM_HANDLE h = nullptr;
    EXPECT_TRUE(SnmpV3LcdUsmOpen(&h, 0, nullptr));
    Entry add;
    add.user(user).auth(protocol, Expand("maplesyrup")).priv(kAes, Expand("maplesyrup"));
    EXPECT_TRUE(SnmpV3LcdUsmAddUser(h, &add.e, FALSE));
    Entry got;
    got.user(user).wantUser();
    EXPECT_TRUE(SnmpV3LcdUsmGetUser(h, &got.e));
    SnmpV3LcdUsmClose(h);
    return {got.out(&LcdUsmEntry::authKey), got.out(&LcdUsmEntry::privKey)};
}

// Runs snmpget at authPriv with AES, a 2 second timeout and one retry, with the caller's key
// options placed before the agent address; the whole run is cut off after 20 seconds.
qvtest::RunResult Get(const qvtest::Snmpd& agent, const std::string& user, const char* digest,
                      const std::vector<std::string>& keyArgs) {
    std::vector<std::string> argv = {"/usr/bin/snmpget", "-v3", "-On", "-t", "2", "-r", "1", "-u", user,
                                     "-l", "authPriv", "-a", digest, "-x", "AES"};
    argv.insert(argv.end(), keyArgs.begin(), keyArgs.end());
    argv.push_back(agent.address());
    argv.push_back(kEngineIdOid);
    return qvtest::Run(argv, {}, std::chrono::seconds(20), agent.toolEnv());
}

// The engine ID in an answer such as "... = Hex-STRING: 80 00 1F 88 ...".
Bytes EngineIdOf(const std::string& out) {
    std::smatch m;
    // No Hex-STRING in the output gives an empty result, which the caller treats as failure.
    if (!std::regex_search(out, m, std::regex("Hex-STRING: ([0-9A-F ]+)"))) return {};
    std::string hex = m[1];
    // The hex digits are read with their separating spaces removed.
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    return Unhex(hex);
}

// Per user, the store's master keys must be accepted, the engine ID read from that answer must
// localize them into keys that are also accepted, and a key with one bit flipped must be refused.
TEST(UsmPeer, SnmpdAcceptsTheStoresKeys) {
    qvtest::IsolatedSystem sys;
    qvtest::Snmpd agent(
        "engineID quorvixpeer\n"
        "createUser bob MD5 maplesyrup AES maplesyrup\n"
        "createUser alice SHA maplesyrup AES maplesyrup\n"
        "rouser bob priv\n"
        "rouser alice priv\n");
    ASSERT_TRUE(agent.started()) << agent.output();

    struct Case {
        const char* user;
        const Oid& protocol;
        const char* digest;
        const EVP_MD* md;
    };
    const Case cases[] = {{"bob", kMd5, "MD5", EVP_md5()}, {"alice", kSha, "SHA", EVP_sha1()}};
    for (const Case& c : cases) {
        Keys keys = StoreKeys(c.user, c.protocol);
        qvtest::RunResult master = Get(agent, c.user, c.digest, {"-3m", "0x" + Hex(keys.auth), "-3M", "0x" + Hex(keys.priv)});
        ASSERT_EQ(master.exitCode, 0) << c.user << ": " << master.out << master.err;
        Bytes engineId = EngineIdOf(master.out);
        ASSERT_FALSE(engineId.empty()) << master.out;

        Bytes localAuth = Localize(c.md, keys.auth, engineId);
        Bytes localPriv = Localize(c.md, keys.priv, engineId);
        localPriv.resize(16);   // AES-128 takes the first 16 bytes
        qvtest::RunResult local = Get(agent, c.user, c.digest, {"-3k", "0x" + Hex(localAuth), "-3K", "0x" + Hex(localPriv)});
        EXPECT_EQ(local.exitCode, 0) << c.user << ": " << local.out << local.err;
        // The localized run must report the same engine ID the keys were derived from.
        EXPECT_EQ(EngineIdOf(local.out), engineId);

        Bytes wrong = keys.auth;
        // Flips the lowest bit of the first byte, so the key differs in exactly one bit.
        wrong[0] ^= 1;
        qvtest::RunResult refused = Get(agent, c.user, c.digest, {"-3m", "0x" + Hex(wrong), "-3M", "0x" + Hex(keys.priv)});
        EXPECT_NE(refused.exitCode, 0) << c.user << ": a wrong key was accepted";
    }
}

}  // namespace
