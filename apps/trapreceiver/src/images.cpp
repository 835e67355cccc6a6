// Simple shapes in the style of a 16-colour icon set.
#include "images.h"

#include <QBitmap>
#include <QHash>
#include <QPainter>
#include <QPainterPath>

#include <array>

namespace pealix {
namespace {

// The strip's background colour; Transparent masks every pixel of exactly this colour, so no drawn
// shape may use it.
const QColor kOlive(128, 128, 0);

void Folder(QPainter& p, bool open) {
    p.setPen(QColor(128, 96, 0));
    p.setBrush(QColor(255, 208, 64));
    p.drawRect(1, 4, 13, 9);
    p.drawRect(1, 2, 5, 2);
    if (open) {
        p.setBrush(QColor(255, 232, 128));
        QPolygon lid({QPoint(3, 7), QPoint(15, 7), QPoint(13, 13), QPoint(1, 13)});
        p.drawPolygon(lid);
    }
}

void Leaf(QPainter& p, const QColor& fill, bool selected) {
    p.setPen(Qt::black);
    // Selected leaves get a fill lightened to 140 % and white lines instead of dark blue ones.
    p.setBrush(selected ? fill.lighter(140) : fill);
    p.drawRect(3, 1, 9, 13);
    p.setPen(selected ? Qt::white : QColor(0, 0, 128));
    // Draws three text lines at y 4, 7 and 10.
    for (int y = 4; y <= 11; y += 3) p.drawLine(5, y, 10, y);
}

void Table(QPainter& p, bool selected) {
    p.setPen(Qt::black);
    p.setBrush(selected ? QColor(192, 255, 192) : QColor(0, 160, 0));
    p.drawRect(1, 2, 13, 11);
    p.drawLine(1, 5, 14, 5);
    p.drawLine(6, 2, 6, 13);
    p.drawLine(10, 2, 10, 13);
}

void Computer(QPainter& p, const QColor& screen) {
    p.setPen(Qt::black);
    p.setBrush(QColor(192, 192, 192));
    p.drawRect(1, 1, 13, 9);
    p.setBrush(screen);
    p.drawRect(3, 3, 9, 5);
    p.setBrush(QColor(160, 160, 160));
    p.drawRect(4, 11, 7, 3);
}

void Envelope(QPainter& p, const QColor& fill, const QColor& mark) {
    p.setPen(Qt::black);
    p.setBrush(fill);
    p.drawRect(1, 3, 13, 9);
    p.drawLine(1, 3, 8, 8);
    p.drawLine(14, 3, 8, 8);
    p.setPen(Qt::NoPen);
    p.setBrush(mark);
    p.drawEllipse(10, 9, 5, 5);
}

void Clock(QPainter& p) {
    p.setPen(Qt::black);
    p.setBrush(Qt::white);
    p.drawEllipse(1, 1, 13, 13);
    p.drawLine(8, 8, 8, 3);
    p.drawLine(8, 8, 11, 9);
}

void Key(QPainter& p) {
    p.setPen(QColor(96, 64, 0));
    p.setBrush(QColor(255, 224, 0));
    p.drawEllipse(1, 4, 7, 7);
    p.drawRect(7, 7, 8, 2);
    p.drawRect(12, 9, 2, 3);
}

void Building(QPainter& p) {
    p.setPen(Qt::black);
    p.setBrush(QColor(128, 0, 128));
    p.drawRect(2, 5, 11, 10);
    p.drawRect(5, 1, 5, 4);
    p.setBrush(QColor(255, 255, 128));
    for (int x = 4; x <= 10; x += 3) p.drawRect(x, 8, 1, 2);
}

// Overlays: drawn over the lower left corner of another image.
void Cross(QPainter& p) {
    // Overlays stay within rows 8 to 15 so that the base image shows above them.
    p.setPen(QPen(QColor(255, 0, 0), 2));
    p.drawLine(1, 9, 7, 15);
    p.drawLine(7, 9, 1, 15);
}

void EmptyMark(QPainter& p) {
    p.setPen(QPen(QColor(128, 0, 0), 1));
    p.setBrush(Qt::white);
    p.drawEllipse(0, 8, 7, 7);
    p.drawLine(0, 15, 7, 8);
}

void Question(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 255));
    p.drawEllipse(0, 8, 8, 8);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setPixelSize(8);
    f.setBold(true);
    p.setFont(f);
    p.drawText(QRect(0, 8, 8, 8), Qt::AlignCenter, QStringLiteral("?"));
}

