// Writes Treelume's icon, the picture of its about box, for the icon theme.
#include "about.h"

#include <qtbridge/iconfile.h>

int main(int argc, char** argv) {
    return qtbridge::WriteIconFile(argc, argv, [] { return treelume::ProgramPicture(Qt::transparent); });
}
