// Serves the thread's win32-layer queue from the Qt loop in bounded passes.
#include <qtbridge/win32queuepump.h>

#include <win32/window.h>

#include <QSocketNotifier>
#include <QTimer>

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

Win32QueuePump::~Win32QueuePump() = default;

bool Win32QueuePump::isWatching() const { return notifier_ != nullptr; }

bool Win32QueuePump::MessagesWaiting() const {
    MSG msg;
    return PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE) != FALSE;
}

int Win32QueuePump::runPass() {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + budget_.time;
    int dispatched = 0;
    MSG msg;
    while (dispatched < budget_.messages && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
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
// serve its other sources (input, paint, posted events) between passes.
void Win32QueuePump::OnReadable() {
    if (notifier_) notifier_->setEnabled(false);
    OnContinue();
}

void Win32QueuePump::OnContinue() {
    runPass();
    if (MessagesWaiting()) {
        continuation_->start();
    } else if (notifier_) {
        notifier_->setEnabled(true);
    }
}

}  // namespace qtbridge
