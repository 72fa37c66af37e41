// The bootstrap server's rules: registration, rosters, limits with their
// reason codes, expiry on an injected clock, leave, silence for anything
// forged, requests that count only from a member's own address, and the
// per-source and per-room rate limits.
#include "rendezvous/bootstrap.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "world.h"

namespace rendezvous::testing {
namespace {

using namespace std::chrono_literals;

const net::UDPAddr kAlice = Addr("198.51.100.1:40001");
const net::UDPAddr kBob = Addr("198.51.100.2:40002");
const net::UDPAddr kCarol = Addr("198.51.100.3:40003");

std::uint8_t RejectReason(const std::optional<Opened>& r) {
  EXPECT_TRUE(r.has_value());
  if (!r) return 0;
  EXPECT_EQ(r->type, wire::kMsgReject);
  EXPECT_EQ(r->body.size(), 1u);
  return r->body.empty() ? 0 : r->body[0];
}

TEST(RendezvousBootstrap, CreateThenJoinGiveRostersOfTheOthers) {
  World w;
  std::optional<Opened> created = w.Boot(kAlice, CreateReq(kLabelA, Key(1)), kLabelA);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->type, wire::kMsgCreated);
  wire::Roster a = *wire::ParseRoster(created->body);
  EXPECT_EQ(a.Addr, kAlice);
  EXPECT_TRUE(a.Peers.empty());
  EXPECT_TRUE(w.tokens.Verify(a.Token, w.now));
  std::optional<TokenClaims> claims = PeekToken(a.Token);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->room, wire::RoomID(kLabelA));
  EXPECT_EQ(claims->member, a.Self);

  std::optional<Opened> joined = w.Boot(kBob, JoinReq(kLabelA, Key(2)), kLabelA);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->type, wire::kMsgJoined);
  wire::Roster b = *wire::ParseRoster(joined->body);
  EXPECT_NE(b.Self, a.Self);
  EXPECT_EQ(b.Addr, kBob);
  ASSERT_EQ(b.Peers.size(), 1u);
  EXPECT_EQ(b.Peers[0].ID, a.Self);
  EXPECT_EQ(b.Peers[0].Key, Key(1));
  EXPECT_EQ(b.Peers[0].Addr, kAlice);

  // Alice's next sync shows Bob; sync and heartbeat have their own reply types.
  std::optional<Opened> sync = w.Boot(kAlice, PeerReq(wire::kMsgSync, kLabelA, a.Self), kLabelA);
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->type, wire::kMsgSyncRoster);
  wire::Roster a2 = *wire::ParseRoster(sync->body);
  ASSERT_EQ(a2.Peers.size(), 1u);
  EXPECT_EQ(a2.Peers[0].ID, b.Self);
  EXPECT_EQ(a2.Peers[0].Key, Key(2));
  std::optional<Opened> beat = w.Boot(kAlice, PeerReq(wire::kMsgHeartbeat, kLabelA, a.Self), kLabelA);
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->type, wire::kMsgHeartbeatRoster);
}

TEST(RendezvousBootstrap, RejectionsCarryTheirReasonCodes) {
  Settings s = Settings::Defaults();
  s.max_members = 2;
  s.max_rooms = 1;
  World w(s);
  w.Register(kLabelA, Key(1), kAlice);
  w.Register(kLabelA, Key(2), kBob);

  EXPECT_EQ(RejectReason(w.Boot(kCarol, CreateReq(kLabelA, Key(3)), kLabelA)), wire::kReasonRoomExists);
  EXPECT_EQ(RejectReason(w.Boot(kCarol, JoinReq(kLabelA, Key(3)), kLabelA)), wire::kReasonRoomFull);
  EXPECT_EQ(RejectReason(w.Boot(kCarol, CreateReq(kLabelB, Key(3)), kLabelB)), wire::kReasonTooManyRooms);
  EXPECT_EQ(wire::ErrorText(kReasonUnknownMember), "error code 4");
}

