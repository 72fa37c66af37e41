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

  struct PathState {
    std::optional<net::UDPAddr> addr;
    std::optional<net::UDPAddr> candidate;
    bool active = false;
    base::TimePoint lastRecv{};
    base::Duration rtt{};
    std::uint64_t nonce = 0;
  };
  static PathState Path(const std::shared_ptr<meshPeer>& p) {
    std::lock_guard lock(p->mu);
    return PathState{p->directAddr,     p->candidateAddr, p->direct == DirectState::kDirect,
                     p->lastDirectRecv, p->directRTT,     p->probeNonce};
  }
  static void AgeDirect(const std::shared_ptr<meshPeer>& p, base::Duration by) {
    std::lock_guard lock(p->mu);
    p->lastDirectRecv -= by;
  }
  static void AgeProbe(const std::shared_ptr<meshPeer>& p) {
    std::lock_guard lock(p->mu);
    if (p->probeSent) *p->probeSent -= kProbeInterval;
  }
  // The payload type inside a sealed direct datagram to `to`; opening it
  // uses up its counter, so it is for datagrams that are not delivered.
  static std::optional<std::uint8_t> SealedType(Node& to, const Node& from, const FakeTransport::Direct& d) {
    auto session = to.SessionWith(from);
    if (!session || d.data.size() < kMeshHeaderSize || d.data[0] != kDirectEncrypted) return std::nullopt;
    auto plain = session->OpenDatagram(base::ByteView(d.data).subspan(kMeshHeaderSize));
    if (!plain || plain->empty()) return std::nullopt;
    return (*plain)[0];
  }
};

TEST_F(DirectTest, RequestIsAnsweredToItsSourceWithoutASessionAndOnlyProposesTheAddress) {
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
  EXPECT_EQ(path.candidate, source);
  EXPECT_FALSE(path.addr) << "a probe never sets the address sends go to";
  EXPECT_FALSE(path.active);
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
    EXPECT_FALSE(Path(N(0).Peer(N(1))).candidate);
    EXPECT_EQ(N(0).engine->peerCount(), 1u);
  }
}

