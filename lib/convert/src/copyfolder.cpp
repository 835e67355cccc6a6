// CopyRegistryFolder: copies a key tree into a destination below the
// maker's key, gathering status bits on the way.
#include "convaid.h"

#include <registryhelpers.h>

#include <strings.h>

#include <cctype>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr char kRestriction[] = "Software\\Quorvix\\";
constexpr size_t kRestrictionLen = sizeof kRestriction - 1;

constexpr DWORD kPathNotLonger = COPYFOLDER_RESULT_OUTSIDE | COPYFOLDER_RESULT_VALUE_FAILED;  // 0x500
constexpr DWORD kKeyPathNotLonger = COPYFOLDER_RESULT_OUTSIDE | COPYFOLDER_RESULT_KEY_FAILED;  // 0x600

bool InsideRestriction(const std::string& path) {
    return path.size() > kRestrictionLen && strncasecmp(path.c_str(), kRestriction, kRestrictionLen) == 0;
}

// Key names of a path, lower-cased, empty parts dropped.
std::vector<std::string> PathParts(const char* path) {
    std::vector<std::string> parts;
    std::string part;
    for (const char* p = path;; ++p) {
        if (*p == '\\' || *p == '\0') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
            if (*p == '\0') break;
        } else {
            part += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
        }
    }
    return parts;
}

// One tree holds the other (or they are the same key).
bool TreesOverlap(const char* a, const char* b) {
    auto pa = PathParts(a), pb = PathParts(b);
    size_t n = pa.size() < pb.size() ? pa.size() : pb.size();
    for (size_t i = 0; i < n; ++i)
        if (pa[i] != pb[i]) return false;
    return true;
}

class RegistryFolderCopier : public RegistryWalker {
public:
    RegistryFolderCopier(HKEY destRoot, const char* destPath, HKEY sourceRoot, const char* sourcePath)
        : RegistryWalker(HKEY_CURRENT_USER),
          destRoot_(destRoot), destPath_(destPath), sourceRoot_(sourceRoot), sourcePath_(sourcePath) {}

    DWORD Status() const { return status_; }

    // The source must exist before anything is created at the destination.
    bool Open() {
        HKEY source = nullptr;
        if (RegOpenKeyExA(sourceRoot_, sourcePath_.c_str(), 0, KEY_READ, &source) != ERROR_SUCCESS)
            return false;
        RegCloseKey(source);
        HKEY dest = nullptr;
        if (RegCreateKeyExA(destRoot_, destPath_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, nullptr, &dest,
                            nullptr) != ERROR_SUCCESS)
            return false;
        RegCloseKey(dest);
        return true;
    }

    bool Clear() {
        if (!InsideRestriction(destPath_)) {
            status_ |= COPYFOLDER_RESULT_OUTSIDE;
            return false;
        }
        if (!RegDeleteValueOrTree(destPath_.c_str(), nullptr, destRoot_)) return false;
        status_ |= COPYFOLDER_RESULT_CLEARED;
        return true;
    }

    bool Copy() {
        SetRoot(sourceRoot_);
        bool done = Walk(sourcePath_.c_str(), kVisitValues | kVisitKeys);
        if (done) status_ |= COPYFOLDER_RESULT_COPIED;
        return done;
    }

    bool OnValue(const std::string& path, const char* name, RegValueBuffer& value, DWORD) override {
        std::string relative;
        if (!MatchSourcePath(path, relative)) {
            status_ |= COPYFOLDER_RESULT_VALUE_FAILED;
            return true;
        }
        // The source key's own values go to the destination key itself.
        std::string target = relative.empty() ? destPath_ : destPath_ + "\\" + relative;
        if (!CheckTarget(target, relative.empty(), kPathNotLonger)) return true;
        if (!RegWriteValue(target.c_str(), name, value, destRoot_)) status_ |= COPYFOLDER_RESULT_VALUE_FAILED;
        return true;
    }

