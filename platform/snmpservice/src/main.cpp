// snmpsvc: the SNMP service that hosts extension agents.
#include "credentials.h"
#include "log.h"
#include "readiness.h"
#include "service.h"
#include "settings.h"

#include <win32/errors.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace {

void Usage(FILE* f) {
    fprintf(f,
            "usage: snmpsvc [-f] [-p PORT] [-a ADDRESS] [-c REGISTRY_DIR] [-v]\n"
            "  -f  stay in the foreground (default: detach and run as a service)\n"
            "  -p  UDP port (default: the Port setting, else 161)\n"
            "  -a  IPv4 address to listen on (default: the BindAddress setting, else 0.0.0.0)\n"
            "  -c  registry folder (sets QUORVIX_REGISTRY_DIR)\n"
            "  -v  log each dropped datagram too\n"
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

// The registry's settings. A hive without them runs with a warning; a hive
// that cannot be read (corrupt, no access) stops the start: false.
bool ReadSettings(snmpsvc::Settings& settings) {
    using namespace snmpsvc;
    LONG error = ERROR_SUCCESS;
    if (LoadSettingsFromRegistry(settings, &error))
        return true;
    if (error != ERROR_FILE_NOT_FOUND) {
        Log(LogLevel::Error, "the registry hive cannot be read: not started");
        return false;
    }
    Log(LogLevel::Warning, "running without settings: no community, no agent");
    return true;
}

// What the command line asks for.
struct Options {
    bool foreground = false;
    std::optional<uint16_t> port;
    std::string address;
};

// Parses the command line into `o`; the exit status when the program is to
// end here (usage asked for, or a bad argument).
std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
    int opt;
    while ((opt = getopt(argc, argv, "fp:a:c:vh")) != -1) {
        uint16_t port = 0;
        switch (opt) {
        case 'f':
            o.foreground = true;
            break;
        case 'p':
            if (!ParsePort(optarg, port)) {
                fprintf(stderr, "snmpsvc: bad port \"%s\"\n", optarg);
                return 2;
            }
            o.port = port;
            break;
        case 'a':
            o.address = optarg;
            break;
        case 'c':
            setenv("QUORVIX_REGISTRY_DIR", optarg, 1);
            break;
        case 'v':
            snmpsvc::SetLogLevel(snmpsvc::LogLevel::Debug);
            break;
        case 'h':
            Usage(stdout);
            return 0;
        default:
            Usage(stderr);
            return 2;
        }
    }
    if (optind < argc) {
        Usage(stderr);
        return 2;
    }
    return std::nullopt;
}

// Signals are taken by the calling thread alone (with sigwait); threads
// started after this inherit the mask.
sigset_t BlockStopSignals() {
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
int Serve(snmpsvc::Settings settings, const sigset_t& stopSignals) {
    using namespace snmpsvc;
    Service service(std::move(settings));
    if (!service.Start())
        return 1;
    NotifyReady(service);
    int sig = 0;
    sigwait(&stopSignals, &sig);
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

    ProtectCredentials();
    Settings settings;
    if (!ReadSettings(settings))
        return 1;
    if (options.port)
        settings.port = *options.port;
    if (!options.address.empty())
        settings.bindAddress = options.address;

    if (!options.foreground && daemon(0, 1) != 0) {
        Log(LogLevel::Error, "cannot detach: %s", strerror(errno));
        return 1;
    }
    const sigset_t stopSignals = BlockStopSignals();
    return Serve(std::move(settings), stopSignals);
}
