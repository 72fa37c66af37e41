// The engine's pure pieces: payload layout, roster clean-up, the initiator
// decision, reconnection delays, slots, labels and snapshot order, direct
// probes, the bounded MAC table, the frame queue and the LiveControl handle
// on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "client/client.h"
#include "client/internal/frame_queue.h"
#include "client/internal/mac_table.h"
#include "client/internal/payload.h"
#include "client/internal/probe.h"

namespace client {
namespace {

using namespace std::chrono_literals;

// Builds keys that differ only where a test needs it. With the default `rest`, two keys compare by
// their first byte, so KeyFilled(1) is smaller than KeyFilled(2). Passing `rest` as well gives
// many distinct keys with one first byte. With a nonzero `first` the result is never the all-zero
// key that the roster code drops.
Key32 KeyFilled(std::uint8_t first, std::uint8_t rest = 0x11) {
  Key32 k;
  k.fill(rest);
  k[0] = first;
  return k;
}

// Fills the whole ID with `id`, so a test can put the same key into two entries and still see
// which entry's data survived. Port 0 leaves Addr at its default.
wire::Peer RosterPeer(const Key32& key, std::uint8_t id, std::uint16_t port = 0) {
  wire::Peer p;
  p.Key = key;
  p.ID.fill(id);
  if (port != 0) p.Addr = net::UDPAddr{net::IP::V4(192, 0, 2, 1), port};
  return p;
}

TEST(PayloadTest, MarshalLaysOutTypeSequenceTimeBody) {
  const base::Bytes body = base::ToBytes("frame");
  const base::Bytes out = marshalFrame(kPayloadChat, 0x01020304, 0x0A0B0C0D0E0F1011, body);
  // All integers are big-endian: the type in byte 0 (4 is kPayloadChat), the sequence number in
  // bytes 1 to 4, the time in bytes 5 to 12, and the body from byte 13.
  const base::Bytes want = {4,    1,    2,    3,    4,   0x0A, 0x0B, 0x0C, 0x0D,
                            0x0E, 0x0F, 0x10, 0x11, 'f', 'r',  'a',  'm',  'e'};
  EXPECT_EQ(out, want);

  // `back->body` points into `out`, so `out` has to stay alive and unmodified for as long as
  // `back` is read.
  auto back = unmarshalFrame(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, kPayloadChat);
  EXPECT_EQ(back->seq, 0x01020304u);
  EXPECT_EQ(back->time, 0x0A0B0C0D0E0F1011);
  EXPECT_EQ(base::ToBytes(back->body), body);
  // The body is the plaintext's own bytes, not a copy.
  EXPECT_EQ(back->body.data(), out.data() + kPayloadHeaderSize);
}

TEST(PayloadTest, HeaderIsTheMarshalledFormsFront) {
  const base::Bytes body = base::ToBytes("frame");
  // The values sit at the edges of their types: a sequence number one below the 32-bit maximum and
  // a negative time. The time is signed, so -5 must survive the trip through eight unsigned bytes
  // without turning into a huge positive number.
  const base::Bytes out = marshalFrame(kPayloadVoice, 0xFFFFFFFE, -5, body);
  // frameHeader builds the same leading bytes without needing the body. The two functions must
  // agree byte for byte, because unmarshalFrame reads only one layout.
  const auto header = frameHeader(kPayloadVoice, 0xFFFFFFFE, -5);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), out.begin()));
  auto back = unmarshalFrame(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->seq, 0xFFFFFFFEu);
  EXPECT_EQ(back->time, -5);
}

TEST(PayloadTest, UnmarshalNeedsTheWholeHeader) {
  // A frame without a body is valid: exactly the 13 header bytes parse to an empty body. One byte
  // less, 12, is refused, and so is empty input.
  const base::Bytes header_only = marshalFrame(kPayloadEchoRequest, 7, 9, {});
  ASSERT_EQ(header_only.size(), kPayloadHeaderSize);
  auto empty_body = unmarshalFrame(header_only);
  ASSERT_TRUE(empty_body);
  EXPECT_TRUE(empty_body->body.empty());
  EXPECT_FALSE(unmarshalFrame(base::ByteView(header_only).first(kPayloadHeaderSize - 1)));
  EXPECT_FALSE(unmarshalFrame({}));
}

