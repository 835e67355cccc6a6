// AES-256-GCM sealing with a per-user key file. The key is read once per
// file identity and cached; the file is checked again on every call.
#include "dataprotect.h"

#include "locks/mutex.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dataprotect {

namespace {

constexpr uint8_t kMark[4] = {'Q', 'V', 'D', 'P'};
constexpr uint8_t kVersion = 1;
// The mark and version byte, five bytes fed to GCM as authenticated data ahead of the body.
constexpr size_t kHeader = sizeof kMark + 1;
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
constexpr size_t kKeyBytes = 32;
constexpr const char* kKeyFile = "dataprotect.key";

struct Key {
    uint8_t bytes[kKeyBytes];
};

// Closes a descriptor however the scope is left.
class Fd {
public:
    // A negative number is never closed, so a failed open can be wrapped directly.
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
private:
    int fd_;
};

// Frees an EVP context however the scope is left.
class CipherCtx {
public:
    // ctx_ is null if allocation fails; callers test get(), and EVP_CIPHER_CTX_free accepts null.
    CipherCtx() : ctx_(EVP_CIPHER_CTX_new()) {}
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx_); }
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
    EVP_CIPHER_CTX* get() const { return ctx_; }
private:
    EVP_CIPHER_CTX* ctx_;
};

qv::Mutex g_lock;   // the cached key, and one key creation at a time

// The key read last, with the identity of the file it came from.
struct CachedKey {
    // LoadKey trusts the cached key only while path, device, inode and mtime (with nanoseconds)
    // all match the file on disk; any difference makes it read the file again.
    bool valid = false;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
    Key key{};
};
CachedKey g_cache GUARDED_BY(g_lock);

bool FolderUsable(const struct stat& st) {
    // Refuses any group or other permission bit, e.g. 0750, and any folder not owned by the
    // effective user.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool FolderUsable(const std::string& dir) {
    struct stat st;
    // lstat, so a symbolic link to a folder is not taken as the folder.
    return ::lstat(dir.c_str(), &st) == 0 && FolderUsable(st);
}

// Creates missing parents one level at a time with mode 0700. EEXIST counts as success even for a
// non-folder, which is why KeyForSeal checks FolderUsable afterwards.
bool MakeFolder(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return true;
    if (errno != ENOENT) return false;
    auto slash = dir.rfind('/');
    // Stops at a relative name with no slash and at a child of the root.
    if (slash == std::string::npos || slash == 0) return false;
    std::string parent = dir.substr(0, slash);
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST && !MakeFolder(parent)) return false;
    return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

bool SameFile(const struct stat& st, const std::string& path) REQUIRES(g_lock) {
    return g_cache.valid && g_cache.path == path && g_cache.dev == st.st_dev && g_cache.ino == st.st_ino &&
           g_cache.mtime.tv_sec == st.st_mtim.tv_sec && g_cache.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// The mode must be exactly 0600, with no set-id or sticky bits, and the size exactly 32 bytes.
bool KeyFileUsable(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600 &&
           st.st_size == static_cast<off_t>(kKeyBytes);
}

enum class KeyState { Loaded, Missing, Refused };

// Reads the key file.
KeyState LoadKey(const std::string& dir, Key& key) REQUIRES(g_lock) {
    // One look at the folder: between two, another process may make it,
    // and a folder that is there would read as refused.
    struct stat st;
    // Only a missing folder reads as Missing; any other failure, such as EACCES, is Refused, so no
    // key is created there.
    if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT ? KeyState::Missing : KeyState::Refused;
    if (!FolderUsable(st)) return KeyState::Refused;
    std::string path = dir + "/" + kKeyFile;
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? KeyState::Missing : KeyState::Refused;
    if (!KeyFileUsable(st)) return KeyState::Refused;
    // A cache hit returns the key without opening the file.
    if (SameFile(st, path)) {
        key = g_cache.key;
        return KeyState::Loaded;
    }
    // O_NOFOLLOW and the fstat on the open descriptor recheck the file, since it could be replaced
    // between the lstat and the open.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat fst;
    if (fd.get() < 0 || ::fstat(fd.get(), &fst) != 0 || !KeyFileUsable(fst)) return KeyState::Refused;
    Key read{};
    // A short read refuses the file; the cache changes only after a full 32-byte read.
    if (::pread(fd.get(), read.bytes, kKeyBytes, 0) != static_cast<ssize_t>(kKeyBytes)) return KeyState::Refused;
    g_cache.valid = true;
    g_cache.path = path;
    g_cache.dev = fst.st_dev;
    g_cache.ino = fst.st_ino;
    g_cache.mtime = fst.st_mtim;
    g_cache.key = read;
    key = read;
    return KeyState::Loaded;
}

// Writes a fresh key beside the key file and links it into place; a key
// that another process linked first wins.
bool CreateKey(const std::string& dir) REQUIRES(g_lock) {
    Key fresh{};
    if (RAND_bytes(fresh.bytes, kKeyBytes) != 1) return false;
    // The name is per process; the unlink clears a file left behind by an earlier run with the
    // same pid, so O_EXCL can succeed.
    std::string tmp = dir + "/." + kKeyFile + "." + std::to_string(::getpid()) + ".new";
    ::unlink(tmp.c_str());
    bool ok = false;
    {
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // fchmod sets exactly 0600 whatever the umask did, and fsync runs before the file is
        // linked under the key's name.
        ok = fd.get() >= 0 && ::fchmod(fd.get(), 0600) == 0 &&
             ::write(fd.get(), fresh.bytes, kKeyBytes) == static_cast<ssize_t>(kKeyBytes) && ::fsync(fd.get()) == 0;
    }
    std::string path = dir + "/" + kKeyFile;
    // link never replaces an existing key file; on EEXIST another process won, and the reload in
    // KeyForSeal picks up its key.
    if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
    ::unlink(tmp.c_str());
    return ok;
}

// KeyFolder is read before the lock. Only a Missing result leads to creation; after creating, the
// key is reloaded so the one used is the one actually on disk.
bool KeyForSeal(Key& key) {
    std::string dir = KeyFolder();
    qv::MutexLock lock(g_lock);
    KeyState s = LoadKey(dir, key);
    if (s != KeyState::Missing) return s == KeyState::Loaded;
    if (!MakeFolder(dir) || !FolderUsable(dir) || !CreateKey(dir)) return false;
    return LoadKey(dir, key) == KeyState::Loaded;
}

bool KeyForOpen(Key& key) {
    std::string dir = KeyFolder();
    qv::MutexLock lock(g_lock);
    return LoadKey(dir, key) == KeyState::Loaded;
}

// Fills `out` as header (already written by Seal), 12-byte nonce, body and 16-byte tag; e.g. 10
// plain bytes give 43 bytes with the tag at offset 27.
bool Encrypt(const Key& key, const uint8_t* plain, size_t length, uint8_t* out) {
    uint8_t* nonce = out + kHeader;
    uint8_t* body = nonce + kNonce;
    if (RAND_bytes(nonce, kNonce) != 1) return false;
    CipherCtx ctx;
    int n = 0;
    if (!ctx.get() || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) != 1) return false;
    // A null output buffer makes this update feed the header as authenticated data only.
    if (EVP_EncryptUpdate(ctx.get(), nullptr, &n, out, static_cast<int>(kHeader)) != 1) return false;
    if (length && EVP_EncryptUpdate(ctx.get(), body, &n, plain, static_cast<int>(length)) != 1) return false;
    // Final writes no bytes in GCM; the tag is fetched after it.
    if (EVP_EncryptFinal_ex(ctx.get(), body + length, &n) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, body + length) == 1;
}

