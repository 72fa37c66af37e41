// The direct path and the maintenance tick of engines wired by hand
// (engine_fixture.h): probes and what each may change, the upgrade and the
// fall-back records, the probe cadence, expiry, and the relay keepalive.
#include "engine_fixture.h"

namespace client {
namespace {

class DirectTest : public EngineTest {
 protected:
  const crypto::HmacSha256Key room_{base::AsBytes(kRoomLabel)};

  base::Bytes Probe(std::uint8_t type, std::uint64_t nonce, const Key32& sender) const {
    return sealDirectProbe(type, nonce, room_, sender);
  }

  // Two nodes with a tunnel through the relay and nothing direct yet.
  void Connected() {
    MakeKeys(2);
    Build(N(0));
    Build(N(1));
    ApplyRosters();
    Settle();
    ASSERT_TRUE(N(0).SessionWith(N(1)));
    ASSERT_TRUE(N(1).SessionWith(N(0)));
    N(0).transport->TakeDirect();  // the probes sent when the tunnels came up
    N(1).transport->TakeDirect();
  }

  // `a` probes `b` and gets the answer: `a` sends to `b` directly.
  void GoDirect(Node& a, Node& b) {
    a.engine->sendDirectProbe(a.Peer(b));
    DeliverDirect(a, OfType(a.transport->TakeDirect(), kDirectProbeRequest));
    DeliverDirect(b, OfType(b.transport->TakeDirect(), kDirectProbeReply));
  }

  struct PathState {
    std::optional<net::UDPAddr> addr;
    bool active = false;
    base::TimePoint lastRecv{};
    base::Duration rtt{};
    std::uint64_t nonce = 0;
  };
  static PathState Path(const std::shared_ptr<meshPeer>& p) {
    std::lock_guard lock(p->mu);
    return PathState{p->directAddr, p->directActive, p->lastDirectRecv, p->directRTT, p->probeNonce};
  }
  static void AgeDirect(const std::shared_ptr<meshPeer>& p, base::Duration by) {
    std::lock_guard lock(p->mu);
    p->lastDirectRecv -= by;
  }
};

TEST_F(DirectTest, RequestIsAnsweredToItsSourceWithoutASessionAndWithoutSwitching) {
  MakeKeys(2);
  Build(N(0));
  Build(N(1));
  N(0).engine->applyRoster(RosterFor(N(0)));  // knows N(1), no tunnel yet
  N(0).transport->Take();
  const net::UDPAddr source = Loopback(50123);
  N(0).engine->handleDirectPacket(source, Probe(kDirectProbeRequest, 4242, N(1).pub));

  const auto out = N(0).transport->TakeDirect();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, source);
  auto reply = openDirectProbe(out[0].data, room_);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, kDirectProbeReply);
  EXPECT_EQ(reply->nonce, 4242u);
  EXPECT_EQ(reply->sender, N(0).pub);

  const PathState path = Path(N(0).Peer(N(1)));
  EXPECT_EQ(path.addr, source);
  EXPECT_FALSE(path.active) << "a request alone never switches to direct";
  EXPECT_FALSE(N(0).SessionWith(N(1)));
  EXPECT_TRUE(N(0).Transports().empty());
  EXPECT_EQ(logs_->Count(kLogDirectUpgraded), 0u);
}