// The same key registering again keeps its member identifier, so the
// others' tunnels to it survive: at once from its own address, and from
// anywhere else only once the old registration has fallen silent. Until
// then such a join is not answered at all (never room full), or anyone who
// knows the room could take a member's place with its public key.
TEST(RendezvousBootstrap, RegisteringAgainWithTheSameKey) {
  Settings s = Settings::Defaults();
  s.max_members = 2;
  World w(s);
  wire::Roster a = w.Register(kLabelA, Key(1), kAlice);
  wire::Roster b = w.Register(kLabelA, Key(2), kBob);
  const auto bob_in_alices_roster = [&] {
    std::optional<Opened> r = w.Boot(kAlice, PeerReq(wire::kMsgSync, kLabelA, a.Self), kLabelA);
    EXPECT_TRUE(r && r->type == wire::kMsgSyncRoster);
    wire::Roster roster = r ? *wire::ParseRoster(r->body) : wire::Roster{};
    EXPECT_EQ(roster.Peers.size(), 1u);
    return roster.Peers.empty() ? wire::Peer{} : roster.Peers[0];
  };

  std::optional<Opened> again = w.Boot(kBob, JoinReq(kLabelA, Key(2)), kLabelA);
  ASSERT_TRUE(again && again->type == wire::kMsgJoined);
  EXPECT_EQ(wire::ParseRoster(again->body)->Self, b.Self);

  const net::UDPAddr elsewhere = Addr("198.51.100.2:40099");
  for (base::Duration t = 0ms; t < kReplaceAfterSilence; t += 1200ms) {
    EXPECT_FALSE(w.Boot(elsewhere, JoinReq(kLabelA, Key(2)), kLabelA)) << "answered after " << t.count();
    w.Advance(1200ms);
    EXPECT_TRUE(w.Boot(kBob, PeerReq(wire::kMsgHeartbeat, kLabelA, b.Self), kLabelA));
  }
  EXPECT_EQ(bob_in_alices_roster().Addr, kBob);

  // Bob falls silent (his client restarted on a new port).
  w.Advance(kReplaceAfterSilence - 1ms);
  EXPECT_FALSE(w.Boot(elsewhere, JoinReq(kLabelA, Key(2)), kLabelA));
  w.Advance(1ms);
  std::optional<Opened> moved = w.Boot(elsewhere, JoinReq(kLabelA, Key(2)), kLabelA);
  ASSERT_TRUE(moved && moved->type == wire::kMsgJoined);
  EXPECT_EQ(wire::ParseRoster(moved->body)->Self, b.Self);
  const wire::Peer bob = bob_in_alices_roster();
  EXPECT_EQ(bob.ID, b.Self);
  EXPECT_EQ(bob.Addr, elsewhere);
  // The old address is no longer his.
  EXPECT_EQ(RejectReason(w.Boot(kBob, PeerReq(wire::kMsgSync, kLabelA, b.Self), kLabelA)),
            kReasonUnknownMember);
  EXPECT_EQ(w.Boot(elsewhere, PeerReq(wire::kMsgSync, kLabelA, b.Self), kLabelA)->type, wire::kMsgSyncRoster);
  EXPECT_EQ(w.rooms.Find(wire::RoomID(kLabelA))->members.size(), 2u);
}

// A leave, sync or heartbeat naming a member counts only from the address
// it registered from: from anywhere else it neither removes, refreshes nor
// moves the member, and it gets no roster (which carries a relay token for
// the member named).
TEST(RendezvousBootstrap, RequestsNamingAMemberCountOnlyFromItsAddress) {
  World w;
  wire::Roster a = w.Register(kLabelA, Key(1), kAlice);
  wire::Roster b = w.Register(kLabelA, Key(2), kBob);
  const Room& room = *w.rooms.Find(wire::RoomID(kLabelA));
  const net::UDPAddr forger = Addr("203.0.113.9:5000");
  const net::UDPAddr bobs_other_port = Addr("198.51.100.2:40003");
  for (const net::UDPAddr& from : {forger, bobs_other_port}) {
    EXPECT_FALSE(w.Boot(from, PeerReq(wire::kMsgLeave, kLabelA, b.Self), kLabelA));
    for (std::uint8_t type : {wire::kMsgSync, wire::kMsgHeartbeat}) {
      EXPECT_EQ(RejectReason(w.Boot(from, PeerReq(type, kLabelA, b.Self), kLabelA)), kReasonUnknownMember);
    }
  }
  ASSERT_EQ(room.members.size(), 2u);
  EXPECT_EQ(room.FindMember(b.Self)->bootstrap_addr, kBob);

  // Forged heartbeats do not keep a silent member alive.
  for (base::Duration t = 0s; t <= w.settings.member_timeout + 2s; t += 1200ms) {
    w.Advance(1200ms);
    EXPECT_TRUE(w.Boot(kAlice, PeerReq(wire::kMsgHeartbeat, kLabelA, a.Self), kLabelA));
    (void)w.Boot(forger, PeerReq(wire::kMsgHeartbeat, kLabelA, b.Self), kLabelA);
  }
  EXPECT_EQ(room.members.size(), 1u);

  // Bob's own leave counts.
  wire::Roster b2 = w.Register(kLabelA, Key(2), kBob);
  EXPECT_FALSE(w.Boot(kBob, PeerReq(wire::kMsgLeave, kLabelA, b2.Self), kLabelA));
  EXPECT_EQ(room.members.size(), 1u);
}

