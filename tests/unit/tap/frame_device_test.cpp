// The device contract, once, against a raw layer that the test drives: a
// Close that acts once, wakes what is blocked and releases only when nothing
// is inside; what a closed device and a fired token answer; which error a
// failed call reports; reads and writes serialised apart; batches handed
// out whole or frame by frame. The platforms' raw calls have their own
// tests (tap_linux_test, tap_windows_test, udp_test_device_test).
#include "tap/frame_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tap/constants.h"

namespace {

using base::Bytes;
using namespace std::chrono_literals;

// Long enough never to pass on a loaded machine; a test that reaches it has
// already failed.
constexpr auto kLimit = 10s;

// What the raw layer was asked and what it is to answer, kept apart from it
// so that the test can still look once the device is gone.
struct RawLog {
  struct Counts {
    int reads = 0;
    int writes = 0;
    int batch_writes = 0;
    int wakes = 0;
    int releases = 0;
    int reads_inside = 0;
    int writes_inside = 0;
    int most_reads_inside = 0;
    int most_writes_inside = 0;
    // Reads and writes inside when Release began, and calls that came after.
    int inside_at_release = 0;
    int calls_after_release = 0;
  };

  std::mutex mu;
  std::condition_variable_any changed;
  Counts counts;
  // Each Read takes the next batch, or waits for one.
  std::deque<std::vector<Bytes>> batches;
  // The next Read fails with it.
  base::Error read_error;
  // Writes wait for the wake-up or the token instead of succeeding.
  bool writes_block = false;
  bool gathers = false;
  bool woken = false;
  // SetCIDR waits for the wake-up and then fails, as a move does whose
  // device goes away under it.
  bool cidr_blocks = false;
  base::Error release_error;
  std::vector<Bytes> written;
  std::vector<std::size_t> batch_sizes;
  std::vector<std::string> cidrs;

  Counts Get() {
    std::lock_guard lock(mu);
    return counts;
  }
  void Push(std::vector<Bytes> batch) {
    {
      std::lock_guard lock(mu);
      batches.push_back(std::move(batch));
    }
    changed.notify_all();
  }
};

class FakeRaw final : public tap::RawDevice {
 public:
  explicit FakeRaw(std::shared_ptr<RawLog> log) : log_(std::move(log)) {}

  base::Result<std::size_t> Read(const base::Token& token, std::vector<Bytes>& frames) override {
    std::unique_lock lock(log_->mu);
    Enter(log_->counts.reads, log_->counts.reads_inside, log_->counts.most_reads_inside);
    log_->changed.wait(lock, token.stop_token(),
                       [&] { return log_->woken || !log_->batches.empty() || log_->read_error; });
    base::Result<std::size_t> result = std::size_t{0};
    if (log_->read_error) {
      result = std::exchange(log_->read_error, base::Error());
    } else if (!log_->batches.empty()) {
      std::vector<Bytes> batch = std::move(log_->batches.front());
      log_->batches.pop_front();
      frames.resize(std::max(frames.size(), batch.size()));
      std::move(batch.begin(), batch.end(), frames.begin());
      result = batch.size();
    } else {
      result = Interrupted(lock);
    }
    --log_->counts.reads_inside;
    return result;
  }

  base::Error Write(const base::Token& token, base::ByteView frame) override {
    std::unique_lock lock(log_->mu);
    Enter(log_->counts.writes, log_->counts.writes_inside, log_->counts.most_writes_inside);
    base::Error err;
    if (log_->writes_block) {
      log_->changed.wait(lock, token.stop_token(), [&] { return log_->woken; });
      err = Interrupted(lock);
    } else {
      log_->written.emplace_back(frame.begin(), frame.end());
    }
    --log_->counts.writes_inside;
    return err;
  }

  bool GathersWrites() const override { return log_->gathers; }
  base::Error WriteBatch(const base::Token&, std::span<const base::ByteView> frames) override {
    std::lock_guard lock(log_->mu);
    ++log_->counts.batch_writes;
    log_->batch_sizes.push_back(frames.size());
    for (base::ByteView f : frames) log_->written.emplace_back(f.begin(), f.end());
    return {};
  }