TEST(PayloadTest, MeshEnvelopePutsTypeAndSenderKeyFirst) {
  const Key32 key = KeyFilled(0xAB);
  const base::Bytes env = meshEnvelope(kMeshEncrypted, key, base::ToBytes("xy"));
  // The header is one type byte and the 32 bytes of the sender's key, 33 in all, so the body
  // starts at env[33].
  ASSERT_EQ(env.size(), kMeshHeaderSize + 2);
  EXPECT_EQ(env[0], kMeshEncrypted);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), env.begin() + 1));
  EXPECT_EQ(env[33], 'x');
  EXPECT_EQ(env[34], 'y');
}

TEST(DedupeRosterTest, DropsZeroKeysAndKeepsFirstOrderWithLastData) {
  const Key32 a = KeyFilled(1), b = KeyFilled(2), zero{};
  // Key `a` comes at positions 0 and 3. Its place in the result is that of position 0, ahead of
  // `b`, while ID 0xA2 and port 4000 come from position 3. The zero key in between leaves no gap.
  const std::vector<wire::Peer> in = {RosterPeer(a, 0xA1), RosterPeer(zero, 0xEE), RosterPeer(b, 0xB1),
                                      RosterPeer(a, 0xA2, 4000)};
  const auto out = dedupeRoster(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Key, a);
  EXPECT_EQ(out[0].ID[0], 0xA2);  // data of the last entry with the key
  EXPECT_EQ(out[0].Addr.port, 4000);
  EXPECT_EQ(out[1].Key, b);
}

TEST(DecideInitiatorTest, RoleDecidesElseSmallerKey) {
  const Key32 small = KeyFilled(1), big = KeyFilled(2);
  struct Case {
    std::string_view role;
    const Key32& local;
    const Key32& remote;
    bool want;
  };
  // The explicit roles are paired with the key order that would give the opposite answer on its
  // own, so a pass shows that the role won. Role names match regardless of case and surrounding
  // spaces; an empty or unknown role falls back to comparing keys. Swapping local and remote flips
  // the "auto" result, so two peers on "auto" never both choose the same role.
  const Case cases[] = {
      {"auto", small, big, true},       {"auto", big, small, false},       {"", small, big, true},
      {"initiator", big, small, true},  {"INITIATOR", big, small, true},   {"responder", small, big, false},
      {"Responder", small, big, false}, {" initiator ", big, small, true}, {"bogus", big, small, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decideInitiator(c.role, c.local, c.remote), c.want) << "role " << c.role;
  }
}

TEST(ReconnectBackoffTest, TwoFourSixThenEight) {
  // The delay is two seconds per attempt, capped at 8s: attempt 3 gives 6s, attempt 4 gives 8s,
  // and attempt 1000 still gives 8s. Attempts below 1 count as 1, so the delay never reaches zero
  // or goes negative.
  const std::pair<int, base::Duration> cases[] = {{-3, 2s}, {0, 2s}, {1, 2s}, {2, 4s},
                                                  {3, 6s},  {4, 8s}, {5, 8s}, {1000, 8s}};
  for (const auto& [attempt, want] : cases) EXPECT_EQ(reconnectBackoff(attempt), want) << attempt;
}

TEST(SlotTest, CIDRReplacesTheLastByteAndClamps) {
  // The slot is clamped to 1..254, which keeps it off the .0 and .255 addresses: 0 becomes 1 and
  // 300 becomes 254. An IPv4 base keeps its prefix length. Text that doesn't parse, or a real IPv6
  // address, falls back to 10.88.0.x/24. A mapped base is turned into IPv4 and its prefix loses
  // the 96 mapping bits, so /120 becomes /24.
  const std::tuple<std::string_view, int, std::string_view> cases[] = {
      {"10.88.0.1/24", 7, "10.88.0.7/24"},
      {"10.88.0.1/24", 0, "10.88.0.1/24"},
      {"10.88.0.1/24", 300, "10.88.0.254/24"},
      {"10.88.0.9/16", 3, "10.88.0.3/16"},
      {"garbage", 5, "10.88.0.5/24"},
      {"fd00::1/64", 400, "10.88.0.254/24"},
      {"::ffff:10.88.0.5/120", 9, "10.88.0.9/24"},
  };
  for (const auto& [base, slot, want] : cases) EXPECT_EQ(slotCIDR(base, slot), want) << base << " " << slot;
}

