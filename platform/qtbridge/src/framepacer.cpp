// Holds back window update requests to one per display frame.
#include <qtbridge/framepacer.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <vector>

namespace qtbridge {

// State kept out of the header: one entry per top-level window seen, one shared single-shot timer,
// and the window the pacer is itself delivering to.
struct FramePacer::Windows {
    struct Entry {
        QPointer<QWidget> window;
        QElapsedTimer sinceLetThrough;   // invalid until one went through
        bool held = false;
    };

    std::vector<Entry> entries;
    QTimer timer;
    QWidget* delivering = nullptr;

    // Finds the window's entry or appends one, after dropping entries whose window is gone. The
    // reference holds only until the next push_back.
    Entry& Of(QWidget* window) {
        std::erase_if(entries, [](const Entry& e) { return e.window.isNull(); });
        for (Entry& e : entries)
            if (e.window == window) return e;
        entries.push_back(Entry{window, {}, false});
        return entries.back();
    }
};

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

nanoseconds Elapsed(const QElapsedTimer& t) { return nanoseconds(t.nsecsElapsed()); }

}  // namespace

milliseconds FramePacer::DisplayFrame() {
    qreal rate = 60;
    if (const QScreen* screen = QGuiApplication::primaryScreen(); screen && screen->refreshRate() > 1)
        rate = screen->refreshRate();
    // 60 Hz gives lround(16.67) = 17 ms and 144 Hz gives 7 ms. A rate of 1 or less falls back to
    // 60, and the result stays within 4 to 100 ms.
    return std::clamp(milliseconds(std::lround(1000.0 / rate)), milliseconds(4), milliseconds(100));
}

FramePacer::FramePacer(QObject* parent) : FramePacer(DisplayFrame(), parent) {}

FramePacer::FramePacer(milliseconds frame, QObject* parent)
    : QObject(parent), frame_(frame), windows_(std::make_unique<Windows>()) {
    assert(frame.count() > 0);
    windows_->timer.setSingleShot(true);
    windows_->timer.setTimerType(Qt::PreciseTimer);
    connect(&windows_->timer, &QTimer::timeout, this, &FramePacer::DeliverDue);
    // Filtering on the application sees every object's events, so update requests reach
    // eventFilter before the window handles them.
    QCoreApplication::instance()->installEventFilter(this);
}

// What is held is posted: the windows paint on the loop's next pass.
FramePacer::~FramePacer() {
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
    for (const Windows::Entry& e : windows_->entries)
        if (e.held && e.window)
            QCoreApplication::postEvent(e.window.data(), new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
}

bool FramePacer::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::UpdateRequest || !watched->isWidgetType()) return false;
    auto* window = static_cast<QWidget*>(watched);
    // Lets its own delivery through, so the request sent by DeliverDue is not held again.
    if (!window->isWindow() || window == windows_->delivering) return false;
    Windows::Entry& e = windows_->Of(window);
    // A held window already has a request due: extra ones are swallowed, and DeliverDue sends a
    // single one.
    if (e.held) return true;
    // The first request, or one a frame or more after the last that went through, passes and
    // restarts the window's clock.
    if (!e.sinceLetThrough.isValid() || Elapsed(e.sinceLetThrough) >= frame_) {
        e.sinceLetThrough.start();
        return false;
    }
    e.held = true;
    // One timer serves every window. If it already runs for another window, DeliverDue restarts it
    // for this one. Example: frame 17 ms and 5.3 ms since the last one gives ceil(11.7) = 12 ms.
    if (!windows_->timer.isActive()) {
        const auto left = std::chrono::ceil<milliseconds>(frame_ - Elapsed(e.sinceLetThrough));
        windows_->timer.start(std::max(left, milliseconds(0)));
    }
    return true;
}

// Every held window whose frame has passed paints now; the timer runs on
// for the next one due. A paint may ask for more (and so change the list):
// the due windows are taken first.
void FramePacer::DeliverDue() {
    // The smallest wait among held windows not yet due; max means there is none.
    nanoseconds next = nanoseconds::max();
    std::vector<QPointer<QWidget>> due;
    for (Windows::Entry& e : windows_->entries) {
        if (!e.held || !e.window) continue;
        const nanoseconds left = frame_ - Elapsed(e.sinceLetThrough);
        if (left > nanoseconds(0)) {
            next = std::min(next, left);
            continue;
        }
        e.held = false;
        e.sinceLetThrough.start();
        due.push_back(e.window);
    }
    // Restarted before sending, so a window that a paint causes to be held is still served by the
    // timer.
    if (next != nanoseconds::max()) windows_->timer.start(std::chrono::ceil<milliseconds>(next));
    for (const QPointer<QWidget>& window : due) {
        // A window may be destroyed by an earlier window's paint.
        if (!window) continue;
        windows_->delivering = window.data();
        QEvent request(QEvent::UpdateRequest);
        QCoreApplication::sendEvent(window.data(), &request);
        windows_->delivering = nullptr;
    }
}

}  // namespace qtbridge