void Dot(QPainter& p, int index) {
    static const std::array<QColor, 8> colours = {QColor(0, 0, 128), QColor(0, 128, 128), QColor(128, 0, 0),
                                                  QColor(0, 128, 0), QColor(128, 0, 128), QColor(192, 192, 192),
                                                  QColor(0, 0, 255), QColor(255, 0, 0)};
    p.setPen(Qt::black);
    // Fallback for strip slots without their own shape: the colour repeats every eight slots, so
    // slots 2 and 10 share dark red.
    p.setBrush(colours[static_cast<size_t>(index) % colours.size()]);
    p.drawEllipse(4, 4, 7, 7);
}

// Strip slot numbers are fixed here; slots missing from the switch get a coloured dot.
void DrawImage(QPainter& p, int index) {
    switch (index) {
    case 0: Folder(p, false); break;
    case 1: Folder(p, true); break;
    case 4: Leaf(p, QColor(255, 255, 255), false); break;
    case 5: Leaf(p, QColor(0, 0, 160), true); break;
    case 8: Computer(p, QColor(0, 128, 128)); break;
    case 12: EmptyMark(p); break;
    case 14: Computer(p, QColor(0, 0, 160)); break;
    case 15: Cross(p); break;
    case 20: Table(p, false); break;
    case 21: Table(p, true); break;
    case 22: Question(p); break;
    case 25: Envelope(p, QColor(255, 255, 192), QColor(255, 0, 0)); break;
    case 26: Envelope(p, QColor(255, 255, 255), QColor(0, 128, 0)); break;
    case 29: Envelope(p, QColor(255, 255, 255), QColor(0, 0, 255)); break;
    case 39: Building(p); break;
    case 40: Clock(p); break;
    case 41: Key(p); break;
    default: Dot(p, index); break;
    }
}

QPixmap Transparent(QPixmap pixmap) {
    pixmap.setMask(pixmap.createMaskFromColor(kOlive, Qt::MaskInColor));
    return pixmap;
}

// A transparent square of `size` pixels, drawn on with antialiasing.
template <class Draw>
QPixmap Painted(int size, Draw draw) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    // The painter must end before the pixmap is returned, or the pixmap would still be in use for
    // painting.
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p);
    p.end();
    return pixmap;
}

QIcon TrayIcon(const QColor& body, const QColor& flash) {
    // A 32-pixel envelope with a round light at its top right; only the two colours differ between
    // the tray states.
    return QIcon(Painted(32, [&](QPainter& p) {
        p.setPen(QPen(Qt::black, 2));
        p.setBrush(body);
        p.drawRect(3, 8, 26, 18);
        p.drawLine(3, 8, 16, 18);
        p.drawLine(29, 8, 16, 18);
        p.setBrush(flash);
        p.drawEllipse(19, 1, 12, 12);
    }));
}

}  // namespace

const QPixmap& MibImageList() {
    // Built once on first use and shared afterwards; each slot is a kImageSize square laid out
    // left to right.
    static const QPixmap strip = [] {
        QPixmap pixmap(kImageCount * kImageSize, kImageSize);
        pixmap.fill(kOlive);
        // No antialiasing is set, so every pixel is either a drawn colour or exactly olive, which
        // is what the colour mask relies on.
        QPainter p(&pixmap);
        for (int i = 0; i < kImageCount; ++i) {
            // save and restore undo each slot's translation and clip, so the offsets do not add
            // up; the clip keeps a shape inside its own square.
            p.save();
            p.translate(i * kImageSize, 0);
            p.setClipRect(0, 0, kImageSize, kImageSize);
            DrawImage(p, i);
            p.restore();
        }
        return pixmap;
    }();
    return strip;
}