TEST(SlotTest, FromRosterCountsDistinctMembers) {
  wire::Roster roster;
  EXPECT_EQ(slotFromRoster(true, roster), 1);
  // Slot 1 belongs to the creator, so a joiner starts at 2 even when the roster is still empty.
  EXPECT_EQ(slotFromRoster(false, roster), 2);
  // The roster lists the others, so a joiner takes the place after them:
  // the second joiner of a room with a creator does not guess the first
  // joiner's slot.
  roster.Peers = {RosterPeer(KeyFilled(1), 1)};
  EXPECT_EQ(slotFromRoster(false, roster), 2);
  roster.Peers = {RosterPeer(KeyFilled(1), 1), RosterPeer(KeyFilled(2), 2)};
  EXPECT_EQ(slotFromRoster(false, roster), 3);
  // Five entries but three members: key 1 is repeated and the zero key doesn't count. Three others
  // put the joiner in slot 4. A raw entry count would have given 6.
  roster.Peers = {RosterPeer(KeyFilled(1), 1), RosterPeer(KeyFilled(2), 2), RosterPeer(KeyFilled(1), 3),
                  RosterPeer(KeyFilled(3), 4), RosterPeer(Key32{}, 5)};
  EXPECT_EQ(slotFromRoster(false, roster), 4);
  EXPECT_EQ(slotFromRoster(true, roster), 1);
  roster.Peers.clear();
  // The cast wraps at 256, so the 300 entries hold 256 distinct keys. That would mean slot 257,
  // which is clamped to 254, the last usable host number in a /24.
  for (int i = 0; i < 300; ++i)
    roster.Peers.push_back(RosterPeer(KeyFilled(1, static_cast<std::uint8_t>(i)), 1));
  EXPECT_EQ(slotFromRoster(false, roster), 254);
}

TEST(SlotTest, PayloadAnnouncesSlotOrOne) {
  using P = std::array<std::uint8_t, 2>;
  // Byte 0 is the slot and byte 1 the established flag. A slot outside 1..254 goes out as 1, so 0
  // and 255 both do, while 254 passes unchanged.
  EXPECT_EQ(slotPayload(7, true), (P{7, 1}));
  EXPECT_EQ(slotPayload(0, false), (P{1, 0}));
  EXPECT_EQ(slotPayload(255, false), (P{1, 0}));
  EXPECT_EQ(slotPayload(254, false), (P{254, 0}));
}

TEST(SlotTest, ConfiguredAddressNamesItsSlotOnlyInsideTheSlotNetwork) {
  // A mapped form counts as the IPv4 address it maps.
  const std::pair<const char*, int> cases[] = {
      {"10.88.0.1/24", 1},         {"10.88.0.7/24", 7}, {"10.88.0.254/24", 254}, {"10.88.0.9/16", 9},
      {"::ffff:10.88.0.4/120", 4}, {"10.88.0.0/24", 0}, {"10.88.0.255/24", 0},   {"10.88.1.7/16", 0},
      {"192.168.0.7/24", 0},       {"fd00::7/64", 0},   {"not an address", 0},   {"", 0},
  };
  for (const auto& [cidr, want] : cases) EXPECT_EQ(fixedAddressSlot(cidr), want) << cidr;
  // Receivers that know only "established or not" read the fixed flag as
  // established.
  using P = std::array<std::uint8_t, 2>;
  EXPECT_EQ(fixedSlotPayload(7), (P{7, kSlotFixedFlag}));
  EXPECT_NE(kSlotFixedFlag, 0);
}

TEST(PeerLabelTest, SlotNumberOrTheKeysFirstDigits) {
  EXPECT_EQ(peerLabel(3, "ab12cdef00112233"), "Игрок 3");
  EXPECT_EQ(peerLabel(254, "ab12cdef00112233"), "Игрок 254");
  // Slot 0 means no slot is known, so the first four hex digits of the key, upper-cased, take the
  // number's place. Leading zeros stay, as 09FE shows.
  EXPECT_EQ(peerLabel(0, "ab12cdef00112233"), "Игрок AB12");
  EXPECT_EQ(peerLabel(0, "09fe000000000000"), "Игрок 09FE");
}

