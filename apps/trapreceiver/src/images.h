// The program's pictures, drawn by the program itself: the 44-image strip of
// tree icons (16 by 16, olive as the transparent colour), the two tray icons
// and the about box's picture.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace pealix {

constexpr int kImageCount = 44;
constexpr int kImageSize = 16;

// The strip: kImageCount images side by side, olive (128, 128, 0) where
// transparent. The same pixmap on every call.
const QPixmap& MibImageList();

// One image of the strip with olive made transparent; -1 or an index out of
// range gives an empty pixmap.
QPixmap StripImage(int index);

// Overlay indices 1, 2 and 3 show images 15, 12 and 22; others none.
int OverlayImage(int overlay);

// A tree node's icon: the image in its normal mode and the selected image
// in its selected mode, each with the overlay painted on. Made once per
// combination and kept.
QIcon NodeIcon(int image, int selectedImage, int overlay);

// The console's two buttons: clear and acknowledge.
QIcon ClearIcon();
QIcon AcknowledgeIcon();

QIcon NormalTrayIcon();
QIcon AlertTrayIcon();
QPixmap AboutPicture();

}  // namespace pealix
