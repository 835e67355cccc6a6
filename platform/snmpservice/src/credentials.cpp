/*
 * For each key that holds communities, marks it private if it exists and is not yet, then checks
 * that the service can still open it for reading. A missing key is skipped; any failure is logged
 * with a hint about the private file and makes the result false, while the other key is still
 * handled.
 */
#include "credentials.h"

#include "log.h"
#include "settings.h"

#include <registry/winreg.h>

#include <string>

namespace snmpsvc {

namespace {

const char* const kCredentialKeys[] = {"ValidCommunities", "TrapConfiguration"};

const char kPrivateFileHint[] =
    "private keys live in machine-private.db beside the machine hive, which must be the hive owner's "
    "file with mode 0600";

}  // namespace

bool ProtectCredentials() {
    bool ok = true;
    for (const char* name : kCredentialKeys) {
        const std::string path = std::string(kParametersKey) + "\\" + name;
        BOOL isPrivate = FALSE;
        LONG e = QvRegIsKeyPrivate(HKEY_LOCAL_MACHINE, path.c_str(), &isPrivate);
        // A key that does not exist has nothing to protect and counts as no problem.
        if (e == ERROR_FILE_NOT_FOUND)
            continue;
        // An error from the privacy check skips the marking and falls through to the error log
        // below.
        if (e == ERROR_SUCCESS && !isPrivate)
            e = QvRegSetKeyPrivate(HKEY_LOCAL_MACHINE, path.c_str(), TRUE);
        if (e != ERROR_SUCCESS) {
            Log(LogLevel::Error, "cannot make HKEY_LOCAL_MACHINE\\%s private (error %ld); %s", path.c_str(), long(e),
                kPrivateFileHint);
            ok = false;
            continue;
        }
        HKEY key = nullptr;
        // Opening for reading shows that the private key stays readable to the service; the handle
        // is closed at once.
        e = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
        if (e == ERROR_SUCCESS) {
            RegCloseKey(key);
        } else {
            Log(LogLevel::Error, "cannot read HKEY_LOCAL_MACHINE\\%s (error %ld); %s", path.c_str(), long(e),
                kPrivateFileHint);
            ok = false;
        }
    }
    return ok;
}

}  // namespace snmpsvc
