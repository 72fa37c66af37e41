/*
 * Checks how cancellation spreads through a tree of tokens and how it reaches waiters, callbacks
 * and sleepers. A wait returns true when the token was cancelled and false when its time ran out,
 * so the long limits only bound a failing run. The threaded tests join before they finish.
 */
#include "base/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Cancel, ChildrenFollowTheirParentButNotTheOtherWay) {
  base::Token root = base::Token::Root();
  base::Token child = root.Child();
  base::Token grandchild = child.Child();
  grandchild.Cancel();
  EXPECT_TRUE(grandchild.Cancelled());
  EXPECT_FALSE(child.Cancelled());
  root.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(base::Is(child.Err(), base::ErrCanceled));
}

TEST(Cancel, DefaultTokenIsNeverCancelled) {
  base::Token never;
  // A default token has no state to cancel, so this call must change nothing and the wait below
  // must run out.
  never.Cancel();
  EXPECT_FALSE(never.Cancelled());
  EXPECT_FALSE(never.Err());
  EXPECT_FALSE(never.Wait(1ms));
}

TEST(Cancel, DeadlineCancelsAndRunsCallbacks) {
  base::Token root = base::Token::Root();
  base::Token t = root.WithTimeout(20ms);
  std::atomic<bool> fired{false};
  auto cb = t.OnCancel([&] { fired = true; });
  EXPECT_TRUE(t.Wait(5s));
  EXPECT_TRUE(base::Is(t.Err(), base::ErrDeadlineExceeded));
  // The wait may return before the callback has run on another thread, so this polls for up to
  // about half a second.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
  EXPECT_FALSE(root.Cancelled());
  // A child of a deadline token reports the deadline too.
  EXPECT_TRUE(base::Is(t.Child().Err(), base::ErrDeadlineExceeded));
}

TEST(Cancel, CancelWakesAWaiterOnAnotherThread) {
  base::Token t = base::Token::Root();
  std::thread th([&] {
    std::this_thread::sleep_for(10ms);
    t.Cancel();
  });
  EXPECT_TRUE(t.Wait(10s));
  th.join();
}

TEST(Cancel, CallbackOnAlreadyCancelledRunsAtOnce) {
  base::Token t = base::Token::Root();
  t.Cancel();
  int runs = 0;
  auto cb = t.OnCancel([&] { ++runs; });
  t.Cancel();
  EXPECT_EQ(runs, 1);
}

TEST(Cancel, UnregisteredCallbackNeverRuns) {
  base::Token t = base::Token::Root();
  int runs = 0;
  {
    // The returned handle owns the registration: leaving this block destroys it, and the later
    // cancel finds nothing to run.
    auto cb = t.OnCancel([&] { ++runs; });
  }
  t.Cancel();
  EXPECT_EQ(runs, 0);
}

TEST(Cancel, FromStopTokenFollowsAJthread) {
  std::atomic<bool> saw{false};
  {
    // The jthread destructor requests a stop and then joins, so `saw` is written before it is read
    // below.
    std::jthread th([&](std::stop_token st) {
      base::Token t = base::Token::FromStopToken(st);
      saw = t.Wait(10s);
    });
  }
  EXPECT_TRUE(saw);
}

TEST(Cancel, SleepForReportsInterruption) {
  base::Token t = base::Token::Root();
  EXPECT_TRUE(base::SleepFor(t, 1ms));
  t.Cancel();
  EXPECT_FALSE(base::SleepFor(t, 10s));
}

}  // namespace
