// Portable parts of the HTTPS client: the worker that runs each client's
// transfers one after another, and the exchange through which a call of Do
// reads its answer and gives it up.
#include "http/client.h"

#include <stop_token>
#include <thread>

#include "base/text.h"
#include "http/internal/transport.h"

namespace http {

namespace internal {

// The worker asks this just before a transfer. False means the call was abandoned while queued,
// and the worker then skips both Perform and Finish.
bool Exchange::Begin() {
  std::lock_guard lock(mu_);
  if (abandoned_) return false;
  started_ = true;
  return true;
}

// Blocks the worker while kQueuedChunks pieces wait unread, so a slow sink holds the transfer back
// instead of letting the body pile up in memory. The piece is copied because the transport's
// buffer is only lent for this call. False tells the transport to stop.
bool Exchange::Deliver(std::string_view chunk) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return abandoned_ || chunks_.size() < kQueuedChunks; });
  if (abandoned_) return false;
  chunks_.emplace_back(chunk);
  cv_.notify_all();
  return true;
}

void Exchange::SetStatus(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

bool Exchange::Abandoned() const {
  std::lock_guard lock(mu_);
  return abandoned_;
}

// A call abandoned before the transport registered its abort has already passed abandonLocked, so
// the abort runs here at once. Null clears it: aborts run only under mu_, so none can be running
// or still start once this returns, and the transport may free what the abort captured.
void Exchange::SetAbort(std::function<void()> abort) {
  std::lock_guard lock(mu_);
  if (abort && abandoned_) {
    abort();
    return;
  }
  abort_ = std::move(abort);
}

void Exchange::Finish(base::Error err) {
  std::lock_guard lock(mu_);
  finished_ = true;
  err_ = std::move(err);
  cv_.notify_all();
}

// Needs mu_ held. The abort runs under that lock, so it must not call back into the exchange, and
// it runs at most once. The notify releases a worker blocked in Deliver.
void Exchange::abandonLocked() {
  if (abandoned_) return;
  abandoned_ = true;
  chunks_.clear();
  if (abort_) {
    abort_();
    abort_ = nullptr;
  }
  cv_.notify_all();
}

void Exchange::Abandon() {
  std::lock_guard lock(mu_);
  abandonLocked();
}

// Taking the lock keeps the notify from falling between Await's look at the token and its wait,
// where it would be lost.
void Exchange::Wake() {
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

base::Result<Response> Exchange::Await(const base::Token& token, std::optional<base::TimePoint> deadline,
                                       const BodySink& sink) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Queued pieces go out before finished_ is looked at, so a body whose last piece arrived just
    // ahead of Finish still reaches the sink whole.
    while (!chunks_.empty()) {
      std::string chunk = std::move(chunks_.front());
      chunks_.pop_front();
      cv_.notify_all();
      if (!sink) continue;
      // The sink runs unlocked so that the worker can queue further pieces meanwhile.
      lock.unlock();
      base::Error err = sink(chunk);
      lock.lock();
      if (base::Is(err, ErrStopReading)) {
        const int status = status_;
        abandonLocked();
        return Response{status};
      }
      if (err) {
        abandonLocked();
        return err;
      }
    }
    // Tested before the token and the deadline: an answer that is already complete wins over a
    // late cancel or timeout.
    if (finished_) break;
    if (token.Cancelled()) {
      abandonLocked();
      return token.Err();
    }
    if (deadline && base::Now() >= *deadline) {
      abandonLocked();
      return ErrTimeout;
    }
    // Either wait may end for no reason; the loop then simply checks everything again.
    if (deadline) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
  if (err_) return err_;
  return Response{status_};
}

}  // namespace internal

namespace {

// A client and the one worker thread that runs its transfers, in the order
// they were asked for. The worker starts with the first request and is
// joined by the destructor, which first gives up what is queued or running.
class WorkerClient : public Client {
 public:
  explicit WorkerClient(const ClientOptions& options)
      : options_(options), transport_(internal::NewTransport(options_)) {}

  ~WorkerClient() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (const auto& ex : queue_) ex->Abandon();
      queue_.clear();
      if (current_) current_->Abandon();
    }
    // The stop request wakes a worker that waits on an empty queue; a running transfer ends
    // through its Abandon above.
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
  }
  WorkerClient(const WorkerClient&) = delete;
  WorkerClient& operator=(const WorkerClient&) = delete;

  base::Result<Response> Do(const base::Token& token, const Request& request, const BodySink& sink) override {
    if (!IsHTTPS(request.url)) return ErrNotHTTPS;
    if (token.Cancelled()) return token.Err();
    std::optional<base::TimePoint> deadline;
    if (options_.timeout.count() > 0) deadline = base::Now() + options_.timeout;
    auto ex = std::make_shared<internal::Exchange>(request);
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Error::New("http: the client is closed");
      queue_.push_back(ex);
      // Started under mu_, so two simultaneous first calls cannot create two workers.
      if (!worker_.joinable()) worker_ = std::jthread([this](const std::stop_token& st) { work(st); });
    }
    cv_.notify_all();
    const base::CancelCallback wake = token.OnCancel([ex] { ex->Wake(); });
    return ex->Await(token, deadline, sink);
  }

 private:
  void work(const std::stop_token& st) {
    for (;;) {
      std::shared_ptr<internal::Exchange> ex;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, st, [&] { return !queue_.empty(); });
        // Must come before front(): a stop ends the wait even when the queue is empty.
        if (st.stop_requested()) return;
        ex = queue_.front();
        queue_.pop_front();
        // Set under the same lock as the pop, so the destructor finds each unfinished exchange
        // either in the queue or here.
        current_ = ex;
      }
      // A call given up while it waited costs nothing.
      if (ex->Begin()) ex->Finish(transport_->Perform(*ex));
      std::lock_guard lock(mu_);
      current_.reset();
    }
  }

  const ClientOptions options_;
  const std::unique_ptr<internal::Transport> transport_;
  // Guards the queue, the running exchange, closed_ and the worker's start;
  // taken before an exchange's own lock.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<internal::Exchange>> queue_;
  std::shared_ptr<internal::Exchange> current_;
  bool closed_ = false;
  std::jthread worker_;
};

}  // namespace

std::shared_ptr<Client> NewClient(const ClientOptions& options) {
  return std::make_shared<WorkerClient>(options);
}

bool IsHTTPS(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  if (!base::EqualFoldAscii(url.substr(0, kScheme.size()), kScheme)) return false;
  const char first = url[kScheme.size()];
  return first != '/' && first != '?' && first != '#';
}

base::Result<Response> Get(Client& client, const base::Token& token, std::string_view url,
                           const BodySink& sink) {
  Request req;
  req.url = std::string(url);
  return client.Do(token, req, sink);
}

base::Result<Response> Post(Client& client, const base::Token& token, std::string_view url,
                            std::vector<Header> headers, std::string body, const BodySink& sink) {
  Request req;
  req.method = "POST";
  req.url = std::string(url);
  req.headers = std::move(headers);
  req.body = std::move(body);
  return client.Do(token, req, sink);
}

}  // namespace http
