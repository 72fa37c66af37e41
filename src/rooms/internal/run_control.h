// One start of a room: its cancellation token and the join timer. The
// timer and the user's stop go through one lock, so that a stop the user
// asked for is never taken for a join timeout. The timer's thread holds no
// reference to this object; the destructor stops and joins it.
#pragma once

#include <mutex>
#include <thread>

#include "base/cancel.h"
#include "base/time.h"

namespace rooms::internal {

class runControl {
 public:
  runControl() = default;
  ~runControl() { joinTimer(); }
  runControl(const runControl&) = delete;
  runControl& operator=(const runControl&) = delete;

  const base::Token& token() const { return token_; }

  void startTimer(base::Duration timeout) {
    timer_ = std::jthread([this, timeout] {
      if (!timerStop_.Wait(timeout)) fire();
    });
  }
  // Idempotent; safe on any thread.
  void stopTimer() const { timerStop_.Cancel(); }
  void joinTimer() {
    stopTimer();
    if (timer_.joinable()) timer_.join();
  }
  void cancelByUser() {
    std::lock_guard lock(mu_);
    byUser_ = true;
    token_.Cancel();
  }
  bool timedOut() const {
    std::lock_guard lock(mu_);
    return timedOut_;
  }

 private:
  void fire() {
    std::lock_guard lock(mu_);
    if (byUser_ || token_.Cancelled()) return;
    timedOut_ = true;
    token_.Cancel();
  }

  const base::Token token_ = base::Token::Root();
  const base::Token timerStop_ = base::Token::Root();
  std::jthread timer_;     // touched only by the room's starter and the destructor
  mutable std::mutex mu_;  // guards the two flags
  bool timedOut_ = false;
  bool byUser_ = false;
};

}  // namespace rooms::internal
