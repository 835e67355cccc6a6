// The control's user interface: its resources, property page and about box
// (Qt; needs a QApplication).
#pragma once

#include <ole/ui.h>

#include <string>

// String 200: the property page's caption.
inline constexpr const char* kVendraxPageCaption = "General";

// Bitmap 202: the 32 by 32 picture OnDraw shows.
QV_EXPORT const qvole::CBitmap& VendraxBitmap202();
// Icon 1: the about box's icon.
QV_EXPORT QIcon VendraxIcon1();
// Dialog 1 (the about box) and dialog 200 (the property page).
QV_EXPORT qvole::DialogTemplate VendraxAboutTemplate();
QV_EXPORT qvole::DialogTemplate VendraxPageTemplate();

class QV_EXPORT CVDFrameworkXPropPage : public qvole::COlePropertyPage {
public:
    CVDFrameworkXPropPage();
};
