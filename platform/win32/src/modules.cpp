// Modules, the system version and version resources.
#include "objects.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <map>
#include <sys/utsname.h>
#include <unistd.h>

using namespace qvk;

namespace {

// Pairs a Win32 library base name (lower case, without ".dll") with the shared object that stands
// in for it. A null `so` makes LoadLibraryExA fail with ERROR_MOD_NOT_FOUND instead of trying the
// name as given, and makes GetModuleHandleA keep the caller's name.
struct Mapped {
    const char* dll;
    const char* so;   // nullptr: no counterpart here
};

// System libraries by their Win32 names.
const Mapped kLibraries[] = {
    {"snmpapi", "libsnmpapi.so"},
    {"wsnmp32", "libwsnmp32.so"},
    {"kernel32", "libqvkernel.so"},
    {"mgmtapi", nullptr},
    {"user32", nullptr},
    {"advapi32", nullptr},
    {"gdi32", nullptr},
    {"ws2_32", nullptr},
    {"wsock32", nullptr},
    {"icmp", nullptr},
    {"version", nullptr},
    {"shell32", nullptr},
    {"ole32", nullptr},
    {"oleaut32", nullptr},
};

// Finds the directory of the shared object holding this function through dladdr on its own
// address, keeping the trailing slash: "/a/b/libqvkernel.so" gives "/a/b/". It is empty when
// dladdr fails or the path has no slash, and then the caller's concatenation is just the bare
// library name.
std::string OwnDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&OwnDirectory), &info) && info.dli_fname) {
        std::string p = info.dli_fname;
        auto slash = p.rfind('/');
        if (slash != std::string::npos) return p.substr(0, slash + 1);
    }
    return {};
}

}  // namespace

// The returned HMODULE is the dlopen handle itself, so FreeLibrary and GetProcAddress hand it
// straight to dlclose and dlsym; `reserved` and `flags` have no effect.
QV_API HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE reserved, DWORD flags) {
    (void)reserved;
    (void)flags;
    // A null or empty name is rejected before any lookup.
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Matching ignores case and drops one trailing ".dll", so "KERNEL32.DLL" and "kernel32" both
    // become "kernel32". A name of exactly ".dll" (size 4) is kept whole.
    std::string lower = Lower(fileName);
    std::string base = lower;
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".dll") == 0)
        base = base.substr(0, base.size() - 4);
    // Names not in the table are loaded in the caller's own spelling, not the lowered one.
    std::string target = fileName;
    bool system = false;
    // Only bare names consult the table; any name containing '/' is loaded as given.
    if (base.find('/') == std::string::npos) {
        for (const auto& m : kLibraries) {
            if (base == m.dll) {
                if (!m.so) {
                    SetLastError(ERROR_MOD_NOT_FOUND);
                    return nullptr;
                }
                target = m.so;
                system = true;
            }
        }
    }
    // A system library is tried beside this library first; if that fails, or the name is not a
    // system one, dlopen gets the name for its usual search.
    void* h = nullptr;
    if (system) {
        // Beside this library first (the build and install trees keep them together).
        std::string beside = OwnDirectory() + target;
        h = dlopen(beside.c_str(), RTLD_NOW);
    }
    if (!h) h = dlopen(target.c_str(), RTLD_NOW);
    if (!h) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return h;
}

QV_API HMODULE LoadLibraryA(LPCSTR fileName) { return LoadLibraryExA(fileName, nullptr, 0); }

