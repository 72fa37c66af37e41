// Engines wired together by hand through fake transports: each test moves
// the datagrams itself, so handshakes, races and attacks happen in exactly
// the order the test sets, with no sockets and no timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/log.h"
#include "client/internal/engine.h"
#include "config/config.h"
#include "crypto/keys.h"
#include "support/client/fake_transport.h"
#include "support/tap/frames.h"
#include "tap/mock.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeTransport;

struct NodeOptions {
  std::string role = "auto";
  bool creator = false;
  bool control = false;
  std::optional<Key32> pinned;
  int slot = 0;  // with AutoRole on when not 0
  std::shared_ptr<VoiceEngine> voice;
};
NodeOptions Slot(int slot) {
  NodeOptions o;
  o.slot = slot;
  return o;
}
NodeOptions Role(std::string role) {
  NodeOptions o;
  o.role = std::move(role);
  return o;
}
NodeOptions Creator(bool creator) {
  NodeOptions o;
  o.creator = creator;
  return o;
}
NodeOptions WithControl() {
  NodeOptions o;
  o.control = true;
  return o;
}
NodeOptions Pinned(const Key32& key) {
  NodeOptions o;
  o.pinned = key;
  return o;
}

// One member: an engine, its fake transport, its in-memory device and what
// its callbacks saw.
struct Node {
  Key32 pub{};
  wire::Identifier id{};
  crypto::KeyPair key;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<tap::Mock> dev = std::make_shared<tap::Mock>("mock0", 0);
  LiveControl control;
  std::shared_ptr<meshEngine> engine;

  std::mutex mu;
  std::vector<Status> statuses;
  std::vector<std::pair<std::string, std::string>> chats;
  std::vector<std::string> deleted_by;
  int peer_lost = 0;
  std::vector<std::pair<int, std::string>> roles;

  std::vector<Status> Statuses() {
    std::lock_guard lock(mu);
    return statuses;
  }
  std::shared_ptr<meshPeer> Peer(const Node& other) { return engine->findPeer(other.pub); }
  std::shared_ptr<crypto::Session> SessionWith(const Node& other) {
    auto p = Peer(other);
    if (!p) return nullptr;
    std::lock_guard lock(p->mu);
    return p->sess;
  }
  wire::Identifier IDOf(const Node& other) {
    auto p = Peer(other);
    std::lock_guard lock(p->mu);
    return p->peerID;
  }
};

Key32 ToKey(base::ByteView b) {
  Key32 k{};
  std::copy_n(b.begin(), k.size(), k.begin());
  return k;
}

wire::Identifier ID(std::uint8_t fill) {
  wire::Identifier id;
  id.fill(fill);
  return id;
}

