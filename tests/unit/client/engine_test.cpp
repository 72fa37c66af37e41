// The peer table, handshakes and data path of engines wired together by
// hand (engine_fixture.h): handshakes, races, replays, re-registrations,
// the learning switch, chat, room deletion, expiry, limits and voice.
#include "base/format.h"
#include "engine_fixture.h"

namespace client {
namespace {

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
    EXPECT_EQ(b_view->handshake, HandshakeState::kEstablished);
    EXPECT_FALSE(b_view->hs);
  }
  const base::Bytes frame = GameFrame(taptest::kBroadcastMAC, {2, 0, 0, 0, 0, 1}, "race");
  N(1).engine->switchOutboundTAPFrame(frame);
  Settle();
  EXPECT_TRUE(Wrote(*N(0).dev, frame));
}

// Both sides send a first message before either arrives. The rule: the
// side with the greater key answers the other's and drops its own; the
// smaller key keeps its own and answers nothing. The other side here is a
// script of that rule written with the handshake alone, so an engine that
// reversed it (or answered both) ends without a working session.
TEST_F(EngineTest, BothInitiatingOnlyTheGreaterKeyAnswers) {
  for (const bool engine_greater : {false, true}) {
    SCOPED_TRACE(engine_greater ? "the engine has the greater key" : "the engine has the smaller key");
    nodes_.clear();
    MakeKeys(2);
    Node& self = N(engine_greater ? 1 : 0);
    const Node& script = N(engine_greater ? 0 : 1);
    Build(self, Role("initiator"));
    auto psk = config::Default().PSK();
    ASSERT_TRUE(psk);
    auto config_for = [&](bool initiator) {
      crypto::HandshakeConfig hc;
      hc.Initiator = initiator;
      hc.Prologue = base::ToBytes(kPrologue);
      hc.PSK = base::SecretBytes(psk->view());
      hc.Static = script.key;
      if (initiator) hc.RemoteStatic = base::Bytes(self.pub.begin(), self.pub.end());
      return hc;
    };
    const base::Bytes slot = {1, 0};

    wire::Roster roster;
    roster.Self = self.id;
    roster.Peers.push_back(wire::Peer{script.id, script.pub, script.addr});
    self.engine->applyRoster(roster);
    const auto engine_first = OfType(self.transport->Take(), kMeshHandshake1);
    ASSERT_EQ(engine_first.size(), 1u);

    // The script's own first message crosses the engine's.
    auto mine = crypto::NewHandshake(config_for(true));
    ASSERT_TRUE(mine);
    auto my_first = mine->WriteMessage(slot);
    ASSERT_TRUE(my_first);
    self.engine->handleRelayPayload(meshEnvelope(kMeshHandshake1, script.pub, my_first->message), script.id);
    const auto engine_answers = OfType(self.transport->Take(), kMeshHandshake2);

    std::shared_ptr<crypto::Session> script_session;
    if (engine_greater) {
      // The engine answers; the script, the smaller key, ignores the
      // engine's first message and completes its own.
      ASSERT_EQ(engine_answers.size(), 1u) << "the greater key answers";
      auto read = mine->ReadMessage(base::ByteView(engine_answers[0].data).subspan(kMeshHeaderSize));
      ASSERT_TRUE(read);
      script_session = read->session;
    } else {
      // The engine keeps its own; the script, the greater key, answers it.
      EXPECT_TRUE(engine_answers.empty()) << "the smaller key answers nothing";
      auto theirs = crypto::NewHandshake(config_for(false));
      ASSERT_TRUE(theirs);
      ASSERT_TRUE(theirs->ReadMessage(base::ByteView(engine_first[0].data).subspan(kMeshHeaderSize)));
      auto answer = theirs->WriteMessage(slot);
      ASSERT_TRUE(answer);
      script_session = answer->session;
      self.engine->handleRelayPayload(meshEnvelope(kMeshHandshake2, script.pub, answer->message), script.id);
    }
    ASSERT_TRUE(script_session);
    const auto session = self.SessionWith(script);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->HandshakeHash(), script_session->HandshakeHash());
    auto peer = self.Peer(script);
    std::lock_guard lock(peer->mu);
    EXPECT_EQ(peer->handshake, HandshakeState::kEstablished);
    EXPECT_FALSE(peer->hs) << "no attempt of its own left running";
  }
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
    N(0).engine->close();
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
  // N(0) sends; N(1) receives; N(2) is a third member's key that the
  // server may name as the creator instead.
  enum Named { kNobody, kSender, kReceiver, kThird };
  struct Case {
    const char* name;
    bool receiver_creator;     // the receiver's own word that it created the room
    Named earlier;             // the creator an earlier session of the run learnt
    std::vector<Named> named;  // what the rosters name, in order
    std::string_view body;
    bool deleted;
    bool confirmed;
  };
  const Case cases[] = {
      {"the named creator's delete", false, kNobody, {kSender}, kRoomDeleteBody, true, true},
      {"a member's delete while the server names another",
       false,
       kNobody,
       {kThird},
       kRoomDeleteBody,
       false,
       false},
      {"nobody named: taken, but not as the creator's", false, kNobody, {}, kRoomDeleteBody, true, false},
      {"the receiver created the room", true, kNobody, {kSender}, kRoomDeleteBody, false, false},
      {"the receiver created it by its own word only", true, kNobody, {}, kRoomDeleteBody, false, false},
      {"the server names the receiver", false, kNobody, {kReceiver}, kRoomDeleteBody, false, false},
      {"a later roster names another: the first stays",
       false,
       kNobody,
       {kSender, kThird},
       kRoomDeleteBody,
       true,
       true},
      {"a later roster names the sender: the first stays",
       false,
       kNobody,
       {kThird, kSender},
       kRoomDeleteBody,
       false,
       false},
      {"an earlier session's creator stays", false, kSender, {kThird}, kRoomDeleteBody, true, true},
      {"other body ignored", false, kNobody, {kSender}, "QIVX", false, false},
      {"longer body ignored", false, kNobody, {kSender}, "QIVDD", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nodes_.clear();
    logs_->Clear();
    MakeKeys(3);
    const auto key_of = [&](Named n) {
      return n == kSender ? N(0).pub : n == kReceiver ? N(1).pub : N(2).pub;
    };
    Build(N(0), WithControl());
    NodeOptions o = Creator(c.receiver_creator);
    if (c.earlier != kNobody) o.known_creator = key_of(c.earlier);
    Build(N(1), o);
    ASSERT_TRUE(base::Is(N(0).control.SendChat(base::AsBytes("early")), ErrVivuroNotConnected));
    N(0).engine->applyRoster(RosterFor(N(0)));
    for (Named n : c.named) {
      wire::Roster r = RosterFor(N(1));
      r.Creator = key_of(n);
      N(1).engine->applyRoster(r);
    }
    if (c.named.empty()) N(1).engine->applyRoster(RosterFor(N(1)));
    Settle();
    ASSERT_TRUE(N(0).control.Connected());

    ASSERT_FALSE(N(0).control.SendChat(base::AsBytes("привет")));
    for (int i = 0; i < 3; ++i) {
      if (c.body == kRoomDeleteBody) {
        ASSERT_FALSE(N(0).control.SendRoomDelete());
      } else {
        ASSERT_FALSE(N(0).engine->broadcastFrame(kPayloadRoomDelete, 1, 1, base::AsBytes(c.body)));
      }
    }
    Settle();
    {
      std::lock_guard lock(N(1).mu);
      ASSERT_EQ(N(1).chats.size(), 1u);
      EXPECT_EQ(N(1).chats[0].first, pubHex(N(0).pub));
      EXPECT_EQ(N(1).chats[0].second, "привет");
      if (c.deleted) {
        EXPECT_EQ(N(1).deleted_by,
                  (std::vector<std::pair<std::string, bool>>{{pubHex(N(0).pub), c.confirmed}}));
      } else {
        EXPECT_TRUE(N(1).deleted_by.empty());
      }
    }
    EXPECT_EQ(N(1).engine->roomDeleted(), c.deleted);
    EXPECT_EQ(N(1).engine->token().Cancelled(), c.deleted);
    // Refused signals change nothing but one record, however many come.
    const bool refused = !c.deleted && c.body == kRoomDeleteBody;
    EXPECT_EQ(logs_->Count(kLogDeleteRefused), refused ? 1u : 0u);
    if (refused) {
      EXPECT_EQ(logs_->Find(kLogDeleteRefused)[0].Get("peer"), pubHex(N(0).pub));
      EXPECT_EQ(N(1).engine->connectedCount(), 1);
    }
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
  // It left the room: told as a leave, not as this node's tunnels lost.
  EXPECT_EQ(N(1).left, std::vector<std::string>{pubHex(N(0).pub)});
  EXPECT_EQ(N(1).peer_lost, 0);
}

// Who arrived after this session began is told, who was there is not; a
// member leaving is told only when a tunnel to it was up; what a member
// announces of itself goes to each tunnel as it comes up and to all at a
// change, and an engine without an announcement sends none.
TEST_F(EngineTest, ArrivalsLeavesAndAnnouncements) {
  MakeKeys(3);
  N(0).control = LiveControl::New();
  N(0).control.SetAnnouncement(base::AsBytes("n0"));
  Build(N(0), WithControl());
  Build(N(1), WithControl());
  ApplyRosters();
  Settle();
  ASSERT_TRUE(N(0).SessionWith(N(1)));
  EXPECT_TRUE(N(0).joined.empty());
  EXPECT_TRUE(N(1).joined.empty());
  EXPECT_EQ(N(1).nicknames, (std::vector<std::pair<std::string, std::string>>{{pubHex(N(0).pub), "n0"}}));
  EXPECT_TRUE(N(0).nicknames.empty()) << "N(1) set no announcement";

  Build(N(2), WithControl());
  ApplyRosters();
  Settle();
  ASSERT_TRUE(N(2).SessionWith(N(0)) && N(2).SessionWith(N(1)));
  EXPECT_EQ(N(0).joined, std::vector<std::string>{pubHex(N(2).pub)});
  EXPECT_EQ(N(1).joined, std::vector<std::string>{pubHex(N(2).pub)});
  EXPECT_TRUE(N(2).joined.empty()) << "both were there when N(2) came";
  EXPECT_EQ(N(2).nicknames, (std::vector<std::pair<std::string, std::string>>{{pubHex(N(0).pub), "n0"}}));

  N(0).control.SetAnnouncement(base::AsBytes("n0 again"));
  Settle();
  EXPECT_EQ(N(1).nicknames.back().second, "n0 again");
  EXPECT_EQ(N(2).nicknames.back().second, "n0 again");
  // And again after a while, in case one was lost.
  const std::size_t heard = N(1).nicknames.size();
  N(0).engine->maintenanceTick(base::Now() + kAnnouncementRefresh);
  Settle();
  EXPECT_EQ(N(1).nicknames.size(), heard + 1);
  EXPECT_EQ(N(1).nicknames.back().second, "n0 again");

  // N(2) leaves while N(1) stays: told, and nothing is lost.
  wire::Roster without;
  without.Self = N(0).id;
  for (const wire::Peer& p : RosterFor(N(0)).Peers) {
    if (p.Key != N(2).pub) without.Peers.push_back(p);
  }
  N(0).engine->applyRoster(without);
  N(0).engine->maintenanceTick(base::Now() + kPeerExpiry + 1s);
  EXPECT_EQ(N(0).left, std::vector<std::string>{pubHex(N(2).pub)});
  EXPECT_EQ(N(0).peer_lost, 0);
  EXPECT_EQ(N(0).Statuses().back(), StatusConnected);

  // A key that no roster lists comes and goes without a word, though its
  // handshake brought a tunnel up: anyone in the room could make up keys by
  // the dozen.
  MakeKeys(1);
  Claim(N(3), N(0), slotPayload(5, false));
  ASSERT_TRUE(N(0).SessionWith(N(3)));
  N(0).engine->applyRoster(without);
  N(0).engine->maintenanceTick(base::Now() + kPeerExpiry + 1s);
  EXPECT_FALSE(N(0).Peer(N(3)));
  EXPECT_EQ(N(0).joined, std::vector<std::string>{pubHex(N(2).pub)});
  EXPECT_EQ(N(0).left, std::vector<std::string>{pubHex(N(2).pub)});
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

// Datagrams naming made-up keys, first into the table and then with it
// full: each kind of warning they cause is written once per interval
// however many keys they claim, and the next one says how many were held
// back. The made-up records expire without a line; a roster member's
// expiry is still written.
TEST_F(EngineTest, MadeUpKeysCannotFloodTheLog) {
  MakeKeys(2);
  NodeOptions o;
  o.warn_interval = 200ms;
  Build(N(1), o);
  const base::Bytes junk(crypto::kMessage1Overhead + kSlotPayloadSize, 0x42);
  auto made_up = [](std::size_t i) {
    Key32 k{};
    k[0] = 0x7F;
    k[30] = static_cast<std::uint8_t>(i >> 8);
    k[31] = static_cast<std::uint8_t>(i);
    return k;
  };
  const std::size_t flood = kMaxPeers + 300;
  const base::TimePoint started = base::Now();
  for (std::size_t i = 0; i < flood; ++i) {
    N(1).engine->handleRelayPayload(meshEnvelope(kMeshHandshake1, made_up(i), junk), ID(0xEE));
  }
  // (The flood takes well under the interval unless the machine stalls.)
  if (base::Now() - started < o.warn_interval) {
    EXPECT_EQ(logs_->Count(kLogHS1Failed), 1u);
    EXPECT_EQ(logs_->Count(kLogHandshakeLimited), 1u);
    EXPECT_EQ(logs_->Count(kLogPeerTableFull), 1u);
  }
  EXPECT_EQ(N(1).engine->peerCount(), kMaxPeers);

  std::this_thread::sleep_for(o.warn_interval + 50ms);
  const std::size_t full_before = logs_->Count(kLogPeerTableFull);
  N(1).engine->handleRelayPayload(meshEnvelope(kMeshHandshake1, made_up(flood), junk), ID(0xEE));
  const auto full = logs_->Find(kLogPeerTableFull);
  ASSERT_EQ(full.size(), full_before + 1);
  EXPECT_TRUE(full.back().Has("suppressed"));
  EXPECT_NE(full.back().Get("suppressed"), "0");

  // A roster brings a real member in (pushing a made-up record out) and
  // leaves the made-up ones out of it; once silent they expire, quietly.
  Build(N(0));
  N(1).engine->applyRoster(RosterFor(N(1)));
  N(1).transport->Take();
  N(1).engine->maintenanceTick(base::Now() + kPeerExpiry + 1s);
  EXPECT_EQ(N(1).engine->peerCount(), 1u);
  EXPECT_EQ(logs_->Count(kLogPeerExpired), 0u);
  wire::Roster empty;
  empty.Self = N(1).id;
  N(1).engine->applyRoster(empty);
  N(1).engine->maintenanceTick(base::Now() + kPeerExpiry + 1s);
  EXPECT_EQ(N(1).engine->peerCount(), 0u);
  EXPECT_EQ(logs_->Count(kLogPeerExpired), 1u);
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

  N(0).engine->close();  // joins that task
  N(0).engine->close();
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
  // no peer announced; the smaller key kept its slot. Slot 1 is the
  // creator's, whose announcement this joiner may simply not have yet.
  EXPECT_EQ(N(1).dev->CIDR(), "10.88.0.3/24");
  {
    std::lock_guard lock(N(1).mu);
    EXPECT_EQ(N(1).roles, (std::vector<std::pair<int, std::string>>{{3, "10.88.0.3/24"}}));
  }
  {
    std::lock_guard lock(N(0).mu);
    EXPECT_TRUE(N(0).roles.empty());
  }
  EXPECT_EQ(N(0).dev->CIDR(), "");
  auto seen_by_a = N(0).Peer(N(1));
  std::lock_guard lock(seen_by_a->mu);
  EXPECT_EQ(seen_by_a->remoteSlot, 3) << "the answer already announced the new slot";
}

TEST_F(EngineTest, SlotConflictIsJudgedByTheFlagsTheHandshakeCarried) {
  // B announced "not established" in its first message, then got a tunnel
  // with C before A's answer came. A judges by what B announced, so B must
  // too, or neither moves and both keep 10.88.0.2.
  MakeKeys(3);
  Node& a = N(0);
  Node& c = N(1);
  Node& b = N(2);  // the greatest key
  auto voice = std::make_shared<FakeVoice>();
  NodeOptions ob = Slot(2);
  ob.role = "initiator";
  ob.voice = voice;
  Build(a, Slot(2));
  Build(b, ob);
  Build(c, Slot(3));

  wire::Roster only_a;
  only_a.Self = b.id;
  only_a.Peers.push_back(wire::Peer{a.id, a.pub, a.addr});
  b.engine->applyRoster(only_a);
  const auto held = OfType(b.transport->Take(), kMeshHandshake1);
  ASSERT_EQ(held.size(), 1u);

  b.engine->applyRoster(RosterFor(b));  // brings C in
  wire::Roster only_b;
  only_b.Self = c.id;
  only_b.Peers.push_back(wire::Peer{b.id, b.pub, b.addr});
  c.engine->applyRoster(only_b);
  Settle();
  ASSERT_TRUE(b.SessionWith(c));
  ASSERT_TRUE(b.engine->established());

  Deliver(b, held);
  Settle();
  ASSERT_TRUE(a.SessionWith(b));
  ASSERT_TRUE(b.SessionWith(a));
  EXPECT_EQ(logs_->Count(kLogSlotMoved), 1u);
  // B moves to the lowest joiner's slot nobody it knows announced (A 2,
  // C 3).
  EXPECT_EQ(b.engine->localSlot(), 4);
  EXPECT_EQ(a.engine->localSlot(), 2);
  EXPECT_EQ(b.dev->CIDR(), "10.88.0.4/24");
  {
    std::lock_guard lock(b.mu);
    EXPECT_EQ(b.roles, (std::vector<std::pair<int, std::string>>{{4, "10.88.0.4/24"}}));
  }
  std::lock_guard lock(voice->mu);
  EXPECT_EQ(voice->players, std::vector<int>{4});
}

// The attack: H, a member with the smallest key, announces whatever slot
// its victim holds, handshake after handshake, as established (by the flags
// alone the greater key moves) or as an address configured by hand (which
// nobody can move).
TEST_F(EngineTest, RepeatedSlotClaimsMoveAMemberOnceAndTheCreatorNever) {
  struct Case {
    const char* name;
    bool creator;      // the victim created the room (slot 1)
    bool established;  // the victim had a tunnel before the first claim
    std::uint8_t flag;
    int moves;
    int slot_after;
  };
  const Case cases[] = {
      {"creator, configured-address claims", true, true, kSlotFixedFlag, 0, 1},
      {"creator, established claims", true, true, 1, 0, 1},
      {"established member, configured-address claims", false, true, kSlotFixedFlag, 0, 2},
      // The first claim is judged by the flags; the next ones are refused.
      {"established member, established claims", false, true, 1, 1, 3},
      // Moved by the first claim, established by the tunnel that claim
      // brought: the next claims are refused.
      {"newcomer, configured-address claims", false, false, kSlotFixedFlag, 1, 3},
  };
  constexpr int kClaims = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nodes_.clear();
    logs_->Clear();
    MakeKeys(3);
    Node& h = N(0);  // the smallest key
    Node& v = N(1);
    Node& other = N(2);
    Build(h);  // listed by the server, silent otherwise
    NodeOptions ov = Slot(c.creator ? 1 : 2);
    ov.creator = c.creator;
    Build(v, ov);
    NodeOptions oo = Slot(c.creator ? 2 : 1);
    oo.creator = !c.creator;
    Build(other, oo);
    if (c.established) {
      v.engine->applyRoster(RosterFor(v));
      other.engine->applyRoster(RosterFor(other));
      Settle();
      ASSERT_TRUE(v.SessionWith(other));
    } else {
      v.engine->applyRoster(RosterFor(v));
      v.transport->Take();
    }
    for (int i = 0; i < kClaims; ++i) {
      Claim(h, v, {static_cast<std::uint8_t>(v.engine->localSlot()), c.flag});
      Settle();
    }
    EXPECT_EQ(logs_->Count(kLogSlotMoved), static_cast<std::size_t>(c.moves));
    EXPECT_EQ(v.engine->localSlot(), c.slot_after);
    // The refusals are told once, with the address they concern.
    std::lock_guard lock(v.mu);
    EXPECT_EQ(v.clashes, (std::vector<std::pair<std::string, std::string>>{
                             {pubHex(h.pub), base::Format("10.88.0.%d", c.slot_after)}}));
  }
}

// The same attack with a new key for every claim: keys cost nothing, and
// handshakes need no registration with the server. A claim moves no one
// until the server lists its member.
TEST_F(EngineTest, MadeUpKeysMoveNobodyUntilTheServerListsThem) {
  constexpr std::size_t kFakes = 5;
  MakeKeys(kFakes + 2);  // the made-up keys are the smallest
  Node& v = N(kFakes);
  Node& creator = N(kFakes + 1);
  Build(v, Slot(2));
  NodeOptions oc = Slot(1);
  oc.creator = true;
  Build(creator, oc);
  ApplyRosters();
  Settle();
  ASSERT_TRUE(v.SessionWith(creator));
  for (std::size_t i = 0; i < kFakes; ++i) {
    Claim(N(i), v, {static_cast<std::uint8_t>(v.engine->localSlot()), 1});
    Settle();
  }
  EXPECT_EQ(logs_->Count(kLogSlotMoved), 0u);
  EXPECT_EQ(v.engine->localSlot(), 2);

  // The server lists one of them: its claim is judged now, by the flags
  // that handshake carried.
  Build(N(0));
  v.engine->applyRoster(RosterFor(v));
  EXPECT_EQ(logs_->Count(kLogSlotMoved), 1u);
  EXPECT_EQ(v.engine->localSlot(), 3);
}

// Members that moved tell the others where they went, so that the next
// mover does not take the address the first one went to.
TEST_F(EngineTest, MembersMovedByClaimsNeverEndOnOneAddress) {
  MakeKeys(4);
  Node& h = N(0);  // the smallest key
  Build(h);
  NodeOptions oa = Slot(1);
  oa.creator = true;
  Build(N(1), oa);
  Build(N(2), Slot(2));
  Build(N(3), Slot(3));
  for (int i = 1; i <= 3; ++i) N(i).engine->applyRoster(RosterFor(N(i)));
  Settle();
  ASSERT_TRUE(N(2).SessionWith(N(3)));
  // Each of the two joiners yields to H once, as the flags say it must.
  Claim(h, N(3), {3, 1});
  Settle();
  ASSERT_EQ(N(3).engine->localSlot(), 4);
  Claim(h, N(2), {2, 1});
  Settle();
  EXPECT_EQ(N(2).engine->localSlot(), 3) << "the lowest slot that nobody holds now";
  EXPECT_NE(N(2).engine->localSlot(), N(3).engine->localSlot());
  EXPECT_EQ(N(1).engine->localSlot(), 1);
}

TEST_F(EngineTest, MemberWithAConfiguredAddressIsListedAtItAndMovesOnlyANewcomer) {
  // A: a desktop member taking slots, with the smaller key, so that by the
  // flags alone it would never be the one to move. B: a console member
  // whose adapter keeps its configured address whatever it hears.
  struct Case {
    const char* name;
    bool a_creator;
    int a_slot;
    std::string b_cidr;
    int a_slot_after;  // 0: unchanged
    int b_slot_seen;
  };
  const Case cases[] = {
      // The creator stays; both are told that the address is held twice.
      {"creator meets the default address", true, 1, "10.88.0.1/24", 0, 1},
      {"joiner meets a member holding its guess", false, 2, "10.88.0.2/24", 3, 2},
      {"no clash: listed at its own address", false, 2, "10.88.0.5/24", 0, 5},
      {"wider prefix, same address", false, 3, "10.88.0.3/16", 2, 3},
      {"an address no slot stands for keeps the old announcement", false, 2, "10.88.0.255/24", 0, 1},
  };
  // Either side may start the handshake: the answer carries the same
  // announcement as the first message.
  for (const bool a_starts : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (a_starts ? ", A starts" : ", B starts"));
      nodes_.clear();
      MakeKeys(2);
      Node& a = N(0);
      Node& b = N(1);
      NodeOptions oa = Slot(c.a_slot);
      oa.creator = c.a_creator;
      oa.ui = true;
      oa.role = a_starts ? "initiator" : "responder";
      NodeOptions ob;
      ob.cidr = c.b_cidr;
      ob.role = a_starts ? "responder" : "initiator";
      Build(a, oa);
      Build(b, ob);
      ApplyRosters();
      Settle();
      ASSERT_TRUE(a.SessionWith(b));
      const int want = c.a_slot_after != 0 ? c.a_slot_after : c.a_slot;
      EXPECT_EQ(a.engine->localSlot(), want);
      EXPECT_EQ(a.dev->CIDR(), c.a_slot_after != 0 ? base::Format("10.88.0.%d/24", want) : "");
      EXPECT_EQ(b.dev->CIDR(), "") << "the configured address is never moved";
      {
        std::lock_guard lock(b.mu);
        EXPECT_TRUE(b.roles.empty());
      }
      const auto peers = a.LastPeers();
      ASSERT_EQ(peers.size(), 1u);
      EXPECT_EQ(peers[0].Slot, c.b_slot_seen);
      EXPECT_EQ(peers[0].IP, base::Format("10.88.0.%d", c.b_slot_seen));
      const bool shared = c.a_creator;
      {
        std::lock_guard lock(a.mu);
        std::vector<std::pair<std::string, std::string>> want_clashes;
        if (shared) want_clashes.emplace_back(pubHex(b.pub), "10.88.0.1");
        EXPECT_EQ(a.clashes, want_clashes);
      }
      const auto told = logs_->Find(kLogConfiguredClash);
      ASSERT_EQ(told.size(), shared ? 1u : 0u) << "the console member is the one told";
      if (shared) {
        EXPECT_EQ(told[0].Get("cidr"), c.b_cidr);
        EXPECT_EQ(told[0].Get("peer"), pubHex(a.pub));
      }
      logs_->Clear();
    }
  }
}

