/*
 * Tests the recording message-box port: it records each box in order with its kind, caption and
 * text, answers questions from its script and then with OK, empties on Clear, and on destruction
 * uninstalls itself only while still current. Calls go through MessageBoxPort::Current() as
 * program code would.
 */
#include "qtapp.h"

#include <qtbridge/recordingmessageboxport.h>

#include <gtest/gtest.h>

namespace {

using qtbridge::MessageBoxPort;
using qtbridge::RecordingMessageBoxPort;
using Kind = RecordingMessageBoxPort::Kind;

TEST(RecordingMessageBoxPortTest, RecordsEveryBoxAndAnswersFromScript) {
    TestApp();
    RecordingMessageBoxPort port;
    ASSERT_EQ(&MessageBoxPort::Current(), &port);
    // One scripted false: the first Question answers Cancel, the second falls back to OK.
    port.ScriptAnswer(false);

    MessageBoxPort::Current().Information(nullptr, "Info", "done");
    MessageBoxPort::Current().Error(nullptr, "Oops", "failed : 5");
    EXPECT_FALSE(MessageBoxPort::Current().Question(nullptr, "Ask", "sure?"));
    EXPECT_TRUE(MessageBoxPort::Current().Question(nullptr, "Ask", "again?")) << "default is OK";

    const auto& boxes = port.Boxes();
    ASSERT_EQ(boxes.size(), 4u);
    struct Expected {
        Kind kind;
        const char* caption;
        const char* text;
    };
    const Expected expected[] = {{Kind::Information, "Info", "done"},
                                 {Kind::Error, "Oops", "failed : 5"},
                                 {Kind::Question, "Ask", "sure?"},
                                 {Kind::Question, "Ask", "again?"}};
    for (size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_EQ(boxes[i].kind, expected[i].kind) << i;
        EXPECT_EQ(boxes[i].caption, expected[i].caption) << i;
        EXPECT_EQ(boxes[i].text, expected[i].text) << i;
    }
    port.Clear();
    EXPECT_TRUE(port.Boxes().empty());
}

TEST(RecordingMessageBoxPortTest, DestructionRestoresTheDefaultPort) {
    TestApp();
    MessageBoxPort* standard = &MessageBoxPort::Current();
    {
        RecordingMessageBoxPort outer;
        {
            RecordingMessageBoxPort inner;
            EXPECT_EQ(&MessageBoxPort::Current(), &inner);
            // With outer installed over inner, inner's destructor finds another port current and
            // leaves it alone.
            MessageBoxPort::Install(&outer);
        }
        EXPECT_EQ(&MessageBoxPort::Current(), &outer) << "inner was no longer installed";
    }
    // Outer was current when destroyed, so the port from before both comes back.
    EXPECT_EQ(&MessageBoxPort::Current(), standard);
}

}  // namespace
