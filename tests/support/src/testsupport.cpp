/*
 * Test helpers shared across the suite. They locate the build and source folders from the
 * environment, make scratch folders and scoped environment overrides, give each IsolatedSystem its
 * own object namespace, registry folder and data-protection folder, pick free ports, and read,
 * write and hex-code data. Run executes a program to completion under a deadline, while Child
 * keeps one running with a pipe on its stdin; both go through Spawn, send output to files in a
 * TempDir and reread those files when asked. WaitUntil is the 5 ms polling loop behind Child and
 * the waits of other helpers.
 */
#include "testsupport/testsupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace qvtest {

static std::string EnvOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

std::string BuildDir() { return EnvOr("QV_BUILD_DIR", "."); }
std::string SourceDir() { return EnvOr("QV_SOURCE_DIR", "."); }
std::string BinPath(const std::string& p) { return BuildDir() + "/bin/" + p; }
std::string LibPath(const std::string& l) { return BuildDir() + "/lib/" + l; }
std::string StandardMibDir() {
    return EnvOr("QUORVIX_MIB_INSTALL_DIR", "/usr/local/share/quorvix/mibs");
}

// The prefix every named object and scratch folder of this test run bears,
// so that the run can tell what it left behind.
static std::string RunPrefix() { return EnvOr("QV_TEST_RUN_PREFIX", "qvt"); }

// mkdtemp fills in the XXXXXX in place, so the template is copied to a writable, NUL-terminated
// buffer. mkdtemp makes the folder 0700; 0755 lets processes of another user, such as
// RunUnprivileged bodies, read and enter it.
TempDir::TempDir() {
    std::string tmpl = EnvOr("TMPDIR", "/tmp") + "/qvtest-" + RunPrefix() + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
    chmod(path_.c_str(), 0755);
}

// The error_code overload keeps the destructor from throwing; a folder that cannot be removed is
// left behind.
TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// Records whether the variable was set and its old value so the destructor restores it exactly; a
// null value unsets the variable for the guard's lifetime.
ScopedEnv::ScopedEnv(const std::string& name, const char* value) : name_(name) {
    const char* old = std::getenv(name.c_str());
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) setenv(name.c_str(), value, 1);
    else unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
}

// Unique across runs too: process ids come round again, and objects of a
// crashed holder may still lie in /dev/shm under an old namespace.
static std::string UniqueNamespace() {
    // The counter separates namespaces within a process, the pid separates processes, and the
    // random part separates runs that reuse a pid, giving names such as qvtp4242r<8 hex digits>n0
    // with the default prefix.
    static std::atomic<int> counter{0};
    static const std::string run = [] {
        std::random_device rd;
        char buf[16];
        snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
        return std::string(buf);
    }();
    return RunPrefix() + "p" + std::to_string(getpid()) + "r" + run + "n" + std::to_string(counter++);
}

// The three guards point the code under test at this system's own registry folder, object
// namespace and data-protection key folder until it is destroyed. They read ns_, reg_ and dpDir_,
// which C++ builds in declaration order, not in this list's order.
IsolatedSystem::IsolatedSystem()
    : ns_(UniqueNamespace()),
      dpDir_(dp_.file("keys")),
      regEnv_("QUORVIX_REGISTRY_DIR", reg_.path().c_str()),
      nsEnv_("QUORVIX_OBJECT_NAMESPACE", ns_.c_str()),
      dpEnv_("QUORVIX_DATAPROTECT_DIR", dpDir_.c_str()) {}

