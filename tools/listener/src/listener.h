// askwatch: listens for SNMP requests through WinSNMP, prints each one and
// answers those that carry the valid community with noSuchName at binding 1.
#pragma once

#include <stdint.h>

#include <string>

#include <winsnmp/winsnmp.h>
#include <winsnmp/holders.h>

// The registry key of the program's settings (HKEY_LOCAL_MACHINE) and its
// values; a missing value keeps the built-in default.
#define ASKWATCH_SETTINGS_KEY "Software\\Quorvix\\AskWatch"
#define ASKWATCH_COMMUNITY_VALUE "Community"   // REG_SZ
#define ASKWATCH_UDP_PORT_VALUE "UDP Port"     // REG_DWORD, 0..65535
#define ASKWATCH_IPX_PORT_VALUE "IPX Port"     // REG_DWORD, 0..65535

// The message WinSNMP posts to the hidden window.
#define ASKWATCH_NOTIFICATION_MESSAGE (WM_USER + 1)
#define ASKWATCH_WINDOW_CLASS "QUORVIX_SNMPPING_NOTIFICATION_CLASS"
#define ASKWATCH_WINDOW_TITLE "askwatch notifications"

struct ListenerOptions {
    uint16_t udpPort = 0;
    uint16_t ipxPort = 0;
    std::string community;
    bool printParameters = false;
    bool printVersion = false;
};

// The options of this run (main and CListenContext::Startup read them).
extern ListenerOptions g_options;

// The built-in defaults, then the settings in the registry.
void SetDefaultParameters(ListenerOptions& options);
// Reads the command line into `options`. A switch it does not take prints
// the usage text and ends the program with exit code 0.
void ParseOptions(int argc, const char* const* argv, ListenerOptions& options);
void PrintParameters(const ListenerOptions& options);

// The usage text, a table of lines ending with an empty one.
extern const char* const kUsageLines[];

class CListenContext {
public:
    CListenContext(HWND window, UINT message);
    ~CListenContext();
    CListenContext(const CListenContext&) = delete;
    CListenContext& operator=(const CListenContext&) = delete;

    // Starts WinSNMP; with printVersion, prints the version report. 1 or 0.
    int Startup();
    // Opens the session and the two listening entities; 0 only when the
    // session cannot be opened. A null community lets every request pass.
    int Listen(uint16_t udpPort, uint16_t ipxPort, const char* community);
    void PrintListenInfo();
    // The handler of the notification message.
    void OnSnmpNotification(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    // The listener's form of the display rule (FORMAT_OID_NAME has no
    // effect, OID values in dotted decimal).
    int PrintVarBind(const smiOID* oid, const smiVALUE* value, uint32_t options);
    // Releases what the context holds, each thing once; 1 when WinSNMP
    // ended cleanly.
    int Cleanup();

    uint32_t requestCount() const { return requestCount_; }

private:
    struct Request;
    bool Receive(Request& request);
    bool PrintEndpoints(const Request& request);
    bool CheckCommunity(const Request& request);
    bool ReadRequest(Request& request);
    void PrintBindings(HSNMP_VBL bindings);
    void AnswerNoSuchName(Request& request);
    void PrintEntityPort(HSNMP_ENTITY entity);

    HWND window_;
    UINT message_;
    // The session is declared first so that it goes after its entities.
    qvsnmp::ScopedSession session_;
    qvsnmp::ScopedEntity udpEntity_;
    qvsnmp::ScopedEntity ipxEntity_;
    uint32_t communityLength_ = 0;
    char* communityText_ = nullptr;
    uint32_t requestCount_ = 0;
    bool started_ = false;
    smiUINT32 major_ = 0, minor_ = 0, level_ = 0, translateMode_ = 0, retransmitMode_ = 0;
};

// The context the window procedure hands notifications to; null while
// there is none.
extern CListenContext* g_listenContext;

// The window procedure of the hidden window.
LRESULT CALLBACK NotificationWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