TEST_F(EngineTest, SilentPartnerIsSentAFirstMessageAfterAShortWait) {
  // N(0) would start the handshake but has not heard of N(1) yet (its next
  // sync is up to a second away); N(1) does not wait for it.
  MakeKeys(2);
  Build(N(0));
  NodeOptions o;
  o.eager = kEagerHandshakeDelay;
  Build(N(1), o);
  const base::TimePoint start = base::Now();
  N(1).engine->applyRoster(RosterFor(N(1)));
  EXPECT_TRUE(N(1).transport->Take().empty()) << "its partner's turn first";
  std::vector<FakeTransport::Sent> first;
  ASSERT_TRUE(Eventually([&] {
    first = OfType(N(1).transport->Take(), kMeshHandshake1);
    return !first.empty();
  }));
  EXPECT_GE(base::Now() - start, kEagerHandshakeDelay);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].dest, N(0).id);
  Deliver(N(1), first);
  Settle();
  ASSERT_TRUE(N(0).SessionWith(N(1)));
  ASSERT_TRUE(N(1).SessionWith(N(0)));
  EXPECT_EQ(N(0).SessionWith(N(1))->HandshakeHash(), N(1).SessionWith(N(0))->HandshakeHash());
  // The partner's roster, arriving late, starts nothing more.
  N(0).engine->applyRoster(RosterFor(N(0)));
  EXPECT_TRUE(OfType(N(0).transport->Take(), kMeshHandshake1).empty());
}

TEST_F(EngineTest, NoEarlyFirstMessageToAPartnerThatSpokeOrFromAConfiguredResponder) {
  struct Case {
    const char* name;
    std::string role;
    bool partner_speaks;
  };
  const Case cases[] = {
      {"partner's first message came in time", "auto", true},
      {"configured responder", "responder", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nodes_.clear();
    MakeKeys(2);
    Build(N(0));
    NodeOptions o = Role(c.role);
    o.eager = 150ms;
    Build(N(1), o);
    N(1).engine->applyRoster(RosterFor(N(1)));
    if (c.partner_speaks) {
      N(0).engine->applyRoster(RosterFor(N(0)));
      Deliver(N(0), N(0).transport->Take());
      ASSERT_TRUE(N(1).SessionWith(N(0)));
    }
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(OfType(N(1).transport->Take(), kMeshHandshake1).empty());
  }
}

}  // namespace
}  // namespace client
