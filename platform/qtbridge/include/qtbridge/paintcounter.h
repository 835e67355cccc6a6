// Counts the paint events one widget gets, for tests and benchmarks that
// show how often a window draws. Watches from construction; the widget must
// outlive it.
#pragma once

#include <QEvent>
#include <QObject>
#include <QWidget>

namespace qtbridge {

class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) : widget_(widget) { widget->installEventFilter(this); }
    ~PaintCounter() override { widget_->removeEventFilter(this); }
    PaintCounter(const PaintCounter&) = delete;
    PaintCounter& operator=(const PaintCounter&) = delete;

    long paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }

private:
    QWidget* widget_;
};

}  // namespace qtbridge
