// Name lookups that a caller may give up. The system's lookup call cannot be
// interrupted, so lookups run on one worker thread, one at a time, and each
// caller waits for its answer or its token, whichever comes first. A lookup
// that no caller waits for any more is not started; one already running is
// finished and its answer dropped. Callers asking for a name that is queued
// or being looked up share that lookup. The worker is joined when its owner
// goes; the process's one (for ResolveUDP4) at exit.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/cancel.h"
#include "net/internal/socket.h"

namespace net::internal {

class LookupWorker {
 public:
  using LookupFunc = std::function<Result<LookupResult>(const std::string& host)>;

  explicit LookupWorker(LookupFunc lookup) : lookup_(std::move(lookup)) {}
  // Fails what is queued, waits for the running lookup, joins the worker
  // and waits for the callers to leave.
  ~LookupWorker();
  LookupWorker(const LookupWorker&) = delete;
  LookupWorker& operator=(const LookupWorker&) = delete;

  // The answer for `host`, or the token's error as soon as it is cancelled.
  Result<LookupResult> Lookup(const std::string& host, const base::Token& token);

  // The process's worker over the system's resolver.
  static LookupWorker& Process();

 private:
  struct Job {
    std::string host;
    int waiters = 0;
    bool done = false;
    Result<LookupResult> result{LookupResult{}};
  };

  void work(const std::stop_token& st);

  const LookupFunc lookup_;
  std::mutex mu_;                         // guards everything below
  std::condition_variable_any queued_;    // the worker waits here
  std::condition_variable_any answered_;  // callers wait here
  std::deque<std::shared_ptr<Job>> queue_;
  std::map<std::string, std::shared_ptr<Job>, std::less<>> pending_;  // queued or running, by host
  bool stopping_ = false;
  int callers_ = 0;      // inside Lookup
  std::jthread worker_;  // started with the first lookup
};

}  // namespace net::internal
