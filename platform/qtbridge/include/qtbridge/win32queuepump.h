// Runs the calling thread's win32-layer message queue from the Qt event loop,
// so that one thread serves both its Qt widgets and its hidden win32 windows
// (window procedures, timers, messages sent from other threads).
//
// Make one pump per thread, on that thread, after the QApplication exists;
// the pump belongs to that thread and must be destroyed there. The pump
// watches the queue's descriptor (QvGetMessageQueueFd) with a QSocketNotifier.
// Each pass takes messages with PeekMessageA(PM_REMOVE) and dispatches them
// with DispatchMessageA until the queue is empty or the pass's budget is
// spent (by default 20 ms or 512 messages), then emits passEnded(). When
// messages remain, the next pass is scheduled through the Qt loop, so input
// and painting are served between passes however long a flood lasts.
// With a spacing, a pass that follows one that emptied the queue starts no
// sooner than that long after it started: messages that trickle in meanwhile
// wait and are worked together (a message after a quiet spell is still
// served at once, and a backlog left by a pass's budget goes on at once).
//
// Messages without a window (thread messages) are taken and dropped, as
// DispatchMessageA does with them. WM_QUIT is taken and reported through
// quitMessage(); the pump keeps running (ending the program is the caller's
// choice).
//
// A window procedure may run a nested Qt event loop (a modal dialog): the
// pump then keeps serving the queue from inside it, as a modal loop of the
// platform would.
#pragma once

#include <qtbridge/export.h>

#include <QObject>

#include <chrono>

class QSocketNotifier;
class QTimer;

namespace qtbridge {

class QTBRIDGE_API Win32QueuePump : public QObject {
    Q_OBJECT

public:
    // The most one pass does before it gives the Qt loop its turn.
    struct Budget {
        std::chrono::milliseconds time{20};
        int messages = 512;
        // The least time from one pass's start to the next one's; 0 runs
        // them back to back. A program whose windows change with every
        // message gives a display frame, so that a flood costs its windows
        // one update a frame rather than one a message.
        std::chrono::milliseconds spacing{0};
    };

    explicit Win32QueuePump(QObject* parent = nullptr);
    Win32QueuePump(Budget budget, QObject* parent = nullptr);
    ~Win32QueuePump() override;

    Win32QueuePump(const Win32QueuePump&) = delete;
    Win32QueuePump& operator=(const Win32QueuePump&) = delete;

    // False when the queue's descriptor could not be had (no notifier runs;
    // runPass still works when called).
    bool isWatching() const;

    // Runs one pass now and emits passEnded(). Answers the number of
    // messages dispatched. Tests call it to step the queue themselves.
    int runPass();

signals:
    // After every pass, whether or not it found messages.
    void passEnded();
    // A WM_QUIT was taken from the queue.
    void quitMessage(int exitCode);

private:
    void OnReadable();
    void OnContinue();
    bool MessagesWaiting() const;
    std::chrono::milliseconds UntilNextPass() const;

    Budget budget_;
    QSocketNotifier* notifier_ = nullptr;
    QTimer* continuation_ = nullptr;
    bool inPass_ = false;
    std::chrono::steady_clock::time_point lastPassStart_{};
    bool lastPassEmptied_ = true;
};

}  // namespace qtbridge