TEST(RendezvousBootstrap, UnknownMemberIsRejectedOrIgnoredAsConfigured) {
  for (const bool reject : {true, false}) {
    Settings s = Settings::Defaults();
    s.reject_unknown_members = reject;
    World w(s);
    w.Register(kLabelA, Key(1), kAlice);
    wire::Identifier stranger{};
    stranger.fill(0xEE);
    std::optional<Opened> r = w.Boot(kBob, PeerReq(wire::kMsgHeartbeat, kLabelA, stranger), kLabelA);
    if (reject) {
      EXPECT_EQ(RejectReason(r), kReasonUnknownMember);
    } else {
      EXPECT_FALSE(r.has_value());
    }
  }
}

TEST(RendezvousBootstrap, SilentMembersExpireAndEmptyRoomsAreForgotten) {
  World w;
  wire::Roster a = w.Register(kLabelA, Key(1), kAlice);
  wire::Roster b = w.Register(kLabelA, Key(2), kBob);
  // Alice keeps syncing every 1.2 s; Bob falls silent.
  for (base::Duration t = 0s; t <= w.settings.member_timeout + 2s; t += 1200ms) {
    w.Advance(1200ms);
    ASSERT_TRUE(w.Boot(kAlice, PeerReq(wire::kMsgSync, kLabelA, a.Self), kLabelA));
  }
  wire::Roster a2 =
      *wire::ParseRoster(w.Boot(kAlice, PeerReq(wire::kMsgSync, kLabelA, a.Self), kLabelA)->body);
  EXPECT_TRUE(a2.Peers.empty()) << "an expired member still in the roster";
  EXPECT_EQ(RejectReason(w.Boot(kBob, PeerReq(wire::kMsgSync, kLabelA, b.Self), kLabelA)),
            kReasonUnknownMember);

  // Just inside the timeout a member stays.
  w.Register(kLabelA, Key(2), kBob);
  w.Advance(w.settings.member_timeout);
  w.bootstrap.Expire(w.now);
  EXPECT_EQ(w.rooms.Find(wire::RoomID(kLabelA))->members.size(), 2u);

  // Then everybody falls silent: the room goes, and its label can be created anew.
  w.Advance(1s);
  w.bootstrap.Expire(w.now);
  EXPECT_EQ(w.rooms.Find(wire::RoomID(kLabelA)), nullptr);
  EXPECT_EQ(w.Boot(kCarol, CreateReq(kLabelA, Key(3)), kLabelA)->type, wire::kMsgCreated);
}

TEST(RendezvousBootstrap, LeaveRemovesTheMemberAndTheLastOneTheRoom) {
  World w;
  wire::Roster a = w.Register(kLabelA, Key(1), kAlice);
  wire::Roster b = w.Register(kLabelA, Key(2), kBob);
  EXPECT_FALSE(w.Boot(kBob, PeerReq(wire::kMsgLeave, kLabelA, b.Self), kLabelA)) << "leave is not answered";
  EXPECT_FALSE(w.Boot(kBob, PeerReq(wire::kMsgLeave, kLabelA, b.Self), kLabelA)) << "nor is the second one";
  EXPECT_TRUE(wire::ParseRoster(w.Boot(kAlice, PeerReq(wire::kMsgSync, kLabelA, a.Self), kLabelA)->body)
                  ->Peers.empty());
  EXPECT_FALSE(w.Boot(kAlice, PeerReq(wire::kMsgLeave, kLabelA, a.Self), kLabelA));
  EXPECT_EQ(w.rooms.size(), 0u);
}