TEST(DurToMsTest, RoundsHalfUpAndNeverHidesAMeasuredTime) {
  // 1499us rounds down to 1 and 1500us up to 2. Positive times under half a millisecond would
  // round to 0, so they are raised to 1: even 1ns gives 1. That leaves 0 for zero and negative
  // durations only.
  const std::pair<base::Duration, std::int64_t> cases[] = {
      {-5ms, 0},   {0ns, 0},    {1ns, 1}, {200us, 1},    {499us, 1},    {500us, 1},
      {1499us, 1}, {1500us, 2}, {2ms, 2}, {12345us, 12}, {12500us, 13}, {1s, 1000},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(durToMs(d), want) << d.count() << "ns";
}

TEST(SnapshotOrderTest, BySlotWithoutSlotLastThenByID) {
  // snapshotBefore is a template, so a small struct with these two members is enough to test the
  // order without building real snapshots.
  struct S {
    std::string ID;
    int Slot;
  };
  std::vector<S> list = {{"cc", 2}, {"bb", 0}, {"aa", 1}, {"ab", 0}, {"ba", 2}, {"zz", 254}};
  // std::sort isn't stable, so the comparison itself has to settle equal slots by ID: "ba" goes
  // before "cc" in slot 2. Slot 0 means no slot and sorts after 254, not before 1.
  std::sort(list.begin(), list.end(), snapshotBefore<S>);
  std::vector<std::string> order;
  for (const S& s : list) order.push_back(s.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"aa", "ba", "cc", "zz", "ab", "bb"}));
}

TEST(PubHexTest, FirstEightBytesLowerCase) {
  Key32 k{};
  k[0] = 0xAB;
  k[1] = 0x12;
  k[7] = 0xFF;
  k[8] = 0xEE;  // beyond the label
  // Every byte gives two digits, zeros included, so eight bytes always make 16 characters.
  EXPECT_EQ(pubHex(k), "ab120000000000ff");
}

TEST(UsableUDPAddrTest, NeedsPortAndSpecifiedIP) {
  EXPECT_FALSE(usableUDPAddr(std::nullopt));
  EXPECT_FALSE(usableUDPAddr(net::UDPAddr{}));
  // This case and the next each break one condition alone: an unspecified IP with a good port,
  // then a good IP with port 0.
  EXPECT_FALSE(usableUDPAddr(net::UDPAddr{net::IP::V4(0, 0, 0, 0), 5}));
  EXPECT_FALSE(usableUDPAddr(net::UDPAddr{net::IP::V4(1, 2, 3, 4), 0}));
  EXPECT_TRUE(usableUDPAddr(net::UDPAddr{net::IP::V4(1, 2, 3, 4), 5}));
}

TEST(DirectProbeTest, LayoutAndAuthenticator) {
  const std::string_view room = "tq-room-probe";
  const crypto::HmacSha256Key key(base::AsBytes(room));
  const Key32 sender = KeyFilled(0x42);
  const base::Bytes probe = sealDirectProbe(kDirectProbeRequest, 0x0102030405060708, key, sender);
  // 1 type byte, 32 bytes of sender key, 8 bytes of nonce and 16 bytes of authenticator make 57.
  ASSERT_EQ(probe.size(), 57u);
  EXPECT_EQ(probe[0], 0xD1);
  EXPECT_TRUE(std::equal(sender.begin(), sender.end(), probe.begin() + 1));
  const base::Bytes nonce = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), probe.begin() + 33));
  // HMAC-SHA256 under the room label over "qiv-p2p-v2" and the first 41
  // bytes, cut to 16 bytes; computed here without the keyed-once form.
  const crypto::Sha256Digest full =
      crypto::HmacSha256(base::AsBytes(room), {base::AsBytes("qiv-p2p-v2"), base::ByteView(probe).first(41)});
  // The authenticator covers bytes 0 to 40, so type, sender and nonce are all bound to the room's
  // key.
  EXPECT_TRUE(std::equal(full.begin(), full.begin() + 16, probe.begin() + 41));

  auto opened = openDirectProbe(probe, key);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->type, kDirectProbeRequest);
  EXPECT_EQ(opened->nonce, 0x0102030405060708u);
  EXPECT_EQ(opened->sender, sender);
  auto reply = openDirectProbe(sealDirectProbe(kDirectProbeReply, 9, key, sender), key);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, kDirectProbeReply);
  EXPECT_EQ(reply->nonce, 9u);
}

