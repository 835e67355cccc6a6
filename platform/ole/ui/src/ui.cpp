// The Qt part of the automation layer.
#include <ole/ui.h>

#include <qtbridge/win32queuepump.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPaintEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace qvole {

// Answers true only when the application object is a QApplication; a QCoreApplication, a
// QGuiApplication or no application at all answers false.
bool HasUserInterface() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

// ---- Drawing

bool CDC::CreateCompatibleDC(CDC*) {
    // The reference context is not consulted. The memory context drops its painter, so it can
    // serve only as the source of a BitBlt; a BitBlt into it answers false.
    memory_ = true;
    painter_ = nullptr;
    return true;
}

// Only stores the pointer, so the caller keeps the bitmap alive while it stays selected.
const CBitmap* CDC::SelectObject(const CBitmap* bitmap) {
    const CBitmap* before = selected_;
    selected_ = bitmap;
    return before;
}

bool CDC::BitBlt(int x, int y, int w, int h, CDC* source, int x0, int y0) {
    // Copying needs a painter on this side and a memory source with a bitmap selected; otherwise
    // nothing is drawn.
    if (!painter_ || !source || !source->memory_ || !source->selected_) return false;
    painter_->drawImage(QPoint(x, y), source->selected_->image(), QRect(x0, y0, w, h));
    return true;
}

// ---- Templates

QRect DialogUnitsToPixels(const QFont& font, int x, int y, int cx, int cy) {
    const QFontMetrics m(font);
    static const QString letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // The advance of the 52 letters over 26 is twice the average width, and (+1)/2 rounds it half
    // up. For example, 364 px / 26 = 14, then (14 + 1) / 2 = 7.
    const int baseX = (m.horizontalAdvance(letters) / 26 + 1) / 2;
    const int baseY = m.height();
    // Multiplies before dividing, so only the result is truncated. With baseX 7, x = 100 gives 700
    // / 4 = 175 px; with baseY 16, y = 13 gives 208 / 8 = 26 px.
    return QRect(x * baseX / 4, y * baseY / 8, cx * baseX / 4, cy * baseY / 8);
}

void BuildTemplate(QWidget* parent, const DialogTemplate& tpl) {
    parent->setFont(tpl.font);
    parent->setFixedSize(DialogUnitsToPixels(tpl.font, 0, 0, tpl.cx, tpl.cy).size());
    for (const DialogItem& item : tpl.items) {
        const QRect at = DialogUnitsToPixels(tpl.font, item.x, item.y, item.cx, item.cy);
        QWidget* w = nullptr;
        switch (item.kind) {
        case DialogItem::Kind::Static: w = new QLabel(QString::fromStdString(item.text), parent); break;
        case DialogItem::Kind::Icon: {
            auto* label = new QLabel(parent);
            // The icon is scaled to the item's rectangle in pixels.
            label->setPixmap(tpl.icon.pixmap(at.size()));
            w = label;
            break;
        }
        case DialogItem::Kind::Button:
        case DialogItem::Kind::DefButton: {
            auto* button = new QPushButton(QString::fromStdString(item.text), parent);
            button->setDefault(item.kind == DialogItem::Kind::DefButton);
            // Only a QDialog parent is closed, and done(id) makes exec() (DoModal) return the
            // item's id. On a property page a button does nothing by itself.
            if (auto* dialog = qobject_cast<QDialog*>(parent)) {
                const int id = item.id;
                QObject::connect(button, &QPushButton::clicked, dialog, [dialog, id] { dialog->done(id); });
            }
            w = button;
            break;
        }
        }
        // Items with the same id, including the default -1, share one object name.
        w->setObjectName(QString("item%1").arg(item.id));
        w->setGeometry(at);
    }
}

CTemplateDialog::CTemplateDialog(const DialogTemplate& tpl, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QString::fromStdString(tpl.caption));
    // A null icon leaves the default window icon.
    if (!tpl.icon.isNull()) setWindowIcon(tpl.icon);
    BuildTemplate(this, tpl);
}

COlePropertyPage::COlePropertyPage(const DialogTemplate& tpl, std::string caption) : caption_(std::move(caption)) {
    BuildTemplate(this, tpl);
}

CPropertyFrame::CPropertyFrame(const std::string& caption, std::vector<COlePropertyPage*> pages, QWidget* parent)
    : QDialog(parent), pages_(pages) {
    setWindowTitle(QString::fromStdString(caption));
    auto* layout = new QVBoxLayout(this);
    auto* tabs = new QTabWidget(this);
    // addTab reparents each page into the tab widget, which is how the frame comes to own and
    // delete them.
    for (COlePropertyPage* page : pages) tabs->addTab(page, QString::fromStdString(page->caption()));
    layout->addWidget(tabs);
    auto* buttons =
        new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
    layout->addWidget(buttons);
    // OK runs every page's OnApply before closing. Cancel closes without applying, and Apply
    // applies and leaves the frame open.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        Apply();
        accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons->button(QDialogButtonBox::Apply), &QPushButton::clicked, this, [this] { Apply(); });
}

void CPropertyFrame::Apply() {
    for (COlePropertyPage* page : pages_) page->OnApply();
}

// ---- The site

CControlSite::CControlSite(COleControl* control, QWidget* parent)
    : QWidget(parent), control_(control), pump_(std::make_unique<qtbridge::Win32QueuePump>()) {
    // The reference taken here is released in the destructor. The site starts in design mode, so
    // the control paints.
    control_->AddRef();
    control_->SetAmbientUserMode(false);
}

CControlSite::~CControlSite() { control_->Release(); }

void CControlSite::SetUserMode(bool userMode) {
    control_->SetAmbientUserMode(userMode);
    // Repaints so that the drawing appears or disappears at once.
    update();
}

void CControlSite::paintEvent(QPaintEvent* event) {
    if (control_->AmbientUserMode()) return;  // invisible at run time
    QPainter painter(this);
    CDC dc(&painter);
    const QRect r = event->rect();
    // RECT's right and bottom are exclusive, while QRect's are inclusive. For example, an update
    // rect at 10 that is 30 wide has right() 39, which becomes 40.
    control_->OnDraw(&dc, RECT{0, 0, width(), height()}, RECT{r.left(), r.top(), r.right() + 1, r.bottom() + 1});
}

}  // namespace qvole
