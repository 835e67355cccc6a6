// One open store and the operations on it. The operations assume the
// caller holds the library's lock and has checked the handle.
#pragma once

#include "request.h"
#include "tables.h"

#include <cstdint>
#include <string>
#include <vector>

namespace usm {

constexpr uint32_t kHandleTag = 0x0012000A;
constexpr const char* kDefaultPath = "SOFTWARE\\Quorvix\\SNMP USM LCD";

struct LcdUsmHandle {
    uint32_t tag = 0;
    EngineTable engines;
    UserTable users;
    PendingKeyList pending;
    HKEY root = HKEY_CURRENT_USER;
    std::string path = kDefaultPath;
    std::string name;
    // Key names of the listed users and engines that the load could not
    // read: every save keeps them listed, and writes nothing into them.
    std::vector<UnreadEntry> unreadUsers, unreadEngines;
    // What the last failing operation met, for the last error's text.
    std::string errorDetail;
};

// The registry form of a store (registryload.cpp, registrysave.cpp). Each
// answers its error code and leaves its cause in `h.errorDetail`.
uint32_t StoreLoad(LcdUsmHandle& h);
uint32_t StoreSave(LcdUsmHandle& h);

// Builds a user record from a request, deriving the keys when `derive` is
// set; `error` gets the first failure (2 for a digest, 4 for memory).
std::unique_ptr<UserRecord> StoreBuildUserRecord(const LcdUsmRequest& r, bool derive, uint32_t& error);

// The operations; each answers its error code. `succeeded` tells the two
// adds' own answer apart from their code.
class LcdUsmManager {
public:
    uint32_t Open(LcdUsmHandle& h, uint32_t mode, const LcdUsmOpenParams* params);
    uint32_t Update(LcdUsmHandle& h);
    uint32_t AddUser(LcdUsmHandle& h, LcdUsmEntry* entry, bool replace);
    uint32_t AddEngine(LcdUsmHandle& h, LcdUsmEntry* entry, bool replace, bool& succeeded);
    uint32_t UserExists(LcdUsmHandle& h, LcdUsmEntry* entry);
    uint32_t EngineExists(LcdUsmHandle& h, LcdUsmEntry* entry);
    uint32_t GetUser(LcdUsmHandle& h, LcdUsmEntry* entry);
    uint32_t GetEngine(LcdUsmHandle& h, LcdUsmEntry* entry);
    uint32_t EnumEngine(LcdUsmHandle& h, uint32_t index, LcdUsmEntry* entry);
    uint32_t EnumUser(LcdUsmHandle& h, uint32_t index, LcdUsmEntry* entry);
    uint32_t GetEngineBoots(LcdUsmHandle& h, LcdUsmEntry* entry, uint32_t* boots, bool increment);
    uint32_t DeleteUserFromEngine(LcdUsmHandle& h, LcdUsmEntry* entry);
    uint32_t DeleteUser(LcdUsmHandle& h, LcdUsmEntry* entry);
    uint32_t DeleteEngine(LcdUsmHandle& h, LcdUsmEntry* entry);
};

// Registry key paths of a store's entries, relative to its root.
std::string UserKeyPath(const LcdUsmHandle& h, const std::string& userKey);
std::string EngineKeyPath(const LcdUsmHandle& h, const std::string& engineKey);
std::string LinkKeyPath(const LcdUsmHandle& h, const std::string& engineKey, const std::string& userKey);

}  // namespace usm