// The creator's key is what members honour a room delete from; joining
// with a key of one's choosing must never make it someone else's.
TEST(RendezvousBootstrap, RostersNameTheCreatorForTheLifeOfTheRoom) {
  World w;
  wire::Roster a = w.Register(kLabelA, Key(1), kAlice);
  EXPECT_EQ(a.Creator, Key(1));
  wire::Roster b = w.Register(kLabelA, Key(2), kBob);
  EXPECT_EQ(b.Creator, Key(1));
  const auto sync_of = [&](const net::UDPAddr& from, const wire::Roster& r) {
    auto reply = w.Boot(from, PeerReq(wire::kMsgSync, kLabelA, r.Self), kLabelA);
    return reply ? *wire::ParseRoster(reply->body) : wire::Roster{};
  };
  EXPECT_EQ(sync_of(kBob, b).Creator, Key(1));

  // The creator leaves and comes back (a new member identifier): still it.
  EXPECT_FALSE(w.Boot(kAlice, PeerReq(wire::kMsgLeave, kLabelA, a.Self), kLabelA));
  EXPECT_EQ(sync_of(kBob, b).Creator, Key(1));
  wire::Roster c = w.Register(kLabelA, Key(3), kCarol);
  EXPECT_EQ(c.Creator, Key(1));
  wire::Roster a2 = w.Register(kLabelA, Key(1), kAlice);
  EXPECT_NE(a2.Self, a.Self);
  EXPECT_EQ(a2.Creator, Key(1));

  // A room that emptied is a new room for whoever creates it next.
  for (const auto& [from, r] : {std::pair{kAlice, a2}, std::pair{kBob, b}, std::pair{kCarol, c}})
    EXPECT_FALSE(w.Boot(from, PeerReq(wire::kMsgLeave, kLabelA, r.Self), kLabelA));
  EXPECT_EQ(w.rooms.size(), 0u);
  EXPECT_EQ(w.Register(kLabelA, Key(2), kBob).Creator, Key(2));
}

TEST(RendezvousBootstrap, ForgedAndMalformedRequestsGetNoReply) {
  World w;
  wire::Roster a = w.Register(kLabelA, Key(1), kAlice);
  const base::Bytes good = PeerReq(wire::kMsgSync, kLabelA, a.Self);
  base::Bytes flipped = good;
  flipped[10] ^= 1;
  base::Bytes bad_mac = good;
  bad_mac.back() ^= 0x80;
  base::Bytes relay_service = good;
  relay_service[0] = wire::kServiceRelay;
  base::Bytes long_by_one = good;
  long_by_one.push_back(0);
  base::Bytes short_body =
      Sealed(wire::kServiceBootstrap, wire::kMsgSync, base::ByteView(good.data() + 6, 31), kLabelA);
  base::Bytes unknown_type =
      Sealed(wire::kServiceBootstrap, 0x7E, wire::PeerPayload(kLabelA, a.Self), kLabelA);
  struct Case {
    const char* name;
    base::Bytes datagram;
  } cases[] = {
      {"empty", {}},
      {"21 bytes", base::Bytes(21, 0x5A)},
      {"payload bit flipped", flipped},
      {"mac bit flipped", bad_mac},
      {"relay service byte", relay_service},
      {"trailing byte", long_by_one},
      {"body too short", short_body},
      {"unknown type", unknown_type},
      {"sealed with another label", PeerReq(wire::kMsgSync, std::string(kLabelA) + "x", a.Self)},
      {"join of a room nobody created", JoinReq(kLabelB, Key(2))},
      {"create with an empty label",
       Sealed(wire::kServiceBootstrap, wire::kMsgCreate, base::Bytes(33, 0), "")},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(w.bootstrap.Handle(kBob, c.datagram, w.now).empty()) << c.name;
  }
  EXPECT_EQ(w.rooms.size(), 1u);
  EXPECT_EQ(w.rooms.Find(wire::RoomID(kLabelA))->members.size(), 1u);
}

