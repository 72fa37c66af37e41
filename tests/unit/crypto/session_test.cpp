/*
 * Tests the sessions that a finished handshake leaves behind: datagram layout, replay window,
 * tampering, the end of the counter range, use from several threads, and sealing or opening in the
 * caller's buffers. Handshake supplies a connected pair with new keys, and SendAt carries one
 * datagram across at a chosen counter. Each sealed datagram begins with its counter, and the
 * receiver remembers which ones it has accepted. The order of calls within a test therefore
 * matters, and independent scenarios need a pair of their own.
 */
#include "crypto/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "crypto/noise.h"

namespace crypto {

// Moves a session's sending counter, so that tests can reach counters that
// would take years of traffic.
class SessionTestAccess {
 public:
  // Takes the sending lock, so the change cannot fall into the middle of another thread's seal.
  // Moving the counter back reuses a nonce under the same key, which is acceptable only because
  // the tests want datagrams they can compare or refuse.
  static void SetSendCounter(Session& s, std::uint64_t n) {
    std::lock_guard lock(s.muSend_);
    s.send_.SetNonce(n);
  }
};

namespace {

// 2^64 - 1. The last counter a session seals with is one below it; see NonceOverflow.
constexpr std::uint64_t kMax = ~std::uint64_t{0};

struct Pair {
  std::shared_ptr<Session> a;  // initiator
  std::shared_ptr<Session> b;  // responder
};

// Runs a real handshake with generated static keys, so two calls give unrelated pairs, and a
// datagram from one means nothing to the other.
Pair Handshake() {
  HandshakeConfig ci, cr;
  ci.Initiator = true;
  ci.PSK = cr.PSK = base::SecretBytes(base::Bytes(32, 0x5A));
  ci.Static = GenerateKey().value();
  cr.Static = GenerateKey().value();
  // The initiator has to know the responder's static key beforehand; the responder gets the
  // initiator's from message 0.
  ci.RemoteStatic = cr.Static.Public;
  auto hi = NewHandshake(ci);
  auto hr = NewHandshake(cr);
  EXPECT_TRUE(hi.has_value() && hr.has_value());
  auto w0 = hi->WriteMessage({});
  auto r0 = hr->ReadMessage(w0->message);
  EXPECT_TRUE(r0.has_value());
  auto w1 = hr->WriteMessage({});
  auto r1 = hi->ReadMessage(w1->message);
  EXPECT_TRUE(r1.has_value());
  // The initiator's session comes from reading message 1 and the responder's from writing it, in
  // the order of Pair's fields.
  return {r1->session, w1->session};
}

// The counter is the first 8 bytes, little-endian and readable without a key. The datagram must
// have at least that many.
std::uint64_t CounterOf(const base::Bytes& datagram) { return base::U64LE(datagram.data()); }

// Seals at counter `c` on `from` and opens on `to`.
base::Error SendAt(Session& from, Session& to, std::uint64_t c) {
  // Counters may be set in any order, also backwards, which is how the replay tests produce late
  // and repeated datagrams.
  SessionTestAccess::SetSendCounter(from, c);
  const std::string payload = "datagram " + std::to_string(c);
  auto sealed = from.SealDatagram(base::AsBytes(payload));
  EXPECT_TRUE(sealed.has_value());
  EXPECT_EQ(CounterOf(*sealed), c);
  auto opened = to.OpenDatagram(*sealed);
  if (opened) {
    EXPECT_EQ(base::AsText(*opened), payload);
  }
  // Empty when the datagram was accepted, so callers can test the result directly.
  return opened.err();
}

TEST(TransportSession, SealedLayout) {
  Pair p = Handshake();
  for (std::size_t n : {0, 1, 64, 1400}) {
    SCOPED_TRACE(n);
    auto sealed = p.a->SealDatagram(base::Bytes(n, 0x33));
    ASSERT_TRUE(sealed.has_value());
    // 24 is the 8-byte counter plus the 16-byte tag, so 1400 bytes of payload make 1424.
    EXPECT_EQ(sealed->size(), n + 24);
    auto opened = p.b->OpenDatagram(*sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, base::Bytes(n, 0x33));
  }
}

TEST(TransportSession, OutOfOrderWithinWindow) {
  Pair p = Handshake();
  std::vector<base::Bytes> sealed;
  sealed.reserve(3);
  for (int i = 0; i < 3; ++i) sealed.push_back(p.a->SealDatagram(base::AsBytes("x")).value());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CounterOf(sealed[i]), static_cast<std::uint64_t>(i));
  // Opening 2 first moves the window past 0 and 1, which are late but unseen and so still count as
  // new.
  for (int i : {2, 0, 1}) EXPECT_TRUE(p.b->OpenDatagram(sealed[i]).has_value()) << i;
  auto again = p.b->OpenDatagram(sealed[1]);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Same(ErrReplay));
  EXPECT_EQ(again.error().Text(), "crypto: replayed or stale datagram");
}

