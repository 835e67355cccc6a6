// The shared-memory file names of a named object (named.cpp), inline so that
// the layer's test aids read the same files; never installed.
#pragma once

#include <win32/windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qvk {

// The files of one named object: the stem of its data's name (the data file
// is DataName(stem, tag), the tag from the record) and its creator's record.
struct Names {
    std::string data, meta;
};

// Where the layer's files lie: every name above is relative to it.
inline std::string ShmPath(const std::string& name) { return "/dev/shm" + name; }

// The data file of a record whose tag is `tag`.
inline std::string DataName(const std::string& stem, uint64_t tag) {
    static const char* hex = "0123456789abcdef";
    std::string r = stem + ".";
    for (int shift = 60; shift >= 0; shift -= 4) r += hex[(tag >> shift) & 15];
    return r;
}

// Letters, digits, '_' and '-' stay; every other byte becomes "%XX".
inline std::string EncodeName(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string r;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-') {
            r += static_cast<char>(c);
        } else {
            r += '%';
            r += hex[c >> 4];
            r += hex[c & 15];
        }
    }
    return r;
}

// The shared-memory names of an object name: the prefixes "Global\\" and
// "Local\\" name the same namespace, the one the environment chose. The
// suffixes of the record and of the data cannot collide with another
// object's names: names hold no '.'.
// Returns a Win32 error code (0 on success).
inline DWORD SegmentNames(const char* name, Names& out) {
    std::string n(name);
    if (n.rfind("Global\\", 0) == 0) n = n.substr(7);
    else if (n.rfind("Local\\", 0) == 0) n = n.substr(6);
    if (strlen(name) >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
    if (n.empty()) return ERROR_INVALID_NAME;
    const char* ns = getenv("QUORVIX_OBJECT_NAMESPACE");
    out.data = "/qvk." + EncodeName(ns ? ns : "") + "." + EncodeName(n);
    out.meta = out.data + ".meta";
    if (out.meta.size() > 240) return ERROR_FILENAME_EXCED_RANGE;
    return 0;
}

}  // namespace qvk