// Step by step: a probe and its reply only name an address; the sealed
// echo request sent there, answered sealed from there, is what turns each
// side's path on, and then frames leave directly.
TEST_F(DirectTest, SealedAnswerFromTheProbedAddressTurnsThePathOn) {
  Connected();
  N(0).engine->sendDirectProbe(N(0).Peer(N(1)));
  const auto cycle = N(0).transport->TakeDirect();
  ASSERT_EQ(cycle.size(), 2u) << "a probe and a sealed echo request";
  EXPECT_EQ(OfType(cycle, kDirectProbeRequest).at(0).to, N(1).addr);
  const auto echo = OfType(cycle, kDirectEncrypted);
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(echo[0].to, N(1).addr);
  EXPECT_EQ(SealedType(N(1), N(0), echo[0]), kPayloadEchoRequest);

  // The probe alone: answered, and met with a probe and an echo request of
  // N(1)'s own, but nobody switches.
  DeliverDirect(N(0), OfType(cycle, kDirectProbeRequest));
  const auto back = N(1).transport->TakeDirect();
  ASSERT_EQ(OfType(back, kDirectProbeReply).size(), 1u);
  EXPECT_EQ(Path(N(1).Peer(N(0))).candidate, N(0).addr);
  DeliverDirect(N(1), OfType(back, kDirectProbeReply));
  EXPECT_EQ(Path(N(0).Peer(N(1))).candidate, N(1).addr);
  EXPECT_FALSE(Path(N(0).Peer(N(1))).active) << "a reply alone never switches";
  EXPECT_FALSE(Path(N(1).Peer(N(0))).active);
  // The reply to the probe out sends an echo request there at once.
  const auto tested = N(0).transport->TakeDirect();
  ASSERT_EQ(tested.size(), 1u);
  EXPECT_EQ(tested[0].data[0], kDirectEncrypted);
  EXPECT_EQ(tested[0].to, N(1).addr);
  EXPECT_TRUE(N(0).Transports().empty());

  // The sealed echo request turns N(1)'s path on; its sealed answer from
  // there (an echo reply: only that measures the round trip) turns N(0)'s
  // on.
  DeliverDirect(N(0), tested);
  EXPECT_TRUE(Path(N(1).Peer(N(0))).active);
  EXPECT_EQ(Path(N(1).Peer(N(0))).addr, N(0).addr);
  const auto answer = N(1).transport->TakeDirect();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].to, N(0).addr);
  EXPECT_EQ(answer[0].data[0], kDirectEncrypted);
  DeliverDirect(N(1), answer);
  PathState path = Path(N(0).Peer(N(1)));
  EXPECT_TRUE(path.active);
  EXPECT_EQ(path.addr, N(1).addr);
  EXPECT_GT(path.rtt, base::Duration::zero());
  const auto upgraded = logs_->Find(kLogDirectUpgraded);
  ASSERT_EQ(upgraded.size(), 2u);
  EXPECT_EQ(upgraded[1].Get("peer"), pubHex(N(1).pub));
  EXPECT_EQ(upgraded[1].Get("addr"), N(1).addr.ToString());
  EXPECT_TRUE(upgraded[1].Has("rtt"));
  const std::vector<std::pair<std::string, bool>> went_direct = {{pubHex(N(1).pub), true}};
  EXPECT_EQ(N(0).Transports(), went_direct);
  EXPECT_EQ(N(1).Transports(), (std::vector<std::pair<std::string, bool>>{{pubHex(N(0).pub), true}}));

  // The same answer again is a replay: it refreshes nothing.
  AgeDirect(N(0).Peer(N(1)), 1s);
  const base::TimePoint aged = Path(N(0).Peer(N(1))).lastRecv;
  DeliverDirect(N(1), answer);
  EXPECT_EQ(Path(N(0).Peer(N(1))).lastRecv, aged);
  EXPECT_EQ(logs_->Count(kLogDirectUpgraded), 2u);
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
}

// Only the reply to the probe out says that the hole towards its source is
// open; one with another nonce (an old probe's, or made up by a member who
// knows the room's label) proposes nothing and tests nothing.
TEST_F(DirectTest, OnlyTheReplyToTheProbeOutProposesAndTestsItsAddress) {
  Connected();
  auto peer = N(0).Peer(N(1));
  const net::UDPAddr proposed = Loopback(41000);
  {
    std::lock_guard lock(peer->mu);
    peer->candidateAddr = proposed;
  }
  ASSERT_TRUE(N(0).engine->sendDirectProbe(peer));
  N(0).transport->TakeDirect();
  const std::uint64_t nonce = Path(peer).nonce;

  for (const std::uint64_t other : {nonce + 1, nonce ^ (std::uint64_t{1} << 63), std::uint64_t{0}}) {
    if (other == nonce) continue;
    N(0).engine->handleDirectPacket(N(1).addr, Probe(kDirectProbeReply, other, N(1).pub));
    EXPECT_EQ(Path(peer).candidate, proposed) << other;
    EXPECT_TRUE(N(0).transport->TakeDirect().empty()) << "no sealed echo request for nonce " << other;
  }
  EXPECT_FALSE(Path(peer).active);

  const base::Bytes right = Probe(kDirectProbeReply, nonce, N(1).pub);
  N(0).engine->handleDirectPacket(N(1).addr, right);
  EXPECT_EQ(Path(peer).candidate, N(1).addr);
  const auto tested = N(0).transport->TakeDirect();
  ASSERT_EQ(tested.size(), 1u);
  EXPECT_EQ(tested[0].to, N(1).addr);
  EXPECT_EQ(SealedType(N(1), N(0), tested[0]), kPayloadEchoRequest);
  // A copy of the same reply tests nothing new.
  N(0).engine->handleDirectPacket(N(1).addr, right);
  EXPECT_TRUE(N(0).transport->TakeDirect().empty());
}

