// An in-memory HTTPS client: records every request, answers with a status
// and body the test sets, and can hold requests at a gate (a server that
// does not answer) until the test opens it or the request's token ends.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/time.h"
#include "http/client.h"

namespace testsupport {

class FakeHttpClient final : public http::Client {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    base::Error err;
  };

  base::Result<http::Response> Do(const base::Token& token, const http::Request& request,
                                  const http::BodySink& sink) override {
    Answer answer;
    {
      std::unique_lock lock(mu_);
      requests_.push_back(request);
      cv_.notify_all();
      while (closed_ && !token.Cancelled()) cv_.wait_for(lock, std::chrono::milliseconds(5));
      if (token.Cancelled()) return token.Err();
      answer = answer_;
      if (auto it = by_url_.find(request.url); it != by_url_.end()) answer = it->second;
    }
    if (answer.err) return answer.err;
    if (sink && !answer.body.empty()) {
      if (base::Error err = sink(answer.body); err && !base::Is(err, http::ErrStopReading)) return err;
    }
    return http::Response{answer.status};
  }

  void SetAnswer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  void SetAnswerFor(const std::string& url, Answer a) {
    std::lock_guard lock(mu_);
    by_url_[url] = std::move(a);
  }
  // Closed: requests wait until Open or their token's end.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  void Open() {
    std::lock_guard lock(mu_);
    closed_ = false;
    cv_.notify_all();
  }
  std::vector<http::Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  bool WaitForRequests(std::size_t n, base::Duration timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<http::Request> requests_;
  Answer answer_;
  std::map<std::string, Answer> by_url_;
  bool closed_ = false;
};

}  // namespace testsupport
