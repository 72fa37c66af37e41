// What the console program needs of its operating system: its arguments
// and environment as UTF-8, and interrupt and termination requests turned
// into the cancellation of a token, so that the tunnel always shuts down
// through the mesh run's own clean-up.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"

namespace vivuro {

// The words after the program name.
std::vector<std::string> ProcessArgs(int argc, char** argv);
// A variable's value, empty when unset.
std::string LookupEnv(std::string_view name);

// The first SIGINT/SIGTERM (Ctrl+C, Ctrl+Break, console close, log-off and
// shutdown on Windows) cancels the token; later ones are absorbed while the
// canceller lives. Release (or destruction) restores the defaults and
// cancels the token.
class SignalCanceller {
 public:
  // Make it before starting any thread: on POSIX the signals are blocked
  // in the calling thread and every thread it starts afterwards.
  explicit SignalCanceller(base::Token token);
  ~SignalCanceller();
  SignalCanceller(const SignalCanceller&) = delete;
  SignalCanceller& operator=(const SignalCanceller&) = delete;

  void Release();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vivuro
