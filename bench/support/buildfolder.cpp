// Benchmarks start the build's programs and modules as the tests do, from
// QV_BUILD_DIR: unless it is set, the folder above the program's own
// (bench/ of the build folder), so that a benchmark runs as it is.
#include <climits>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

struct BuildFolder {
    BuildFolder() {
        if (std::getenv("QV_BUILD_DIR")) return;
        char self[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return;
        std::string path(self, static_cast<size_t>(n));
        for (int up = 0; up < 2; ++up) path.erase(path.find_last_of('/'));
        setenv("QV_BUILD_DIR", path.c_str(), 0);
    }
} buildFolder;

}  // namespace
