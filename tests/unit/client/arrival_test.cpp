// What happens around a tunnel coming up, in engines wired by hand
// (engine_fixture.h): frames sent while the handshake runs are held and
// delivered, a member that comes back under a new key announces its
// addresses and takes its unicast traffic back from the ghost of its old
// key, and TCP segments are sized for the underlay in both directions.
#include "client/internal/mss.h"
#include "engine_fixture.h"
#include "tap/filter.h"

namespace client {
namespace {

class ArrivalTest : public EngineTest {};

constexpr taptest::MAC kMacA = {0x02, 0, 0, 0, 0, 0x0A};
constexpr taptest::MAC kMacB = {0x02, 0, 0, 0, 0, 0x0B};

base::Bytes ARPRequest(const taptest::MAC& from, std::uint8_t to_host) {
  return taptest::ARPFrame(1, from, {10, 88, 0, 2}, {10, 88, 0, to_host});
}

base::Bytes UnicastTo(const taptest::MAC& dst, const taptest::MAC& src, std::string_view text) {
  return taptest::UDPFrame({10, 88, 0, 1}, 8086, {10, 88, 0, 2}, 8086, base::AsBytes(text), dst, src);
}

std::size_t CountWritten(const tap::MemoryDevice& dev, const base::Bytes& frame) {
  const auto w = dev.Written();
  return static_cast<std::size_t>(std::count(w.begin(), w.end(), frame));
}

TEST_F(ArrivalTest, FramesSentWhileTheHandshakeRunsArriveWhenTheTunnelComesUp) {
  MakeKeys(2);
  Build(N(0));
  Build(N(1));
  ApplyRosters();  // N(0)'s first message is queued, not delivered yet
  const base::Bytes from_responder = ARPRequest(kMacB, 1);
  const base::Bytes from_initiator = GameFrame(taptest::kBroadcastMAC, kMacA, "a early");
  N(1).engine->switchOutboundTAPFrame(from_responder);
  N(0).engine->switchOutboundTAPFrame(from_initiator);
  EXPECT_EQ(N(1).engine->stagedFor(N(0).pub), 1u);
  EXPECT_EQ(N(0).engine->stagedFor(N(1).pub), 1u);
  EXPECT_TRUE(OfType(N(1).transport->Take(), kMeshEncrypted).empty()) << "nothing to seal with yet";

  Settle();
  ASSERT_TRUE(N(0).SessionWith(N(1)));
  EXPECT_EQ(CountWritten(*N(0).dev, from_responder), 1u);
  EXPECT_EQ(CountWritten(*N(1).dev, from_initiator), 1u);
  EXPECT_EQ(N(0).engine->stagedFor(N(1).pub), 0u);
  EXPECT_EQ(N(1).engine->stagedFor(N(0).pub), 0u);

  // Once up, frames go straight out, and nothing is held or sent twice.
  const base::Bytes later = GameFrame(taptest::kBroadcastMAC, kMacB, "b later");
  N(1).engine->switchOutboundTAPFrame(later);
  EXPECT_EQ(N(1).engine->stagedFor(N(0).pub), 0u);
  Settle();
  EXPECT_EQ(CountWritten(*N(0).dev, later), 1u);
  EXPECT_EQ(CountWritten(*N(0).dev, from_responder), 1u);
}

TEST_F(ArrivalTest, AHandshakeHoldsOnlyTheNewestFewFrames) {
  MakeKeys(2);
  Build(N(0));
  Build(N(1));
  ApplyRosters();
  std::vector<base::Bytes> frames;
  for (int i = 0; i < 20; ++i) {
    frames.push_back(GameFrame(taptest::kBroadcastMAC, kMacB, "early " + std::to_string(i)));
    N(1).engine->switchOutboundTAPFrame(frames.back());
  }
  EXPECT_EQ(N(1).engine->stagedFor(N(0).pub), kStagedFramesPerPeer);
  Settle();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const bool kept = i >= frames.size() - kStagedFramesPerPeer;
    EXPECT_EQ(CountWritten(*N(0).dev, frames[i]), kept ? 1u : 0u) << "frame " << i;
  }
}

TEST_F(ArrivalTest, AHeldFrameStartsTheHandshakeWithoutWaitingForThePeersTurn) {
  MakeKeys(2);
  NodeOptions slow;
  slow.eager = 1h;  // nothing but the held frame may start it early
  Build(N(0), slow);
  Build(N(1), slow);
  // Only the member whose turn it is not has heard of the other yet.
  N(1).engine->applyRoster(RosterFor(N(1)));
  EXPECT_TRUE(N(1).transport->Take().empty());
  const base::Bytes arp = ARPRequest(kMacB, 1);
  N(1).engine->switchOutboundTAPFrame(arp);
  const auto sent = N(1).transport->Take();
  ASSERT_EQ(OfType(sent, kMeshHandshake1).size(), 1u);
  Deliver(N(1), sent);
  Settle();
  ASSERT_TRUE(N(0).SessionWith(N(1)));
  EXPECT_EQ(CountWritten(*N(0).dev, arp), 1u);

  // A responder by configuration waits for the first message all the same.
  nodes_.clear();
  MakeKeys(2);
  NodeOptions responder = slow;
  responder.role = "responder";
  Build(N(0), slow);
  Build(N(1), responder);
  N(1).engine->applyRoster(RosterFor(N(1)));
  N(1).engine->switchOutboundTAPFrame(arp);
  EXPECT_TRUE(OfType(N(1).transport->Take(), kMeshHandshake1).empty());
  EXPECT_EQ(N(1).engine->stagedFor(N(0).pub), 1u);
}

TEST(FrameStageTest, FramesOlderThanTheBoundAreNotSent) {
  frameStage stage;
  const Key32 peer{1};
  const Key32 other{2};
  const base::TimePoint t0 = base::Now();
  const base::Bytes old_frame = base::ToBytes("old");
  const base::Bytes fresh = base::ToBytes("fresh");
  {
    auto lock = stage.lock();
    stage.holdLocked(peer, old_frame, t0);
    stage.holdLocked(peer, fresh, t0 + kStagedFrameMaxAge - 1ms);
    stage.holdLocked(other, old_frame, t0);
  }
  const base::TimePoint later = t0 + kStagedFrameMaxAge + 1ms;
  EXPECT_EQ(stage.take(peer, later), std::vector<base::Bytes>{fresh});
  EXPECT_TRUE(stage.take(peer, later).empty()) << "taken once";
  EXPECT_TRUE(stage.take(other, later).empty());
  // A peer whose handshake never finishes is forgotten by a later hold.
  {
    auto lock = stage.lock();
    stage.holdLocked(peer, fresh, t0 + 2 * kStagedFrameMaxAge);
    stage.holdLocked(other, old_frame, t0);
  }
  {
    auto lock = stage.lock();
    stage.holdLocked(peer, fresh, t0 + 4 * kStagedFrameMaxAge);
  }
  EXPECT_EQ(stage.heldFor(other), 0u);
}

TEST(GratuitousARPTest, AnnouncesTheAddressAsItsOwnAndPassesTheFilter) {
  const base::Bytes f = gratuitousARP(kMacB, {10, 88, 0, 2});
  EXPECT_EQ(f, taptest::ARPFrame(1, kMacB, {10, 88, 0, 2}, {10, 88, 0, 2}));
  EXPECT_TRUE(tap::NewFilter({8086}).Allow(f));
}

TEST_F(ArrivalTest, AMemberBackUnderANewKeyTakesItsUnicastFromTheGhostAtOnce) {
  // N(1) is the member that restarts; N(2) stands for it afterwards: a new
  // key and registration, the same Ethernet address, nothing sent yet.
  MakeKeys(3);
  Build(N(0));
  Build(N(1));
  ApplyRosters();
  Settle();
  N(1).engine->switchOutboundTAPFrame(GameFrame(taptest::kBroadcastMAC, kMacB, "b was here"));
  N(0).engine->switchOutboundTAPFrame(GameFrame(taptest::kBroadcastMAC, kMacA, "a was here"));
  Settle();
  const base::Bytes before = UnicastTo(kMacB, kMacA, "to old b");
  N(0).engine->switchOutboundTAPFrame(before);
  Settle();
  ASSERT_EQ(CountWritten(*N(1).dev, before), 1u);

  // Killed: its record at N(0) keeps its tunnel (a ghost) until it expires.
  N(1).engine->close();
  N(1).engine.reset();
  N(2).dev->SetHardwareAddress(kMacB);
  Build(N(2));
  ApplyRosters();
  Settle();
  ASSERT_TRUE(N(0).SessionWith(N(2)));
  ASSERT_TRUE(N(0).SessionWith(N(1))) << "the ghost is still there";

  // Each side announced itself through the new tunnel only: N(2) its
  // adapter's address, N(0) the one its frames came from.
  const base::Bytes garp_b = gratuitousARP(kMacB, {10, 88, 0, 1});
  const base::Bytes garp_a = gratuitousARP(kMacA, {10, 88, 0, 1});
  EXPECT_EQ(CountWritten(*N(0).dev, garp_b), 1u);
  EXPECT_EQ(CountWritten(*N(2).dev, garp_a), 1u);
  EXPECT_EQ(CountWritten(*N(0).dev, garp_a), 0u) << "never to the local device";
  EXPECT_EQ(CountWritten(*N(2).dev, garp_b), 0u);

  const base::Bytes after = UnicastTo(kMacB, kMacA, "to new b");
  N(0).engine->switchOutboundTAPFrame(after);
  Settle();
  EXPECT_EQ(CountWritten(*N(2).dev, after), 1u);
}

TEST_F(ArrivalTest, NoAnnouncementWithoutAKnownAddress) {
  MakeKeys(2);
  Build(N(0));
  Build(N(1));
  ApplyRosters();
  Settle();
  ASSERT_TRUE(N(0).SessionWith(N(1)));
  for (const auto* n : {&N(0), &N(1)}) {
    for (const auto& f : n->dev->Written()) {
      EXPECT_FALSE(f.size() > 13 && f[12] == 0x08 && f[13] == 0x06) << "an ARP frame from nowhere";
    }
  }
}

// A SYN from 10.88.0.1 with an MSS of 1460 and a correct checksum.
base::Bytes SYNFrame() {
  base::Bytes t(24);
  base::PutU16BE(t.data(), 40000);
  base::PutU16BE(t.data() + 2, 7777);
  t[12] = 0x60;
  t[13] = 0x02;
  t[20] = 2;
  t[21] = 4;
  base::PutU16BE(t.data() + 22, 1460);
  taptest::IPv4Header h;
  h.protocol = 6;
  h.src = {10, 88, 0, 1};
  h.dst = {10, 88, 0, 2};
  return taptest::Ethernet(kMacB, kMacA, taptest::kEthIPv4, taptest::IPv4Packet(h, t));
}

TEST_F(ArrivalTest, TCPSegmentsAreSizedForTheUnderlayBothWays) {
  MakeKeys(2);
  Build(N(0));
  Build(N(1));
  ApplyRosters();
  Settle();
  base::Bytes clamped = SYNFrame();
  ASSERT_TRUE(clampMSS(clamped));

  // From the device towards the peer.
  N(0).engine->switchOutboundTAPFrame(SYNFrame());
  Settle();
  EXPECT_EQ(CountWritten(*N(1).dev, clamped), 1u);
  EXPECT_EQ(CountWritten(*N(1).dev, SYNFrame()), 0u);

  // From a peer that does not clamp, towards the device.
  ASSERT_FALSE(N(0).engine->sendEncryptedToPeer(N(0).Peer(N(1)), kPayloadFrame, 1, 0, SYNFrame()));
  Settle();
  EXPECT_EQ(CountWritten(*N(1).dev, clamped), 2u);
  EXPECT_EQ(CountWritten(*N(1).dev, SYNFrame()), 0u);
}

}  // namespace
}  // namespace client