class EngineTest : public ::testing::Test {
 protected:
  // Nodes get keys in ascending order: nodes_[0] has the smallest.
  void MakeKeys(std::size_t n) {
    std::vector<crypto::KeyPair> keys;
    for (std::size_t i = 0; i < n; ++i) {
      auto k = crypto::GenerateKey();
      ASSERT_TRUE(k);
      ASSERT_FALSE(k->complete());
      keys.push_back(std::move(*k));
    }
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.Public < b.Public; });
    for (std::size_t i = 0; i < n; ++i) {
      auto node = std::make_unique<Node>();
      node->key = keys[i];
      node->pub = ToKey(keys[i].Public);
      node->id = ID(static_cast<std::uint8_t>(0xA0 + i));
      nodes_.push_back(std::move(node));
    }
  }

  void Build(Node& n, const NodeOptions& o = {}) {
    EngineSetup s;
    s.parent = base::Token::Root();
    s.cfg = config::Default();
    s.cfg.Identity.Role = o.role;
    auto psk = s.cfg.PSK();
    ASSERT_TRUE(psk);
    s.psk = base::SecretBytes(psk->view());
    Node* raw = &n;
    s.opts.OnStatus = [raw](Status st) {
      std::lock_guard lock(raw->mu);
      raw->statuses.push_back(st);
    };
    s.opts.OnChat = [raw](const std::string& peer, base::ByteView chat) {
      std::lock_guard lock(raw->mu);
      raw->chats.emplace_back(peer, std::string(base::AsText(chat)));
    };
    s.opts.OnRoomDeleted = [raw](const std::string& peer) {
      std::lock_guard lock(raw->mu);
      raw->deleted_by.push_back(peer);
    };
    s.opts.OnPeerLost = [raw] {
      std::lock_guard lock(raw->mu);
      ++raw->peer_lost;
    };
    if (o.slot != 0) {
      s.cfg.AutoRole = true;
      s.slot = o.slot;
    }
    s.opts.Voice = o.voice;
    s.opts.OnRole = [raw](int slot, const std::string& cidr) {
      std::lock_guard lock(raw->mu);
      raw->roles.emplace_back(slot, cidr);
    };
    if (o.control) {
      n.control = LiveControl::New();
      s.opts.Control = n.control;
    }
    s.transport = n.transport;
    s.roomKey = base::ToBytes("tq-room-unit");
    s.localKey = n.key;
    s.pinned = o.pinned;
    s.dev = n.dev;
    s.filtered = n.dev;  // no game-port filter: every test frame passes
    s.frames = std::make_shared<FrameQueue>();
    s.isCreator = o.creator;
    n.engine = std::make_shared<meshEngine>(std::move(s));
  }

  Node& N(std::size_t i) { return *nodes_[i]; }

  // A roster as the server would send it to `self`: every other node.
  wire::Roster RosterFor(const Node& self, std::map<const Node*, wire::Identifier> ids = {}) {
    wire::Roster r;
    r.Self = self.id;
    for (const auto& n : nodes_) {
      if (n.get() == &self || !n->engine) continue;
      wire::Peer p;
      p.Key = n->pub;
      p.ID = ids.count(n.get()) ? ids[n.get()] : n->id;
      p.Addr = net::UDPAddr{net::IP::V4(127, 0, 0, 1), 40000};
      r.Peers.push_back(p);
    }
    return r;
  }
  void ApplyRosters() {
    for (const auto& n : nodes_) {
      if (n->engine) n->engine->applyRoster(RosterFor(*n));
    }
  }

  Node* ByID(const wire::Identifier& id) {
    for (const auto& n : nodes_) {
      if (n->id == id && n->engine) return n.get();
    }
    return nullptr;
  }
  // Delivers what `from` has sent to the nodes it was addressed to;
  // datagrams to unknown identifiers are lost, as the relay would drop them.
  std::size_t Deliver(Node& from, const std::vector<FakeTransport::Sent>& sent) {
    for (const auto& s : sent) {
      if (Node* to = ByID(s.dest)) to->engine->handleRelayPayload(s.data, from.id);
    }
    return sent.size();
  }
  void Settle() {
    for (int round = 0; round < 50; ++round) {
      std::size_t moved = 0;
      for (const auto& n : nodes_) {
        if (n->engine) moved += Deliver(*n, n->transport->Take());
      }
      if (moved == 0) return;
    }
    FAIL() << "traffic did not settle";
  }

  static std::vector<FakeTransport::Sent> OfType(const std::vector<FakeTransport::Sent>& sent,
                                                 std::uint8_t type) {
    std::vector<FakeTransport::Sent> out;
    for (const auto& s : sent) {
      if (!s.data.empty() && s.data[0] == type) out.push_back(s);
    }
    return out;
  }

  static base::Bytes GameFrame(const taptest::MAC& dst, const taptest::MAC& src, std::string_view text) {
    return taptest::UDPFrame({10, 88, 0, 1}, 8086, {10, 88, 0, 255}, 8086, base::AsBytes(text), dst, src);
  }
  static bool Wrote(const tap::Mock& dev, const base::Bytes& frame) {
    const auto written = dev.Written();
    return std::find(written.begin(), written.end(), frame) != written.end();
  }

  base::log::ScopedCapture logs_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(EngineTest, SmallerKeyInitiatesAndBothSidesGetOneTunnel) {
  MakeKeys(2);
  Build(N(0));
  Build(N(1));
  ApplyRosters();
  const auto from_a = N(0).transport->Take();
  const auto from_b = N(1).transport->Take();
  ASSERT_EQ(OfType(from_a, kMeshHandshake1).size(), 1u);
  EXPECT_TRUE(from_b.empty()) << "the greater key must not start a handshake";
  Deliver(N(0), from_a);
  Settle();

  ASSERT_TRUE(N(0).SessionWith(N(1)));
  ASSERT_TRUE(N(1).SessionWith(N(0)));
  EXPECT_EQ(N(0).SessionWith(N(1))->HandshakeHash(), N(1).SessionWith(N(0))->HandshakeHash());
  EXPECT_EQ(N(0).Statuses(), std::vector<Status>{StatusConnected});
  EXPECT_EQ(N(1).Statuses(), std::vector<Status>{StatusConnected});
  EXPECT_EQ(logs_->Count(kLogTunnelUp), 2u);

  const base::Bytes ab = GameFrame(taptest::kBroadcastMAC, {2, 0, 0, 0, 0, 0xA}, "a to b");
  const base::Bytes ba = GameFrame(taptest::kBroadcastMAC, {2, 0, 0, 0, 0, 0xB}, "b to a");
  N(0).engine->switchOutboundTAPFrame(ab);
  N(1).engine->switchOutboundTAPFrame(ba);
  Settle();
  EXPECT_TRUE(Wrote(*N(1).dev, ab));
  EXPECT_TRUE(Wrote(*N(0).dev, ba));
}

