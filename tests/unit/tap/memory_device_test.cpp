// The in-memory device: injected frames and the bound of its input queue,
// wake-ups of blocked readers by Close and by tokens, the closed state, and
// the bounded list of written frames.
#include "tap/memory_device.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "tap/filter.h"

namespace {

using base::Bytes;
using namespace std::chrono_literals;

// Long enough never to fire on a loaded machine; a test that reaches it has
// already failed.
constexpr auto kBlockedLimit = 10s;

// Encodes the index as two bytes, high byte first, so that a frame tells its place in a sequence:
// 300 becomes {1, 44}. Frames stay distinct up to 65535; 65536 gives {0, 0} again.
Bytes Numbered(std::size_t i) { return {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}; }

// An MTU of 0 selects the default of 1400, while any other value here is kept as given. The
// address is empty until SetCIDR stores one.
TEST(MemoryDevice, NameAndDefaultMTU) {
  EXPECT_EQ(tap::NewMemoryDevice("qiv-chat-room", 0)->MTU(), 1400);
  auto dev = tap::NewMemoryDevice("qiv-chat-room", 1300);
  EXPECT_EQ(dev->Name(), "qiv-chat-room");
  EXPECT_EQ(dev->MTU(), 1300);
  EXPECT_EQ(dev->CIDR(), "");
}

TEST(MemoryDevice, InjectedFramesAreReadInOrderAsCopies) {
  tap::MemoryDevice dev("tq0", 0);
  Bytes frame = {1, 2, 3};
  ASSERT_FALSE(dev.Inject(frame));
  frame[0] = 9;  // the device kept its own copy
  // An empty frame takes a place in the queue like any other and is read back as an empty value,
  // not as an error.
  ASSERT_FALSE(dev.Inject(Bytes{}));
  ASSERT_FALSE(dev.Inject(frame));

  const base::Token token;
  EXPECT_EQ(dev.ReadFrame(token).value(), (Bytes{1, 2, 3}));
  EXPECT_EQ(dev.ReadFrame(token).value(), Bytes{});
  EXPECT_EQ(dev.ReadFrame(token).value(), (Bytes{9, 2, 3}));
}

TEST(MemoryDevice, InputQueueHoldsThirtyTwoFrames) {
  tap::MemoryDevice dev("tq0", 0);
  for (std::size_t i = 0; i < tap::kMemoryDeviceInputCapacity; ++i)
    ASSERT_FALSE(dev.Inject(Numbered(i))) << i;
  // Both refused frames carry 99, so the reads below would show it if a refusal had still queued
  // something.
  EXPECT_TRUE(base::Is(dev.Inject(Numbered(99)), tap::ErrMemoryDeviceInputFull));
  EXPECT_EQ(dev.Inject(Numbered(99)).Text(), "tap: memory device input queue full");

  EXPECT_EQ(dev.ReadFrame(base::Token()).value(), Numbered(0));
  // One read frees exactly one place. The queue held 0 to 31, gave up 0 and now takes 32, so the
  // loop below reads 1 to 32 in order.
  EXPECT_FALSE(dev.Inject(Numbered(32)));
  for (std::size_t i = 1; i <= tap::kMemoryDeviceInputCapacity; ++i)
    EXPECT_EQ(dev.ReadFrame(base::Token()).value(), Numbered(i));
}

// Readers in these tests carry this token, so that a wake-up that does not
// work ends them with a deadline error instead of hanging the test.
base::Token Bounded() { return base::Token::Root().WithTimeout(kBlockedLimit); }

TEST(MemoryDevice, BlockedReaderGetsAFrameInjectedLater) {
  tap::MemoryDevice dev("tq0", 0);
  auto reader = std::async(std::launch::async, [&] { return dev.ReadFrame(Bounded()); });
  // The timeout shows that the reader is waiting on the empty queue, so the frame injected next
  // has to wake it.
  ASSERT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  ASSERT_FALSE(dev.Inject(Bytes{7}));
  ASSERT_EQ(reader.wait_for(kBlockedLimit), std::future_status::ready);
  EXPECT_EQ(reader.get().value(), Bytes{7});
}

// A single Close has to reach all three readers. If it woke only one, the others would sit until
// their own deadline and report that instead of the closed state.
TEST(MemoryDevice, CloseWakesEveryBlockedReader) {
  tap::MemoryDevice dev("tq0", 0);
  std::vector<std::future<base::Result<Bytes>>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::async(std::launch::async, [&] { return dev.ReadFrame(Bounded()); }));
  }
  for (auto& r : readers) ASSERT_EQ(r.wait_for(20ms), std::future_status::timeout);
  EXPECT_FALSE(dev.Close());
  for (auto& r : readers) {
    ASSERT_EQ(r.wait_for(kBlockedLimit), std::future_status::ready);
    const base::Error err = r.get().err();
    EXPECT_TRUE(base::Is(err, tap::ErrClosed));
    EXPECT_EQ(err.Text(), "tap: closed");
  }
}

