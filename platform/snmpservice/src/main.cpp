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

}  // namespace

int main(int argc, char** argv) {
    using namespace snmpsvc;
    bool foreground = false;
    bool havePort = false;
    uint16_t port = 0;
    std::string address;
    int opt;
    while ((opt = getopt(argc, argv, "fp:a:c:vh")) != -1) {
        switch (opt) {
        case 'f':
            foreground = true;
            break;
        case 'p':
            if (!ParsePort(optarg, port)) {
                fprintf(stderr, "snmpsvc: bad port \"%s\"\n", optarg);
                return 2;
            }
            havePort = true;
            break;
        case 'a':
            address = optarg;
            break;
        case 'c':
            setenv("QUORVIX_REGISTRY_DIR", optarg, 1);
            break;
        case 'v':
            SetLogLevel(LogLevel::Debug);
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

    ProtectCredentials();
    Settings settings;
    if (!ReadSettings(settings))
        return 1;
    if (havePort)
        settings.port = port;
    if (!address.empty())
        settings.bindAddress = address;

    if (!foreground) {
        if (daemon(0, 1) != 0) {
            Log(LogLevel::Error, "cannot detach: %s", strerror(errno));
            return 1;
        }
    }

    // Signals are taken by this thread alone; the service's threads inherit the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Service service(std::move(settings));
    if (!service.Start())
        return 1;
    NotifyReady(service);
    int sig = 0;
    sigwait(&set, &sig);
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