TEST_F(EngineTest, RetransmittedFirstMessageGetsTheSameAnswerAndNoSecondSession) {
  MakeKeys(2);
  Build(N(0));
  Build(N(1));
  ApplyRosters();
  const auto msg1 = N(0).transport->Take();
  Deliver(N(0), msg1);
  const auto answer = OfType(N(1).transport->Take(), kMeshHandshake2);
  ASSERT_EQ(answer.size(), 1u);
  const auto session = N(1).SessionWith(N(0));
  ASSERT_TRUE(session);

  // The answer was lost; the initiator sends the first message again, as
  // its retransmission timer does.
  auto peer = N(0).Peer(N(1));
  {
    std::lock_guard lock(peer->mu);
    peer->hsLastSend -= 1s;
  }
  N(0).engine->maintenanceTick();
  const auto again = OfType(N(0).transport->Take(), kMeshHandshake1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].data, msg1[0].data);
  Deliver(N(0), again);
  const auto answer2 = OfType(N(1).transport->Take(), kMeshHandshake2);
  ASSERT_EQ(answer2.size(), 1u);
  EXPECT_EQ(answer2[0].data, answer[0].data);
  EXPECT_EQ(N(1).SessionWith(N(0)), session);
  Deliver(N(1), answer2);
  Settle();
  EXPECT_EQ(N(0).SessionWith(N(1))->HandshakeHash(), session->HandshakeHash());
}

TEST_F(EngineTest, BothInitiatingEndWithTheSameSession) {
  MakeKeys(2);
  Build(N(0), Role("initiator"));
  Build(N(1), Role("initiator"));
  ApplyRosters();
  // Both first messages are on the wire before either arrives.
  const auto from_a = N(0).transport->Take();
  const auto from_b = N(1).transport->Take();
  ASSERT_EQ(OfType(from_a, kMeshHandshake1).size(), 1u);
  ASSERT_EQ(OfType(from_b, kMeshHandshake1).size(), 1u);
  Deliver(N(1), from_b);
  Deliver(N(0), from_a);
  Settle();

  auto sa = N(0).SessionWith(N(1));
  auto sb = N(1).SessionWith(N(0));
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->HandshakeHash(), sb->HandshakeHash());
  // The greater key answered and stopped its own attempt.
  auto b_view = N(1).Peer(N(0));
  {
    std::lock_guard lock(b_view->mu);
    EXPECT_TRUE(b_view->hsMsg1.empty());
    EXPECT_FALSE(b_view->hs);
  }
  const base::Bytes frame = GameFrame(taptest::kBroadcastMAC, {2, 0, 0, 0, 0, 1}, "race");
  N(1).engine->switchOutboundTAPFrame(frame);
  Settle();
  EXPECT_TRUE(Wrote(*N(0).dev, frame));
}

