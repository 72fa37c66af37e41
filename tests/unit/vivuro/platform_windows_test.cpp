// How the console program on Windows turns each way the system asks it to
// stop into a cancellation: the event table, the bounded wait of the close
// handler, and the hidden window that receives the end of a session (Wine
// cannot log a user off, so the test sends the window its messages).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform_windows.h"

namespace {

using vivuro::internal::StopAction;

TEST(StopEvents, Mapping) {
  const struct {
    DWORD event;
    StopAction action;
  } console[] = {
      {CTRL_C_EVENT, StopAction::kCancel},
      {CTRL_BREAK_EVENT, StopAction::kCancel},
      {CTRL_CLOSE_EVENT, StopAction::kCancelAndWait},
      {CTRL_LOGOFF_EVENT, StopAction::kCancelAndWait},
      {CTRL_SHUTDOWN_EVENT, StopAction::kCancelAndWait},
      {7, StopAction::kNone},
  };
  for (const auto& c : console) EXPECT_EQ(vivuro::internal::ConsoleEventAction(c.event), c.action) << c.event;

  EXPECT_EQ(vivuro::internal::SessionMessageAction(WM_ENDSESSION, TRUE), StopAction::kCancelAndWait);
  EXPECT_EQ(vivuro::internal::SessionMessageAction(WM_ENDSESSION, FALSE), StopAction::kNone);
  EXPECT_EQ(vivuro::internal::SessionMessageAction(WM_QUERYENDSESSION, 0), StopAction::kNone);
  EXPECT_EQ(vivuro::internal::SessionMessageAction(WM_CLOSE, 0), StopAction::kNone);
}

TEST(Stopper, CancelReturnsAtOnceCloseWaitsUntilTheRunIsOver) {
  base::ScopedCancel root;
  vivuro::internal::Stopper stopper(root.token(), std::chrono::seconds(10));
  EXPECT_FALSE(stopper.Apply(StopAction::kNone));
  EXPECT_FALSE(root.token().Cancelled());

  std::atomic<bool> returned{false};
  std::thread handler([&] {
    EXPECT_TRUE(stopper.Apply(StopAction::kCancelAndWait));
    returned = true;
  });
  ASSERT_TRUE(root.token().Wait(std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());
  stopper.Finished();
  handler.join();
  EXPECT_TRUE(returned.load());
  // Once the run is over, a later close returns at once.
  EXPECT_TRUE(stopper.Apply(StopAction::kCancelAndWait));
}

TEST(Stopper, TheWaitIsBounded) {
  base::ScopedCancel root;
  vivuro::internal::Stopper stopper(root.token(), std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(stopper.Apply(StopAction::kCancelAndWait));
  EXPECT_TRUE(root.token().Cancelled());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(SessionWindow, EndOfSessionCancelsAndWaits) {
  base::ScopedCancel root;
  vivuro::internal::Stopper stopper(root.token(), std::chrono::seconds(10));
  vivuro::internal::InstallStopper(&stopper);
  {
    vivuro::internal::SessionWindow window;
    const HWND hwnd = static_cast<HWND>(window.WaitReady(std::chrono::seconds(30)));
    ASSERT_NE(hwnd, nullptr);
    EXPECT_FALSE(IsWindowVisible(hwnd));
    // Asked whether the session may end: yes, and nothing stops yet.
    EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    EXPECT_EQ(SendMessageW(hwnd, WM_ENDSESSION, FALSE, 0), 0);
    EXPECT_FALSE(root.token().Cancelled());

    std::atomic<bool> answered{false};
    std::thread system([&] {
      SendMessageW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
      answered = true;
    });
    // Not an ASSERT: the sender must be released and joined in any case.
    EXPECT_TRUE(root.token().Wait(std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(answered.load());
    stopper.Finished();
    system.join();
  }
  vivuro::internal::InstallStopper(nullptr);
}

}  // namespace