// A numbered table of T(counter, accepted), each
// scenario on a fresh session.
TEST(TransportSession, ReplayWindow) {
  struct T {
    std::uint64_t counter;
    bool accepted;
  };
  // A counter is accepted if it is new and less than 64 behind the highest accepted so far. After
  // 100, 36 is 64 behind and refused, while 37 is 63 behind and passes once. After 200 the limits
  // are 136 and 137. The third scenario repeats this at the top of the range, where careless
  // arithmetic would wrap, and the last two move the window by its full width, after which none of
  // the old marks may survive.
  const std::vector<std::vector<T>> scenarios = {
      {{0, true},   {1, true},   {1, false},  {9, true},    {8, true},    {7, true},
       {7, false},  {0, false},  {64, true},  {0, false},   {1, false},   {2, true},
       {2, false},  {63, true},  {200, true}, {136, false}, {137, true},  {137, false},
       {199, true}, {201, true}, {138, true}, {137, false}, {201, false}, {202, true}},
      {{100, true}, {36, false}, {37, true}, {37, false}},  // the first datagram anchors the window
      {{kMax - 1, true}, {kMax - 64, true}, {kMax - 65, false}, {0, false}},
      {{5, true}, {5 + 64, true}, {5, false}, {6, true}, {5 + 128, true}, {69, false}, {70, true}},
      {{4, true}, {5, true}, {69, true}, {68, true}, {5, false}, {6, true}, {6, false}},  // a jump of exactly
                                                                                          // 64
  };
  for (std::size_t s = 0; s < scenarios.size(); ++s) {
    // A window carried over from the previous scenario would already refuse small counters.
    Pair p = Handshake();
    for (std::size_t i = 0; i < scenarios[s].size(); ++i) {
      const T& t = scenarios[s][i];
      SCOPED_TRACE(testing::Message() << "scenario " << s << " T" << i + 1 << "(" << t.counter << ")");
      base::Error err = SendAt(*p.a, *p.b, t.counter);
      if (t.accepted) {
        EXPECT_FALSE(err) << err.Text();
      } else {
        EXPECT_TRUE(err.Same(ErrReplay)) << err.Text();
      }
    }
  }
}