TEST_F(EngineTest, ReplayedFirstMessageDoesNotBreakAWorkingTunnel) {
  MakeKeys(2);
  Build(N(0));
  Build(N(1));
  ApplyRosters();
  const auto old_msg1 = N(0).transport->Take();  // never delivered: a copy an attacker kept
  N(0).engine->startInitiatorHandshake(N(0).Peer(N(1)));
  Settle();
  const auto working = N(1).SessionWith(N(0));
  ASSERT_TRUE(working);

  // Another member of the room replays the old first message.
  const wire::Identifier attacker = ID(0xEE);
  N(1).engine->handleRelayPayload(old_msg1.at(0).data, attacker);
  auto answer = N(1).transport->Take();
  ASSERT_EQ(OfType(answer, kMeshHandshake2).size(), 1u);
  EXPECT_EQ(answer[0].dest, attacker);
  EXPECT_EQ(N(1).SessionWith(N(0)), working);
  EXPECT_EQ(N(1).IDOf(N(0)), N(0).id);

  // Both directions keep working, and the server's roster does not adopt
  // the replayed session either.
  N(1).engine->applyRoster(RosterFor(N(1)));
  const base::Bytes ab = GameFrame(taptest::kBroadcastMAC, {2, 0, 0, 0, 0, 0xA}, "still a");
  const base::Bytes ba = GameFrame(taptest::kBroadcastMAC, {2, 0, 0, 0, 0, 0xB}, "still b");
  N(0).engine->switchOutboundTAPFrame(ab);
  N(1).engine->switchOutboundTAPFrame(ba);
  Settle();
  EXPECT_TRUE(Wrote(*N(1).dev, ab));
  EXPECT_TRUE(Wrote(*N(0).dev, ba));
  EXPECT_EQ(N(1).SessionWith(N(0)), working);
}

TEST_F(EngineTest, RestartedInitiatorReplacesTheResponderSession) {
  // Either the restarted member's first datagram or the server's roster
  // showing its new registration confirms the new session.
  for (const bool roster_first : {false, true}) {
    SCOPED_TRACE(roster_first ? "roster first" : "datagram first");
    nodes_.clear();
    MakeKeys(2);
    Build(N(0));
    Build(N(1));
    ApplyRosters();
    Settle();
    const auto old_session = N(1).SessionWith(N(0));
    ASSERT_TRUE(old_session);

    // N(0) restarts with the same key and a new registration.
    N(0).engine->shutdown();
    N(0).id = ID(0xC0);
    Build(N(0));
    N(0).engine->applyRoster(RosterFor(N(0)));
    Deliver(N(0), N(0).transport->Take());  // msg1 from the new identifier
    EXPECT_EQ(N(1).SessionWith(N(0)), old_session) << "kept until the new one proves itself";
    const auto answer = N(1).transport->Take();
    ASSERT_EQ(OfType(answer, kMeshHandshake2).size(), 1u);
    EXPECT_EQ(answer[0].dest, N(0).id);
    if (roster_first) {
      N(1).engine->applyRoster(RosterFor(N(1)));
      EXPECT_NE(N(1).SessionWith(N(0)), old_session);
    }
    Deliver(N(1), answer);
    Settle();  // the initiator's echo request opens under the new session
    EXPECT_NE(N(1).SessionWith(N(0)), old_session);
    EXPECT_EQ(N(1).IDOf(N(0)), N(0).id);
    EXPECT_EQ(N(1).SessionWith(N(0))->HandshakeHash(), N(0).SessionWith(N(1))->HandshakeHash());

    // One record of the reconnection, however it was noticed, and no
    // second handshake when the roster catches up.
    N(1).engine->applyRoster(RosterFor(N(1)));
    EXPECT_EQ(logs_->Count(kLogPeerReconnected), 1u);
    EXPECT_TRUE(OfType(N(1).transport->Take(), kMeshHandshake1).empty());
    const base::Bytes ba = GameFrame(taptest::kBroadcastMAC, {2, 0, 0, 0, 0, 0xB}, "after restart");
    N(1).engine->switchOutboundTAPFrame(ba);
    Settle();
    EXPECT_TRUE(Wrote(*N(0).dev, ba));
    logs_->Clear();
  }
}

