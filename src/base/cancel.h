// Cancellation tokens. A Token is a cheap shared handle that tasks poll
// (Cancelled) or wait on (Wait); its creator cancels it. Child tokens are
// cancelled with their parent and may carry a deadline of their own. A
// blocked read is woken by registering a callback (OnCancel) that closes or
// signals what the read waits on; the callback runs on the cancelling thread.
//
// Built on std::stop_source, so a std::jthread's stop token can be adopted.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "base/time.h"

namespace base {

inline constexpr ErrorCode ErrCanceled{"base: canceled"};
inline constexpr ErrorCode ErrDeadlineExceeded{"base: deadline exceeded"};

class Token;

// Registration of a callback on a token; unregisters when destroyed. After
// destruction returns, the callback is not running and will not run.
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&&) = default;
  CancelCallback& operator=(CancelCallback&&) = default;

 private:
  friend class Token;
  std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
};

class Token {
 public:
  // A token that is never cancelled.
  Token();

  // A fresh root token, cancelled only by Cancel().
  static Token Root();
  // Adopts a stop token (for example a std::jthread's).
  static Token FromStopToken(std::stop_token st);

  // A child: cancelled when this one is, or by its own Cancel.
  Token Child() const;
  // A child that also cancels itself at `deadline` (or after `timeout`).
  Token WithDeadline(TimePoint deadline) const;
  Token WithTimeout(Duration timeout) const { return WithDeadline(Now() + timeout); }

  // Cancels this token and its children. Idempotent.
  void Cancel() const;

  bool Cancelled() const;
  // ErrCanceled, ErrDeadlineExceeded, or empty while not cancelled.
  Error Err() const;
  // The earliest deadline of this token and its ancestors, if any.
  std::optional<TimePoint> Deadline() const;

  // Waits until cancelled or `timeout` passes; true when cancelled.
  bool Wait(Duration timeout) const;
  bool WaitUntil(TimePoint t) const;
  void Wait() const;

  // Runs `fn` once when the token is cancelled (at once if it already is).
  [[nodiscard]] CancelCallback OnCancel(std::function<void()> fn) const;

  std::stop_token stop_token() const;

 private:
  struct State;
  explicit Token(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// A root token cancelled when the owner goes out of scope.
class ScopedCancel {
 public:
  ScopedCancel() : token_(Token::Root()) {}
  explicit ScopedCancel(const Token& parent) : token_(parent.Child()) {}
  ~ScopedCancel() { token_.Cancel(); }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;
  const Token& token() const { return token_; }
  void Cancel() const { token_.Cancel(); }

 private:
  Token token_;
};

// Sleeps for `d` unless the token is cancelled first; true when it slept the
// whole time.
bool SleepFor(const Token& token, Duration d);

}  // namespace base