TEST(TransportSession, TamperedDatagramLeavesCounterUsable) {
  Pair p = Handshake();
  auto sealed = p.a->SealDatagram(base::AsBytes("payload of twenty by"));
  ASSERT_TRUE(sealed.has_value());
  // With 20 bytes of payload the datagram has 44: index 0 is in the counter, 8 and 15 in the
  // ciphertext, and the last in the tag.
  for (std::size_t i : {std::size_t{0}, std::size_t{8}, std::size_t{15}, sealed->size() - 1}) {
    SCOPED_TRACE(i);
    base::Bytes bad = *sealed;
    // In the counter this turns 0 into 4, which has not been seen, so the refusal comes from the
    // cipher and not from the replay check.
    bad[i] ^= 0x04;
    auto opened = p.b->OpenDatagram(bad);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(base::Is(opened.error(), ErrDecryptFailed));
    EXPECT_EQ(opened.error().Text(),
              "crypto: decrypt failed: chacha20-poly1305: message authentication failed");
  }
  // Counter 0 must not have been marked as used by the failed attempts, three of which carried it.
  auto opened = p.b->OpenDatagram(*sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(base::AsText(*opened), "payload of twenty by");
}

// A forger who cannot authenticate must not be able to move the window: a
// huge counter that was recorded would make every genuine datagram stale.
TEST(TransportSession, ForgedHugeCounterDoesNotMoveWindow) {
  Pair p = Handshake();
  ASSERT_FALSE(SendAt(*p.a, *p.b, 3));
  for (std::uint64_t forged : {std::uint64_t{1} << 63, kMax}) {
    base::Bytes datagram(24 + 10, 0x77);
    // Only the counter is set; the other 26 bytes are filler that cannot authenticate.
    base::PutU64LE(datagram.data(), forged);
    EXPECT_TRUE(base::Is(p.b->OpenDatagram(datagram).err(), ErrDecryptFailed));
  }
  // Had a forged counter been recorded, 4 and 1 would both be far behind the window. The repeated
  // 3 shows that the window itself is still in force.
  EXPECT_FALSE(SendAt(*p.a, *p.b, 4));
  EXPECT_FALSE(SendAt(*p.a, *p.b, 1));
  EXPECT_TRUE(SendAt(*p.a, *p.b, 3).Same(ErrReplay));
}

TEST(TransportSession, ShortDatagrams) {
  Pair p = Handshake();
  // 23 is one byte below the smallest datagram, which has a counter, a tag and no payload.
  for (std::size_t n : {0, 1, 8, 23}) {
    SCOPED_TRACE(n);
    auto opened = p.b->OpenDatagram(base::Bytes(n, 0));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().Text(), "crypto: decrypt failed: short datagram");
    EXPECT_TRUE(base::Is(opened.error(), ErrDecryptFailed));
  }
  auto empty = p.a->SealDatagram({});
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 24u);
  auto opened = p.b->OpenDatagram(*empty);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST(TransportSession, NonceOverflow) {
  Pair p = Handshake();
  // Sets the sender to its last usable counter, so one more seal succeeds.
  SessionTestAccess::SetSendCounter(*p.a, kMax - 1);
  auto last = p.a->SealDatagram(base::AsBytes("last"));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(CounterOf(*last), kMax - 1);
  // Tried twice, since the error must last: a counter that wrapped to 0 after the first refusal
  // would reuse nonces.
  for (int i = 0; i < 2; ++i) {
    auto more = p.a->SealDatagram(base::AsBytes("more"));
    ASSERT_FALSE(more.has_value());
    EXPECT_TRUE(more.error().Same(ErrNonceOverflow));
    EXPECT_EQ(more.error().Text(), "crypto: nonce overflow");
  }
  EXPECT_TRUE(p.b->OpenDatagram(*last).has_value());
  // The other direction is independent.
  EXPECT_TRUE(p.b->SealDatagram(base::AsBytes("reply")).has_value());
}

// Two threads seal on one session while the peer opens in parallel: every
// counter is used exactly once and every datagram opens.
TEST(TransportSession, ConcurrentSealAndOpen) {
  Pair p = Handshake();
  constexpr int kPerThread = 2000;
  std::vector<base::Bytes> out1, out2;
  // Each thread fills its own vector, so the session is the only thing the two sealers share.
  auto sealer = [&](std::vector<base::Bytes>& out) {
    out.reserve(kPerThread);
    for (int i = 0; i < kPerThread; ++i) out.push_back(p.a->SealDatagram(base::Bytes(100, 1)).value());
  };
  std::vector<base::Bytes> replies;
  replies.reserve(kPerThread);
  std::thread t1(sealer, std::ref(out1));
  std::thread t2(sealer, std::ref(out2));
  std::thread t3([&] {
    for (int i = 0; i < kPerThread; ++i) replies.push_back(p.b->SealDatagram(base::Bytes(10, 2)).value());
  });
  t1.join();
  t2.join();
  std::vector<base::Bytes> all = out1;
  all.insert(all.end(), out2.begin(), out2.end());
  // Each thread sees only part of the numbering; merged and sorted, the counters must run from 0
  // to 3999.
  std::sort(all.begin(), all.end(),
            [](const base::Bytes& x, const base::Bytes& y) { return CounterOf(x) < CounterOf(y); });
  std::thread t4([&] {
    for (std::size_t i = 0; i < all.size(); ++i) {
      // Equality with the index rules out a gap as well as a duplicate.
      ASSERT_EQ(CounterOf(all[i]), i);
      ASSERT_TRUE(p.b->OpenDatagram(all[i]).has_value()) << i;
    }
  });
  std::thread t5([&] {
    // `replies` is complete only once t3 has ended. Joining it here and not in the main thread
    // lets t4 start opening on p.b while t3 may still be sealing there.
    t3.join();
    for (const auto& r : replies) ASSERT_TRUE(p.a->OpenDatagram(r).has_value());
  });
  t4.join();
  t5.join();
}