// The attack: a member of the room, knowing only its label, claims to be
// N(1) in a probe request from its own address and then answers the probe
// N(0) sends it there, nonce and all. N(0)'s traffic must stay on the
// relay, and nobody is told the peer went direct.
TEST_F(DirectTest, ForgedProbesClaimingAPeerLeaveItsTrafficOnTheRelay) {
  Connected();
  N(1).addr = Loopback(40101);  // N(1) cannot be reached directly: nothing of N(0)'s arrives
  const net::UDPAddr forger = Loopback(50999);
  N(0).engine->handleDirectPacket(forger, Probe(kDirectProbeRequest, 77, N(1).pub));
  const auto to_forger = N(0).transport->TakeDirect();
  std::optional<std::uint64_t> nonce;
  for (const auto& d : to_forger) {
    if (d.to != forger) continue;
    if (auto p = openDirectProbe(d.data, room_); p && p->type == kDirectProbeRequest) nonce = p->nonce;
  }
  ASSERT_TRUE(nonce) << "the probe back went to the forger's address too";
  N(0).engine->handleDirectPacket(forger, Probe(kDirectProbeReply, *nonce, N(1).pub));
  // Replies without the nonce, to keep it fresh, as used to work.
  for (int i = 0; i < 3; ++i) N(0).engine->handleDirectPacket(forger, Probe(kDirectProbeReply, 5, N(1).pub));

  const PathState path = Path(N(0).Peer(N(1)));
  EXPECT_FALSE(path.active);
  EXPECT_FALSE(path.addr);
  EXPECT_EQ(path.candidate, forger) << "kept apart, as a candidate only";
  N(0).transport->TakeDirect();
  const base::Bytes frame = GameFrame(taptest::kBroadcastMAC, {2, 0, 0, 0, 0, 0xA}, "for n1 only");
  N(0).engine->switchOutboundTAPFrame(frame);
  EXPECT_TRUE(N(0).transport->TakeDirect().empty()) << "nothing of the frame went to the forger";
  const auto relayed = OfType(N(0).transport->Take(), kMeshEncrypted);
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].dest, N(1).id);
  EXPECT_TRUE(N(0).Transports().empty());
  EXPECT_EQ(logs_->Count(kLogDirectUpgraded), 0u);
  EXPECT_EQ(N(0).engine->peerSnapshots().at(0).State, PeerState::kRelay);
}

TEST_F(DirectTest, NothingButASealedDatagramMovesOrRefreshesAConfirmedPath) {
  Connected();
  GoDirect(N(0));
  auto peer = N(0).Peer(N(1));
  ASSERT_TRUE(Path(peer).active);
  ASSERT_TRUE(Path(N(1).Peer(N(0))).active);
  AgeDirect(peer, 2s);
  const PathState before = Path(peer);
  const net::UDPAddr elsewhere = Loopback(50999);

  // Probes from anywhere, the outstanding nonce included, change neither
  // the address in use nor its freshness.
  for (const std::uint64_t nonce : {before.nonce, before.nonce + 1}) {
    for (const net::UDPAddr& from : {elsewhere, N(1).addr}) {
      N(0).engine->handleDirectPacket(from, Probe(kDirectProbeRequest, nonce, N(1).pub));
      N(0).engine->handleDirectPacket(from, Probe(kDirectProbeReply, nonce, N(1).pub));
    }
  }
  PathState now = Path(peer);
  EXPECT_EQ(now.addr, N(1).addr);
  EXPECT_EQ(now.lastRecv, before.lastRecv);
  EXPECT_TRUE(now.active);
  N(0).transport->TakeDirect();

  // A sealed datagram of N(1)'s, replayed from elsewhere, is refused.
  N(1).engine->switchOutboundTAPFrame(GameFrame(taptest::kBroadcastMAC, {2, 0, 0, 0, 0, 0xB}, "once"));
  const auto sealed = N(1).transport->TakeDirect();
  ASSERT_EQ(sealed.size(), 1u);
  N(0).engine->handleDirectPacket(N(1).addr, sealed[0].data);
  now = Path(peer);
  EXPECT_GT(now.lastRecv, before.lastRecv);
  N(0).engine->handleDirectPacket(elsewhere, sealed[0].data);
  EXPECT_EQ(Path(peer).addr, N(1).addr);

  // A new one from a new address is N(1) itself, moved: the path follows.
  N(1).engine->switchOutboundTAPFrame(GameFrame(taptest::kBroadcastMAC, {2, 0, 0, 0, 0, 0xB}, "moved"));
  N(0).engine->handleDirectPacket(elsewhere, N(1).transport->TakeDirect().at(0).data);
  EXPECT_EQ(Path(peer).addr, elsewhere);
  EXPECT_TRUE(Path(peer).active);
  EXPECT_EQ(N(0).Transports().size(), 1u) << "still direct, nothing new to tell";
}