TEST_F(DirectTest, DatagramsThatAreNotAuthenticProbesOfAKnownPeerAreIgnored) {
  MakeKeys(3);
  Build(N(0));
  Build(N(1));
  N(0).engine->applyRoster(RosterFor(N(0)));
  N(0).transport->Take();
  const crypto::HmacSha256Key other_room(base::AsBytes("tq-room-other"));
  const base::Bytes good = Probe(kDirectProbeRequest, 1, N(1).pub);
  auto changed = [&](std::size_t at) {
    base::Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  const net::UDPAddr source = Loopback(50123);
  struct Case {
    const char* name;
    base::Bytes datagram;
    net::UDPAddr from;
  };
  const Case cases[] = {
      {"56 bytes", base::Bytes(good.begin(), good.end() - 1), source},
      {"58 bytes",
       [&] {
         base::Bytes b = good;
         b.push_back(0);
         return b;
       }(),
       source},
      {"wrong authenticator", changed(50), source},
      {"another room's key", sealDirectProbe(kDirectProbeRequest, 1, other_room, N(1).pub), source},
      {"the local key", Probe(kDirectProbeRequest, 1, N(0).pub), source},
      {"a key not in the table", Probe(kDirectProbeRequest, 1, N(2).pub), source},
      {"reply to no probe", Probe(kDirectProbeReply, 1, N(1).pub), source},
      {"32 bytes", base::Bytes(32, kDirectProbeRequest), source},
      {"unknown first byte", meshEnvelope(0xD4, N(1).pub, base::Bytes(24)), source},
      {"sealed datagram without a session", meshEnvelope(kDirectEncrypted, N(1).pub, base::Bytes(40)),
       source},
      {"no source port", good, Loopback(0)},
      {"unspecified source", good, net::UDPAddr{net::IP::V4(0, 0, 0, 0), 5000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    N(0).engine->handleDirectPacket(c.from, c.datagram);
    EXPECT_TRUE(N(0).transport->TakeDirect().empty());
    EXPECT_FALSE(Path(N(0).Peer(N(1))).addr);
    EXPECT_EQ(N(0).engine->peerCount(), 1u);
  }
}

TEST_F(DirectTest, FirstReplyUpgradesOnceThenFramesGoDirect) {
  Connected();
  N(0).engine->sendDirectProbe(N(0).Peer(N(1)));
  const auto probes = N(0).transport->TakeDirect();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].to, N(1).addr) << "the address the roster reported";
  DeliverDirect(N(0), probes);
  const auto replies = OfType(N(1).transport->TakeDirect(), kDirectProbeReply);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].to, N(0).addr);
  EXPECT_FALSE(Path(N(1).Peer(N(0))).active);

  DeliverDirect(N(1), replies);
  PathState path = Path(N(0).Peer(N(1)));
  EXPECT_TRUE(path.active);
  EXPECT_EQ(path.addr, N(1).addr);
  EXPECT_GT(path.rtt, base::Duration::zero());
  const auto upgraded = logs_->Find(kLogDirectUpgraded);
  ASSERT_EQ(upgraded.size(), 1u);
  EXPECT_EQ(upgraded[0].Get("peer"), pubHex(N(1).pub));
  EXPECT_EQ(upgraded[0].Get("addr"), N(1).addr.ToString());
  EXPECT_TRUE(upgraded[0].Has("rtt"));
  const std::vector<std::pair<std::string, bool>> went_direct = {{pubHex(N(1).pub), true}};
  EXPECT_EQ(N(0).Transports(), went_direct);

  // The same answer again refreshes the path and says nothing new.
  AgeDirect(N(0).Peer(N(1)), 1s);
  const base::TimePoint aged = Path(N(0).Peer(N(1))).lastRecv;
  DeliverDirect(N(1), replies);
  EXPECT_GT(Path(N(0).Peer(N(1))).lastRecv, aged);
  EXPECT_EQ(logs_->Count(kLogDirectUpgraded), 1u);
  EXPECT_EQ(N(0).Transports(), went_direct);

  // Frames now leave directly and nothing goes through the relay.
  const base::Bytes frame = GameFrame(taptest::kBroadcastMAC, {2, 0, 0, 0, 0, 0xA}, "straight");
  N(0).engine->switchOutboundTAPFrame(frame);
  EXPECT_TRUE(N(0).transport->Take().empty());
  const auto direct = N(0).transport->TakeDirect();
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].data[0], kDirectEncrypted);
  EXPECT_EQ(direct[0].to, N(1).addr);
  DeliverDirect(N(0), direct);
  EXPECT_TRUE(Wrote(*N(1).dev, frame));
  // The receiver turns its own path on with the first authentic direct
  // datagram, and says so.
  EXPECT_TRUE(Path(N(1).Peer(N(0))).active);
  EXPECT_EQ(Path(N(1).Peer(N(0))).addr, N(0).addr);
  EXPECT_EQ(N(1).Transports(), (std::vector<std::pair<std::string, bool>>{{pubHex(N(0).pub), true}}));
  EXPECT_EQ(logs_->Count(kLogDirectUpgraded), 2u);
}

