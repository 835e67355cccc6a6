// A MessageBoxPort for tests: shows nothing, records every box, and answers
// questions from a script.
//
// It installs itself on construction and, if still installed, restores the
// default port on destruction.
#pragma once

#include <qtbridge/messageboxport.h>

#include <deque>
#include <vector>

namespace qtbridge {

class RecordingMessageBoxPort : public MessageBoxPort {
public:
    enum class Kind { Information, Error, Question };

    struct Box {
        Kind kind;
        QString caption;
        QString text;
    };

    RecordingMessageBoxPort();
    ~RecordingMessageBoxPort() override;

    RecordingMessageBoxPort(const RecordingMessageBoxPort&) = delete;
    RecordingMessageBoxPort& operator=(const RecordingMessageBoxPort&) = delete;

    void Information(QWidget* parent, const QString& caption, const QString& text) override;
    void Error(QWidget* parent, const QString& caption, const QString& text) override;
    // Answers the oldest scripted answer, or OK when none is left.
    bool Question(QWidget* parent, const QString& caption, const QString& text) override;

    // Appends an answer for a later Question (true for OK).
    void ScriptAnswer(bool ok);

    // Every box shown since construction or the last Clear, oldest first.
    const std::vector<Box>& Boxes() const { return boxes_; }
    void Clear();

private:
    std::vector<Box> boxes_;
    std::deque<bool> answers_;
};

}  // namespace qtbridge
