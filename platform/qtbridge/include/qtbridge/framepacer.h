// Paints every window of the program at most once per display frame.
//
// Qt paints a window when its loop handles the window's update request: one
// is posted after the first update() of a loop pass, and one is sent at once
// by repaint(). A window that changes with every message of a flood would
// so paint on every pass of the queue pump, and each paint of a large window
// costs more than the message did. The pacer, an event filter of the
// application, holds back a window's update request that comes less than a
// frame after the last one it let through, and delivers it once the frame
// has passed; requests that come meanwhile join it (the window's dirty
// region grows, nothing is lost).
//
// Only painting waits: what the widgets hold (texts, counts, items, enabled
// states) is current at every moment, and a window's first paint (its
// exposure) and paints after a resize are not held. Make one pacer on the
// thread of the QApplication, after it exists; it must be destroyed on that
// thread, and delivers what it holds when destroyed.
#pragma once

#include <qtbridge/export.h>

#include <QObject>

#include <chrono>
#include <memory>

namespace qtbridge {

class QTBRIDGE_API FramePacer : public QObject {
    Q_OBJECT

public:
    // The frame of the primary screen's refresh rate (60 Hz without one),
    // no shorter than 4 ms and no longer than 100 ms.
    static std::chrono::milliseconds DisplayFrame();

    explicit FramePacer(QObject* parent = nullptr);
    // `frame` must be positive.
    explicit FramePacer(std::chrono::milliseconds frame, QObject* parent = nullptr);
    ~FramePacer() override;

    FramePacer(const FramePacer&) = delete;
    FramePacer& operator=(const FramePacer&) = delete;

    std::chrono::milliseconds Frame() const { return frame_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Windows;

    void DeliverDue();

    std::chrono::milliseconds frame_;
    std::unique_ptr<Windows> windows_;
};

}  // namespace qtbridge