TEST(MemoryDevice, TokensWakeBlockedReaderWithTheirOwnError) {
  struct Row {
    const char* name;
    // `make` derives the reader's token from the root and `fire` makes it go off. The deadline row
    // fires by itself, so its `fire` does nothing.
    std::function<base::Token(const base::Token& root)> make;
    std::function<void(const base::Token& root)> fire;
    base::ErrorCode const* want;
  };
  const Row rows[] = {
      {"cancelled", [](const base::Token& root) { return root.Child(); },
       [](const base::Token& root) { root.Cancel(); }, &base::ErrCanceled},
      {"deadline", [](const base::Token& root) { return root.WithTimeout(500ms); }, [](const base::Token&) {},
       &base::ErrDeadlineExceeded},
  };
  for (const Row& row : rows) {
    tap::MemoryDevice dev("tq0", 0);
    const base::Token root = base::Token::Root();
    const base::Token token = row.make(root);
    auto reader = std::async(std::launch::async, [&] { return dev.ReadFrame(token); });
    // The 500ms deadline is well above this 10ms check, so the reader is normally seen blocked
    // before either token fires.
    ASSERT_EQ(reader.wait_for(10ms), std::future_status::timeout) << row.name;
    row.fire(root);
    // This reader's token has no time limit in the cancelled row, and the future's destructor
    // waits for its task. Closing the device first lets the reader end, so that FAIL can return
    // instead of hanging.
    if (reader.wait_for(kBlockedLimit) != std::future_status::ready) {
      (void)dev.Close();
      FAIL() << row.name << ": the token did not wake the reader";
    }
    EXPECT_TRUE(base::Is(reader.get().err(), *row.want)) << row.name;
  }
}

TEST(MemoryDevice, ClosedDeviceRefusesEverythingButClose) {
  tap::MemoryDevice dev("tq0", 0);
  ASSERT_FALSE(dev.Inject(Bytes{1}));
  EXPECT_FALSE(dev.Close());
  // Closing again is not an error.
  EXPECT_FALSE(dev.Close());
  // Queued frames are not read once the device is closed.
  EXPECT_TRUE(base::Is(dev.ReadFrame(base::Token()).err(), tap::ErrClosed));
  EXPECT_TRUE(base::Is(dev.WriteFrame(base::Token(), Bytes{1}), tap::ErrClosed));
  EXPECT_TRUE(base::Is(dev.Inject(Bytes{1}), tap::ErrClosed));
  EXPECT_TRUE(dev.Written().empty());
}

TEST(MemoryDevice, FiredTokenComesBeforeEverything) {
  tap::MemoryDevice dev("tq0", 0);
  // With a frame queued, a read that looked at the queue before the token would succeed and hide
  // the wrong order.
  ASSERT_FALSE(dev.Inject(Bytes{1}));
  const base::Token token = base::Token::Root();
  token.Cancel();
  EXPECT_TRUE(base::Is(dev.WriteFrame(token, Bytes{1}), base::ErrCanceled));
  EXPECT_TRUE(base::Is(dev.ReadFrame(token).err(), base::ErrCanceled));
  EXPECT_TRUE(dev.Written().empty());
}