// Two members that reach each other: the probe at tunnel start and the
// exchange it sets off bring both onto the direct path, and an idle room
// keeps it there: each probe cycle's sealed echo and its answer keep the
// path fresh, with no fall-back and no second upgrade.
TEST_F(DirectTest, HonestMembersGoDirectAndAnIdleRoomStaysThere) {
  Connected();
  GoDirect(N(0));
  ASSERT_TRUE(Path(N(0).Peer(N(1))).active);
  ASSERT_TRUE(Path(N(1).Peer(N(0))).active);
  for (int cycle = 0; cycle < 4; ++cycle) {
    SCOPED_TRACE(cycle);
    for (Node* n : {&N(0), &N(1)}) {
      auto p = n->Peer(n == &N(0) ? N(1) : N(0));
      AgeDirect(p, kDirectFreshness - 1s);
      AgeProbe(p);
      n->engine->maintenanceTick();
    }
    SettleAll();
    for (Node* n : {&N(0), &N(1)}) {
      auto p = n->Peer(n == &N(0) ? N(1) : N(0));
      std::lock_guard lock(p->mu);
      EXPECT_TRUE(p->directFresh(base::Now()));
    }
  }
  EXPECT_EQ(logs_->Count(kLogDirectIdle) + logs_->Count(kLogDirectTimedOut), 0u);
  EXPECT_EQ(logs_->Count(kLogDirectUpgraded), 2u);
  EXPECT_EQ(N(0).Transports().size(), 1u);
  EXPECT_EQ(N(1).Transports().size(), 1u);
}

// A request from a connected peer whose path is not in use yet is answered
// and, unless this side probed a moment ago, met with a probe of its own
// and a sealed echo request: both sides are direct after a round trip or
// two instead of a probe cycle. Also right after a probe of its own (the
// tunnel's first, here): behind address translators that first probe is
// the one usually dropped, and the request proves that one sent now gets
// through. A second request within the back-off is only answered, so two
// sides never bounce probes.
TEST_F(DirectTest, RequestFromAConnectedPeerIsMetWithAProbeBack) {
  Connected();
  N(0).engine->sendDirectProbe(N(0).Peer(N(1)));
  const auto request = OfType(N(0).transport->TakeDirect(), kDirectProbeRequest);
  const base::TimePoint first = base::Now();
  DeliverDirect(N(0), request);
  const auto answer = N(1).transport->TakeDirect();
  ASSERT_EQ(OfType(answer, kDirectProbeReply).size(), 1u);
  ASSERT_EQ(OfType(answer, kDirectProbeRequest).size(), 1u);
  ASSERT_EQ(OfType(answer, kDirectEncrypted).size(), 1u);
  DeliverDirect(N(0), request);
  const std::size_t again = OfType(N(1).transport->TakeDirect(), kDirectProbeRequest).size();
  // (Unless the test itself stalled past the back-off meanwhile.)
  if (base::Now() - first < kProbeBackOff) {
    EXPECT_EQ(again, 0u);
  }

  DeliverDirect(N(1), answer);
  SettleAll();
  EXPECT_TRUE(Path(N(0).Peer(N(1))).active);
  EXPECT_TRUE(Path(N(1).Peer(N(0))).active);
  EXPECT_EQ(logs_->Count(kLogDirectUpgraded), 2u);
  // An active side only answers.
  N(0).engine->sendDirectProbe(N(0).Peer(N(1)));
  DeliverDirect(N(0), OfType(N(0).transport->TakeDirect(), kDirectProbeRequest));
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
  GoDirect(N(1));
  ASSERT_TRUE(Path(N(1).Peer(N(0))).active);
  N(0).addr = Loopback(40100);
  N(1).engine->applyRoster(RosterFor(N(1)));
  EXPECT_TRUE(N(1).transport->TakeDirect().empty());
}