TEST(DirectProbeTest, AnythingButAnAuthenticProbeIsRejected) {
  const crypto::HmacSha256Key key(base::AsBytes("tq-room-probe"));
  const crypto::HmacSha256Key other_room(base::AsBytes("tq-room-other"));
  const Key32 sender = KeyFilled(0x42);
  const base::Bytes good = sealDirectProbe(kDirectProbeReply, 77, key, sender);
  // Each case alters its own copy of `good`, so no change leaks into the next one. The offsets
  // pick one field each: 5 is in the sender key, 40 is the last nonce byte, and 41 and 56 are the
  // ends of the authenticator.
  auto with = [&](const std::function<void(base::Bytes&)>& change) {
    base::Bytes b = good;
    change(b);
    return b;
  };
  // A probe that claims another type gets a fresh, valid authenticator, so
  // only the type check can turn it away.
  auto retyped = [&](std::uint8_t type) {
    base::Bytes b = good;
    // The type must be set before the authenticator is computed, because the authenticator covers
    // byte 0.
    b[0] = type;
    const ProbeMAC mac = directProbeMAC(key, base::ByteView(b).first(kProbeMACOffset));
    std::copy(mac.begin(), mac.end(), b.begin() + kProbeMACOffset);
    return b;
  };
  const std::pair<const char*, base::Bytes> cases[] = {
      {"56 bytes", base::Bytes(good.begin(), good.end() - 1)},
      {"58 bytes", with([](base::Bytes& b) { b.push_back(0); })},
      {"empty", {}},
      {"first authenticator byte", with([](base::Bytes& b) { b[41] ^= 1; })},
      {"last authenticator byte", with([](base::Bytes& b) { b[56] ^= 0x80; })},
      {"nonce changed", with([](base::Bytes& b) { b[40] ^= 1; })},
      {"sender changed", with([](base::Bytes& b) { b[5] ^= 1; })},
      {"another room's key", sealDirectProbe(kDirectProbeReply, 77, other_room, sender)},
      {"encrypted type", retyped(kDirectEncrypted)},
      {"relay type", retyped(kMeshEncrypted)},
  };
  // The unaltered probe has to open first. Otherwise a wrong key or layout would make every
  // rejection below pass for the wrong reason.
  ASSERT_TRUE(openDirectProbe(good, key));
  for (const auto& [name, datagram] : cases) EXPECT_FALSE(openDirectProbe(datagram, key)) << name;
}

