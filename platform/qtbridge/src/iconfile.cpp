/*
 * Draws one icon offscreen and saves it as a PNG of the requested square size. It returns 2 for
 * wrong usage, 1 when the drawing's size differs or the file cannot be written, and 0 otherwise.
 */
#include <qtbridge/iconfile.h>

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qtbridge {

int WriteIconFile(int argc, char** argv, const std::function<QPixmap()>& draw) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE.png SIZE\n", argc > 0 ? argv[0] : "iconfile");
        return 2;
    }
    const int size = std::atoi(argv[2]);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Only the program name goes to Qt, so the file and size arguments are never taken as Qt
    // options.
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    const QPixmap icon = draw();
    if (icon.width() != size || icon.height() != size) {
        std::fprintf(stderr, "%s: the icon is %dx%d, not %dx%d\n", argv[0], icon.width(), icon.height(), size, size);
        return 1;
    }
    if (!icon.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}

}  // namespace qtbridge
