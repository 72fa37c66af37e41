// Turns an interrupt or termination request (SIGINT, SIGTERM; Ctrl+C, Ctrl+Break
// and console close on Windows) into the cancellation of a token, so that the
// service shuts down through its ordinary stop path.
#pragma once

#include <memory>

#include "base/cancel.h"

namespace app {

class SignalCanceller {
 public:
  // Must be made before any other thread starts (POSIX blocks the signals
  // for every thread created afterwards).
  explicit SignalCanceller(base::Token token);
  ~SignalCanceller();
  SignalCanceller(const SignalCanceller&) = delete;
  SignalCanceller& operator=(const SignalCanceller&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace app
