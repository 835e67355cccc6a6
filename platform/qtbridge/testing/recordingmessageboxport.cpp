// The recording message-box port of tests.
#include <qtbridge/recordingmessageboxport.h>

namespace qtbridge {

// Installing here makes every call through MessageBoxPort::Current() land in this recorder instead
// of showing a box.
RecordingMessageBoxPort::RecordingMessageBoxPort() { Install(this); }

RecordingMessageBoxPort::~RecordingMessageBoxPort() {
    // Uninstalls only when still current, so a port installed later stays in place; passing null
    // gives back the default port, as the destruction test checks.
    if (&Current() == this) Install(nullptr);
}

void RecordingMessageBoxPort::Information(QWidget*, const QString& caption, const QString& text) {
    boxes_.push_back({Kind::Information, caption, text});
}

void RecordingMessageBoxPort::Error(QWidget*, const QString& caption, const QString& text) {
    boxes_.push_back({Kind::Error, caption, text});
}

bool RecordingMessageBoxPort::Question(QWidget*, const QString& caption, const QString& text) {
    boxes_.push_back({Kind::Question, caption, text});
    // With no scripted answer left, a question counts as answered OK.
    if (answers_.empty()) return true;
    bool ok = answers_.front();
    answers_.pop_front();
    return ok;
}

void RecordingMessageBoxPort::ScriptAnswer(bool ok) { answers_.push_back(ok); }

// Clear also drops scripted answers not yet used.
void RecordingMessageBoxPort::Clear() {
    boxes_.clear();
    answers_.clear();
}

}  // namespace qtbridge