TEST_F(DirectTest, EachProbeCycleSendsOneProbePerDistinctAddress) {
  Connected();
  const net::UDPAddr external = Loopback(41000);
  const net::UDPAddr other = Loopback(41001);
  const net::UDPAddr third = Loopback(41002);
  struct Case {
    const char* name;
    std::optional<net::UDPAddr> external;
    std::optional<net::UDPAddr> direct;
    std::optional<net::UDPAddr> candidate;
    bool fresh;  // the direct path is in use and was heard from just now
    std::vector<net::UDPAddr> want;
    std::vector<net::UDPAddr> echoed;  // sealed echo requests
  };
  const Case cases[] = {
      // On the relay, each address is also sent a sealed echo request.
      {"observed address only", external, std::nullopt, std::nullopt, false, {external}, {external}},
      {"direct address is the observed one", external, external, std::nullopt, false, {external}, {external}},
      {"two addresses", external, other, std::nullopt, false, {other, external}, {other, external}},
      {"direct address only", std::nullopt, other, std::nullopt, false, {other}, {other}},
      {"a candidate as well",
       external,
       other,
       third,
       false,
       {other, third, external},
       {other, third, external}},
      {"the candidate is the observed one", external, std::nullopt, external, false, {external}, {external}},
      {"unusable addresses",
       net::UDPAddr{net::IP::V4(0, 0, 0, 0), 9},
       Loopback(0),
       Loopback(0),
       false,
       {},
       {}},
      // A fresh path needs only its own address kept fresh; the others are
      // probed, and a reply tests them then.
      {"fresh direct path and other addresses",
       external,
       other,
       third,
       true,
       {other, third, external},
       {other}},
  };
  auto peer = N(0).Peer(N(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(peer->mu);
      peer->external = c.external;
      peer->directAddr = c.direct;
      peer->candidateAddr = c.candidate;
      peer->direct = c.fresh ? DirectState::kDirect : DirectState::kRelay;
      peer->lastDirectRecv = base::Now();
    }
    N(0).engine->sendDirectProbe(peer);
    const auto sent = N(0).transport->TakeDirect();
    std::vector<net::UDPAddr> to;
    for (const auto& s : OfType(sent, kDirectProbeRequest)) {
      to.push_back(s.to);
      auto p = openDirectProbe(s.data, room_);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->nonce, Path(peer).nonce) << "the probe out is the one remembered";
    }
    EXPECT_EQ(to, c.want);
    std::vector<net::UDPAddr> echoed;
    for (const auto& s : OfType(sent, kDirectEncrypted)) {
      echoed.push_back(s.to);
      EXPECT_EQ(SealedType(N(1), N(0), s), kPayloadEchoRequest);
    }
    EXPECT_EQ(echoed, c.echoed);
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
  ASSERT_EQ(OfType(sent, kDirectProbeRequest).size(), 1u);
  EXPECT_EQ(OfType(sent, kDirectProbeRequest)[0].to, N(1).addr);
  ASSERT_EQ(OfType(sent, kDirectEncrypted).size(), 1u) << "with its sealed echo request";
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
    GoDirect(N(0));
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
  GoDirect(N(0));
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
  GoDirect(N(0));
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
  GoDirect(N(0));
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
