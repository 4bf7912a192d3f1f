/*
 * Raises a real SIGTERM in the test process and checks that the callback waits for the Qt event
 * loop, and that leaving the scope puts the default action back.
 */
#include "shared/platform/exit_signals.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <csignal>

using namespace zarvelin;

TEST(ExitSignals, TerminationRunsTheCallbackOnTheEventLoop) {
  int calls = 0;
  {
    TExitSignals handlers([&] { ++calls; });
    ASSERT_TRUE(handlers.Installed());
    // A second instance does not take the handlers away.
    TExitSignals second([] {});
    EXPECT_FALSE(second.Installed());

    ::raise(SIGTERM);
    EXPECT_EQ(calls, 0) << "nothing runs inside the handler";
    QElapsedTimer limit;
    limit.start();
    // The five second limit turns a lost notification into a failed check instead of a hang.
    while (calls == 0 && limit.elapsed() < 5000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    EXPECT_EQ(calls, 1);
  }
  // The default action is back.
  struct sigaction now {};
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}
