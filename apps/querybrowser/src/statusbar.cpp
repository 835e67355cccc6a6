// Fixed-width panels with a sunken bevel, drawn in the bar's paint event.
#include "statusbar.h"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

namespace treelume {
namespace {

// Thickness of the sunken frame around each panel; PanelRect returns the area inside it.
constexpr int kBevel = 1;

}  // namespace

TStatusBar::TStatusBar(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAutoFillBackground(true);
}

void TStatusBar::SetPanels(std::vector<Panel> panels) {
    panels_ = std::move(panels);
    // The whole bar is repainted because new widths can move every panel.
    update();
}

void TStatusBar::SetPanelText(int index, const QString& text) {
    Panel& p = panels_.at(index);
    if (p.text == text) return;
    p.text = text;
    // Only this panel's rectangle is invalidated, so the other panels are not redrawn.
    update(PanelRect(index));
}

int TStatusBar::PanelWidth(int index) const {
    // A negative width takes the room the others leave; other negative widths count as 0. For
    // example, width 300 with panels {50, -1, 80} gives 300-1-50-80-2*2-1 = 164.
    if (panels_[index].width >= 0) return panels_[index].width;
    int rest = width() - kBevel;
    for (int i = 0; i < PanelCount(); ++i)
        if (i != index) rest -= std::max(panels_[i].width, 0);
    return std::max(rest - kGap * (PanelCount() - 1) - kBevel, 0);
}

QRect TStatusBar::PanelRect(int index) const {
    int left = kBevel;
    // Panel 0 starts just inside the left bevel; each earlier panel adds its width plus kGap.
    for (int i = 0; i < index; ++i) left += PanelWidth(i) + kGap;
    return QRect(left, kBevel + 1, PanelWidth(index), height() - 2 * kBevel - 1);
}

QSize TStatusBar::sizeHint() const { return QSize(200, fontMetrics().height() + 6); }

void TStatusBar::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    // ActivePainter() returns this painter only while the loop runs; it is cleared at the end
    // because the painter dies with this call.
    painter_ = &painter;
    for (int i = 0; i < PanelCount(); ++i) {
        QRect r = PanelRect(i);
        // Lights may stand past a narrow panel's edge: owner-drawn panels
        // are drawn whenever any part of the bar is.
        if (!panels_[i].ownerDrawn && !event->rect().intersects(r.adjusted(-kBevel, -kBevel, kBevel, kBevel))) continue;
        // Dark top and left lines with light bottom and right lines give the sunken look.
        QRect frame = r.adjusted(-kBevel, -kBevel, kBevel - 1, kBevel - 1);
        painter.setPen(palette().color(QPalette::Dark));
        painter.drawLine(frame.topLeft(), frame.topRight());
        painter.drawLine(frame.topLeft(), frame.bottomLeft());
        painter.setPen(palette().color(QPalette::Light));
        painter.drawLine(frame.bottomLeft(), frame.bottomRight());
        painter.drawLine(frame.topRight(), frame.bottomRight());
        if (panels_[i].ownerDrawn) {
            // With no handler set, an owner-drawn panel shows only its frame and never its text.
            if (onDrawPanel_) onDrawPanel_(this, i, r);
            continue;
        }
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(r.adjusted(2, 0, -1, 0), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                         panels_[i].text);
    }
    painter_ = nullptr;
}

}  // namespace treelume
