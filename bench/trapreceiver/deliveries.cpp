// Times the deliveries of the UI thread's loop.
#include "deliveries.h"

#include <QEvent>
#include <QTreeWidget>

#include <chrono>

namespace trapbench {

void TimedApplication::Reset() {
    for (auto& t : times_) t.clear();
}

TimedApplication::Kind TimedApplication::KindOf(const QObject* receiver, const QEvent* event) const {
    if (pump_ && receiver->parent() == pump_) return kPass;
    switch (event->type()) {
    case QEvent::UpdateRequest:
    case QEvent::Paint: return kPaint;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::Close: return kInput;
    case QEvent::Timer:
        // The view lays its items out on a zero timer after the model changed.
        if (tree_ && receiver == tree_) return kLayout;
        return kOther;
    default: return kOther;
    }
}

// A delivery of no kind of its own that paints inside (the frame pacer's
// timer) counts as a paint.
bool TimedApplication::notify(QObject* receiver, QEvent* event) {
    if (!pump_) return QApplication::notify(receiver, event);   // not timing: no cost to the runs measured
    if (depth_ > 0) {
        if (current_ == kOther && event->type() == QEvent::UpdateRequest) current_ = kPaint;
        return QApplication::notify(receiver, event);
    }
    current_ = KindOf(receiver, event);
    const auto start = std::chrono::steady_clock::now();
    ++depth_;
    const bool handled = QApplication::notify(receiver, event);
    --depth_;
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    times_[current_].push_back(took.count());
    return handled;
}

}  // namespace trapbench