TEST(MemoryDevice, WrittenFramesArePrivateCopies) {
  tap::MemoryDevice dev("tq0", 0);
  Bytes frame = {1, 2, 3};
  ASSERT_FALSE(dev.WriteFrame(base::Token(), frame));
  frame[0] = 9;
  ASSERT_FALSE(dev.WriteFrame(base::Token(), Bytes{}));
  EXPECT_EQ(dev.Written(), (std::vector<Bytes>{{1, 2, 3}, {}}));
  EXPECT_EQ(dev.DroppedWrites(), 0u);
}

TEST(MemoryDevice, WrittenListKeepsTheNewestFrames) {
  tap::MemoryDevice dev("tq0", 0);
  constexpr std::size_t kExtra = 10;
  // Writes ten frames more than the list holds. The oldest ten, 0 to 9, fall out and are counted
  // as dropped, so the list starts at Numbered(10).
  for (std::size_t i = 0; i < tap::kMemoryDeviceMaxWritten + kExtra; ++i) {
    ASSERT_FALSE(dev.WriteFrame(base::Token(), Numbered(i)));
  }
  const std::vector<Bytes> written = dev.Written();
  ASSERT_EQ(written.size(), tap::kMemoryDeviceMaxWritten);
  EXPECT_EQ(written.front(), Numbered(kExtra));
  EXPECT_EQ(written.back(), Numbered(tap::kMemoryDeviceMaxWritten + kExtra - 1));
  EXPECT_EQ(dev.DroppedWrites(), kExtra);
}

TEST(MemoryDevice, SetCIDRStoresTextUnchecked) {
  tap::MemoryDevice dev("tq0", 0);
  EXPECT_FALSE(dev.SetCIDR("not an address"));
  EXPECT_EQ(dev.CIDR(), "not an address");
  // Through the package operation, which finds the capability.
  EXPECT_FALSE(tap::SetCIDR(dev, "10.88.0.9/24"));
  EXPECT_EQ(dev.CIDR(), "10.88.0.9/24");
}

TEST(MemoryDevice, SetCIDROfDeviceWithoutCapabilityIsANoOp) {
  tap::MemoryDevice dev("tq0", 0);
  // The operation on the wrapper reports success yet does not pass the address on, so the device
  // underneath keeps its empty one.
  tap::Filtered filtered(dev, tap::NewFilter({8086}));
  // The wrapper has no address of its own; the engine asks the raw device.
  EXPECT_FALSE(tap::SetCIDR(filtered, "10.88.0.9/24"));
  EXPECT_EQ(dev.CIDR(), "");
}

// One reader while several tasks write and another closes: run under the
// thread sanitizer, this is where a missing lock shows.
TEST(MemoryDevice, ConcurrentWritersReaderAndClose) {
  // Declared before the threads, the device and the flag are destroyed after them, since the
  // jthread destructors join first.
  tap::MemoryDevice dev("tq0", 0);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    // `w` is copied because the loop changes it while the threads run; the device and the flag are
    // shared by reference.
    writers.emplace_back([&, w] {
      for (std::size_t i = 0; i < 2000 && !stop.load(); ++i) {
        if (base::Is(dev.WriteFrame(base::Token(), Numbered(i + static_cast<std::size_t>(w))),
                     tap::ErrClosed))
          return;
        (void)dev.Inject(Numbered(i));
      }
    });
  }
  std::jthread reader([&] {
    const base::Token bounded = Bounded();
    // Ends at the first error, which is the closed state after Close, or the token's deadline
    // should Close fail to wake it.
    while (dev.ReadFrame(bounded).has_value()) {
    }
  });
  std::this_thread::sleep_for(20ms);
  // Close has to come before the joins, as a reader waiting on an empty queue would otherwise end
  // only by its deadline.
  EXPECT_FALSE(dev.Close());
  stop.store(true);
  // Destroying the jthreads joins them, so no writer is running when the list is inspected.
  writers.clear();
  reader.join();
  // How many writes got in before Close depends on timing, so only the upper bound can be checked.
  EXPECT_LE(dev.Written().size(), tap::kMemoryDeviceMaxWritten);
}

}  // namespace