QPixmap StripImage(int index) {
    // Out-of-range slots give a null pixmap, which the callers treat as "no image".
    if (index < 0 || index >= kImageCount) return {};
    return Transparent(MibImageList().copy(index * kImageSize, 0, kImageSize, kImageSize));
}

// Maps an overlay number to its strip slot: 1 gives the cross, 2 the empty mark, 3 the question
// mark; anything else gives -1 and no overlay.
int OverlayImage(int overlay) {
    switch (overlay) {
    case 1: return 15;
    case 2: return 12;
    case 3: return 22;
    default: return -1;
    }
}

QIcon NodeIcon(int image, int selectedImage, int overlay) {
    static QHash<quint64, QIcon> made;
    // The key packs image, selected image and overlay into three 16-bit fields, e.g. (4, 5, 1)
    // gives 4<<32 | 5<<16 | 1; values are cut to 16 bits, so -1 becomes 65535.
    const quint64 key = (quint64(quint16(image)) << 32) | (quint64(quint16(selectedImage)) << 16) | quint16(overlay);
    if (auto it = made.constFind(key); it != made.constEnd()) return *it;
    // Draws the overlay over the base at the origin; the overlay's masked background lets the base
    // show through. Without a valid overlay the base comes back unchanged.
    auto composed = [&](int index) {
        QPixmap base = StripImage(index);
        QPixmap over = StripImage(OverlayImage(overlay));
        if (base.isNull() || over.isNull()) return base;
        QPainter p(&base);
        p.drawPixmap(0, 0, over);
        return base;
    };
    QIcon icon;
    // A null base adds no pixmap for that mode, so an icon with neither image is empty yet still
    // cached.
    if (QPixmap normal = composed(image); !normal.isNull()) icon.addPixmap(normal, QIcon::Normal);
    if (QPixmap selected = composed(selectedImage); !selected.isNull()) icon.addPixmap(selected, QIcon::Selected);
    made.insert(key, icon);
    return icon;
}

QIcon ClearIcon() {
    return QIcon(Painted(24, [](QPainter& p) {
        p.setPen(QPen(Qt::black, 1));
        p.setBrush(Qt::white);
        p.drawRect(3, 2, 14, 18);
        p.setPen(QPen(QColor(0, 0, 128), 1));
        for (int y = 6; y <= 16; y += 3) p.drawLine(6, y, 14, y);
        p.setPen(QPen(QColor(220, 0, 0), 3, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(12, 12, 21, 21);
        p.drawLine(21, 12, 12, 21);
    }));
}

QIcon AcknowledgeIcon() {
    return QIcon(Painted(24, [](QPainter& p) {
        p.setPen(QPen(Qt::black, 1));
        p.setBrush(QColor(255, 255, 0));
        p.drawRect(2, 5, 16, 11);
        p.drawLine(2, 5, 10, 11);
        p.drawLine(18, 5, 10, 11);
        p.setPen(QPen(QColor(0, 150, 0), 3, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(11, 17, 15, 21);
        p.drawLine(15, 21, 22, 11);
    }));
}

// The normal tray icon is white with a green light; the alert one is yellow with a red light.
QIcon NormalTrayIcon() { return TrayIcon(QColor(255, 255, 255), QColor(0, 160, 0)); }

QIcon AlertTrayIcon() { return TrayIcon(QColor(255, 255, 0), QColor(255, 0, 0)); }

QPixmap AboutPicture() {
    return Painted(64, [](QPainter& p) {
        p.setPen(QPen(QColor(0, 0, 128), 3));
        p.setBrush(QColor(255, 255, 224));
        p.drawRect(6, 18, 52, 34);
        p.drawLine(6, 18, 32, 38);
        p.drawLine(58, 18, 32, 38);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 0, 0));
        p.drawEllipse(42, 4, 18, 18);
    });
}

}  // namespace pealix