TEST(SessionTest, SealingIntoABufferInPartsGivesTheSameDatagram) {
  Pair p = Handshake();
  // 1427 is no multiple of 64 or of 16, so the payload ends in a partial block of both the cipher
  // and the MAC.
  base::Bytes payload(1427);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  // Splits inside and on the cipher's 64-byte blocks and the MAC's 16.
  for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{13}, std::size_t{16}, std::size_t{63},
                            std::size_t{64}, std::size_t{65}, payload.size()}) {
    SCOPED_TRACE(split);
    // Adding the split gives each round a counter of its own, so the receiver never sees one
    // twice.
    SessionTestAccess::SetSendCounter(*p.a, 40 + split);
    const base::Bytes whole = p.a->SealDatagram(payload).value();
    // Set back to the same value: with equal key, counter and payload the two datagrams must agree
    // in every byte.
    SessionTestAccess::SetSendCounter(*p.a, 40 + split);
    // Placed after a header of the caller's, with its own bytes behind.
    constexpr std::size_t kPrefix = 112;
    // 0xEE in front and behind shows any write outside the datagram's own range.
    base::Bytes buf(kPrefix + Session::SealedSize(payload.size()) + 16, 0xEE);
    const base::ByteView view(payload);
    // A split of 0 or of the full size makes one of the parts empty, which must not change the
    // result.
    auto n = p.a->SealDatagramInto(std::span(buf).subspan(kPrefix), {view.first(split), view.subspan(split)});
    ASSERT_TRUE(n.has_value());
    ASSERT_EQ(*n, whole.size());
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), buf.begin() + kPrefix));
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + kPrefix, [](std::uint8_t b) { return b == 0xEE; }));
    EXPECT_TRUE(std::all_of(buf.end() - 16, buf.end(), [](std::uint8_t b) { return b == 0xEE; }));
    // Just this copy is opened; opening `whole` too would be a replay of the same counter.
    auto opened = p.b->OpenDatagram(base::ByteView(buf).subspan(kPrefix, *n));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, payload);
  }
}

TEST(SessionTest, SealingIntoTooSmallABufferUsesNoCounter) {
  Pair p = Handshake();
  const base::Bytes payload(100, 3);
  // One byte too small, the tightest case that must be refused.
  base::Bytes small(Session::SealedSize(payload.size()) - 1);
  auto n = p.a->SealDatagramInto(small, {payload});
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(base::Is(n.error(), ErrShortBuffer));
  // Counter 0 is still free, so the refused call did not take it. A lost number would be harmless
  // to the receiver, but the rule is that failure uses none.
  EXPECT_EQ(CounterOf(p.a->SealDatagram(payload).value()), 0u);
  // No payload at all is the smallest datagram.
  base::Bytes empty(kDatagramOverhead);
  ASSERT_EQ(p.a->SealDatagramInto(empty, {}).value(), kDatagramOverhead);
  // The second successful seal of this session, hence counter 1.
  EXPECT_EQ(CounterOf(empty), 1u);
}

TEST(SessionTest, OpeningIntoABufferKeepsTheTamperAndReplayRules) {
  Pair p = Handshake();
  const base::Bytes payload = base::ToBytes("a frame and its header");
  const base::Bytes first = p.a->SealDatagram(payload).value();
  const base::Bytes second = p.a->SealDatagram(payload).value();
  base::Bytes out(payload.size());

  // Too small a buffer changes nothing either.
  base::Bytes small(payload.size() - 1);
  auto short_open = p.b->OpenDatagramInto(first, small);
  ASSERT_FALSE(short_open.has_value());
  EXPECT_TRUE(base::Is(short_open.error(), ErrShortBuffer));

  base::Bytes forged = second;
  // Changes the fourth ciphertext byte and leaves the counter alone, so the forgery claims the
  // counter of `second`.
  forged[kCounterSize + 3] ^= 0x01;
  auto bad = p.b->OpenDatagramInto(forged, out);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrDecryptFailed));
  // What a forgery decrypted to does not stay behind.
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));

  // Counter 1 is still accepted after the forgery that used it, and opening it before counter 0
  // also checks that `first` is taken late. `first` had been refused above for its buffer, which
  // must not have marked it as seen.
  ASSERT_EQ(p.b->OpenDatagramInto(second, out).value(), payload.size());
  EXPECT_EQ(out, payload);
  ASSERT_EQ(p.b->OpenDatagramInto(first, out).value(), payload.size());
  EXPECT_EQ(out, payload);
  auto again = p.b->OpenDatagramInto(first, out);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrReplay));
  // 23 bytes, one below the smallest datagram, so the length is refused before there is a counter
  // to judge.
  auto tiny = p.b->OpenDatagramInto(base::ByteView(first).first(kDatagramOverhead - 1), out);
  ASSERT_FALSE(tiny.has_value());
  EXPECT_EQ(tiny.error().Text(), "crypto: decrypt failed: short datagram");
}

}  // namespace
}  // namespace crypto