  void Wake() override {
    {
      std::lock_guard lock(log_->mu);
      ++log_->counts.wakes;
      log_->woken = true;
    }
    log_->changed.notify_all();
  }

  base::Error Release() override {
    std::lock_guard lock(log_->mu);
    ++log_->counts.releases;
    log_->counts.inside_at_release = log_->counts.reads_inside + log_->counts.writes_inside;
    return log_->release_error;
  }

  base::Error SetCIDR(std::string_view cidr) override {
    std::unique_lock lock(log_->mu);
    if (log_->cidr_blocks) {
      log_->changed.wait(lock, [&] { return log_->woken; });
      return base::Error::New("fake: no such device");
    }
    log_->cidrs.emplace_back(cidr);
    return {};
  }

  std::optional<std::array<std::uint8_t, 6>> HardwareAddress() const override {
    return std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 7};
  }

 private:
  void Enter(int& calls, int& inside, int& most) {
    if (log_->counts.releases > 0) ++log_->counts.calls_after_release;
    ++calls;
    most = std::max(most, ++inside);
  }
  // What a platform says of a call that its wake-up or a token cut short
  // (an aborted operation, a closed socket). The call lingers a moment
  // first, unlocked: a Close that did not wait for it would release the
  // handle while it is still inside.
  static base::Error Interrupted(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    std::this_thread::sleep_for(5ms);
    lock.lock();
    return base::Error::New("fake: operation aborted");
  }

  std::shared_ptr<RawLog> log_;
};

struct Fixture {
  std::shared_ptr<RawLog> log = std::make_shared<RawLog>();
  std::unique_ptr<tap::FrameDevice> dev =
      std::make_unique<tap::FrameDevice>(std::make_unique<FakeRaw>(log), "tq0", 1300);
};

// A token that ends a call which nothing else ends, so that a wake-up that
// does not work fails the test instead of hanging it.
base::Token Bounded() { return base::Token::Root().WithTimeout(kLimit); }

// Waits, bounded, until `done` holds.
bool Eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + kLimit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

template <class T>
bool Ready(std::future<T>& f) {
  return f.wait_for(kLimit) == std::future_status::ready;
}

// Two readers and two writers at once, with nothing to read and writes that
// wait: one read and one write are inside the raw layer together (the
// locks are apart), never two of either. Close ends all four with "tap:
// closed" and releases the handle only after they are out.
TEST(FrameDevice, CloseEndsBlockedReadsAndWritesThenReleases) {
  Fixture f;
  f.log->writes_block = true;
  std::vector<std::future<base::Error>> calls;
  for (int i = 0; i < 2; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return f.dev->ReadFrame(Bounded()).err(); }));
    calls.push_back(std::async(std::launch::async, [&] { return f.dev->WriteFrame(Bounded(), Bytes{1}); }));
  }
  ASSERT_TRUE(Eventually([&] {
    const RawLog::Counts c = f.log->Get();
    return c.reads_inside == 1 && c.writes_inside == 1;
  }));
  // Time for a second reader or writer to get in where the locks let it.
  std::this_thread::sleep_for(20ms);

  EXPECT_FALSE(f.dev->Close());
  for (auto& call : calls) {
    ASSERT_TRUE(Ready(call));
    const base::Error err = call.get();
    EXPECT_TRUE(base::Is(err, tap::ErrClosed)) << err.Text();
    EXPECT_EQ(err.Text(), "tap: closed");
  }
  const RawLog::Counts c = f.log->Get();
  EXPECT_EQ(c.most_reads_inside, 1);
  EXPECT_EQ(c.most_writes_inside, 1);
  EXPECT_EQ(c.wakes, 1);
  EXPECT_EQ(c.releases, 1);
  EXPECT_EQ(c.inside_at_release, 0);
  EXPECT_EQ(c.calls_after_release, 0);
}

