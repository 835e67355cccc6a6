/*
 * Exits with 1 when no display is available; otherwise runs the browser.
 */
#include "programstart.h"

#include <qtbridge/displaycheck.h>

int main(int argc, char** argv) {
    if (!qtbridge::DisplayAvailable("Treelume", argc, argv)) return 1;
    return treelume::ProgramStart(argc, argv);
}