// Expects length >= kSealOverhead, which Open ensures through LooksSealed; e.g. 43 bytes give a
// 10-byte body. `plain` is swapped in only after the tag is verified.
bool Decrypt(const Key& key, const uint8_t* sealed, size_t length, std::vector<uint8_t>& plain) {
    const uint8_t* nonce = sealed + kHeader;
    const uint8_t* body = nonce + kNonce;
    size_t bodyLength = length - kSealOverhead;
    std::vector<uint8_t> out(bodyLength);
    uint8_t tag[kTag];
    std::memcpy(tag, body + bodyLength, kTag);
    CipherCtx ctx;
    int n = 0;
    if (!ctx.get() || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) != 1) return false;
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &n, sealed, static_cast<int>(kHeader)) != 1) return false;
    if (bodyLength && EVP_DecryptUpdate(ctx.get(), out.data(), &n, body, static_cast<int>(bodyLength)) != 1)
        return false;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1) return false;
    // Fails when the tag does not match: another key, or any changed header, nonce, body or tag
    // byte.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + bodyLength, &n) != 1) return false;
    plain.swap(out);
    return true;
}

}  // namespace

// XDG_CONFIG_HOME counts only when absolute; an empty HOME falls back to the password entry, then
// to /tmp.
std::string KeyFolder() {
    const char* env = std::getenv("QUORVIX_DATAPROTECT_DIR");
    if (env && *env) return env;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/') return std::string(xdg) + "/quorvix";
    const char* home = std::getenv("HOME");
    std::string h = home && *home ? home : "";
    if (h.empty()) {
        if (struct passwd* pw = ::getpwuid(::geteuid())) h = pw->pw_dir ? pw->pw_dir : "";
    }
    if (h.empty()) h = "/tmp";
    return h + "/.config/quorvix";
}

bool LooksSealed(const uint8_t* data, size_t length) {
    // Checks the mark and minimum length only, not the version.
    return data && length >= kSealOverhead && std::memcmp(data, kMark, sizeof kMark) == 0;
}

bool Seal(const uint8_t* plain, size_t length, std::vector<uint8_t>& sealed) {
    sealed.clear();
    // Keeps length + kSealOverhead within 0x7fffffff, so the int cast in Encrypt cannot overflow.
    if ((!plain && length) || length > 0x7fffffffu - kSealOverhead) return false;
    Key key;
    if (!KeyForSeal(key)) return false;
    std::vector<uint8_t> out(length + kSealOverhead);
    std::memcpy(out.data(), kMark, sizeof kMark);
    out[sizeof kMark] = kVersion;
    bool ok = Encrypt(key, plain, length, out.data());
    // Wipes the stack copy of the key whether or not encryption succeeded.
    OPENSSL_cleanse(key.bytes, sizeof key.bytes);
    if (ok) sealed.swap(out);
    return ok;
}

OpenResult Open(const uint8_t* sealed, size_t length, std::vector<uint8_t>& plain) {
    if (!LooksSealed(sealed, length)) return OpenResult::NotSealed;
    // A marked block with another version is CannotOpen, not NotSealed.
    if (sealed[sizeof kMark] != kVersion) return OpenResult::CannotOpen;
    Key key;
    if (!KeyForOpen(key)) return OpenResult::CannotOpen;
    bool ok = Decrypt(key, sealed, length, plain);
    OPENSSL_cleanse(key.bytes, sizeof key.bytes);
    return ok ? OpenResult::Opened : OpenResult::CannotOpen;
}

}  // namespace dataprotect