TEST(FrameDevice, CloseActsOnceAndAlwaysReturnsTheReleaseResult) {
  Fixture f;
  f.log->release_error = base::Error::New("tap: close: bad handle");
  std::vector<std::future<base::Error>> closers;
  closers.reserve(4);
  for (int i = 0; i < 4; ++i)
    closers.push_back(std::async(std::launch::async, [&] { return f.dev->Close(); }));
  base::Error first;
  for (auto& c : closers) {
    ASSERT_TRUE(Ready(c));
    const base::Error err = c.get();
    EXPECT_EQ(err.Text(), "tap: close: bad handle");
    if (!first) first = err;
    EXPECT_TRUE(err.Same(first));
  }
  EXPECT_TRUE(f.dev->Close().Same(first));
  f.dev.reset();  // the destructor closes too
  const RawLog::Counts c = f.log->Get();
  EXPECT_EQ(c.wakes, 1);
  EXPECT_EQ(c.releases, 1);
}

TEST(FrameDevice, DestructorClosesAnOpenDevice) {
  Fixture f;
  f.dev.reset();
  EXPECT_EQ(f.log->Get().releases, 1);
}

// After Close every call answers "tap: closed" without reaching the raw
// layer, except that a fired token still comes first.
TEST(FrameDevice, ClosedDeviceAnswersWithoutTheHandle) {
  struct Row {
    const char* name;
    bool gathers;
    std::function<base::Error(tap::FrameDevice&, const base::Token&)> call;
  };
  const Bytes frame(60, 0xAB);
  const base::ByteView frames[2] = {frame, frame};
  std::vector<Bytes> batch;
  const Row rows[] = {
      {"ReadFrame", false, [](tap::FrameDevice& d, const base::Token& t) { return d.ReadFrame(t).err(); }},
      {"ReadFrames", false,
       [&](tap::FrameDevice& d, const base::Token& t) { return d.ReadFrames(t, batch).err(); }},
      {"WriteFrame", false,
       [&](tap::FrameDevice& d, const base::Token& t) { return d.WriteFrame(t, frame); }},
      {"WriteFrames", false,
       [&](tap::FrameDevice& d, const base::Token& t) { return d.WriteFrames(t, frames); }},
      {"WriteFrames gathered", true,
       [&](tap::FrameDevice& d, const base::Token& t) { return d.WriteFrames(t, frames); }},
  };
  for (const Row& row : rows) {
    Fixture f;
    f.log->gathers = row.gathers;
    ASSERT_FALSE(f.dev->Close());
    const base::Error err = row.call(*f.dev, base::Token());
    EXPECT_TRUE(base::Is(err, tap::ErrClosed)) << row.name << ": " << err.Text();
    const base::Token fired = base::Token::Root();
    fired.Cancel();
    EXPECT_TRUE(base::Is(row.call(*f.dev, fired), base::ErrCanceled)) << row.name;
    const RawLog::Counts c = f.log->Get();
    EXPECT_EQ(c.reads + c.writes + c.batch_writes, 0) << row.name;
  }
  Fixture f;
  ASSERT_FALSE(f.dev->Close());
  EXPECT_TRUE(base::Is(tap::SetCIDR(*f.dev, "10.88.0.7/24"), tap::ErrClosed));
  EXPECT_TRUE(f.log->cidrs.empty());
}

