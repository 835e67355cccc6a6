// The loaded module serves clients through the command window: install its
// client hub before the SNMP service can call SnmpExtensionInit.
#include "commandwindowserver.h"

namespace {

struct HubInstaller {
    HubInstaller() { AgentServer_SetClientHubFactory(&MakeCommandWindowHub); }
};
HubInstaller g_installer;

}  // namespace