TEST_F(EngineTest, ForgedAnswerDoesNotSpoilTheHandshake) {
  MakeKeys(2);
  Build(N(0));
  Build(N(1));
  ApplyRosters();
  const auto msg1 = N(0).transport->Take();
  base::Bytes junk(crypto::kMessage1Overhead + kSlotPayloadSize, 0x5A);
  N(0).engine->handleRelayPayload(meshEnvelope(kMeshHandshake2, N(1).pub, junk), ID(0xEE));
  EXPECT_EQ(logs_->Count(kLogHS2Failed), 1u);
  EXPECT_FALSE(N(0).SessionWith(N(1)));

  Deliver(N(0), msg1);
  Settle();
  EXPECT_TRUE(N(0).SessionWith(N(1)));
  EXPECT_TRUE(N(1).SessionWith(N(0)));
}

TEST_F(EngineTest, DatagramsThatOnlyNameAKeyDoNotRedirectItsTraffic) {
  MakeKeys(2);
  Build(N(0));
  Build(N(1));
  ApplyRosters();
  Settle();
  ASSERT_TRUE(N(1).SessionWith(N(0)));
  const wire::Identifier attacker = ID(0xEE);
  base::Bytes junk(64, 0x42);
  for (std::uint8_t type : {kMeshHandshake1, kMeshHandshake2, kMeshEncrypted, std::uint8_t{9}}) {
    N(1).engine->handleRelayPayload(meshEnvelope(type, N(0).pub, junk), attacker);
  }
  EXPECT_EQ(N(1).IDOf(N(0)), N(0).id);
  N(1).engine->applyRoster(RosterFor(N(1)));
  EXPECT_EQ(logs_->Count(kLogPeerReconnected), 0u);
  EXPECT_TRUE(N(1).SessionWith(N(0)));
}

TEST_F(EngineTest, NewIdentifierInRosterDropsTheTunnelAndReHandshakes) {
  MakeKeys(2);
  Build(N(0));
  Build(N(1), WithControl());
  ApplyRosters();
  Settle();
  ASSERT_TRUE(N(1).control.Connected());

  // The responder sees the initiator re-registered.
  N(1).engine->applyRoster(RosterFor(N(1), {{&N(0), ID(0xC1)}}));
  EXPECT_EQ(logs_->Count(kLogPeerReconnected), 1u);
  EXPECT_FALSE(N(1).SessionWith(N(0)));
  EXPECT_EQ(N(1).Statuses(), (std::vector<Status>{StatusConnected, StatusWaiting}));
  EXPECT_EQ(N(1).peer_lost, 1);
  EXPECT_FALSE(N(1).control.Connected());
  EXPECT_TRUE(base::Is(N(1).control.SendChat(base::AsBytes("x")), ErrVivuroNotConnected));
  EXPECT_TRUE(OfType(N(1).transport->Take(), kMeshHandshake1).empty()) << "the responder waits";

  // The initiator, seeing the same of its peer, starts again at once.
  N(0).engine->applyRoster(RosterFor(N(0), {{&N(1), ID(0xC2)}}));
  const auto again = N(0).transport->Take();
  ASSERT_EQ(OfType(again, kMeshHandshake1).size(), 1u);
  EXPECT_EQ(again[0].dest, ID(0xC2));
}