// Gives a different address for each `n`. The leading 0x02 marks it as locally administered and
// unicast.
MAC MacOf(std::uint16_t n) {
  return MAC{0x02, 0, 0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

TEST(MACTableTest, ForgetsTheOldestWhenFull) {
  macTable table(3);
  const Key32 a = KeyFilled(1), b = KeyFilled(2);
  table.Learn(MacOf(1), a);
  table.Learn(MacOf(2), a);
  table.Learn(MacOf(3), b);
  // Relearning moves an address to the newest place (and to its new peer).
  table.Learn(MacOf(1), b);
  // The order from oldest to newest is now 2, 3, 1, because relearning moved 1 behind 3. Adding 4
  // to the full table therefore drops 2, where plain insertion order would have dropped 1.
  table.Learn(MacOf(4), a);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_FALSE(table.Lookup(MacOf(2)));  // the oldest
  EXPECT_EQ(table.Lookup(MacOf(1)), b);
  EXPECT_EQ(table.Lookup(MacOf(3)), b);
  EXPECT_EQ(table.Lookup(MacOf(4)), a);

  // Removing `b` takes both of its addresses, 3 and 1, and leaves only 4, which belongs to `a`.
  table.RemovePeer(b);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.Lookup(MacOf(4)), a);
  // The freed places are usable and the order stays consistent.
  for (std::uint16_t i = 10; i < 20; ++i) table.Learn(MacOf(i), a);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_TRUE(table.Lookup(MacOf(19)));
  EXPECT_FALSE(table.Lookup(MacOf(4)));
}

TEST(MACTableTest, DefaultBoundHoldsUnderAFlood) {
  macTable table;
  const Key32 a = KeyFilled(1);
  // The counter is spread over the last four bytes, so every address is new and the last 500 each
  // have to push out an older one.
  for (std::uint32_t i = 0; i < kMaxMACEntries + 500; ++i) {
    table.Learn(MAC{0x02, 1, static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
                    static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
                a);
  }
  EXPECT_EQ(table.size(), kMaxMACEntries);
}

TEST(FrameQueueTest, BoundedCloseAndCancel) {
  FrameQueue q(2);
  const base::Token never;
  ASSERT_TRUE(q.Push(base::ToBytes("1"), never));
  ASSERT_TRUE(q.Push(base::ToBytes("2"), never));
  // Full: a push waits until its token fires.
  EXPECT_FALSE(q.Push(base::ToBytes("3"), base::Token::Root().WithTimeout(20ms)));
  std::vector<base::Bytes> f;
  auto take_one = [&](const base::Token& token) { return q.TakeUpTo(&f, 1, token); };
  ASSERT_EQ(take_one(never), FrameQueue::Pop::kFrame);
  EXPECT_EQ(f, std::vector<base::Bytes>{base::ToBytes("1")});

  base::Token cancel = base::Token::Root();
  // The cancel may land before, during or after the next take. That take uses `never` and so isn't
  // affected. The one after it finds the queue empty, so it can only end by cancellation, whether
  // the token fired already or fires while it waits.
  std::thread t([&] { cancel.Cancel(); });
  ASSERT_EQ(take_one(never), FrameQueue::Pop::kFrame);
  EXPECT_EQ(take_one(cancel), FrameQueue::Pop::kCancelled);
  t.join();

  // Close wakes a waiting taker for good, and refuses later pushes.
  std::thread closer([&] { q.Close(); });
  EXPECT_EQ(take_one(never), FrameQueue::Pop::kClosed);
  closer.join();
  // The queue is empty and has room, so the refusal comes from the close and not from the bound.
  EXPECT_FALSE(q.Push(base::ToBytes("4"), never));
}

TEST(FrameQueueTest, TakeUpToTakesWhatIsQueuedInOrderAndWakesAFullReader) {
  FrameQueue q(3);
  const base::Token never;
  // Starts with a leftover entry to show that TakeUpTo replaces the vector's contents and doesn't
  // append to them.
  std::vector<base::Bytes> got{base::ToBytes("stale")};
  for (const char* f : {"1", "2", "3"}) ASSERT_TRUE(q.Push(base::ToBytes(f), never));

  // Full: a reader waits for room; taking the lot makes room for it.
  std::thread reader([&] { EXPECT_TRUE(q.Push(base::ToBytes("4"), never)); });
  ASSERT_EQ(q.TakeUpTo(&got, 2, never), FrameQueue::Pop::kFrame);
  EXPECT_EQ(got, (std::vector<base::Bytes>{base::ToBytes("1"), base::ToBytes("2")}));
  // Joining here guarantees that "4" is queued before the next take. Without it that take could
  // return "3" alone.
  reader.join();
  ASSERT_EQ(q.TakeUpTo(&got, 10, never), FrameQueue::Pop::kFrame);
  EXPECT_EQ(got, (std::vector<base::Bytes>{base::ToBytes("3"), base::ToBytes("4")}));
  EXPECT_EQ(q.size(), 0u);

  // Empty: it waits for the first frame and takes only what is there.
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(q.Push(base::ToBytes("5"), never));
  });
  // The limit of 10 is an upper bound, not a target: the call returns as soon as one frame is
  // there.
  ASSERT_EQ(q.TakeUpTo(&got, 10, never), FrameQueue::Pop::kFrame);
  EXPECT_EQ(got, (std::vector<base::Bytes>{base::ToBytes("5")}));
  late.join();

  // The output is emptied on cancellation too, so the "5" from the previous take can't be mistaken
  // for a new frame.
  EXPECT_EQ(q.TakeUpTo(&got, 10, base::Token::Root().WithTimeout(20ms)), FrameQueue::Pop::kCancelled);
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(q.Push(base::ToBytes("6"), never));
  // Closing wins over frames still queued: "6" is not handed out, and the next take reports
  // kClosed with an empty vector.
  q.Close();
  EXPECT_EQ(q.TakeUpTo(&got, 10, never), FrameQueue::Pop::kClosed);
  EXPECT_TRUE(got.empty());
}

