/*
 * Implements tokens as shared handles to a State, whose stop_source carries the signal and whose
 * reason records why. Cancellation flows downwards: a child's State registers a callback on its
 * parent's stop source and takes over the parent's reason. A deadline takes effect either when
 * someone polls the token or when a single timer thread reaches it, and both paths end in
 * CancelWith. A Token without a State is never cancelled.
 */
#include "base/cancel.h"

#include <atomic>
#include <queue>
#include <thread>
#include <vector>

namespace base {

struct Token::State {
  enum Reason : int { kNone = 0, kCanceled = 1, kDeadline = 2 };

  std::stop_source src;
  std::atomic<int> reason{kNone};
  std::optional<TimePoint> deadline;  // own deadline or the nearest ancestor's
  std::shared_ptr<State> parent;      // keeps the parent's stop state alive
  // Declared after src, reason and parent so that it is destroyed before them. Its destructor
  // waits for a callback running on another thread, which keeps the raw State pointers captured
  // there valid.
  std::unique_ptr<std::stop_callback<std::function<void()>>> link;
  std::mutex mu;
  std::condition_variable_any cv;

  // The first reason wins: a Cancel after the deadline still reports the deadline. The reason is
  // stored before request_stop because that call runs the callbacks at once, and they may read it.
  void CancelWith(int why) {
    int expected = kNone;
    reason.compare_exchange_strong(expected, why);
    src.request_stop();
  }
  bool Check() {
    if (src.stop_requested()) return true;
    if (deadline && Now() >= *deadline) {
      CancelWith(kDeadline);
      return true;
    }
    return false;
  }
};

namespace {

// Cancels deadline tokens at their deadline even when nobody polls them, so
// that OnCancel callbacks (which wake blocked reads) run on time.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(TimePoint when, std::function<void()> fire) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Item{when, std::move(fire)});
      // The thread starts with the first deadline; Loop then blocks on mu_ until Add releases it.
      if (!thread_.joinable()) thread_ = std::jthread([this](const std::stop_token& st) { Loop(st); });
    }
    cv_.notify_all();
  }

  ~DeadlineTimer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
      thread_.join();
    }
  }

 private:
  struct Item {
    TimePoint when;
    std::function<void()> fire;
    bool operator>(const Item& o) const { return when > o.when; }
  };

  void Loop(const std::stop_token& st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, st, [&] { return !queue_.empty(); });
        continue;
      }
      const TimePoint when = queue_.top().when;
      if (Now() < when) {
        // Sleeps until the nearest deadline, but wakes early if an item with a still earlier one
        // is added. The loop then looks at the queue afresh.
        cv_.wait_until(lock, st, when, [&] { return !queue_.empty() && queue_.top().when < when; });
        continue;
      }
      std::function<void()> fire = queue_.top().fire;
      queue_.pop();
      // Firing runs arbitrary OnCancel callbacks, which may create another deadline token; Add
      // would deadlock if mu_ were still held.
      lock.unlock();
      fire();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue_;
  std::jthread thread_;
};

}  // namespace

Token::Token() = default;

Token Token::Root() { return Token(std::make_shared<State>()); }

Token Token::FromStopToken(std::stop_token st) {
  auto s = std::make_shared<State>();
  State* raw = s.get();
  // If st has already been stopped, the callback runs inside this constructor and the token starts
  // out cancelled. It captures a raw pointer because a shared_ptr stored within the State itself
  // would keep it alive forever.
  s->link = std::make_unique<std::stop_callback<std::function<void()>>>(
      std::move(st), std::function<void()>([raw] { raw->CancelWith(State::kCanceled); }));
  return Token(std::move(s));
}

Token Token::Child() const {
  if (!state_) return Root();
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->deadline = state_->deadline;
  State* raw = s.get();
  State* parent = state_.get();
  s->link = std::make_unique<std::stop_callback<std::function<void()>>>(
      state_->src.get_token(), std::function<void()>([raw, parent] {
        const int why = parent->reason.load();
        raw->CancelWith(why == State::kNone ? State::kCanceled : why);
      }));
  return Token(std::move(s));
}

Token Token::WithDeadline(TimePoint deadline) const {
  Token child = Child();
  State* s = child.state_.get();
  // A child can only shorten the inherited deadline: with 5 s left on the parent, asking for 10 s
  // keeps the 5 s.
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  // The timer queue holds its entry until the deadline passes, so a weak pointer lets the State be
  // freed earlier; the entry then does nothing.
  std::weak_ptr<State> weak = child.state_;
  DeadlineTimer::Get().Add(*s->deadline, [weak] {
    if (auto st = weak.lock()) st->CancelWith(State::kDeadline);
  });
  return child;
}

void Token::Cancel() const {
  if (state_) state_->CancelWith(State::kCanceled);
}

bool Token::Cancelled() const { return state_ && state_->Check(); }

Error Token::Err() const {
  if (!Cancelled()) return {};
  return state_->reason.load() == State::kDeadline ? Error(ErrDeadlineExceeded) : Error(ErrCanceled);
}

std::optional<TimePoint> Token::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

bool Token::WaitUntil(TimePoint t) const {
  if (!state_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  // Waking no later than the token's own deadline lets the Cancelled call below notice it and
  // cancel, without depending on the timer thread.
  if (state_->deadline && *state_->deadline < t) t = *state_->deadline;
  std::unique_lock lock(state_->mu);
  // Nothing notifies cv; the stop token ends the wait. The predicate stays false so that spurious
  // wakeups go back to waiting.
  state_->cv.wait_until(lock, state_->src.get_token(), t, [] { return false; });
  lock.unlock();
  return Cancelled();
}

bool Token::Wait(Duration timeout) const { return WaitUntil(Now() + timeout); }

void Token::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  while (!Cancelled()) {
    if (state_->deadline) {
      WaitUntil(*state_->deadline);
      continue;
    }
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, state_->src.get_token(), [] { return false; });
  }
}

// Without a State, fn is dropped and the returned registration is empty.
CancelCallback Token::OnCancel(std::function<void()> fn) const {
  CancelCallback cb;
  if (state_) {
    cb.cb_ =
        std::make_unique<std::stop_callback<std::function<void()>>>(state_->src.get_token(), std::move(fn));
  }
  return cb;
}

std::stop_token Token::stop_token() const {
  if (!state_) return {};
  return state_->src.get_token();
}

bool SleepFor(const Token& token, Duration d) { return !token.Wait(d); }

}  // namespace base
