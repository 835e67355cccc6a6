/*
 * Tells whether a display can be reached before Qt starts. A platform argument or one of three
 * environment variables counts; otherwise a hint goes to stderr.
 */
#include <qtbridge/displaycheck.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qtbridge {

namespace {

bool Set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

}  // namespace

bool DisplayAvailable(const char* program, int argc, char** argv) {
    // A flag with no value after it does not count.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) return true;
    if (Set("QT_QPA_PLATFORM") || Set("WAYLAND_DISPLAY") || Set("DISPLAY")) return true;
    std::fprintf(stderr, "%s: no display: set DISPLAY, or QT_QPA_PLATFORM=offscreen for no windows\n", program);
    return false;
}

}  // namespace qtbridge
