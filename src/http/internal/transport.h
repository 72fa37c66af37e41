// What the client's worker thread and the platform's transfer code share:
// one call of Do in flight (an Exchange) and the platform's way of running
// it (a Transport). The worker runs one transfer at a time; the caller of Do
// waits on the exchange, reads the body from it and may give it up at any
// moment, after which the registered abort makes the library end the
// transfer and the worker moves on. No thread is ever left behind for a
// call that was given up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/cancel.h"
#include "base/result.h"
#include "base/time.h"
#include "http/client.h"

namespace http::internal {

// Body pieces the worker may get ahead of the caller's sink.
inline constexpr std::size_t kQueuedChunks = 4;

class Exchange {
 public:
  explicit Exchange(Request request) : request_(std::move(request)) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const Request& request() const { return request_; }

  // --- the worker's side ---------------------------------------------------
  // False when the caller gave the call up before the worker came to it.
  bool Begin();
  // Hands a piece of the body to the caller, waiting while kQueuedChunks are
  // unread; false once the call is given up (the transfer should end).
  bool Deliver(std::string_view chunk);
  // The answer's status, known before its first body piece.
  void SetStatus(int status);
  bool Abandoned() const;
  // The action that makes the library give up the running transfer. It runs
  // once, on the thread that gives the call up (at once when that already
  // happened), with the exchange's lock held: it must be quick and must not
  // call back into the exchange. SetAbort(nullptr) before what it touches
  // goes; once that returns the action is not running and will not run.
  void SetAbort(std::function<void()> abort);
  // The transfer has ended; `err` is its failure, if any.
  void Finish(base::Error err);

  // --- the caller's side ---------------------------------------------------
  // Feeds the body to `sink` until the transfer ends, the token is
  // cancelled, the deadline passes or the sink stops it; in the last three
  // cases the call is given up.
  base::Result<Response> Await(const base::Token& token, std::optional<base::TimePoint> deadline,
                               const BodySink& sink);
  // Gives the call up (idempotent).
  void Abandon();
  // Wakes Await to look at its token again.
  void Wake();

 private:
  void abandonLocked();

  const Request request_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  int status_ = 0;
  bool started_ = false;
  bool finished_ = false;
  bool abandoned_ = false;
  base::Error err_;
  std::function<void()> abort_;
};

// One platform's HTTPS transfers, run one at a time on the client's worker.
class Transport {
 public:
  virtual ~Transport() = default;
  // Runs the exchange's request to its end and returns its failure, if any.
  // Returns soon after the exchange is given up, the library having been
  // told to end the transfer; what it returns then is not looked at.
  virtual base::Error Perform(Exchange& ex) = 0;
};

std::unique_ptr<Transport> NewTransport(const ClientOptions& options);

}  // namespace http::internal
