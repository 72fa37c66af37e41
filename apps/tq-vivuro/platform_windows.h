// The pieces of the Windows stop handling that tests reach: which system
// event asks for what, the stopper that cancels and waits, and the hidden
// window that receives the end of a session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "base/cancel.h"

namespace vivuro::internal {

// The system ends the process as soon as a close, log-off or shutdown
// handler returns, and at the latest after about five seconds: the handler
// waits this long for the tunnel's clean-up (leave messages, the adapter
// closed) to finish.
inline constexpr std::chrono::milliseconds kCloseGrace{4500};

enum class StopAction {
  kNone,           // not ours: let the system go on
  kCancel,         // cancel the run and return at once
  kCancelAndWait,  // cancel, then wait until the run is over (bounded)
};

// Console control events: Ctrl+C and Ctrl+Break cancel; the console's close,
// log-off and shutdown cancel and wait.
StopAction ConsoleEventAction(unsigned long ctrl_type);
// Messages of the hidden window: WM_ENDSESSION that ends the session cancels
// and waits; anything else (WM_QUERYENDSESSION included) does nothing.
StopAction SessionMessageAction(unsigned msg, std::uintptr_t wparam);

class Stopper {
 public:
  Stopper(base::Token token, std::chrono::milliseconds grace);
  // Carries the action out; false for kNone.
  bool Apply(StopAction action);
  // The run has left the room: waiting handlers return.
  void Finished();

 private:
  base::Token token_;
  const std::chrono::milliseconds grace_;
  std::mutex mu_;  // guards finished_
  std::condition_variable finished_cv_;
  bool finished_ = false;
};

// The stopper the console handler and the hidden window use (null: none).
void InstallStopper(Stopper* stopper);

// A hidden top-level window on a thread of its own, until destroyed. It is
// made in the background: making a window can take seconds where no desktop
// is ready yet (Wine without a display takes ten), and the tunnel must not
// wait for it.
class SessionWindow {
 public:
  SessionWindow();
  ~SessionWindow();
  SessionWindow(const SessionWindow&) = delete;
  SessionWindow& operator=(const SessionWindow&) = delete;
  // Waits until the window exists: the window (an HWND), or null when it
  // could not be made or `timeout` passed.
  void* WaitReady(std::chrono::milliseconds timeout);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace vivuro::internal