// A request from a connected peer whose path is not in use yet is answered
// and, unless this side probed a moment ago, met with a probe of its own:
// both sides are direct after one round trip instead of a probe cycle.
// Also right after a probe of its own (the tunnel's first, here): behind
// address translators that first probe is the one usually dropped, and the
// request proves that one sent now gets through. A second request within
// the back-off is only answered, so two sides never bounce probes.
TEST_F(DirectTest, RequestFromAConnectedPeerIsMetWithAProbeBack) {
  Connected();
  N(0).engine->sendDirectProbe(N(0).Peer(N(1)));
  const auto request = N(0).transport->TakeDirect();
  const base::TimePoint first = base::Now();
  DeliverDirect(N(0), request);
  const auto answer = N(1).transport->TakeDirect();
  ASSERT_EQ(OfType(answer, kDirectProbeReply).size(), 1u);
  ASSERT_EQ(OfType(answer, kDirectProbeRequest).size(), 1u);
  DeliverDirect(N(0), request);
  const std::size_t again = OfType(N(1).transport->TakeDirect(), kDirectProbeRequest).size();
  // (Unless the test itself stalled past the back-off meanwhile.)
  if (base::Now() - first < kProbeBackOff) {
    EXPECT_EQ(again, 0u);
  }

  DeliverDirect(N(1), answer);
  DeliverDirect(N(0), OfType(N(0).transport->TakeDirect(), kDirectProbeReply));
  EXPECT_TRUE(Path(N(0).Peer(N(1))).active);
  EXPECT_TRUE(Path(N(1).Peer(N(0))).active);
  EXPECT_EQ(logs_->Count(kLogDirectUpgraded), 2u);
  // An active side only answers.
  N(0).engine->sendDirectProbe(N(0).Peer(N(1)));
  DeliverDirect(N(0), N(0).transport->TakeDirect());
  EXPECT_EQ(OfType(N(1).transport->TakeDirect(), kDirectProbeRequest).size(), 0u);
}

// A newcomer's first message reaches the member already in the room before
// that member's roster lists the newcomer, so the tunnel comes up with no
// address to probe. The member asks for a roster at once and probes the
// address it brings on arrival; behind address translators its probe is
// what lets the newcomer's through, so waiting for the next sync would
// delay the direct path by up to a sync period.
TEST_F(DirectTest, TunnelWithAnUnlistedPeerFetchesTheRosterAndProbesWhatItBrings) {
  MakeKeys(2);
  Build(N(0));
  Build(N(1));
  N(0).engine->applyRoster(RosterFor(N(0)));  // the newcomer knows the member
  Settle();
  ASSERT_TRUE(N(0).SessionWith(N(1)));
  ASSERT_TRUE(N(1).SessionWith(N(0)));
  EXPECT_EQ(N(0).transport->RosterRequests(), 0) << "its probe had an address to go to";
  EXPECT_EQ(N(1).transport->RosterRequests(), 1);
  EXPECT_TRUE(N(1).transport->TakeDirect().empty());
  N(0).transport->TakeDirect();

  N(1).engine->applyRoster(RosterFor(N(1)));
  const auto probes = OfType(N(1).transport->TakeDirect(), kDirectProbeRequest);
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].to, N(0).addr);

  // The same address again is left to the probe cycle.
  N(1).engine->applyRoster(RosterFor(N(1)));
  EXPECT_TRUE(N(1).transport->TakeDirect().empty());
  // So is a new address of a peer already reached directly.
  DeliverDirect(N(1), probes);
  DeliverDirect(N(0), OfType(N(0).transport->TakeDirect(), kDirectProbeReply));
  ASSERT_TRUE(Path(N(1).Peer(N(0))).active);
  N(0).addr = Loopback(40100);
  N(1).engine->applyRoster(RosterFor(N(1)));
  EXPECT_TRUE(N(1).transport->TakeDirect().empty());
}

