// A small status bar of fixed-width panels, each with a text or drawn by its
// owner: the owner's handler gets the panel's rectangle and paints with the
// painter of the bar's paint event (ActivePainter()).
#pragma once

#include <QWidget>

#include <functional>
#include <vector>

class QPainter;

namespace treelume {

class TStatusBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kGap = 2;   // between panels

    struct Panel {
        int width = 50;       // -1: what the other panels leave
        QString text;
        bool ownerDrawn = false;
    };
    using DrawPanel = std::function<void(TStatusBar* bar, int index, const QRect& rect)>;

    explicit TStatusBar(QWidget* parent = nullptr);

    // Panels from the left.
    void SetPanels(std::vector<Panel> panels);
    int PanelCount() const { return static_cast<int>(panels_.size()); }
    Panel& PanelAt(int index) { return panels_.at(index); }
    const Panel& PanelAt(int index) const { return panels_.at(index); }
    // Sets a panel's text and asks for a repaint when it changed.
    void SetPanelText(int index, const QString& text);
    // The rectangle of a panel inside the bar, inside its bevel.
    QRect PanelRect(int index) const;
    int PanelWidth(int index) const;
    void SetOnDrawPanel(DrawPanel handler) { onDrawPanel_ = std::move(handler); }

    // The painter of the running paint event; nullptr outside it.
    QPainter* ActivePainter() const { return painter_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<Panel> panels_;
    DrawPanel onDrawPanel_;
    QPainter* painter_ = nullptr;
};

}  // namespace treelume