TEST(RendezvousBootstrap, RosterShowsTheRelaySeenAddressOnceAMemberHasBound) {
  World w;
  wire::Roster a = w.Register(kLabelA, Key(1), kAlice);
  wire::Roster b = w.Register(kLabelA, Key(2), kBob);
  const auto bob_in_alices_roster = [&] {
    wire::Roster r =
        *wire::ParseRoster(w.Boot(kAlice, PeerReq(wire::kMsgSync, kLabelA, a.Self), kLabelA)->body);
    EXPECT_EQ(r.Peers.size(), 1u);
    return r.Peers.empty() ? net::UDPAddr{} : r.Peers[0].Addr;
  };
  EXPECT_EQ(bob_in_alices_roster(), kBob) << "before any bind: the bootstrap-seen address";
  const net::UDPAddr bob_relay = Addr("203.0.113.2:50002");
  w.Bind(kLabelA, b, bob_relay);
  EXPECT_EQ(bob_in_alices_roster(), bob_relay);
  // Bob's bootstrap socket moving does not hide the relay-seen address.
  ASSERT_TRUE(w.Boot(Addr("198.51.100.2:40777"), PeerReq(wire::kMsgSync, kLabelA, b.Self), kLabelA));
  EXPECT_EQ(bob_in_alices_roster(), bob_relay);
  // His relay mapping changing shows at once.
  const net::UDPAddr moved = Addr("203.0.113.2:50999");
  wire::BindOK ok = w.Bind(kLabelA, b, moved);
  EXPECT_EQ(ok.Addr, moved);
  EXPECT_EQ(bob_in_alices_roster(), moved);
}

// Requests that verify under the room's label are charged per source
// address and port, so members behind one address translator do not share
// a limit; the per-address limit is left for what does not verify, and for
// making rooms.
TEST(RendezvousBootstrap, VerifiedRequestsAreLimitedPerSourcePortAndTheRestPerAddress) {
  Settings s = Settings::Defaults();
  s.bootstrap_source = {2, 5};
  s.bootstrap_member = {2, 5};
  World w(s);
  base::log::ScopedCapture capture;
  // Thirty members behind one address, each syncing twice in a row.
  std::vector<wire::Roster> members;
  for (int i = 0; i < 30; ++i) {
    const net::UDPAddr from = Addr("192.0.2.1:" + std::to_string(20000 + i));
    if (i == 0) {
      members.push_back(w.Register(kLabelA, Key(1), from));
    } else {
      std::optional<Opened> r =
          w.Boot(from, JoinReq(kLabelA, Key(static_cast<std::uint8_t>(i + 1))), kLabelA);
      ASSERT_TRUE(r && r->type == wire::kMsgJoined) << i;
      members.push_back(*wire::ParseRoster(r->body));
    }
    for (int k = 0; k < 2; ++k) {
      EXPECT_TRUE(w.Boot(from, PeerReq(wire::kMsgHeartbeat, kLabelA, members.back().Self), kLabelA)) << i;
    }
  }
  // One of them floods: its own budget runs out, nobody else's.
  const net::UDPAddr flooder = Addr("192.0.2.1:20001");
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    answered += w.Boot(flooder, PeerReq(wire::kMsgHeartbeat, kLabelA, members[1].Self), kLabelA) ? 1 : 0;
  }
  EXPECT_EQ(answered, 5 - 1 - 2);  // the burst, less its join and two heartbeats
  // The operator learns who was held back: that one source, once.
  const auto limited = capture->Find(kLogLimited);
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_EQ(limited[0].Get("by"), kLimitedBySource);
  EXPECT_EQ(limited[0].Get("addr"), "192.0.2.1:20001");
  EXPECT_EQ(limited[0].Get("room"), w.tokens.Fingerprint(kLabelA));
  EXPECT_TRUE(
      w.Boot(Addr("192.0.2.1:20002"), PeerReq(wire::kMsgHeartbeat, kLabelA, members[2].Self), kLabelA));
  w.Advance(1s);
  EXPECT_TRUE(w.Boot(flooder, PeerReq(wire::kMsgHeartbeat, kLabelA, members[1].Self), kLabelA));

  // Forgeries are charged to their address, however many ports they use.
  base::Bytes forged = PeerReq(wire::kMsgHeartbeat, kLabelA, members[0].Self);
  forged.back() ^= 1;
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(w.bootstrap.Handle(Addr("203.0.113.7:" + std::to_string(1000 + i)), forged, w.now).empty());
  }
  EXPECT_FALSE(w.Boot(Addr("203.0.113.7:999"), CreateReq(kLabelB, Key(99)), kLabelB)) << "budget left";
  // Making rooms is charged per address too.
  int created = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string label = "room-of-" + std::to_string(i);
    created +=
        w.Boot(Addr("198.51.100.50:" + std::to_string(1000 + i)), CreateReq(label, Key(1)), label) ? 1 : 0;
  }
  EXPECT_EQ(created, 5);
}