// A token that fires while a call waits ends it with the token's own error
// (not the raw layer's); the device goes on working afterwards. A token
// that has fired already never reaches the raw layer.
TEST(FrameDevice, TokensEndBlockedCallsWithTheirOwnError) {
  struct Row {
    const char* name;
    bool cancel;  // else the deadline fires by itself
    base::ErrorCode const* want;
  };
  const Row rows[] = {
      {"cancelled", true, &base::ErrCanceled},
      {"deadline", false, &base::ErrDeadlineExceeded},
  };
  for (const Row& row : rows) {
    Fixture f;
    f.log->writes_block = true;
    const base::Token root = base::Token::Root();
    const base::Token token = row.cancel ? root.Child() : root.WithTimeout(500ms);
    auto reader = std::async(std::launch::async, [&] { return f.dev->ReadFrame(token).err(); });
    auto writer = std::async(std::launch::async, [&] { return f.dev->WriteFrame(token, Bytes{1}); });
    if (row.cancel) {
      EXPECT_TRUE(Eventually([&] {
        const RawLog::Counts c = f.log->Get();
        return c.reads_inside == 1 && c.writes_inside == 1;
      }));
      root.Cancel();
    }
    ASSERT_TRUE(Ready(reader) && Ready(writer)) << row.name;
    const base::Error read_err = reader.get();
    const base::Error write_err = writer.get();
    EXPECT_TRUE(base::Is(read_err, *row.want)) << row.name << ": " << read_err.Text();
    EXPECT_TRUE(base::Is(write_err, *row.want)) << row.name << ": " << write_err.Text();
    // Both were waiting in the raw layer when the token fired.
    EXPECT_EQ(f.log->Get().reads, 1) << row.name;
    EXPECT_EQ(f.log->Get().writes, 1) << row.name;

    f.log->Push({Bytes{7}});
    EXPECT_EQ(f.dev->ReadFrame(Bounded()).value(), Bytes{7}) << row.name;
    const RawLog::Counts before = f.log->Get();
    EXPECT_TRUE(base::Is(f.dev->ReadFrame(token).err(), *row.want)) << row.name;
    EXPECT_TRUE(base::Is(f.dev->WriteFrame(token, Bytes{1}), *row.want)) << row.name;
    EXPECT_EQ(f.log->Get().reads, before.reads) << row.name;
    EXPECT_EQ(f.log->Get().writes, before.writes) << row.name;
  }
}

// With neither closing nor a token to explain it, the raw layer's error is
// the caller's, text and all; an empty frame never reaches the raw layer.
TEST(FrameDevice, RawErrorsPassUnchangedOtherwise) {
  Fixture f;
  f.log->read_error = base::Error::New("tap: read: file descriptor in bad state");
  EXPECT_EQ(f.dev->ReadFrame(Bounded()).err().Text(), "tap: read: file descriptor in bad state");
  EXPECT_TRUE(base::Is(f.dev->WriteFrame(base::Token(), Bytes{}), tap::ErrEmptyFrame));
  EXPECT_EQ(f.log->Get().writes, 0);
}

// One raw read may bring many frames: ReadFrame hands them out one at a
// time and ReadFrames what is left of them first, before the raw layer is
// asked again. Each frame is the caller's to keep.
TEST(FrameDevice, BatchesComeOutFrameByFrameOrWhole) {
  Fixture f;
  f.log->Push({Bytes{1}, Bytes{2}, Bytes{3}});
  f.log->Push({Bytes{4}});
  Bytes first = f.dev->ReadFrame(Bounded()).value();
  EXPECT_EQ(first, Bytes{1});
  std::vector<Bytes> batch;
  ASSERT_EQ(f.dev->ReadFrames(Bounded(), batch).value(), 2u);
  EXPECT_EQ(batch[0], Bytes{2});
  EXPECT_EQ(batch[1], Bytes{3});
  EXPECT_EQ(f.log->Get().reads, 1);
  ASSERT_EQ(f.dev->ReadFrames(Bounded(), batch).value(), 1u);
  EXPECT_EQ(batch[0], Bytes{4});
  EXPECT_EQ(first, Bytes{1});
  EXPECT_EQ(f.log->Get().reads, 2);
}

