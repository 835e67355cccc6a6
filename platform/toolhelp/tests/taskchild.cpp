// A process for the task-list tests: takes a name and a nice value, starts
// threads (the first may run at its own nice), loads a library, prints
// "ready" and waits until its standard input ends.
//   taskchild [name N] [nice N] [threads K] [threadnice N] [lib PATH]
#include <dlfcn.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int g_threadNice = 0;
bool g_setThreadNice = false;
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
int g_started = 0;

void* Idle(void* first) {
    if (first && g_setThreadNice)
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), g_threadNice);
    pthread_mutex_lock(&g_lock);
    ++g_started;
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_lock);
    for (;;) pause();
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        const char* v = argv[i + 1];
        if (opt == "name") {
            prctl(PR_SET_NAME, v);
        } else if (opt == "nice") {
            if (setpriority(PRIO_PROCESS, 0, atoi(v)) != 0) return 3;
        } else if (opt == "threads") {
            threads = atoi(v);
        } else if (opt == "threadnice") {
            g_threadNice = atoi(v);
            g_setThreadNice = true;
        } else if (opt == "lib") {
            if (!dlopen(v, RTLD_NOW)) {
                fprintf(stderr, "%s\n", dlerror());
                return 4;
            }
        } else {
            return 64;
        }
    }
    for (int i = 0; i < threads; ++i) {
        pthread_t t;
        if (pthread_create(&t, nullptr, Idle, i == 0 ? &g_started : nullptr) != 0) return 5;
        pthread_detach(t);
    }
    pthread_mutex_lock(&g_lock);
    while (g_started < threads) pthread_cond_wait(&g_cond, &g_lock);
    pthread_mutex_unlock(&g_lock);
    printf("ready %d\n", static_cast<int>(getpid()));
    fflush(stdout);
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
    return 0;
}