namespace {

// Only tells that the port was free at this moment; the socket is closed before returning.
bool Bindable(int type, int port) {
    int s = socket(AF_INET, type, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// The lowest port the kernel hands out for a bind to port 0.
int EphemeralLow() {
    int low = 32768, high = 60999;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
        std::fclose(f);
    }
    return low;
}

// Ports are taken below the kernel's ephemeral range: a port the kernel
// handed out and took back may be handed to any socket bound to port 0
// (every client in a parallel test run) before the test binds it. The
// start is random so that parallel test programs rarely probe the same one.
int FreePort(int type) {
    // With the usual low of 32768, last is 32767 and span 22768; up to 2000 ports are probed from
    // a random offset, wrapping within the span. When none binds, or the range leaves no room
    // above 10000, the kernel's own pick from a bind to port 0 is taken; -1 when no socket can be
    // made.
    constexpr int kFirst = 10000;
    const int last = EphemeralLow() - 1;
    if (last > kFirst) {
        thread_local std::mt19937 pick(std::random_device{}());
        const int span = last - kFirst + 1;
        const int start = std::uniform_int_distribution<int>(0, span - 1)(pick);
        for (int i = 0; i < std::min(span, 2000); ++i) {
            const int port = kFirst + (start + i) % span;
            if (Bindable(type, port)) return port;
        }
    }
    int s = socket(AF_INET, type, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

}  // namespace

int FreeUdpPort() { return FreePort(SOCK_DGRAM); }
int FreeTcpPort() { return FreePort(SOCK_STREAM); }

int ListeningPort(const std::string& output, const std::string& address) {
    const std::string mark = "listening on " + address + ":";
    const size_t at = output.find(mark);
    if (at == std::string::npos) return 0;
    return std::atoi(output.c_str() + at + mark.size());
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// The search resumes one byte after each match, so overlaps count: "aa" occurs twice in "aaa". An
// empty `what` matches at every position including the end, giving text.size() + 1.
size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Lowercase, high nibble first: the byte 0xA5 becomes "a5".
std::string Hex(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Reads pairs of digits and ignores an odd last character: "a5f" gives {0xa5}. A pair with no
// leading hex digit makes std::stoul throw std::invalid_argument.
std::vector<uint8_t> Unhex(const std::string& hex) {
    std::vector<uint8_t> bytes(hex.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
    return bytes;
}

// The environment a child gets: this process's, with `env` set over it.
static std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& env) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        // A variable that `env` sets is dropped here and appended below, so each name appears
        // once; entries without '=' are kept.
        if (!eq || env.count(std::string(*e, static_cast<size_t>(eq - *e))) == 0) entries.emplace_back(*e);
    }
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    return entries;
}

// The pointers point into `strings`, which must outlive them and stay unchanged; the trailing null
// ends the list as exec expects.
static std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Everything the child needs is made before the fork: a thread of this
// process may hold the allocator's lock at that moment, so between fork and
// exec the child makes only async-signal-safe calls.
static pid_t Spawn(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env,
                   int inFd, const std::string& outPath, const std::string& errPath) {
    std::vector<std::string> argStrings(argv), envStrings = ChildEnvironment(env);
    std::vector<char*> args = Pointers(argStrings), envp = Pointers(envStrings);
    pid_t pid = fork();
    if (pid != 0) return pid;
    // child
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (inFd >= 0) dup2(inFd, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Closes every inherited descriptor above stderr, among them the write end of Child's stdin
    // pipe; a copy left open in the child would keep its stdin from ever reaching end of file.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    // execvpe searches PATH for a bare name such as snmptrapd; if exec returns, the child reports
    // it on stderr and exits with 127.
    execvpe(args[0], args.data(), envp.data());
    static const char kFailed[] = "exec failed\n";
    ssize_t ignored = ::write(2, kFailed, sizeof kFailed - 1);
    (void)ignored;
    _exit(127);
}

// A stopped status matches neither test, so code and sig keep their previous values.
static void Decode(int status, int& code, int& sig) {
    if (WIFEXITED(status)) { code = WEXITSTATUS(status); sig = 0; }
    else if (WIFSIGNALED(status)) { code = -1; sig = WTERMSIG(status); }
}

RunResult Run(const std::vector<std::string>& argv, const std::string& input,
              std::chrono::milliseconds limit,
              const std::map<std::string, std::string>& env) {
    // Input goes through a file, so the program sees end of file right after it, at once for empty
    // input; all its files vanish when `dir` goes.
    TempDir dir;
    std::string inPath = dir.file("in");
    WriteFile(inPath, input);
    int inFd = open(inPath.c_str(), O_RDONLY);
    pid_t pid = Spawn(argv, env, inFd, dir.file("out"), dir.file("err"));
    close(inFd);
    RunResult r;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool done = false;
    // Polls every 5 ms until the deadline; a program still running then is killed with SIGKILL and
    // reaped so it leaves no zombie, and is reported as exit code -1 with signal SIGKILL.
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) { done = true; break; }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!done) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        r.exitCode = -1;
        r.signal = SIGKILL;
    } else {
        Decode(status, r.exitCode, r.signal);
    }
    r.out = ReadFile(dir.file("out"));
    r.err = ReadFile(dir.file("err"));
    return r;
}

Child::Child(const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& env) {
    int p[2];
    if (pipe(p) != 0) throw std::runtime_error("pipe failed");
    pid_ = Spawn(argv, env, p[0], dir_.file("out"), dir_.file("err"));
    close(p[0]);
    in_ = p[1];
}

// Closing stdin first gives the child end of file; one not yet reaped is then killed and reaped.
Child::~Child() {
    if (in_ >= 0) close(in_);
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
}

// The first waitpid that sees the exit stores the status and sets reaped_; after that no call
// waits on or signals pid_, which the system may by then have given to another process.
bool Child::running() {
    if (reaped_) return false;
    pid_t w = waitpid(pid_, &status_, WNOHANG);
    if (w == pid_) { reaped_ = true; return false; }
    return true;
}

// Returns -1 both on timeout and for a child ended by a signal, since Decode gives -1 as its code
// then.
int Child::wait(std::chrono::milliseconds limit) {
    if (!WaitUntil([this] { return !running(); }, limit)) return -1;
    int code = -1, sig = 0;
    Decode(status_, code, sig);
    return code;
}

void Child::kill(int sig) {
    if (!reaped_) ::kill(pid_, sig);
}

void Child::write(const std::string& text) {
    if (in_ < 0) return;
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(in_, text.data() + off, text.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
}

void Child::closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

std::string Child::out() const { return ReadFile(dir_.file("out")); }
std::string Child::err() const { return ReadFile(dir_.file("err")); }

// Rereads both files on each 5 ms poll, so text the child has flushed is found as soon as it
// lands.
bool Child::waitForOutput(const std::string& text, std::chrono::milliseconds limit,
                          bool stderrToo) {
    return WaitUntil([&] {
        return out().find(text) != std::string::npos ||
               (stderrToo && err().find(text) != std::string::npos);
    }, limit);
}

// Runs `body` in a forked child so the change of user stays out of this process. Only root
// switches: supplementary groups become `groups`, then group and user id become 65534, group first
// since after setuid the group could no longer change; a failure exits 120. The body's return
// value becomes the exit status, so only its low 8 bits survive; death by a signal gives -1.
static int RunAs(const std::function<int()>& body, const std::vector<gid_t>& groups) {
    pid_t pid = fork();
    if (pid == 0) {
        if (getuid() == 0) {
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(65534) != 0 ||
                setuid(65534) != 0)
                _exit(120);
        }
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunUnprivileged(const std::function<int()>& body) { return RunAs(body, {}); }

int RunUnprivileged(const std::function<int()>& body, gid_t group) {
    return RunAs(body, {group});
}

// Grows /dev/shm/filler a page at a time until posix_fallocate fails, then cuts it back by one
// page, so one page of shared memory stays free; 0 on success. If even the first page fails, at is
// 0, ftruncate gets -4096 and fails, giving 1. The file is left in place.
int FillSharedMemoryButAPage() {
    return RunUnprivileged([] {
        const int fd = open("/dev/shm/filler", O_RDWR | O_CREAT, 0644);
        off_t at = 0;
        while (fd >= 0 && posix_fallocate(fd, 0, at + 4096) == 0) at += 4096;
        return fd >= 0 && ftruncate(fd, at - 4096) == 0 ? 0 : 1;
    });
}

// Matches the files of namespace `ns` by the "qvk.<ns>." prefix; a file that cannot be opened
// counts as refused, a complete write as written, and a short write as neither. An unreadable
// /dev/shm gives zero counts.
Overwritten OverwriteObjectFiles(const std::string& ns, const std::string& bytes) {
    Overwritten result;
    const std::string prefix = "qvk." + ns + ".";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/dev/shm", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        const int fd = open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            ++result.refused;
            continue;
        }
        if (pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()))
            ++result.written;
        close(fd);
    }
    return result;
}

// Wants the object's name followed by a dot and exactly 16 more characters; the first such file in
// directory order wins, and none gives an empty string.
std::string ObjectDataPath(const std::string& ns, const std::string& name) {
    const std::string prefix = "qvk." + ns + "." + name + ".";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/dev/shm", ec)) {
        const std::string file = entry.path().filename().string();
        if (file.rfind(prefix, 0) == 0 && file.size() == prefix.size() + 16) return entry.path().string();
    }
    return {};
}

// The condition is tested before the deadline check, so it runs at least once even with a zero
// limit.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

long ResidentKb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    // The second field of statm is the resident page count; with 4096-byte pages, 250 pages give
    // 1000 KB. An unreadable file gives 0.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace qvtest