// A batch goes to the raw layer whole only where it gathers writes;
// otherwise frame by frame, each checked as WriteFrame checks it.
TEST(FrameDevice, WriteFramesGathersOnlyWhereTheRawLayerDoes) {
  const Bytes a(60, 1), b(60, 2);
  const base::ByteView frames[3] = {a, Bytes{}, b};
  {
    Fixture f;
    f.log->gathers = true;
    EXPECT_TRUE(f.dev->GathersWrites());
    EXPECT_FALSE(f.dev->WriteFrames(base::Token(), frames));
    EXPECT_EQ(f.log->batch_sizes, std::vector<std::size_t>{3});
    EXPECT_EQ(f.log->Get().writes, 0);
  }
  {
    Fixture f;
    EXPECT_FALSE(f.dev->GathersWrites());
    EXPECT_TRUE(base::Is(f.dev->WriteFrames(base::Token(), frames), tap::ErrEmptyFrame));
    EXPECT_EQ(f.log->written, (std::vector<Bytes>{a, b}));
    EXPECT_EQ(f.log->Get().batch_writes, 0);
  }
}

TEST(FrameDevice, AddressAndIdentityAreTheRawLayers) {
  Fixture f;
  EXPECT_EQ(f.dev->Name(), "tq0");
  EXPECT_EQ(f.dev->MTU(), 1300);
  EXPECT_EQ(tap::HardwareAddressOf(*f.dev), (std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 7}));
  EXPECT_FALSE(tap::SetCIDR(*f.dev, "10.88.0.7/24"));
  EXPECT_EQ(f.log->cidrs, std::vector<std::string>{"10.88.0.7/24"});

  // A move that fails because Close took the device away under it is told
  // as the device being closed.
  f.log->cidr_blocks = true;
  auto moving = std::async(std::launch::async, [&] { return tap::SetCIDR(*f.dev, "10.88.0.8/24"); });
  EXPECT_EQ(moving.wait_for(20ms), std::future_status::timeout);
  EXPECT_FALSE(f.dev->Close());
  ASSERT_TRUE(Ready(moving));
  const base::Error err = moving.get();
  EXPECT_TRUE(base::Is(err, tap::ErrClosed)) << err.Text();
}

// Writers that never wait and readers with traffic, racing a Close: each
// ends with "tap: closed", and nothing reaches the raw layer once it is
// released (run under the thread sanitizer, this is where a missing lock or
// a check outside one shows). A call that passed its first look at the
// closed flag just before Close and waits for the lock meanwhile is rare, so
// the race is run many times.
TEST(FrameDevice, ConcurrentTrafficAndClose) {
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    Fixture f;
    std::atomic<bool> stop_feeding{false};
    std::jthread feeder([&] {
      for (int i = 0; i < 100000 && !stop_feeding.load(); ++i) {
        f.log->Push({Bytes{1}, Bytes{2}});
        std::this_thread::yield();
      }
    });
    std::vector<std::future<base::Error>> calls;
    calls.reserve(5);
    for (int w = 0; w < 3; ++w) {
      calls.push_back(std::async(std::launch::async, [&] {
        const base::Token bounded = Bounded();
        for (;;) {
          if (base::Error err = f.dev->WriteFrame(bounded, Bytes{9})) return err;
        }
      }));
    }
    for (int r = 0; r < 2; ++r) {
      calls.push_back(std::async(std::launch::async, [&] {
        const base::Token bounded = Bounded();
        std::vector<Bytes> batch;
        for (;;) {
          if (auto n = f.dev->ReadFrames(bounded, batch); !n) return n.err();
          if (auto one = f.dev->ReadFrame(bounded); !one) return one.err();
        }
      }));
    }
    ASSERT_TRUE(Eventually([&] {
      const RawLog::Counts c = f.log->Get();
      return c.reads > 2 && c.writes > 10;
    }));
    EXPECT_FALSE(f.dev->Close());
    for (auto& call : calls) {
      ASSERT_TRUE(Ready(call));
      const base::Error err = call.get();
      EXPECT_TRUE(base::Is(err, tap::ErrClosed)) << err.Text();
    }
    stop_feeding.store(true);
    const RawLog::Counts c = f.log->Get();
    ASSERT_EQ(c.inside_at_release, 0) << "round " << round;
    ASSERT_EQ(c.calls_after_release, 0) << "round " << round;
  }
}

}  // namespace