// Both a null handle and a failing dlclose report ERROR_INVALID_HANDLE.
QV_API BOOL FreeLibrary(HMODULE module) {
    if (!module || dlclose(module) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

QV_API FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    // Values below 0x10000 are the Win32 ordinal form of a procedure name; only real names are
    // looked up, so ordinals always fail here.
    if (!name || reinterpret_cast<uintptr_t>(name) < 0x10000u) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    // A null module searches the program's global symbols through a temporary dlopen(nullptr)
    // handle, which is closed again right after the lookup.
    void* h = module ? module : dlopen(nullptr, RTLD_NOW);
    dlerror();
    void* p = dlsym(h, name);
    if (!module) dlclose(h);
    if (!p) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    // The object pointer is copied bytewise into the function pointer type; the static_assert
    // stops the build where the two sizes differ.
    FARPROC f;
    static_assert(sizeof f == sizeof p, "function and object pointers differ");
    memcpy(&f, &p, sizeof p);
    return f;
}

QV_API HMODULE GetModuleHandleA(LPCSTR moduleName) {
    if (!moduleName) {
        // A null name yields the main program's handle.
        void* h = dlopen(nullptr, RTLD_NOW);
        if (h) dlclose(h);   // the program stays loaded; the handle stays valid
        return h;
    }
    // The same name folding as LoadLibraryExA, but names containing '/' are matched against the
    // table too, and entries without a counterpart leave the caller's name in `target`.
    std::string lower = Lower(moduleName);
    std::string base = lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".dll") == 0
                           ? lower.substr(0, lower.size() - 4)
                           : lower;
    std::string target = moduleName;
    for (const auto& m : kLibraries)
        if (base == m.dll && m.so) target = m.so;
    // RTLD_NOLOAD succeeds only for an object already loaded and raises its reference count, which
    // the dlclose below gives back, so the count ends as it began.
    void* h = dlopen(target.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    dlclose(h);
    return h;
}

// Returns the link_map of the object containing `address` as the HMODULE; GetModuleFileNameA reads
// any non-null module as such a link_map.
QV_API HMODULE QvModuleFromAddress(const void* address) {
    Dl_info info{};
    link_map* lm = nullptr;
    if (!dladdr1(address, &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP) || !lm) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return lm;
}

QV_API DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
    std::string path;
    auto* lm = static_cast<link_map*>(module);
    // A null module, or a link_map with an empty name, falls back to the path of the running
    // executable.
    if (!module || !lm->l_name || !*lm->l_name) {
        char buf[PATH_MAX];
        // readlink writes no terminator; exactly `n` bytes are taken, and one byte of `buf` is
        // kept spare.
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        path.assign(buf, static_cast<size_t>(n));
    } else {
        // realpath resolves links and relative names; when it fails, the loader's recorded name is
        // used unchanged.
        char* real = realpath(lm->l_name, nullptr);
        path = real ? real : lm->l_name;
        free(real);
    }
    // The buffer is checked only after the path is found, so a missing module reports
    // ERROR_MOD_NOT_FOUND even without a buffer.
    if (!fileName || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // A 10-character path with size 8 copies 7 bytes plus a terminator and returns 8. A path of
    // exactly `size` characters is cut too, since the terminator needs a byte.
    if (path.size() >= size) {
        memcpy(fileName, path.data(), size - 1);
        fileName[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    memcpy(fileName, path.c_str(), path.size() + 1);
    // The count excludes the terminator.
    return static_cast<DWORD>(path.size());
}

// ---- System version ---------------------------------------------------------

QV_API BOOL GetVersionExA(LPOSVERSIONINFOA info) {
    // Only the two Win32 structure sizes are accepted; any other size reports
    // ERROR_INSUFFICIENT_BUFFER.
    if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) &&
                  info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    utsname u{};
    uname(&u);
    unsigned major = 0, minor = 0, patch = 0;
    // A release of the form A.B.C-suffix gives A, B and C. sscanf stops at the first character
    // that does not fit, and fields it cannot read stay 0.
    sscanf(u.release, "%u.%u.%u", &major, &minor, &patch);
    info->dwMajorVersion = major;
    info->dwMinorVersion = minor;
    info->dwBuildNumber = patch;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    snprintf(info->szCSDVersion, sizeof info->szCSDVersion, "Quorvix Win32 layer on Linux %s",
             u.release);
    // The extended fields are written only when the caller declared the extended size, because
    // only then is the larger structure there.
    if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA)) {
        auto* ex = reinterpret_cast<OSVERSIONINFOEXA*>(info);
        ex->wServicePackMajor = 0;
        ex->wServicePackMinor = 0;
        ex->wSuiteMask = 0;
        ex->wProductType = 1;
        ex->wReserved = 0;
    }
    return TRUE;
}

// ---- Version resources ---------------------------------------------------------
//
// Block layout (ours): "QVVI", total size, VS_FIXEDFILEINFO, the translation
// DWORD, the count of texts, then per text two zero-terminated strings, the
// path "\\StringFileInfo\\LLLLCCCC\\Name" and the value.

namespace {

constexpr char kVersionMagic[4] = {'Q', 'V', 'V', 'I'};

// The map is keyed by canonical path and holds encoded blocks. It is allocated once and never
// deleted, so no destructor runs on it at exit.
qv::Mutex g_versionMutex;
std::map<std::string, std::string>& VersionBlocks() REQUIRES(g_versionMutex) {
    static auto* m = new std::map<std::string, std::string>;
    return *m;
}

// realpath makes different spellings of one existing file share an entry. A path that does not
// resolve is keyed verbatim, so it matches only that exact spelling.
std::string Canonical(LPCSTR fileName) {
    char* real = realpath(fileName, nullptr);
    std::string r = real ? real : fileName;
    free(real);
    return r;
}

// Copies the block out under the mutex, so callers work on their copy after the lock is gone.
bool FindBlock(LPCSTR fileName, std::string& out) {
    if (!fileName) return false;
    qv::MutexLock lock(g_versionMutex);
    auto it = VersionBlocks().find(Canonical(fileName));
    if (it == VersionBlocks().end()) return false;
    out = it->second;
    return true;
}

}  // namespace