TEST_F(DirectTest, ProbesKnowingOnlyTheRoomLabelCannotMoveAnActivePath) {
  Connected();
  GoDirect(N(0), N(1));
  auto peer = N(0).Peer(N(1));
  ASSERT_TRUE(Path(peer).active);
  AgeDirect(peer, 2s);
  const PathState before = Path(peer);
  const net::UDPAddr elsewhere = Loopback(50999);

  // A reply without the outstanding nonce from another address changes
  // nothing at all.
  N(0).engine->handleDirectPacket(elsewhere, Probe(kDirectProbeReply, before.nonce + 1, N(1).pub));
  PathState now = Path(peer);
  EXPECT_EQ(now.addr, N(1).addr);
  EXPECT_EQ(now.lastRecv, before.lastRecv);

  // From the path's own address it keeps the path alive; the round trip it
  // cannot have measured stays.
  N(0).engine->handleDirectPacket(N(1).addr, Probe(kDirectProbeReply, before.nonce + 1, N(1).pub));
  now = Path(peer);
  EXPECT_GT(now.lastRecv, before.lastRecv);
  EXPECT_EQ(now.rtt, before.rtt);
  EXPECT_EQ(now.addr, N(1).addr);

  // A request from elsewhere is answered there but does not take the path.
  N(0).engine->handleDirectPacket(elsewhere, Probe(kDirectProbeRequest, 5, N(1).pub));
  const auto answered = N(0).transport->TakeDirect();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].to, elsewhere);
  EXPECT_EQ(Path(peer).addr, N(1).addr);

  // The answer to this node's own probe may move it: the peer's address
  // changed.
  N(0).engine->handleDirectPacket(elsewhere, Probe(kDirectProbeReply, before.nonce, N(1).pub));
  EXPECT_EQ(Path(peer).addr, elsewhere);
  EXPECT_TRUE(Path(peer).active);
  EXPECT_EQ(logs_->Count(kLogDirectUpgraded), 1u);
}

TEST_F(DirectTest, EachProbeCycleSendsOneProbePerDistinctAddress) {
  Connected();
  const net::UDPAddr external = Loopback(41000);
  const net::UDPAddr other = Loopback(41001);
  struct Case {
    const char* name;
    std::optional<net::UDPAddr> external;
    std::optional<net::UDPAddr> direct;
    std::vector<net::UDPAddr> want;
  };
  const Case cases[] = {
      {"observed address only", external, std::nullopt, {external}},
      {"direct address is the observed one", external, external, {external}},
      {"two addresses", external, other, {other, external}},
      {"direct address only", std::nullopt, other, {other}},
      {"unusable addresses", net::UDPAddr{net::IP::V4(0, 0, 0, 0), 9}, Loopback(0), {}},
  };
  auto peer = N(0).Peer(N(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(peer->mu);
      peer->external = c.external;
      peer->directAddr = c.direct;
    }
    N(0).engine->sendDirectProbe(peer);
    const auto sent = N(0).transport->TakeDirect();
    std::vector<net::UDPAddr> to;
    for (const auto& s : sent) {
      to.push_back(s.to);
      auto p = openDirectProbe(s.data, room_);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->type, kDirectProbeRequest);
      EXPECT_EQ(p->nonce, Path(peer).nonce) << "the probe out is the one remembered";
    }
    EXPECT_EQ(to, c.want);
  }
}