TEST_F(EngineTest, ChatAndRoomDeleteThroughLiveControl) {
  struct Case {
    const char* name;
    bool receiver_creator;
    std::string_view body;
    bool deleted;
  };
  const Case cases[] = {
      {"non-creator obeys", false, kRoomDeleteBody, true},
      {"creator ignores", true, kRoomDeleteBody, false},
      {"other body ignored", false, "QIVX", false},
      {"longer body ignored", false, "QIVDD", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nodes_.clear();
    MakeKeys(2);
    Build(N(0), WithControl());
    Build(N(1), Creator(c.receiver_creator));
    ASSERT_TRUE(base::Is(N(0).control.SendChat(base::AsBytes("early")), ErrVivuroNotConnected));
    ApplyRosters();
    Settle();
    ASSERT_TRUE(N(0).control.Connected());

    ASSERT_FALSE(N(0).control.SendChat(base::AsBytes("привет")));
    if (c.body == kRoomDeleteBody) {
      ASSERT_FALSE(N(0).control.SendRoomDelete());
    } else {
      ASSERT_FALSE(N(0).engine->broadcastFrame(kPayloadRoomDelete, 1, 1, base::AsBytes(c.body)));
    }
    Settle();
    {
      std::lock_guard lock(N(1).mu);
      ASSERT_EQ(N(1).chats.size(), 1u);
      EXPECT_EQ(N(1).chats[0].first, pubHex(N(0).pub));
      EXPECT_EQ(N(1).chats[0].second, "привет");
      EXPECT_EQ(N(1).deleted_by.size(), c.deleted ? 1u : 0u);
      if (c.deleted) {
        EXPECT_EQ(N(1).deleted_by[0], pubHex(N(0).pub));
      }
    }
    EXPECT_EQ(N(1).engine->roomDeleted(), c.deleted);
    EXPECT_EQ(N(1).engine->token().Cancelled(), c.deleted);
  }
}

TEST_F(EngineTest, EchoRequestIsAnsweredWithItsSequenceAndTime) {
  MakeKeys(2);
  Build(N(0));
  Build(N(1));
  ApplyRosters();
  Settle();
  ASSERT_FALSE(N(0).engine->sendEncryptedToPeer(N(0).Peer(N(1)), kPayloadEchoRequest, 77, 99,
                                                base::AsBytes("ignored")));
  Deliver(N(0), N(0).transport->Take());
  const auto reply = N(1).transport->Take();
  ASSERT_EQ(reply.size(), 1u);
  ASSERT_EQ(reply[0].data[0], kMeshEncrypted);
  auto plain = N(0).SessionWith(N(1))->OpenDatagram(base::ByteView(reply[0].data).subspan(kMeshHeaderSize));
  ASSERT_TRUE(plain);
  auto frame = unmarshalFrame(*plain);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, kPayloadEchoReply);
  EXPECT_EQ(frame->seq, 77u);
  EXPECT_EQ(frame->time, 99);
  EXPECT_TRUE(frame->body.empty());
}

TEST_F(EngineTest, LearningSwitchSendsKnownUnicastToItsOwnerOnly) {
  MakeKeys(3);
  for (int i = 0; i < 3; ++i) Build(N(i));
  ApplyRosters();
  Settle();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(N(i).engine->connectedCount(), 2) << i;

  const taptest::MAC mac_b = {2, 0, 0, 0, 0, 0xB};
  const taptest::MAC mac_a = {2, 0, 0, 0, 0, 0xA};
  const base::Bytes hello = GameFrame(taptest::kBroadcastMAC, mac_b, "b here");
  N(1).engine->switchOutboundTAPFrame(hello);
  Settle();
  EXPECT_TRUE(Wrote(*N(0).dev, hello));
  EXPECT_TRUE(Wrote(*N(2).dev, hello));
  EXPECT_EQ(N(0).engine->macCount(), 1u);

  const base::Bytes to_b = GameFrame(mac_b, mac_a, "for b only");
  N(0).engine->switchOutboundTAPFrame(to_b);
  Settle();
  EXPECT_TRUE(Wrote(*N(1).dev, to_b));
  EXPECT_FALSE(Wrote(*N(2).dev, to_b));

  const base::Bytes unknown = GameFrame({2, 0, 0, 0, 0, 0x77}, mac_a, "who?");
  N(0).engine->switchOutboundTAPFrame(unknown);
  Settle();
  EXPECT_TRUE(Wrote(*N(1).dev, unknown));
  EXPECT_TRUE(Wrote(*N(2).dev, unknown));

  // Its owner's tunnel gone, a known unicast is flooded instead.
  N(0).engine->applyRoster(RosterFor(N(0), {{&N(1), ID(0xC1)}}));
  N(0).transport->Take();
  const base::Bytes orphan = GameFrame(mac_b, mac_a, "b gone");
  N(0).engine->switchOutboundTAPFrame(orphan);
  Settle();
  EXPECT_TRUE(Wrote(*N(2).dev, orphan));

  // Frames shorter than an Ethernet header are not sent at all.
  N(0).engine->switchOutboundTAPFrame(base::Bytes(13, 0xFF));
  EXPECT_TRUE(N(0).transport->Take().empty());
}