QV_API BOOL QvAttachVersionResource(LPCSTR fileName, const VS_FIXEDFILEINFO* fixed, WORD language,
                                    WORD codePage, const QV_VERSION_STRING* strings, DWORD count) {
    // A count of 0 with null strings is allowed.
    if (!fileName || (count && !strings)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string block(kVersionMagic, 4);
    // Four placeholder bytes for the total size, filled in once the length is known.
    block.append(4, '\0');
    VS_FIXEDFILEINFO f{};
    // A null `fixed` gives all-zero fields; the standard VS_FIXEDFILEINFO signature is always set.
    if (fixed) f = *fixed;
    f.dwSignature = 0xFEEF04BDu;
    block.append(reinterpret_cast<const char*>(&f), sizeof f);
    // The language goes in the low word and the code page in the high word: language 0x0001 and
    // code page 0x0002 give 0x00020001 and the prefix "\\StringFileInfo\\00010002\\".
    DWORD translation = static_cast<DWORD>(language) | (static_cast<DWORD>(codePage) << 16);
    block.append(reinterpret_cast<const char*>(&translation), 4);
    block.append(reinterpret_cast<const char*>(&count), 4);
    char prefix[64];
    snprintf(prefix, sizeof prefix, "\\StringFileInfo\\%04X%04X\\", language, codePage);
    for (DWORD i = 0; i < count; ++i) {
        // A null name or value fails the whole call, and nothing is stored, since `block` is still
        // local.
        if (!strings[i].name || !strings[i].value) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        block += std::string(prefix) + strings[i].name;
        block += '\0';
        block += strings[i].value;
        block += '\0';
    }
    auto total = static_cast<uint32_t>(block.size());
    memcpy(&block[4], &total, 4);
    qv::MutexLock lock(g_versionMutex);
    // Replaces any block already attached to the same canonical path.
    VersionBlocks()[Canonical(fileName)] = block;
    return TRUE;
}

QV_API BOOL QvDetachVersionResource(LPCSTR fileName) {
    if (!fileName) return FALSE;
    qv::MutexLock lock(g_versionMutex);
    return VersionBlocks().erase(Canonical(fileName)) ? TRUE : FALSE;
}

QV_API DWORD GetFileVersionInfoSizeA(LPCSTR fileName, LPDWORD handle) {
    if (handle) *handle = 0;
    std::string block;
    if (!FindBlock(fileName, block)) {
        // A file that exists but has no attached block reports ERROR_RESOURCE_TYPE_NOT_FOUND; a
        // null or missing file reports ERROR_FILE_NOT_FOUND.
        SetLastError(fileName && access(fileName, F_OK) == 0 ? ERROR_RESOURCE_TYPE_NOT_FOUND
                                                             : ERROR_FILE_NOT_FOUND);
        return 0;
    }
    return static_cast<DWORD>(block.size());
}

QV_API BOOL GetFileVersionInfoA(LPCSTR fileName, DWORD handle, DWORD size, LPVOID data) {
    (void)handle;
    std::string block;
    if (!FindBlock(fileName, block)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    if (!data || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Copies min(size, block size) bytes; a buffer at least as large as the block succeeds.
    memcpy(data, block.data(), size < block.size() ? size : block.size());
    // Zeroing up to the first four bytes clears the "QVVI" magic, so VerQueryValueA rejects the
    // partial copy with ERROR_INVALID_PARAMETER.
    if (size < block.size()) {
        // A cut block still carries its full size word; mark it unusable.
        memset(data, 0, size < 4 ? size : 4);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    return TRUE;
}

QV_API BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* buffer, PUINT length) {
    // The magic is the only check of the block; every returned pointer points into the caller's
    // block itself, with nothing copied.
    if (!block || !subBlock || !buffer || !length || memcmp(block, kVersionMagic, 4) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const char* b = static_cast<const char*>(block);
    uint32_t total;
    memcpy(&total, b + 4, 4);
    const size_t fixedAt = 8, translationAt = fixedAt + sizeof(VS_FIXEDFILEINFO);
    // "\\" or an empty query returns the fixed information.
    if (strcmp(subBlock, "\\") == 0 || *subBlock == 0) {
        *buffer = const_cast<char*>(b + fixedAt);
        *length = sizeof(VS_FIXEDFILEINFO);
        return TRUE;
    }
    if (strcmp(Lower(subBlock).c_str(), "\\varfileinfo\\translation") == 0) {
        *buffer = const_cast<char*>(b + translationAt);
        *length = 4;
        return TRUE;
    }
    uint32_t count;
    memcpy(&count, b + translationAt + 4, 4);
    const char* p = b + translationAt + 8;
    const char* end = b + total;
    std::string want = Lower(subBlock);
    // Texts are scanned in order, comparing whole paths without case, and the first match wins.
    // The path must carry the translation given at attach time, e.g.
    // "\\StringFileInfo\\00010002\\Name". The scan stops after `count` texts or at the block's
    // stated end.
    for (uint32_t i = 0; i < count && p < end; ++i) {
        const char* key = p;
        const char* value = key + strlen(key) + 1;
        p = value + strlen(value) + 1;
        if (Lower(key) == want) {
            *buffer = const_cast<char*>(value);
            size_t n = strlen(value);
            *length = n ? static_cast<UINT>(n + 1) : 0;
            return TRUE;
        }
    }
    // On a miss, both outputs are cleared.
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    *buffer = nullptr;
    *length = 0;
    return FALSE;
}
