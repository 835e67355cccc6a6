// askwatch: the program's start, wait loop and end.
#include <stdio.h>

#include <console.h>
#include <keyinput.h>
#include <notifywindow.h>
#include <win32/windows.h>

#include "listener.h"

namespace {

// Pumps the hidden window's messages, one every pass, until a key comes;
// true when the key ends the program ("x", "X" or the end of input).
bool WaitForExitKey(KeyInput& keys) {
    for (;;) {
        while (!keys.Wait(0)) {
            MSG msg;
            if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
            // The 20 ms pause between passes; a key ends it early.
            keys.Wait(20);
        }
        int key = keys.Read();
        if (key == KeyInput::kNoKey) continue;
        return key == KeyInput::kEndOfInput || key == 'x' || key == 'X';
    }
}

}  // namespace

int main(int argc, char** argv) {
    g_options = ListenerOptions{};
    char version[80] = "Version 1.0";
    if (argc > 0 && argv[0]) GetFileVersionString(argv[0], version, sizeof version);
    printf("\nASKWATCH WinSNMP V2.0 listen utility %s", version);

    SetDefaultParameters(g_options);
    ParseOptions(argc, argv, g_options);
    if (g_options.printParameters) PrintParameters(g_options);
    fflush(stdout);

    if (!allocateNotificationHandle(ASKWATCH_WINDOW_CLASS, ASKWATCH_WINDOW_TITLE, NotificationWndProc))
        return 0;

    int exitCode = 0;
    {
        CListenContext context(notificationHandle(), ASKWATCH_NOTIFICATION_MESSAGE);
        g_listenContext = &context;
        context.Startup();
        if (g_options.printParameters) PrintParameters(g_options);

        printf("\n");
        if (context.Listen(g_options.udpPort, g_options.ipxPort, g_options.community.c_str())) {
            KeyInput keys;
            for (;;) {
                printf("\n");
                context.PrintListenInfo();
                printf("\n");
                printf("\nPress 'x' to exit.\n");
                fflush(stdout);
                if (WaitForExitKey(keys)) {
                    exitCode = 1;
                    break;
                }
            }
        }

        printf("\n\nFinished.\n");
        fflush(stdout);
        context.Cleanup();
        g_listenContext = nullptr;
    }
    freeNotificationHandle();
    return exitCode;
}
