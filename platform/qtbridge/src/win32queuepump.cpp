// Serves the thread's win32-layer queue from the Qt loop in bounded passes.
#include <qtbridge/win32queuepump.h>

#include <win32/window.h>

#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cassert>
#include <chrono>

namespace qtbridge {

Win32QueuePump::Win32QueuePump(QObject* parent) : Win32QueuePump(Budget{}, parent) {}

Win32QueuePump::Win32QueuePump(Budget budget, QObject* parent)
    : QObject(parent), budget_(budget), continuation_(new QTimer(this)) {
    continuation_->setSingleShot(true);
    continuation_->setInterval(0);
    connect(continuation_, &QTimer::timeout, this, &Win32QueuePump::OnContinue);
    int fd = QvGetMessageQueueFd();
    if (fd >= 0) {
        notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, &Win32QueuePump::OnReadable);
    }
    // Messages posted before the pump existed are not missed.
    if (MessagesWaiting()) continuation_->start();
}

// The queue it serves is its thread's: it is made, run and ended there.
Win32QueuePump::~Win32QueuePump() { assert(QThread::currentThread() == thread()); }

bool Win32QueuePump::isWatching() const { return notifier_ != nullptr; }

// A pass cut short by its budget is followed at once: the spacing gathers
// messages that trickle in, it never holds back a backlog.
std::chrono::milliseconds Win32QueuePump::UntilNextPass() const {
    const bool first = lastPassStart_ == std::chrono::steady_clock::time_point{};
    if (budget_.spacing.count() <= 0 || !lastPassEmptied_ || first) return std::chrono::milliseconds(0);
    const auto since = std::chrono::steady_clock::now() - lastPassStart_;
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(budget_.spacing - since), std::chrono::milliseconds(0));
}

bool Win32QueuePump::MessagesWaiting() const {
    MSG msg;
    return PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE) != FALSE;
}

int Win32QueuePump::runPass() {
    assert(QThread::currentThread() == thread());
    using Clock = std::chrono::steady_clock;
    lastPassStart_ = Clock::now();
    const auto deadline = lastPassStart_ + budget_.time;
    int dispatched = 0;
    MSG msg;
    lastPassEmptied_ = false;
    while (dispatched < budget_.messages) {
        if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            lastPassEmptied_ = true;
            break;
        }
        ++dispatched;
        if (msg.message == WM_QUIT)
            emit quitMessage(static_cast<int>(msg.wParam));
        else
            DispatchMessageA(&msg);
        if (Clock::now() >= deadline) break;
    }
    emit passEnded();
    return dispatched;
}

// The descriptor is level-triggered: while messages remain it would wake the
// loop at once. Leaving it off and continuing by a zero timer lets the loop
// serve its other sources (input, paint, posted events) between passes. A
// pass that empties the queue leaves it on: switching it costs the loop a
// wake-up of its own each time, twice for every message of a conversation.
void Win32QueuePump::OnReadable() {
    // A window procedure runs a nested loop: the queue waits for its pass.
    if (inPass_) {
        notifier_->setEnabled(false);
        return;
    }
    if (const std::chrono::milliseconds wait = UntilNextPass(); wait.count() > 0) {
        notifier_->setEnabled(false);
        continuation_->start(wait);
        return;
    }
    OnContinue();
}

void Win32QueuePump::OnContinue() {
    inPass_ = true;
    runPass();
    inPass_ = false;
    const bool waiting = MessagesWaiting();
    if (notifier_) notifier_->setEnabled(!waiting);
    if (waiting) continuation_->start(UntilNextPass());
}

}  // namespace qtbridge
