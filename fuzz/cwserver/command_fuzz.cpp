// libFuzzer target for the command window server: each input's commands run
// through the server's handler without the named mutex while the server's
// notification thread calls the registered sessions back.
#include "commandinput.h"
#include "fuzzserver.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static cwfuzz::FuzzServer* server = [] {
        auto* s = new cwfuzz::FuzzServer;
        if (!s->Start())
            std::abort();
        return s;
    }();
    static cwtest::Skipper* skipper = new cwtest::Skipper;
    (void)server;
    cwfuzz::CommandInput(*skipper).Run(data, size);
    return 0;
}
