// The control's pictures, dialog templates, property page, drawing, verbs
// and about box.
#include <vendraxctrl.h>
#include <vendraxui.h>

#include <ole/dispatch.h>

#include <QPainter>

using namespace qvole;

namespace {

// The project's own picture: an agent box sending a signal.
QImage DrawPicture(int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(QColor(0xC0, 0xC0, 0xC0));
    QPainter p(&image);
    // Drawing uses a 32-unit grid scaled to the requested size; for size 64 the scale is 2 and the
    // box covers pixels 6 to 42 across and 28 to 56 down.
    const double s = size / 32.0;
    p.scale(s, s);
    p.setPen(Qt::black);
    p.setBrush(QColor(0x00, 0x40, 0x80));
    p.drawRect(3, 14, 18, 14);
    p.setBrush(QColor(0x00, 0xC0, 0x40));
    p.drawRect(6, 18, 3, 3);
    p.drawRect(11, 18, 3, 3);
    p.setPen(QPen(QColor(0xC0, 0x00, 0x00), 2));
    p.setBrush(Qt::NoBrush);
    // Qt angles are in sixteenths of a degree, so 90 * 16 draws a quarter arc counter-clockwise
    // from the three o'clock position.
    p.drawArc(14, 3, 16, 16, 0, 90 * 16);
    p.drawArc(18, 7, 8, 8, 0, 90 * 16);
    return image;
}

QFont DialogFont() {
    QFont f("Sans Serif");
    f.setPointSize(8);
    return f;
}

}  // namespace

const CBitmap& VendraxBitmap202() {
    // Drawn once on first use and shared by every OnDraw after that.
    static const CBitmap kBitmap(DrawPicture(32));
    return kBitmap;
}

// Unlike the bitmap, the icon is drawn again on every call.
QIcon VendraxIcon1() { return QIcon(QPixmap::fromImage(DrawPicture(32))); }

DialogTemplate VendraxAboutTemplate() {
    using K = DialogItem::Kind;
    DialogTemplate t{"About VDFrameworkX Control", 217, 55, DialogFont(), {}, VendraxIcon1()};
    t.items = {{K::Icon, 1, "", 10, 10, 20, 20},
               {K::Static, -1, "VDFrameworkX Control, version 1.0", 40, 10, 119, 8},
               {K::Static, -1, "An agent control of the Quorvix suite", 40, 25, 119, 8},
               {K::DefButton, 1, "OK", 176, 10, 32, 14}};
    return t;
}

DialogTemplate VendraxPageTemplate() {
    DialogTemplate t{"", 153, 79, DialogFont(), {}, {}};
    t.items = {{DialogItem::Kind::Static, -1, "Wizards currently not supported", 10, 36, 133, 8}};
    return t;
}

CVDFrameworkXPropPage::CVDFrameworkXPropPage() : COlePropertyPage(VendraxPageTemplate(), kVendraxPageCaption) {}

void CVDFrameworkXCtrl::OnDraw(CDC* dc, const RECT&, const RECT&) {
    // Through a memory context, at the origin whatever the bounds.
    const CBitmap& bitmap = VendraxBitmap202();
    CDC memory;
    memory.CreateCompatibleDC(dc);
    const CBitmap* before = memory.SelectObject(&bitmap);
    // Both rectangles are ignored; the picture is copied at its own 32 by 32 size.
    dc->BitBlt(0, 0, bitmap.width(), bitmap.height(), &memory, 0, 0);
    // The previous object is selected back before `memory` is destroyed, so the shared bitmap is
    // not left selected in it.
    memory.SelectObject(before);
}

HRESULT CVDFrameworkXCtrl::DoVerb(LONG verb) {
    if (verb == OLEIVERB_PRIMARY) return S_OK;  // editing an invisible control shows nothing
    // Only the properties verb goes further; every other verb returns E_NOTIMPL.
    if (verb != OLEIVERB_PROPERTIES) return E_NOTIMPL;
    if (!HasUserInterface()) {
        FireError(E_FAIL, kNoUserInterface);
        return E_FAIL;
    }
    CPropertyFrame frame("VDFrameworkX Control Properties", {new CVDFrameworkXPropPage()});
    // exec blocks until the frame closes.
    frame.exec();
    return S_OK;
}

void CVDFrameworkXCtrl::AboutBox() {
    // Without a user interface the failure is thrown as a dispatch exception rather than returned.
    if (!HasUserInterface()) throw DispException{E_FAIL, kNoUserInterface};
    CTemplateDialog dialog(VendraxAboutTemplate());
    dialog.DoModal();
}