TEST_F(EngineTest, SilentPeerOutOfTheRosterExpiresWithItsAddresses) {
  MakeKeys(2);
  Build(N(0));
  Build(N(1), WithControl());
  ApplyRosters();
  Settle();
  N(0).engine->switchOutboundTAPFrame(GameFrame(taptest::kBroadcastMAC, {2, 0, 0, 0, 0, 0xA}, "mac"));
  Settle();
  ASSERT_EQ(N(1).engine->macCount(), 1u);

  wire::Roster empty;
  empty.Self = N(1).id;
  N(1).engine->applyRoster(empty);
  N(1).engine->maintenanceTick();
  ASSERT_TRUE(N(1).Peer(N(0))) << "not silent yet";
  {
    auto p = N(1).Peer(N(0));
    std::lock_guard lock(p->mu);
    p->lastSeen -= kPeerExpiry + 1s;
  }
  N(1).engine->maintenanceTick();
  EXPECT_FALSE(N(1).Peer(N(0)));
  EXPECT_EQ(N(1).engine->macCount(), 0u);
  EXPECT_EQ(logs_->Count(kLogPeerExpired), 1u);
  EXPECT_EQ(N(1).Statuses(), (std::vector<Status>{StatusConnected, StatusWaiting}));
  EXPECT_FALSE(N(1).control.Connected());
}

TEST_F(EngineTest, PeerTableIsBoundedAndRosterPeersStillGetIn) {
  MakeKeys(2);
  Build(N(1));
  for (std::size_t i = 0; i < kMaxPeers + 40; ++i) {
    Key32 k{};
    k[0] = 0x7F;
    k[30] = static_cast<std::uint8_t>(i >> 8);
    k[31] = static_cast<std::uint8_t>(i);
    N(1).engine->handleRelayPayload(meshEnvelope(9, k, {}), ID(0xEE));
  }
  EXPECT_EQ(N(1).engine->peerCount(), kMaxPeers);
  EXPECT_GE(logs_->Count(kLogPeerTableFull), 1u);

  Build(N(0));
  N(1).engine->applyRoster(RosterFor(N(1)));
  EXPECT_TRUE(N(1).Peer(N(0)));
  EXPECT_EQ(N(1).engine->peerCount(), kMaxPeers);
}

TEST_F(EngineTest, HandshakeWorkIsLimitedPerSenderButCachedAnswersAreNot) {
  MakeKeys(2);
  Build(N(0));
  Build(N(1));
  ApplyRosters();
  N(0).transport->Take();
  // Many distinct, valid first messages from one sender.
  std::vector<base::Bytes> firsts;
  for (int i = 0; i < 60; ++i) {
    N(0).engine->startInitiatorHandshake(N(0).Peer(N(1)));
    firsts.push_back(N(0).transport->Take().at(0).data);
  }
  const wire::Identifier sender = N(0).id;
  for (const auto& m : firsts) N(1).engine->handleRelayPayload(m, sender);
  const auto answers = OfType(N(1).transport->Take(), kMeshHandshake2);
  EXPECT_GE(answers.size(), static_cast<std::size_t>(kHandshakeBurst));
  EXPECT_LT(answers.size(), firsts.size());
  EXPECT_GE(logs_->Count(kLogHandshakeLimited), 1u);

  // The last answered message, sent again, is answered from the cache even
  // though the sender is out of allowance.
  base::Bytes last_answered;
  {
    auto p = N(1).Peer(N(0));
    std::lock_guard lock(p->mu);
    last_answered = meshEnvelope(kMeshHandshake1, N(0).pub, p->lastMsg1);
  }
  N(1).engine->handleRelayPayload(last_answered, sender);
  EXPECT_EQ(OfType(N(1).transport->Take(), kMeshHandshake2).size(), 1u);
}

TEST_F(EngineTest, PinnedPeerKeyShutsOutEveryOtherKey) {
  MakeKeys(3);
  Build(N(0));
  Build(N(1), Pinned(N(0).pub));
  Build(N(2));
  N(1).engine->applyRoster(RosterFor(N(1)));
  EXPECT_TRUE(N(1).Peer(N(0)));
  EXPECT_FALSE(N(1).Peer(N(2)));
  N(2).engine->applyRoster(RosterFor(N(2)));
  Settle();
  EXPECT_FALSE(N(1).Peer(N(2)));
  EXPECT_FALSE(N(2).SessionWith(N(1)));
}

