// The application of the trap receiver's benchmark: it times every event
// the UI thread's loop delivers (not the ones sent from inside another) and
// keeps the times by kind, so that a run can say what held the loop longest
// while input waited.
#pragma once

#include <QApplication>

#include <array>
#include <vector>

namespace trapbench {

class TimedApplication : public QApplication {
public:
    enum Kind { kPass, kLayout, kPaint, kInput, kOther, kKinds };
    static constexpr std::array<const char*, kKinds> kNames = {"pump pass", "tree layout", "paint", "input",
                                                               "other"};

    TimedApplication(int& argc, char** argv) : QApplication(argc, argv) {}

    // What a delivery to `pump`'s own timers and notifiers is: a pass.
    void SetPump(const QObject* pump) { pump_ = pump; }
    void SetTree(const QObject* tree) { tree_ = tree; }
    // Forgets what was timed so far.
    void Reset();
    // The deliveries of one kind so far, in milliseconds.
    const std::vector<double>& Times(Kind kind) const { return times_[kind]; }

    bool notify(QObject* receiver, QEvent* event) override;

private:
    Kind KindOf(const QObject* receiver, const QEvent* event) const;

    const QObject* pump_ = nullptr;
    const QObject* tree_ = nullptr;
    int depth_ = 0;
    Kind current_ = kOther;
    std::array<std::vector<double>, kKinds> times_;
};

}  // namespace trapbench
