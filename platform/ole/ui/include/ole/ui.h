// The Qt Widgets part of the automation layer (libqvoleui.so): drawing
// contexts and bitmaps for a control's OnDraw, dialogs and property pages
// built from dialog templates in dialog units, the property frame, and the
// control site that shows a control in a Qt program.
//
// Everything here needs a QApplication; HasUserInterface() tells whether the
// process has one. Members run on the GUI thread.
#pragma once

#include <ole/control.h>

#include <QDialog>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

namespace qvole {

// A QApplication exists in this process.
QV_EXPORT bool HasUserInterface();

// A bitmap over a QImage.
class QV_EXPORT CBitmap {
public:
    CBitmap() = default;
    explicit CBitmap(QImage image) : image_(std::move(image)) {}
    const QImage& image() const { return image_; }
    int width() const { return image_.width(); }
    int height() const { return image_.height(); }

private:
    QImage image_;
};

// A drawing context over a QPainter, or a memory context holding a bitmap.
class QV_EXPORT CDC {
public:
    explicit CDC(QPainter* painter = nullptr) : painter_(painter) {}
    // A memory context, as CreateCompatibleDC makes one.
    bool CreateCompatibleDC(CDC* reference);
    // Selects a bitmap into a memory context; the one selected before.
    const CBitmap* SelectObject(const CBitmap* bitmap);
    // Copies (x0, y0, w, h) of `source`'s bitmap to (x, y) here.
    bool BitBlt(int x, int y, int w, int h, CDC* source, int x0, int y0);
    QPainter* painter() const { return painter_; }

private:
    QPainter* painter_ = nullptr;
    const CBitmap* selected_ = nullptr;
    bool memory_ = false;
};

// One item of a dialog template, in dialog units.
struct DialogItem {
    enum class Kind { Static, Icon, Button, DefButton };
    Kind kind = Kind::Static;
    int id = -1;
    std::string text;
    int x = 0, y = 0, cx = 0, cy = 0;
};

struct DialogTemplate {
    std::string caption;
    int cx = 0, cy = 0;
    QFont font;
    std::vector<DialogItem> items;
    QIcon icon;  // for Icon items
};

// Dialog units to pixels with the font's base units (the average width of
// the letters, the line height): x * base width / 4, y * base height / 8.
QV_EXPORT QRect DialogUnitsToPixels(const QFont& font, int x, int y, int cx, int cy);
// Builds the template's items as children of `parent`, sized to it;
// buttons close a QDialog parent with their id.
QV_EXPORT void BuildTemplate(QWidget* parent, const DialogTemplate& tpl);

// A modal dialog from a template (an about box).
class QV_EXPORT CTemplateDialog : public QDialog {
public:
    explicit CTemplateDialog(const DialogTemplate& tpl, QWidget* parent = nullptr);
    int DoModal() { return exec(); }
};

// A property page from a template, under its caption.
class QV_EXPORT COlePropertyPage : public QWidget {
public:
    COlePropertyPage(const DialogTemplate& tpl, std::string caption);
    const std::string& caption() const { return caption_; }
    // Apply and OK; the page exchanges nothing unless it overrides this.
    virtual void OnApply() {}

private:
    std::string caption_;
};

// The property frame: a tab per page, OK, Cancel and Apply.
class QV_EXPORT CPropertyFrame : public QDialog {
public:
    // The frame owns the pages.
    CPropertyFrame(const std::string& caption, std::vector<COlePropertyPage*> pages, QWidget* parent = nullptr);
    void Apply();

private:
    std::vector<COlePropertyPage*> pages_;
};

// Shows a control in a Qt program. Design mode (UserMode false) paints the
// control through its OnDraw; run mode paints nothing. The site's thread's
// win32 queue runs through a Win32QueuePump while the site lives.
class QV_EXPORT CControlSite : public QWidget {
public:
    explicit CControlSite(COleControl* control, QWidget* parent = nullptr);  // adds a reference
    ~CControlSite() override;
    void SetUserMode(bool userMode);
    HRESULT DoVerb(LONG verb) { return control_->DoVerb(verb); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    COleControl* control_;
    std::unique_ptr<QObject> pump_;
};

}  // namespace qvole