    bool OnKey(const char* name, DWORD depth) override {
        if (ancestors_.size() <= depth) ancestors_.resize(depth + 1);
        ancestors_[depth] = name;
        std::string target = destPath_;
        for (DWORD d = 0; d <= depth; ++d) target += "\\" + ancestors_[d];
        if (!CheckTarget(target, false, kKeyPathNotLonger)) return true;

        // Writing and removing an unnamed value creates the key; the source's
        // own unnamed value, if any, follows through OnValue.
        RegValueBuffer empty;
        if (!RegWriteValue(target.c_str(), "", empty, destRoot_)) {
            status_ |= COPYFOLDER_RESULT_KEY_FAILED;
            return true;
        }
        RegDeleteValueOrTree(target.c_str(), "", destRoot_);
        return true;
    }

private:
    bool MatchSourcePath(const std::string& path, std::string& relative) const {
        if (path == sourcePath_) {
            relative.clear();
            return true;
        }
        if (path.size() > sourcePath_.size() + 1 && path.compare(0, sourcePath_.size(), sourcePath_) == 0 &&
            path[sourcePath_.size()] == '\\') {
            relative = path.substr(sourcePath_.size() + 1);
            return true;
        }
        return false;
    }

    // Every target must lie below the destination path and the restriction;
    // `isDestination` marks the destination key itself, which a value may use.
    bool CheckTarget(const std::string& target, bool isDestination, DWORD notLongerBits) {
        if (!isDestination && target.size() <= destPath_.size()) {
            status_ |= notLongerBits;
            return false;
        }
        if (!InsideRestriction(target)) {
            status_ |= COPYFOLDER_RESULT_OUTSIDE;
            return false;
        }
        return true;
    }

    HKEY destRoot_;
    std::string destPath_;
    HKEY sourceRoot_;
    std::string sourcePath_;
    DWORD status_ = 0;
    std::vector<std::string> ancestors_;  // name of the subkey at each depth on the way down
};

}  // namespace

namespace {

BOOL CopyFolder(HKEY destinationRoot, LPCSTR destinationPath, HKEY sourceRoot, LPCSTR sourcePath, DWORD flags,
                DWORD* result) {
    if (!InsideRestriction(destinationPath)) return FALSE;

    const bool copy = flags & COPYFOLDER_COPY_TREE;
    const bool clear = flags & COPYFOLDER_CLEAR_DESTINATION;

    // Copying a tree into itself, into its own subtree or over its own
    // ancestor would destroy it or never end: refuse before touching anything.
    if (copy && destinationRoot == sourceRoot && TreesOverlap(destinationPath, sourcePath)) {
        if (result) *result = COPYFOLDER_RESULT_INCOMPLETE;
        return FALSE;
    }

    RegistryFolderCopier copier(destinationRoot, destinationPath, sourceRoot, sourcePath);
    bool outcome = copier.Open();
    if (outcome && clear) outcome = copier.Clear();
    if (outcome && copy) outcome = copier.Copy();

    if (result) {
        DWORD bits = copier.Status();
        if (!(bits & COPYFOLDER_RESULT_COPIED) || (clear && !(bits & COPYFOLDER_RESULT_CLEARED)) ||
            (bits & (COPYFOLDER_RESULT_VALUE_FAILED | COPYFOLDER_RESULT_KEY_FAILED | COPYFOLDER_RESULT_OUTSIDE)))
            bits |= COPYFOLDER_RESULT_INCOMPLETE;
        *result = bits;
    }
    return outcome ? TRUE : FALSE;
}

}  // namespace

QV_API BOOL CopyRegistryFolder(HKEY destinationRoot, LPCSTR destinationPath, HKEY sourceRoot,
                               LPCSTR sourcePath, DWORD flags, DWORD* result) {
    try {
        return CopyFolder(destinationRoot, destinationPath, sourceRoot, sourcePath, flags, result);
    } catch (const std::bad_alloc&) {
        // The copy ends where it stands; what it wrote stays.
        if (result) *result = COPYFOLDER_RESULT_INCOMPLETE;
        return FALSE;
    }
}
