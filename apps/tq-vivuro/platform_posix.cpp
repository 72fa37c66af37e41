// POSIX: arguments and environment are bytes the user's locale wrote, UTF-8
// on any current system. Signals are blocked and taken by one waiting
// thread, so no handler ever interrupts the tunnel's own code.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform.h"

namespace vivuro {

std::vector<std::string> ProcessArgs(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::string LookupEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

struct SignalCanceller::State {
  base::Token token;
  sigset_t set{};
  sigset_t previous{};
  std::atomic<bool> done{false};
  std::thread waiter;
};

SignalCanceller::SignalCanceller(base::Token token) : state_(std::make_unique<State>()) {
  State* st = state_.get();
  st->token = std::move(token);
  sigemptyset(&st->set);
  sigaddset(&st->set, SIGINT);
  sigaddset(&st->set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &st->set, &st->previous);
  st->waiter = std::thread([st] {
    // A short wait, so that Release can end this thread.
    const timespec slice{0, 200'000'000};
    while (!st->done.load()) {
      if (sigtimedwait(&st->set, nullptr, &slice) > 0) st->token.Cancel();
    }
  });
}

void SignalCanceller::Release() {
  if (!state_ || state_->done.exchange(true)) return;
  state_->waiter.join();
  // A signal that came after the waiter's last look is still pending; it
  // was meant as a stop request, and the stop is under way.
  timespec none{0, 0};
  while (sigtimedwait(&state_->set, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &state_->previous, nullptr);
  state_->token.Cancel();
}

SignalCanceller::~SignalCanceller() { Release(); }

}  // namespace vivuro
