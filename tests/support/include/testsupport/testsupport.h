// Helpers every test binary shares: scratch folders, environment, free
// loopback ports, child processes with bounded waits, and dropping root.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include <sys/types.h>

namespace qvtest {

// Folder of the build tree and of the sources (set by CTest).
std::string BuildDir();
std::string SourceDir();
std::string BinPath(const std::string& program);   // BuildDir()/bin/program
std::string LibPath(const std::string& library);   // BuildDir()/lib/library
// Folder with the standard MIB modules fetched by the set-up script.
std::string StandardMibDir();

// A fresh folder under $TMPDIR, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
private:
    std::string path_;
};

// Sets (or with nullptr unsets) a variable and restores it on scope exit.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
private:
    std::string name_;
    bool had_;
    std::string old_;
};

// A fresh registry folder, object namespace and data-protection key folder
// (not yet made: the first seal makes it) for this test, set in the
// environment of this process (and so of its children).
class IsolatedSystem {
public:
    IsolatedSystem();
    const std::string& registryDir() const { return reg_.path(); }
    const std::string& objectNamespace() const { return ns_; }
    const std::string& dataProtectDir() const { return dpDir_; }
private:
    TempDir reg_;
    std::string ns_;
    TempDir dp_;
    std::string dpDir_;
    ScopedEnv regEnv_;
    ScopedEnv nsEnv_;
    ScopedEnv dpEnv_;
};

// A UDP (or TCP) port on 127.0.0.1 that was free a moment ago, below the
// ports the kernel hands out for port 0, so that no client takes it first.
int FreeUdpPort();
int FreeTcpPort();
// The port in a daemon's "listening on ADDRESS:PORT" line in `output`, or 0:
// a daemon given port 0 binds one the system picks and says which.
int ListeningPort(const std::string& output, const std::string& address);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// How often `what` stands in `text` (occurrences may overlap).
size_t CountOf(const std::string& text, const std::string& what);
// Bytes as lower-case hex digits, two a byte, and back (an odd last digit
// is dropped).
std::string Hex(const void* data, size_t size);
std::vector<uint8_t> Unhex(const std::string& hex);

struct RunResult {
    int exitCode = -1;      // -1: did not end by itself within the bound
    int signal = 0;         // signal that ended it, 0 if none
    std::string out;
    std::string err;
};

// Runs a program to its end (killed after `limit`), with `input` on stdin.
RunResult Run(const std::vector<std::string>& argv,
              const std::string& input = {},
              std::chrono::milliseconds limit = std::chrono::seconds(60),
              const std::map<std::string, std::string>& env = {});

// A child process running beside the test; ended by id in the destructor.
class Child {
public:
    Child(const std::vector<std::string>& argv,
          const std::map<std::string, std::string>& env = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    bool running();
    // Waits for the end (up to `limit`); exit code, or -1.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
    void kill(int sig = 9);
    // Writes to / closes the child's standard input.
    void write(const std::string& text);
    void closeInput();
    std::string out() const;   // what it printed so far
    std::string err() const;
    // Waits until its standard output (or error) holds `text`.
    bool waitForOutput(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(20),
                       bool stderrToo = true);
private:
    pid_t pid_ = -1;
    int in_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    TempDir dir_;
};

// Runs `body` in a forked child that has dropped root to `nobody`; returns
// the child's exit code (body's return value), or -1 if it crashed.
int RunUnprivileged(const std::function<int()>& body);
// The same, with `group` as the child's one supplementary group.
int RunUnprivileged(const std::function<int()>& body, gid_t group);

// As an unprivileged user, fills the file system of /dev/shm (a small one
// of the caller's own mount namespace) until one page is left free, in the
// file /dev/shm/filler; 0 when done.
int FillSharedMemoryButAPage();

// What a writer did to the named objects' files of one namespace.
struct Overwritten {
    int written = 0;   // files opened for writing and written over
    int refused = 0;   // files that refused to open for writing
};
// Writes `bytes` over the start of every file of the named objects of
// namespace `ns` in /dev/shm that this process can open for writing.
Overwritten OverwriteObjectFiles(const std::string& ns, const std::string& bytes);

// The data file of the named object `name` of namespace `ns` in /dev/shm
// (its name ends in the random tag of the object's record), or "".
std::string ObjectDataPath(const std::string& ns, const std::string& name);

// Polls `cond` every few milliseconds, at most `limit`.
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

// This process's resident memory in KiB (0 when /proc does not tell).
long ResidentKb();

}  // namespace qvtest
