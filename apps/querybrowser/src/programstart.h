// The program's main block: the main window, the discovery window and the
// about box, then the message loop until the main window closes.
#pragma once

namespace treelume {

int ProgramStart(int argc, char** argv);

}  // namespace treelume
