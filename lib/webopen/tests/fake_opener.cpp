// Stands in for xdg-open in the tests: writes what it was started with into
// a new file of the folder named by URLKICK_RECORD_DIR, so that a test can
// wait for it. One line per fact:
//   self <argv[0]>
//   arg <argument>        one line per argument
//   fd <number>           one line per open descriptor
//   stdin <where standard input leads>
//   cwd <current folder>
//   marker <URLKICK_MARKER, or "(unset)">
//   sigblk <blocked signals>, sigign <ignored signals>   (hex, as the kernel shows them)
// The file appears whole (written under another name, then renamed).
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    const char* dir = getenv("URLKICK_RECORD_DIR");
    if (!dir) return 2;
    std::string text = std::string("self ") + argv[0] + "\n";
    for (int i = 1; i < argc; ++i) text += std::string("arg ") + argv[i] + "\n";
    // Listed before the record file is opened, so that only inherited ones count.
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(fds)) {
            if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(fds)) continue;
            text += std::string("fd ") + e->d_name + "\n";
        }
        closedir(fds);
    }
    char where[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/fd/0", where, sizeof where - 1);
    text += std::string("stdin ") + (n > 0 ? where : "(none)") + "\n";
    text += std::string("cwd ") + (getcwd(where, sizeof where) ? where : "(unknown)") + "\n";
    const char* marker = getenv("URLKICK_MARKER");
    text += std::string("marker ") + (marker ? marker : "(unset)") + "\n";

    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string key, value;
        fields >> key >> value;
        if (key == "SigBlk:") text += "sigblk " + value + "\n";
        if (key == "SigIgn:") text += "sigign " + value + "\n";
    }

    std::string name = std::string(dir) + "/" + std::to_string(getpid());
    {
        std::ofstream out(name + ".part");
        out << text;
    }
    return rename((name + ".part").c_str(), (name + ".rec").c_str()) == 0 ? 0 : 1;
}
