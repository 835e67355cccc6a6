// vendraset: works on the agent server's data from the command line.
#pragma once

namespace vendraset {

extern const char* const kUsageLines[];

// One run of the program; answers its exit code (the usage text ends the
// process itself).
int RunSetUtility(int argc, const char* const* argv);

}  // namespace vendraset
