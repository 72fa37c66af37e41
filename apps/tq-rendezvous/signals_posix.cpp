// POSIX: the signals are blocked in every thread and taken by one waiting
// thread, so no handler ever runs in the middle of the service's code.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "signals.h"

namespace app {

struct SignalCanceller::State {
  sigset_t set{};
  std::atomic<bool> done{false};
  std::thread waiter;
};

SignalCanceller::SignalCanceller(base::Token token) : state_(std::make_unique<State>()) {
  sigemptyset(&state_->set);
  sigaddset(&state_->set, SIGINT);
  sigaddset(&state_->set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &state_->set, nullptr);
  State* st = state_.get();
  st->waiter = std::thread([st, token] {
    // A short wait, so that the destructor can end this thread.
    const timespec wait{0, 200'000'000};
    while (!st->done.load()) {
      if (sigtimedwait(&st->set, nullptr, &wait) > 0) token.Cancel();
    }
  });
}

SignalCanceller::~SignalCanceller() {
  state_->done.store(true);
  state_->waiter.join();
}

}  // namespace app
