// The exit signals reach the program's own exit routine through its event
// loop, and get their default action back once the routine's owner is gone.
#include <qtbridge/exitsignals.h>

#include "qtapp.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <QObject>

#include <csignal>
#include <memory>

namespace {

bool DefaultAction(int sig) {
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    return now.sa_handler == SIG_DFL;
}

TEST(ExitSignals, EachRunsTheExitRoutineFromTheEventLoopUntilItsOwnerIsGone) {
    TestApp();
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        auto owner = std::make_unique<QObject>();
        int exits = 0;
        ASSERT_TRUE(qtbridge::RouteExitSignals(owner.get(), [&] { ++exits; }));
        ASSERT_EQ(raise(sig), 0);
        EXPECT_EQ(exits, 0) << "ran inside the signal handler";
        EXPECT_TRUE(qvtest::WaitUntil([&] {
            QCoreApplication::processEvents();
            return exits > 0;
        }));
        EXPECT_EQ(exits, 1);
        owner.reset();
        EXPECT_TRUE(DefaultAction(SIGTERM) && DefaultAction(SIGINT) && DefaultAction(SIGHUP));
    }
}

}  // namespace
