// Prints one of a few usage tables through PrintUsage; a line after the call
// shows if it ever returned.
#include <stdio.h>
#include <string.h>

#include "console.h"

int main(int argc, char** argv) {
    static const char* const kTable[] = {"\nUsage: probe ", "\n", "\n   -x    Something.", "\n", ""};
    static const char* const kStopsAtEmpty[] = {"first", "", "never shown", ""};
    static const char* const kEmptyFirst[] = {"", "never shown", ""};
    static const char* const kNullEnded[] = {"a", "b", nullptr};
    const char* which = argc > 1 ? argv[1] : "";
    // Buffered output written before the call must be flushed as well.
    fputs("[", stdout);
    if (!strcmp(which, "table")) PrintUsage(kTable);
    if (!strcmp(which, "stops")) PrintUsage(kStopsAtEmpty);
    if (!strcmp(which, "empty")) PrintUsage(kEmptyFirst);
    if (!strcmp(which, "null-ended")) PrintUsage(kNullEnded);
    if (!strcmp(which, "none")) PrintUsage(nullptr);
    puts("returned");
    return 3;
}
