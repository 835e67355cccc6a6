// Writes Taskory's icon, as the program draws it, for the icon theme.
#include "About.h"

#include <qtbridge/iconfile.h>

int main(int argc, char** argv) { return qtbridge::WriteIconFile(argc, argv, [] { return AppIconPixmap(); }); }
