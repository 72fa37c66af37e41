// What a user interface sees of an engine wired by hand (engine_fixture.h):
// the relay ping and its round trips, the sorted peer snapshots, the
// callbacks running without the engine's locks, voice, and what teardown
// shuts out.
#include "engine_fixture.h"

namespace client {
namespace {

class SnapshotTest : public EngineTest {
 protected:
  // The engine lock and `peer`'s lock, tried from another thread while the
  // calling thread waits: a lock held by the caller shows as taken.
  static bool LocksFree(meshEngine& engine, const Key32& peer) {
    return std::async(std::launch::async,
                      [&] {
                        if (!engine.engineLockFree()) return false;
                        auto p = engine.findPeer(peer);
                        if (!p) return true;
                        std::unique_lock lock(p->mu, std::try_to_lock);
                        return lock.owns_lock();
                      })
        .get();
  }
};

TEST_F(SnapshotTest, RelayPingRunsWhileATunnelIsUpAndFeedsTheView) {
  MakeKeys(2);
  Build(N(0), WithUI());
  Build(N(1));  // no user interface: never pings
  EXPECT_FALSE(N(0).engine->pingRunning());
  ApplyRosters();
  Settle();
  ASSERT_TRUE(Eventually([&] { return N(0).engine->pingRunning(); }));
  ASSERT_TRUE(N(0).transport->WaitPings(1, 10s)) << "the first ping goes at once";
  auto on_rtt = N(0).transport->RTTHandler();
  ASSERT_TRUE(on_rtt);

  on_rtt(3ms);
  {
    std::lock_guard lock(N(0).mu);
    EXPECT_EQ(N(0).pings, std::vector<base::Duration>{3ms});
  }
  auto list = N(0).LastPeers();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].State, PeerState::kRelay);
  EXPECT_EQ(list[0].RTTMs, 3) << "a relayed peer shows the relay's round trip";

  // The last tunnel goes: the ping stops and its handler is removed.
  N(0).engine->applyRoster(RosterFor(N(0), {{&N(1), ID(0xC1)}}));
  ASSERT_TRUE(Eventually([&] { return !N(0).engine->pingRunning() && !N(0).transport->RTTHandler(); }));
  // And comes back with the next tunnel.
  N(1).id = ID(0xC1);
  Settle();
  ASSERT_TRUE(N(0).SessionWith(N(1)));
  EXPECT_TRUE(Eventually([&] { return N(0).engine->pingRunning() && N(0).transport->RTTHandler(); }));
  EXPECT_EQ(N(1).transport->Pings(), 0);
  EXPECT_FALSE(N(1).engine->pingRunning());
}

TEST_F(SnapshotTest, NothingStartsThePingOrVoiceOnceTeardownBegan) {
  MakeKeys(1);
  auto voice = std::make_shared<FakeVoice>();
  NodeOptions o = WithUI();
  o.voice = voice;
  Build(N(0), o);
  N(0).engine->close();
  // What a late short task of the engine would do.
  N(0).engine->startPing();
  N(0).engine->startVoice();
  EXPECT_FALSE(N(0).engine->pingRunning());
  EXPECT_FALSE(N(0).transport->RTTHandler());
  EXPECT_EQ(N(0).transport->Pings(), 0);
  std::lock_guard lock(voice->mu);
  EXPECT_EQ(voice->starts, 0);
}

