// The lookup worker with a lookup that blocks until the test lets it go:
// one lookup at a time, callers who give up return at once and leave no
// thread behind, a name nobody waits for is not looked up, callers of one
// name share its lookup, and the destructor finishes the running lookup and
// joins the worker.
#include "net/internal/lookups.h"
#include "net/internal/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "support/threads.h"

namespace {

using namespace std::chrono_literals;
using net::internal::LookupResult;
using net::internal::LookupWorker;

// A resolver that answers 192.0.2.N for the Nth lookup once the gate opens.
class GatedResolver {
 public:
  net::Result<LookupResult> Lookup(const std::string& host) {
    std::unique_lock lock(mu_);
    calls_.push_back(host);
    ++running_;
    max_running_ = std::max(max_running_, running_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --running_;
    LookupResult r;
    r.v4.push_back(net::IP::V4(192, 0, 2, static_cast<std::uint8_t>(calls_.size())));
    return r;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  bool WaitRunning(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return running_ == n; });
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int MaxRunning() {
    std::lock_guard lock(mu_);
    return max_running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int running_ = 0;
  int max_running_ = 0;
  std::vector<std::string> calls_;
};

TEST(LookupWorker, GivenUpCallersReturnAtOnceAndOnlyWantedNamesAreLookedUp) {
  (void)base::Token().WithTimeout(1h);  // the process's deadline timer, started once and kept
  const int threads_before = testsupport::ThreadCount();
  GatedResolver resolver;
  auto worker = std::make_unique<LookupWorker>();
  // Each name is its own question.
  auto ask = [&](const std::string& host, const base::Token& token) {
    return worker->Run<LookupResult>(
        host, [&resolver, host] { return resolver.Lookup(host); }, token);
  };

  const base::Token first = base::Token::Root();
  auto slow = std::async(std::launch::async, [&] { return ask("slow.test", first); });
  ASSERT_TRUE(resolver.WaitRunning(1));
  // Behind the blocked lookup: given up by deadline and by cancellation.
  const auto start = base::Now();
  auto r = ask("queued.test", base::Token().WithTimeout(100ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Text();
  for (int i = 0; i < 5; ++i) {
    const base::Token t = base::Token::Root();
    auto pending = std::async(std::launch::async, [&] { return ask("many.test", t); });
    t.Cancel();
    auto got = pending.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Text();
  }
  // A second caller of the running name shares its lookup.
  auto shared = std::async(std::launch::async, [&] { return ask("slow.test", base::Token::Root()); });
  std::this_thread::sleep_for(200ms);  // time for that caller to ask
  first.Cancel();
  r = slow.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
  EXPECT_LT(base::Now() - start, 5s);
  // Many callers gave up, yet one thread works for all of them.
#ifndef _WIN32
  EXPECT_LE(testsupport::ThreadCountSettledAt(threads_before + 2),
            threads_before + 2);  // the worker, `shared`
#endif

  resolver.Open();
  r = shared.get();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->v4.size(), 1u);
  EXPECT_EQ(r->v4[0], net::IP::V4(192, 0, 2, 1));
  r = ask("queued.test", base::Token::Root());
  ASSERT_TRUE(r) << r.error().Text();
  // Names whose callers left before their turn were never looked up.
  EXPECT_EQ(resolver.Calls(), (std::vector<std::string>{"slow.test", "queued.test"}));
  EXPECT_EQ(resolver.MaxRunning(), 1);

  // Going while a lookup runs: that one is finished and answered, and the
  // worker is joined.
  resolver.Close();
  auto running = std::async(std::launch::async, [&] { return ask("last.test", base::Token::Root()); });
  ASSERT_TRUE(resolver.WaitRunning(1));
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    resolver.Open();
  });
  testsupport::MustReturnWithin(10s, "the lookup worker's destructor", [&] { worker.reset(); });
  opener.join();
  EXPECT_TRUE(running.get());
#ifndef _WIN32
  EXPECT_EQ(testsupport::ThreadCountSettledAt(threads_before), threads_before);
#else
  (void)threads_before;
#endif
}

}  // namespace