TEST_F(EngineTest, RosterSkipsTheLocalKey) {
  MakeKeys(2);
  Build(N(0));
  wire::Roster r = RosterFor(N(0));
  wire::Peer self;
  self.Key = N(0).pub;
  self.ID = N(0).id;
  r.Peers.push_back(self);
  N(0).engine->applyRoster(r);
  EXPECT_EQ(N(0).engine->peerCount(), 0u);
  N(0).engine->handleRelayPayload(meshEnvelope(kMeshEncrypted, N(0).pub, base::Bytes(40)), ID(1));
  EXPECT_EQ(N(0).engine->peerCount(), 0u);
}

// A voice engine that records what the mesh asks of it; its session "task"
// is the time between Start and the stop operation.
class FakeVoice final : public VoiceEngine {
 public:
  StopFunc Start(const base::Token& token, SendFunc send, StateFunc) override {
    std::lock_guard lock(mu);
    ++starts;
    this->send = std::move(send);
    this->token = token;
    return [this] {
      std::lock_guard stop_lock(mu);
      stopped_after_cancel = this->token.Cancelled();
      ++stops;
    };
  }
  void DeliverFrom(std::string_view peer, base::ByteView packet) override {
    std::lock_guard lock(mu);
    delivered.emplace_back(std::string(peer), std::string(base::AsText(packet)));
  }
  void SetLocalPlayer(int) override {}
  bool IsPeerSpeaking(std::string_view) override { return false; }

  std::mutex mu;
  int starts = 0;
  int stops = 0;
  bool stopped_after_cancel = false;
  SendFunc send;
  base::Token token;
  std::vector<std::pair<std::string, std::string>> delivered;
};

TEST_F(EngineTest, VoiceStartsOncePerEngineAndCarriesPackets) {
  MakeKeys(2);
  auto va = std::make_shared<FakeVoice>();
  auto vb = std::make_shared<FakeVoice>();
  NodeOptions oa, ob;
  oa.voice = va;
  ob.voice = vb;
  Build(N(0), oa);
  Build(N(1), ob);
  N(0).engine->startVoice();
  N(0).engine->startVoice();
  N(1).engine->startVoice();
  VoiceEngine::SendFunc send;
  {
    std::lock_guard lock(va->mu);
    send = va->send;
  }
  ASSERT_TRUE(send);
  EXPECT_TRUE(base::Is(send(base::AsBytes("QIVV early")), ErrVivuroNotConnected));

  ApplyRosters();
  Settle();  // the first tunnel asks for voice again, on a task of its own
  ASSERT_FALSE(send(base::AsBytes("QIVV packet")));
  Settle();
  {
    std::lock_guard lock(vb->mu);
    ASSERT_EQ(vb->delivered.size(), 1u);
    EXPECT_EQ(vb->delivered[0], std::make_pair(pubHex(N(0).pub), std::string("QIVV packet")));
  }

  N(0).engine->shutdown();  // joins that task
  N(0).engine->stopVoice();
  N(0).engine->stopVoice();
  N(0).engine->startVoice();  // after the stop nothing starts again
  std::lock_guard lock(va->mu);
  EXPECT_EQ(va->starts, 1);
  EXPECT_EQ(va->stops, 1);
  EXPECT_TRUE(va->stopped_after_cancel) << "the session token is cancelled before the stop operation";
}

TEST_F(EngineTest, SlotConflictMovesTheGreaterKeyOfTwoNewcomers) {
  MakeKeys(2);
  Build(N(0), Slot(2));
  Build(N(1), Slot(2));
  ApplyRosters();
  Settle();
  ASSERT_TRUE(N(0).SessionWith(N(1)));
  // Neither was established, so the greater key moved to the lowest slot
  // no peer announced; the smaller key kept its slot.
  EXPECT_EQ(N(1).dev->CIDR(), "10.88.0.1/24");
  {
    std::lock_guard lock(N(1).mu);
    EXPECT_EQ(N(1).roles, (std::vector<std::pair<int, std::string>>{{1, "10.88.0.1/24"}}));
  }
  {
    std::lock_guard lock(N(0).mu);
    EXPECT_TRUE(N(0).roles.empty());
  }
  EXPECT_EQ(N(0).dev->CIDR(), "");
  auto seen_by_a = N(0).Peer(N(1));
  std::lock_guard lock(seen_by_a->mu);
  EXPECT_EQ(seen_by_a->remoteSlot, 1) << "the answer already announced the new slot";
}

}  // namespace
}  // namespace client
