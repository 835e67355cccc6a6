// The shared-memory file names of a named object (named.cpp), inline so that
// the layer's test aids read the same files; never installed.
#pragma once

#include <win32/windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace qvk {

// The files of one named object: its data and its creator's record.
struct Names {
    std::string data, meta;
};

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
// record's suffix cannot collide with a data name: names hold no '.'.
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
    if (out.meta.size() > 250) return ERROR_FILENAME_EXCED_RANGE;
    return 0;
}

}  // namespace qvk