// The reader sends a batch itself only while the pump is idle and nothing
// waits in the queue; otherwise it queues behind the pump, so frames keep
// their order. Detach waits for a sink call in progress.
TEST(FrameQueueTest, ReaderSendsItselfOnlyWhileThePumpIsIdle) {
  FrameQueue q(8);
  const base::Token never;
  std::vector<std::string> sent_by_reader;
  FrameQueue::Sink sink = [&](std::span<base::Bytes> frames) {
    for (const base::Bytes& f : frames) sent_by_reader.emplace_back(f.begin(), f.end());
  };
  std::vector<base::Bytes> batch{base::ToBytes("1"), base::ToBytes("2")};

  // No engine: the frames wait for one.
  ASSERT_TRUE(q.Deliver(batch, never));
  EXPECT_EQ(q.size(), 2u);
  q.Attach(&sink);
  // Frames are waiting: a new batch goes behind them, not past them.
  batch = {base::ToBytes("3")};
  ASSERT_TRUE(q.Deliver(batch, never));
  EXPECT_TRUE(sent_by_reader.empty());
  std::vector<base::Bytes> got;
  ASSERT_EQ(q.TakeUpTo(&got, 10, never), FrameQueue::Pop::kFrame);
  EXPECT_EQ(got, (std::vector<base::Bytes>{base::ToBytes("1"), base::ToBytes("2"), base::ToBytes("3")}));
  // The pump holds that batch until it asks for the next: the reader queues.
  batch = {base::ToBytes("4")};
  ASSERT_TRUE(q.Deliver(batch, never));
  EXPECT_TRUE(sent_by_reader.empty());
  ASSERT_EQ(q.TakeUpTo(&got, 10, never), FrameQueue::Pop::kFrame);
  EXPECT_EQ(got, std::vector<base::Bytes>{base::ToBytes("4")});

  // The pump asks for more and finds nothing: from then on it is idle, and
  // the reader sends itself, leaving its frames where they were.
  base::Token expired = base::Token::Root();
  expired.Cancel();
  EXPECT_EQ(q.TakeUpTo(&got, 10, expired), FrameQueue::Pop::kCancelled);
  batch = {base::ToBytes("5")};
  ASSERT_TRUE(q.Deliver(batch, never));
  EXPECT_EQ(sent_by_reader, std::vector<std::string>{"5"});
  EXPECT_EQ(batch[0], base::ToBytes("5"));
  EXPECT_EQ(q.size(), 0u);

  // Detach waits for the reader to leave the sink.
  std::atomic<bool> in_sink{false}, release{false}, returned{false};
  FrameQueue::Sink slow = [&](std::span<base::Bytes>) {
    in_sink = true;
    while (!release) std::this_thread::sleep_for(1ms);
  };
  q.Attach(&slow);
  std::thread reader([&] {
    std::vector<base::Bytes> b{base::ToBytes("6")};
    EXPECT_TRUE(q.Deliver(b, never));
  });
  while (!in_sink) std::this_thread::sleep_for(1ms);
  std::thread detacher([&] {
    q.Detach();
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned) << "Detach returned while the sink ran";
  release = true;
  detacher.join();
  reader.join();
  EXPECT_TRUE(returned);
  // Detached: batches wait in the queue again.
  batch = {base::ToBytes("7")};
  ASSERT_TRUE(q.Deliver(batch, never));
  EXPECT_EQ(q.size(), 1u);
}

TEST(LiveControlTest, AbsentAndUnboundHandlesAreNotConnected) {
  const LiveControl absent;
  EXPECT_FALSE(absent);
  EXPECT_FALSE(absent.Connected());
  EXPECT_TRUE(base::Is(absent.SendChat(base::AsBytes("hi")), ErrVivuroNotConnected));
  EXPECT_TRUE(base::Is(absent.SendRoomDelete(), ErrVivuroNotConnected));

  // A handle from New() tests true although no tunnel is behind it yet. The bool only tells
  // whether there is a handle at all; Connected() tells whether there is a connection. Sending
  // through either kind returns the not-connected error.
  const LiveControl unbound = LiveControl::New();
  EXPECT_TRUE(unbound);
  EXPECT_FALSE(unbound.Connected());
  EXPECT_EQ(unbound.SendChat(base::AsBytes("hi")).Text(), "client: tunnel not connected");
  EXPECT_TRUE(base::Is(unbound.SendRoomDelete(), ErrVivuroNotConnected));
}

}  // namespace
}  // namespace client