TEST_F(DirectTest, MaintenanceProbesConnectedPeersAtTheirInterval) {
  MakeKeys(3);
  for (int i = 0; i < 3; ++i) Build(N(i));
  N(0).engine->applyRoster(RosterFor(N(0)));
  N(1).engine->applyRoster(RosterFor(N(1)));
  // N(2) never answers: N(0) has no tunnel with it.
  N(0).transport->Take();
  N(1).transport->Take();
  N(0).engine->startInitiatorHandshake(N(0).Peer(N(1)));
  Deliver(N(0), OfType(N(0).transport->Take(), kMeshHandshake1));
  Settle();
  ASSERT_TRUE(N(0).SessionWith(N(1)));
  ASSERT_FALSE(N(0).SessionWith(N(2)));
  N(0).transport->TakeDirect();

  N(0).engine->maintenanceTick();
  EXPECT_TRUE(N(0).transport->TakeDirect().empty()) << "probed when the tunnel came up";
  {
    auto p = N(0).Peer(N(1));
    std::lock_guard lock(p->mu);
    *p->probeSent -= kProbeInterval;
  }
  N(0).engine->maintenanceTick();
  const auto sent = N(0).transport->TakeDirect();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, N(1).addr);
}

TEST_F(DirectTest, QuietDirectPathFallsBackWithOneRecordWhoeverNoticesFirst) {
  struct Case {
    const char* name;
    bool tick_first;
    std::string_view record;
  };
  const Case cases[] = {
      {"a send notices", false, kLogDirectTimedOut},
      {"the tick notices", true, kLogDirectIdle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nodes_.clear();
    Connected();
    GoDirect(N(0), N(1));
    logs_->Clear();
    // The last direct datagram is exactly 4 s old: no longer fresh.
    AgeDirect(N(0).Peer(N(1)), kDirectFreshness);
    const base::Bytes frame = GameFrame(taptest::kBroadcastMAC, {2, 0, 0, 0, 0, 0xA}, "via relay");
    for (int round = 0; round < 2; ++round) {
      if (c.tick_first) N(0).engine->maintenanceTick();
      N(0).engine->switchOutboundTAPFrame(frame);
      if (!c.tick_first) N(0).engine->maintenanceTick();
      EXPECT_EQ(OfType(N(0).transport->Take(), kMeshEncrypted).size(), 1u);
      EXPECT_TRUE(OfType(N(0).transport->TakeDirect(), kDirectEncrypted).empty());
    }
    EXPECT_EQ(logs_->Count(c.record), 1u);
    EXPECT_EQ(logs_->Count(kLogDirectTimedOut) + logs_->Count(kLogDirectIdle), 1u);
    EXPECT_EQ(N(0).Transports(), (std::vector<std::pair<std::string, bool>>{{pubHex(N(1).pub), true},
                                                                            {pubHex(N(1).pub), false}}));
  }
}

TEST_F(DirectTest, FailedDirectSendGoesThroughTheRelayInTheSameCall) {
  Connected();
  GoDirect(N(0), N(1));
  N(0).transport->FailDirect(true);
  const base::Bytes frame = GameFrame(taptest::kBroadcastMAC, {2, 0, 0, 0, 0, 0xA}, "rescued");
  N(0).engine->switchOutboundTAPFrame(frame);
  Settle();
  EXPECT_TRUE(Wrote(*N(1).dev, frame));
  EXPECT_FALSE(Path(N(0).Peer(N(1))).active);
  EXPECT_EQ(N(0).Transports().back(), std::make_pair(pubHex(N(1).pub), false));
}

TEST_F(DirectTest, ABatchOfFramesKeepsItsOrderDirectAndThroughTheRelay) {
  Connected();
  GoDirect(N(0), N(1));
  std::vector<base::Bytes> frames;
  for (int i = 0; i < 12; ++i) {
    frames.push_back(GameFrame(taptest::kBroadcastMAC, {2, 0, 0, 0, 0, 0xA}, "frame " + std::to_string(i)));
  }
  auto written_since = [&](std::size_t from) {
    const auto all = N(1).dev->Written();
    return std::vector<base::Bytes>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  };

  // The pump's batch object lives across passes; its buffers are reused.
  outBatch batch;
  N(0).engine->switchOutboundTAPFrames(std::span(frames).first(7), batch);
  const auto direct = OfType(N(0).transport->TakeDirect(), kDirectEncrypted);
  ASSERT_EQ(direct.size(), 7u);
  EXPECT_TRUE(N(0).transport->Take().empty());
  const std::size_t before = N(1).dev->Written().size();
  DeliverDirect(N(0), direct);
  EXPECT_EQ(written_since(before), std::vector<base::Bytes>(frames.begin(), frames.begin() + 7));

  // A direct send that fails mid-batch sends the rest, and the failed one,
  // through the relay, still in order.
  N(0).transport->FailDirect(true);
  N(0).engine->switchOutboundTAPFrames(std::span(frames).subspan(7), batch);
  EXPECT_TRUE(N(0).transport->TakeDirect().empty());
  const auto relayed = OfType(N(0).transport->Take(), kMeshEncrypted);
  ASSERT_EQ(relayed.size(), 5u);
  EXPECT_FALSE(Path(N(0).Peer(N(1))).active);
  const std::size_t mid = N(1).dev->Written().size();
  Deliver(N(0), relayed);
  EXPECT_EQ(written_since(mid), std::vector<base::Bytes>(frames.begin() + 7, frames.end()));
  EXPECT_EQ(N(0).Transports().back(), std::make_pair(pubHex(N(1).pub), false));
}

TEST_F(DirectTest, PeerOutOfTheRosterLivesWhileItSendsAndExpiresWithItsAddresses) {
  Connected();
  GoDirect(N(0), N(1));
  GoDirect(N(1), N(0));
  const taptest::MAC behind_b = {2, 0, 0, 0, 0, 0xB};
  const base::Bytes frame = GameFrame(taptest::kBroadcastMAC, behind_b, "still here");
  wire::Roster empty;
  empty.Self = N(0).id;
  N(0).engine->applyRoster(empty);
  auto silence = [&] {
    auto p = N(0).Peer(N(1));
    std::lock_guard lock(p->mu);
    p->lastSeen -= kPeerExpiry + 1s;
  };

  silence();
  // A direct datagram from the peer is as good as a roster mention.
  N(1).engine->switchOutboundTAPFrame(frame);
  ASSERT_EQ(DeliverDirect(N(1), N(1).transport->TakeDirect()), 1u);
  ASSERT_TRUE(Wrote(*N(0).dev, frame));
  ASSERT_EQ(N(0).engine->macCount(), 1u);
  N(0).engine->maintenanceTick();
  ASSERT_TRUE(N(0).Peer(N(1)));

  silence();
  N(0).engine->maintenanceTick();
  EXPECT_FALSE(N(0).Peer(N(1)));
  EXPECT_EQ(N(0).engine->macCount(), 0u);
  EXPECT_EQ(logs_->Count(kLogPeerExpired), 1u);
  EXPECT_EQ(N(0).engine->connectedCount(), 0);
}

TEST_F(DirectTest, RelayKeepaliveBindsWhileNoPingRuns) {
  static_assert(kRelayKeepalive + kMaintenancePeriod <= 15s, "the relay must hear from us every 15 s");
  // A console member: no user interface, so no ping ever runs, tunnel or not.
  Connected();
  EXPECT_FALSE(N(0).engine->pingRunning());
  const base::TimePoint t0 = base::Now();
  const std::pair<base::Duration, int> steps[] = {
      {1s, 0},
      {kRelayKeepalive - 1s, 0},
      {kRelayKeepalive, 1},
      {kRelayKeepalive + 5s, 1},
      {2 * kRelayKeepalive, 2},
      // Ticks missed for a minute give one bind, not a burst.
      {2 * kRelayKeepalive + 60s, 3},
      {2 * kRelayKeepalive + 61s, 3},
  };
  for (const auto& [at, pings] : steps) {
    N(0).engine->maintenanceTick(t0 + at);
    EXPECT_EQ(N(0).transport->Pings(), pings) << "at +" << base::FormatDuration(at);
  }
  EXPECT_EQ(N(1).transport->Pings(), 0);
}

}  // namespace
}  // namespace client