TEST(RendezvousBootstrap, ReplyBytesPerSourceAreBoundedWhateverTheRequestRate) {
  // A spoofer naming a victim's address and syncing for a member of a big
  // room would have rosters sent there; the byte budget caps them.
  Settings s = Settings::Defaults();
  s.bootstrap_source = {1000, 1000};
  s.bootstrap_room = {1000, 1000};
  s.bootstrap_reply_bytes = {1, 4000};
  s.bootstrap_member = {1000, 1000};
  World w(s);
  const net::UDPAddr victim = Addr("192.0.2.200:9");
  w.Register(kLabelA, Key(1), kAlice);
  for (int i = 2; i < 31; ++i)
    w.Register(kLabelA, Key(static_cast<std::uint8_t>(i)), Addr("192.0.2." + std::to_string(i) + ":1000"));
  // A member registered from the victim's address (a spoofed join).
  wire::Roster a = w.Register(kLabelA, Key(31), victim);
  std::size_t sent = 0;
  for (int i = 0; i < 50; ++i)
    sent += w.bootstrap.Handle(victim, PeerReq(wire::kMsgSync, kLabelA, a.Self), w.now).size();
  EXPECT_GT(sent, 0u);
  EXPECT_LE(sent, 4000u);
}

TEST(RendezvousBootstrap, PerRoomLimitHoldsAcrossSources) {
  Settings s = Settings::Defaults();
  s.bootstrap_room = {1, 3};
  World w(s);
  base::log::ScopedCapture capture;
  wire::Roster a = w.Register(kLabelA, Key(1), kAlice);  // the create takes one
  int answered = 0;
  for (int i = 0; i < 6; ++i) {
    answered += w.Boot(Addr("192.0.2." + std::to_string(10 + i) + ":1000"),
                       PeerReq(wire::kMsgSync, kLabelA, a.Self), kLabelA)
                    ? 1
                    : 0;
  }
  EXPECT_EQ(answered, 2);
  const auto limited = capture->Find(kLogLimited);
  ASSERT_EQ(limited.size(), 1u) << "once per room, whichever sources were refused";
  EXPECT_EQ(limited[0].Get("by"), kLimitedByRoom);
  // Another room is unaffected.
  EXPECT_EQ(w.Boot(kBob, CreateReq(kLabelB, Key(2)), kLabelB)->type, wire::kMsgCreated);
}

TEST(RendezvousBootstrap, LogsNeverShowTheLabel) {
  base::log::ScopedCapture capture;
  World w;
  wire::Roster a = w.Register(kLabelA, Key(1), kAlice);
  w.Register(kLabelA, Key(2), kBob);
  (void)w.Boot(kAlice, PeerReq(wire::kMsgLeave, kLabelA, a.Self), kLabelA);
  ASSERT_FALSE(capture->Records().empty());
  const std::string hex_part(kLabelA.substr(4, kFingerprintHexDigits));
  for (const base::log::Record& r : capture->Records()) {
    for (const base::log::Attr& attr : r.attrs) {
      EXPECT_EQ(attr.value.find(kLabelA), std::string::npos) << r.message;
      if (attr.key == "room") {
        EXPECT_EQ(attr.value, w.tokens.Fingerprint(kLabelA));
        EXPECT_EQ(attr.value.find(hex_part), std::string::npos)
            << "a fingerprint made of the label's own digits";
      }
    }
  }
}

}  // namespace
}  // namespace rendezvous::testing