TEST_F(SnapshotTest, SnapshotsSayStateAddressLabelAndRoundTripInSlotOrder) {
  MakeKeys(5);
  auto voice = std::make_shared<FakeVoice>();
  NodeOptions o = WithUI();
  o.voice = voice;
  Build(N(0), o);
  Build(N(1));
  Build(N(2));
  // N(3) is in the roster but never answers; N(4) only ever sent a datagram.
  wire::Roster roster = RosterFor(N(0));
  roster.Peers.push_back(wire::Peer{N(3).id, N(3).pub, N(3).addr});
  N(0).engine->applyRoster(roster);
  N(1).engine->applyRoster(RosterFor(N(1)));
  N(2).engine->applyRoster(RosterFor(N(2)));
  Settle();
  N(0).engine->handleRelayPayload(meshEnvelope(9, N(4).pub, {}), N(4).id);
  ASSERT_EQ(N(0).engine->connectedCount(), 2);

  auto set = [&](const Node& n, const std::function<void(meshPeer&)>& f) {
    auto p = N(0).Peer(n);
    std::lock_guard lock(p->mu);
    f(*p);
  };
  set(N(1), [](meshPeer& p) { p.remoteSlot = 3; });
  set(N(3), [](meshPeer& p) { p.remoteSlot = 1; });
  set(N(2), [&](meshPeer& p) {
    p.direct = DirectState::kDirect;
    p.directAddr = N(2).addr;
    p.lastDirectRecv = base::Now();
    p.directRTT = 200us;
  });
  // The ping starts on a short task of its own once a tunnel is up.
  ASSERT_TRUE(Eventually([&] { return N(0).transport->RTTHandler() != nullptr; }));
  N(0).transport->RTTHandler()(7ms);
  {
    std::lock_guard lock(voice->mu);
    voice->speaking = {pubHex(N(1).pub)};
  }

  const std::string h1 = pubHex(N(1).pub), h2 = pubHex(N(2).pub), h3 = pubHex(N(3).pub),
                    h4 = pubHex(N(4).pub);
  auto upper4 = [](const std::string& h) {
    std::string s = h.substr(0, 4);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "Игрок " + s;
  };
  // Slots 1 and 3 first, then the peers without a slot by their labels'
  // keys (N(2) sorts before N(4): keys were made in ascending order).
  const std::vector<PeerSnapshot> want = {
      {h3, 1, "10.88.0.1", "Игрок 1", PeerState::kHandshaking, 0, false, {}},
      {h1, 3, "10.88.0.3", "Игрок 3", PeerState::kRelay, 7, true, {}},
      {h2, 0, "", upper4(h2), PeerState::kP2P, 1, false, {}},
      {h4, 0, "", upper4(h4), PeerState::kConnecting, 0, false, {}},
  };
  EXPECT_EQ(N(0).engine->peerSnapshots(), want);
  N(0).engine->maintenanceTick();
  EXPECT_EQ(N(0).LastPeers(), want) << "every tick publishes the list";

  // A direct path whose last datagram is 4 s old shows as relayed, and a
  // direct time that was never measured falls back to the relay's.
  set(N(2), [](meshPeer& p) { p.lastDirectRecv -= kDirectFreshness; });
  auto list = N(0).engine->peerSnapshots();
  EXPECT_EQ(list[2].State, PeerState::kRelay);
  EXPECT_EQ(list[2].RTTMs, 7);
  set(N(2), [](meshPeer& p) {
    p.lastDirectRecv = base::Now();
    p.directRTT = base::Duration::zero();
  });
  list = N(0).engine->peerSnapshots();
  EXPECT_EQ(list[2].State, PeerState::kP2P);
  EXPECT_EQ(list[2].RTTMs, 7);
}

TEST_F(SnapshotTest, CallbacksRunWithNoEngineOrPeerLockHeld) {
  MakeKeys(2);
  Build(N(0), WithUI());
  Build(N(1));
  std::mutex seen_mu;
  std::map<std::string, int> seen;
  std::vector<std::string> held;
  const Key32 other = N(1).pub;
  meshEngine* engine = N(0).engine.get();
  {
    std::lock_guard lock(N(0).mu);
    N(0).in_callback = [&, engine, other](std::string_view what) {
      const bool free = LocksFree(*engine, other);
      std::lock_guard seen_lock(seen_mu);
      ++seen[std::string(what)];
      if (!free) held.emplace_back(what);
    };
  }

  ApplyRosters();
  Settle();  // tunnel up: status and the peer list
  GoDirect(N(0));
  ASSERT_TRUE(Eventually([&] { return N(0).transport->RTTHandler() != nullptr; }));
  N(0).transport->RTTHandler()(2ms);
  {
    auto p = N(0).Peer(N(1));
    std::lock_guard lock(p->mu);
    p->lastDirectRecv -= kDirectFreshness;
  }
  N(0).engine->maintenanceTick();                                  // the path went quiet
  N(0).engine->applyRoster(RosterFor(N(0), {{&N(1), ID(0xC1)}}));  // the tunnel went
  // Closing publishes the empty list; the hook above refers to this
  // test's locals, so it happens here rather than in the destructor.
  N(0).engine->close();

  std::lock_guard lock(seen_mu);
  for (const char* name : {"OnStatus", "OnPeers", "OnPeerTransport", "OnPeerLost", "OnPing"}) {
    EXPECT_GE(seen[name], 1) << name;
  }
  EXPECT_EQ(seen["OnPeerTransport"], 2);
  for (const std::string& name : held) ADD_FAILURE() << name << " ran with an engine or peer lock held";
}

TEST_F(SnapshotTest, VoiceStopReturnsOnlyAfterItsTaskEnded) {
  MakeKeys(1);
  auto voice = std::make_shared<FakeVoice>();
  NodeOptions o;
  o.voice = voice;
  Build(N(0), o);
  N(0).engine->startVoice();
  N(0).engine->startVoice();
  EXPECT_FALSE(voice->ended.load());
  N(0).engine->close();
  EXPECT_TRUE(voice->ended.load());
  std::lock_guard lock(voice->mu);
  EXPECT_EQ(voice->starts, 1);
  EXPECT_EQ(voice->stops, 1);
}

}  // namespace
}  // namespace client
