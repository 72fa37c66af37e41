// Name lookups that a caller may give up. The system's lookup calls cannot be
// interrupted, so lookups run on one worker thread, one at a time, and each
// caller waits for its answer or its token, whichever comes first. A lookup
// that no caller waits for any more is not started; one already running is
// finished and its answer dropped. Callers asking the same question (the
// same key) while it is queued or running share that lookup. The worker is
// joined when its owner goes; the process's one (for ResolveUDP4 and
// LookupSRV) at exit.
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
#include "base/result.h"

namespace net::internal {

class LookupWorker {
 public:
  LookupWorker() = default;
  // Fails what is queued, waits for the running lookup, joins the worker
  // and waits for the callers to leave.
  ~LookupWorker();
  LookupWorker(const LookupWorker&) = delete;
  LookupWorker& operator=(const LookupWorker&) = delete;

  // The answer of `lookup`, run on the worker, or the token's error as soon
  // as it is cancelled. Every key names one kind of answer.
  template <class T>
  base::Result<T> Run(const std::string& key, std::function<base::Result<T>()> lookup,
                      const base::Token& token) {
    auto answer = std::make_shared<base::Result<T>>(T{});
    base::Error err;
    std::shared_ptr<void> held = wait(
        key, answer, [answer, lookup = std::move(lookup)] { *answer = lookup(); },
        [answer](const base::Error& e) { *answer = e; }, token, &err);
    if (err) return err;
    return *std::static_pointer_cast<base::Result<T>>(held);
  }

  // The process's worker.
  static LookupWorker& Process();

 private:
  struct Job {
    std::string key;
    std::shared_ptr<void> answer;           // a Result of the key's kind
    std::function<void()> run;              // fills the answer
    std::function<void(base::Error)> fail;  // fills it with an error
    int waiters = 0;
    bool done = false;
  };

  // Queues a job for `key` (or joins the one queued or running) and waits;
  // the job's answer, or null with `*err` set to the token's error or to a
  // stopped worker's.
  std::shared_ptr<void> wait(const std::string& key, std::shared_ptr<void> answer, std::function<void()> run,
                             std::function<void(base::Error)> fail, const base::Token& token,
                             base::Error* err);
  void work(const std::stop_token& st);

  std::mutex mu_;                         // guards everything below
  std::condition_variable_any queued_;    // the worker waits here
  std::condition_variable_any answered_;  // callers wait here
  std::deque<std::shared_ptr<Job>> queue_;
  std::map<std::string, std::shared_ptr<Job>, std::less<>> pending_;  // queued or running, by key
  bool stopping_ = false;
  int callers_ = 0;      // inside wait
  std::jthread worker_;  // started with the first lookup
};

}  // namespace net::internal
