// The engine's pure pieces: payload layout, roster clean-up, the initiator
// decision, reconnection delays, slots, the bounded MAC table, the frame
// queue and the LiveControl handle on its own.
#include <gtest/gtest.h>

#include <thread>

#include "client/client.h"
#include "client/internal/frame_queue.h"
#include "client/internal/mac_table.h"
#include "client/internal/payload.h"

namespace client {
namespace {

using namespace std::chrono_literals;

Key32 KeyFilled(std::uint8_t first, std::uint8_t rest = 0x11) {
  Key32 k;
  k.fill(rest);
  k[0] = first;
  return k;
}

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
  const base::Bytes want = {4,    1,    2,    3,    4,   0x0A, 0x0B, 0x0C, 0x0D,
                            0x0E, 0x0F, 0x10, 0x11, 'f', 'r',  'a',  'm',  'e'};
  EXPECT_EQ(out, want);

  auto back = unmarshalFrame(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, kPayloadChat);
  EXPECT_EQ(back->seq, 0x01020304u);
  EXPECT_EQ(back->time, 0x0A0B0C0D0E0F1011);
  EXPECT_EQ(back->body, body);
}

TEST(PayloadTest, UnmarshalNeedsTheWholeHeader) {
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
  ASSERT_EQ(env.size(), kMeshHeaderSize + 2);
  EXPECT_EQ(env[0], kMeshEncrypted);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), env.begin() + 1));
  EXPECT_EQ(env[33], 'x');
  EXPECT_EQ(env[34], 'y');
}

TEST(DedupeRosterTest, DropsZeroKeysAndKeepsFirstOrderWithLastData) {
  const Key32 a = KeyFilled(1), b = KeyFilled(2), zero{};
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
  const std::pair<int, base::Duration> cases[] = {{-3, 2s}, {0, 2s}, {1, 2s}, {2, 4s},
                                                  {3, 6s},  {4, 8s}, {5, 8s}, {1000, 8s}};
  for (const auto& [attempt, want] : cases) EXPECT_EQ(reconnectBackoff(attempt), want) << attempt;
}

TEST(SlotTest, CIDRReplacesTheLastByteAndClamps) {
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
  EXPECT_EQ(slotFromRoster(false, roster), 2);
  roster.Peers = {RosterPeer(KeyFilled(1), 1)};
  EXPECT_EQ(slotFromRoster(false, roster), 2);
  roster.Peers = {RosterPeer(KeyFilled(1), 1), RosterPeer(KeyFilled(2), 2), RosterPeer(KeyFilled(1), 3),
                  RosterPeer(KeyFilled(3), 4)};
  EXPECT_EQ(slotFromRoster(false, roster), 3);
  roster.Peers.clear();
  for (int i = 0; i < 300; ++i)
    roster.Peers.push_back(RosterPeer(KeyFilled(1, static_cast<std::uint8_t>(i)), 1));
  EXPECT_EQ(slotFromRoster(false, roster), 254);
}

TEST(SlotTest, PayloadAnnouncesSlotOrOne) {
  using P = std::array<std::uint8_t, 2>;
  EXPECT_EQ(slotPayload(7, true), (P{7, 1}));
  EXPECT_EQ(slotPayload(0, false), (P{1, 0}));
  EXPECT_EQ(slotPayload(255, false), (P{1, 0}));
  EXPECT_EQ(slotPayload(254, false), (P{254, 0}));
}

TEST(PubHexTest, FirstEightBytesLowerCase) {
  Key32 k{};
  k[0] = 0xAB;
  k[1] = 0x12;
  k[7] = 0xFF;
  k[8] = 0xEE;  // beyond the label
  EXPECT_EQ(pubHex(k), "ab120000000000ff");
}

TEST(UsableUDPAddrTest, NeedsPortAndSpecifiedIP) {
  EXPECT_FALSE(usableUDPAddr(std::nullopt));
  EXPECT_FALSE(usableUDPAddr(net::UDPAddr{}));
  EXPECT_FALSE(usableUDPAddr(net::UDPAddr{net::IP::V4(0, 0, 0, 0), 5}));
  EXPECT_FALSE(usableUDPAddr(net::UDPAddr{net::IP::V4(1, 2, 3, 4), 0}));
  EXPECT_TRUE(usableUDPAddr(net::UDPAddr{net::IP::V4(1, 2, 3, 4), 5}));
}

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
  table.Learn(MacOf(4), a);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_FALSE(table.Lookup(MacOf(2)));  // the oldest
  EXPECT_EQ(table.Lookup(MacOf(1)), b);
  EXPECT_EQ(table.Lookup(MacOf(3)), b);
  EXPECT_EQ(table.Lookup(MacOf(4)), a);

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
  base::Bytes f;
  ASSERT_EQ(q.Take(&f, never), FrameQueue::Pop::kFrame);
  EXPECT_EQ(f, base::ToBytes("1"));

  base::Token cancel = base::Token::Root();
  std::thread t([&] { cancel.Cancel(); });
  ASSERT_EQ(q.Take(&f, never), FrameQueue::Pop::kFrame);
  EXPECT_EQ(q.Take(&f, cancel), FrameQueue::Pop::kCancelled);
  t.join();

  // Close wakes a waiting taker for good, and refuses later pushes.
  std::thread closer([&] { q.Close(); });
  EXPECT_EQ(q.Take(&f, never), FrameQueue::Pop::kClosed);
  closer.join();
  EXPECT_FALSE(q.Push(base::ToBytes("4"), never));
}

TEST(LiveControlTest, AbsentAndUnboundHandlesAreNotConnected) {
  const LiveControl absent;
  EXPECT_FALSE(absent);
  EXPECT_FALSE(absent.Connected());
  EXPECT_TRUE(base::Is(absent.SendChat(base::AsBytes("hi")), ErrVivuroNotConnected));
  EXPECT_TRUE(base::Is(absent.SendRoomDelete(), ErrVivuroNotConnected));

  const LiveControl unbound = LiveControl::New();
  EXPECT_TRUE(unbound);
  EXPECT_FALSE(unbound.Connected());
  EXPECT_EQ(unbound.SendChat(base::AsBytes("hi")).Text(), "client: tunnel not connected");
  EXPECT_TRUE(base::Is(unbound.SendRoomDelete(), ErrVivuroNotConnected));
}

}  // namespace
}  // namespace client
