// The server with the suite's test module and its real command window in
// this process, on a fresh registry and object namespace, for the command
// window's fuzz target and the replay of its corpus. Callbacks are bounded
// by the shortest setting, so that a session nobody answers costs little.
#pragma once

#include "fixture.h"

#include "commandwindowserver.h"

#include <cstdlib>

namespace cwfuzz {

class FuzzServer {
public:
    bool Start() {
        setenv("QUORVIX_MIB_PATH", QV_FUZZ_MIB_PATH, 0);
        if (!OnProcessAttach(nullptr))
            return false;
        vsrvtest::AddSubtree("1", "1.3.6.1.4.1.32473.3", "QUORVIX-TEST-MIB");
        vsrvtest::SetRegistryNumber(SERVER_SETTINGS_KEY, CALLBACK_TIMEOUT_VALUE, MIN_CALLBACK_TIMEOUT_MS);
        HANDLE trap = nullptr;
        AsnObjectIdentifier view{0, nullptr};
        return AgentServer_Init(1000, &trap, &view, &MakeCommandWindowHub) != FALSE;
    }
    ~FuzzServer() { OnProcessDetach(); }

private:
    qvtest::IsolatedSystem sys_;
};

}  // namespace cwfuzz
