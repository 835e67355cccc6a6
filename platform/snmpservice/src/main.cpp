// snmpsvc: the SNMP service that hosts extension agents.
#include "credentials.h"
#include "detach.h"
#include "log.h"
#include "readiness.h"
#include "service.h"
#include "settings.h"

#include <win32/errors.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <climits>
#include <getopt.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void Usage(FILE* f) {
    fprintf(f,
            "usage: snmpsvc [-f] [-p PORT] [-a ADDRESS] [-c REGISTRY_DIR] [-v]\n"
            "  -f  stay in the foreground (default: detach once serving, as a service)\n"
            "  -p  UDP port (default: the Port setting, else 161)\n"
            "  -a  IPv4 address to listen on (default: the BindAddress setting, else 0.0.0.0)\n"
            "  -c  registry folder (sets QUORVIX_REGISTRY_DIR)\n"
            "  -v  also log dropped datagrams (a few lines per source, then a count)\n"
            "  -h, --help  this text\n"
            "SIGHUP re-reads the settings; SIGTERM or SIGINT stops.\n"
            "Settings: HKEY_LOCAL_MACHINE\\%s\n",
            snmpsvc::kParametersKey);
}

bool ParsePort(const char* s, uint16_t& port) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno || !end || *end || v < 0 || v > 65535)
        return false;
    port = uint16_t(v);
    return true;
}

// What the command line asks for.
struct Options {
    bool foreground = false;
    std::optional<uint16_t> port;
    std::string address;
};

// The command line wins over the registry.
void ApplyOptions(const Options& o, snmpsvc::Settings& settings) {
    if (o.port)
        settings.port = *o.port;
    if (!o.address.empty())
        settings.bindAddress = o.address;
}

// The registry folder of -c, made absolute (the detached daemon works in
// "/"); false (said) when it is no folder.
bool UseRegistryDir(const char* dir) {
    char resolved[PATH_MAX];
    struct stat st {};
    if (!realpath(dir, resolved) || stat(resolved, &st) != 0) {
        fprintf(stderr, "snmpsvc: registry folder \"%s\": %s\n", dir, strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, "snmpsvc: registry folder \"%s\": %s\n", dir, strerror(ENOTDIR));
        return false;
    }
    setenv("QUORVIX_REGISTRY_DIR", resolved, 1);
    return true;
}

// One option into `o`: false (said) for a bad argument.
bool TakeOption(int opt, const char* arg, Options& o) {
    uint16_t port = 0;
    in_addr address{};
    switch (opt) {
    case 'f':
        o.foreground = true;
        return true;
    case 'p':
        if (!ParsePort(arg, port)) {
            fprintf(stderr, "snmpsvc: bad port \"%s\"\n", arg);
            return false;
        }
        o.port = port;
        return true;
    case 'a':
        if (inet_pton(AF_INET, arg, &address) != 1) {
            fprintf(stderr, "snmpsvc: bad address \"%s\": not an IPv4 address\n", arg);
            return false;
        }
        o.address = arg;
        return true;
    case 'c':
        return UseRegistryDir(arg);
    case 'v':
        snmpsvc::SetLogLevel(snmpsvc::LogLevel::Debug);
        return true;
    default:
        Usage(stderr);
        return false;
    }
}

// Parses the command line into `o`; the exit status when the program is to
// end here (usage asked for: 0, a bad argument: 2).
std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
    static const option longOptions[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    int opt;
    while ((opt = getopt_long(argc, argv, "fp:a:c:vh", longOptions, nullptr)) != -1) {
        if (opt == 'h') {
            Usage(stdout);
            return 0;
        }
        if (!TakeOption(opt, optarg, o))
            return 2;
    }
    if (optind < argc) {
        Usage(stderr);
        return 2;
    }
    return std::nullopt;
}

// The registry's settings. A hive without them runs with a warning; a hive
// that cannot be read (corrupt, no access) stops the start, and is the first
// thing said; so does an access setting that cannot be read: false.
bool ReadSettings(const Options& options, snmpsvc::Settings& settings) {
    using namespace snmpsvc;
    const LONG readable = CheckSettingsReadable();
    if (readable != ERROR_SUCCESS && readable != ERROR_FILE_NOT_FOUND) {
        Log(LogLevel::Error, "the registry hive cannot be read: not started");
        return false;
    }
    ProtectCredentials();
    LONG error = ERROR_SUCCESS;
    if (!LoadSettingsFromRegistry(settings, &error)) {
        if (error == ERROR_INVALID_DATA) {
            Log(LogLevel::Error, "an access setting cannot be read: not started");
            return false;
        }
        if (error != ERROR_FILE_NOT_FOUND) {
            Log(LogLevel::Error, "the registry hive cannot be read: not started");
            return false;
        }
        Log(LogLevel::Warning, "running without settings: no community, no agent");
    }
    ApplyOptions(options, settings);
    return true;
}

// SIGHUP: the registry's settings again; a hive or an access setting that
// cannot be read leaves the running ones.
void Reload(snmpsvc::Service& service, const Options& options) {
    using namespace snmpsvc;
    Log(LogLevel::Info, "re-reading the settings (signal %d)", SIGHUP);
    service.ReloadFromRegistry([&options](Settings& fresh) { ApplyOptions(options, fresh); });
}

// Signals are taken by the calling thread alone (with sigwait); threads
// started after this inherit the mask.
sigset_t BlockSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return set;
}

// Serves until a stop signal, then stops within a bound: the exit status.
int Serve(const Options& options, snmpsvc::Settings settings, snmpsvc::Detachment* detached) {
    using namespace snmpsvc;
    const sigset_t signals = BlockSignals();
    Service service(std::move(settings));
    if (!service.Start())
        return 1;
    if (detached)
        detached->Serving();
    NotifyReady(service);
    int sig = 0;
    while (sigwait(&signals, &sig) == 0 && sig == SIGHUP)
        Reload(service, options);
    Log(LogLevel::Info, "stopping (signal %d)", sig);
    NotifyStopping();
    const auto bound = Clock::now() + std::chrono::seconds(5);
    if (!service.Stop(bound) || !service.Drain(bound)) {
        // An agent that never returns cannot be unloaded: leave without it.
        Log(LogLevel::Warning, "an extension agent call did not end; exiting without unloading");
        fflush(stderr);
        _exit(0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace snmpsvc;
    Options options;
    if (auto status = ParseOptions(argc, argv, options))
        return *status;

    // Detached, the daemon reads the hive itself (nothing of it crosses a
    // fork), and its caller waits until it serves or says why not.
    Detachment detachment;
    if (!options.foreground && !detachment.Begin())
        return 1;
    Settings settings;
    if (!ReadSettings(options, settings))
        return 1;
    return Serve(options, std::move(settings), options.foreground ? nullptr : &detachment);
}
