// Writes pealix's icon, as the program draws it, for the icon theme.
#include "images.h"

#include <qtbridge/iconfile.h>

int main(int argc, char** argv) {
    return qtbridge::WriteIconFile(argc, argv, [] { return pealix::NormalTrayIcon().pixmap(32); });
}
