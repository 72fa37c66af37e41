// The relay server's rules: bind and delivery round trips, addresses that
// follow a member's latest datagram, room isolation, and silence for forged,
// expired or foreign tokens and envelopes; then its rate limits.
#include "rendezvous/relay.h"

#include <gtest/gtest.h>

#include "world.h"

namespace rendezvous::testing {
namespace {

using namespace std::chrono_literals;

// Starting state for the tests below that need two members who can already talk. Both are
// registered in room kLabelA and bound to the relay, so the set-up itself has sent the relay two
// datagrams. Tests that count received datagrams or spend rate-limit buckets must allow for those
// two.
struct Pair {
  World w;
  // These keep the tokens from registration. The constructor ignores the newer tokens its binds
  // return, so a and b go stale once the clock passes the registration tokens' expiry.
  wire::Roster a, b;
  // Each member has a different address for bootstrap and for relay traffic, so a delivery sent to
  // the bootstrap address by mistake would fail the address checks.
  const net::UDPAddr a_boot = Addr("198.51.100.1:40001"), b_boot = Addr("198.51.100.2:40002");
  const net::UDPAddr a_relay = Addr("203.0.113.1:50001"), b_relay = Addr("203.0.113.2:50002");

  explicit Pair(Settings s = Settings::Defaults()) : w(std::move(s)) {
    a = w.Register(kLabelA, Key(1), a_boot);
    b = w.Register(kLabelA, Key(2), b_boot);
    w.Bind(kLabelA, a, a_relay);
    w.Bind(kLabelA, b, b_relay);
  }
  // The source address is passed apart from the sender's roster, which lets a test send with a
  // member's valid token from an address that member has not used before.
  std::optional<World::Out> Unicast(const wire::Roster& from, const net::UDPAddr& src,
                                    const wire::Identifier& to, base::ByteView data) {
    return w.Relay(src, UnicastReq(kLabelA, from.Token, to, data));
  }
};

TEST(RendezvousRelay, BindAnswersWithTheSeenAddressAndAFreshValidToken) {
  Pair p;
  // The expiry comparison below is strict, so the clock has to move between the minting of the
  // registration token and that of the bind's token.
  p.w.Advance(5s);
  wire::BindOK ok = p.w.Bind(kLabelA, p.a, p.a_relay);
  EXPECT_EQ(ok.Addr, p.a_relay);
  EXPECT_TRUE(p.w.tokens.Verify(ok.Token, p.w.now));
  EXPECT_EQ(PeekToken(ok.Token)->member, p.a.Self);
  EXPECT_GT(PeekToken(ok.Token)->expiry_unix_ms, PeekToken(p.a.Token)->expiry_unix_ms);
  // The new token works for a repeated bind (the clients' ping).
  wire::Roster with_new = p.a;
  with_new.Token = ok.Token;
  EXPECT_EQ(p.w.Bind(kLabelA, with_new, p.a_relay).Addr, p.a_relay);
}

TEST(RendezvousRelay, UnicastIsDeliveredUnchangedWithTheSenderIdentifier) {
  Pair p;
  // Zero covers an empty payload, which must still produce a delivery. Each size is sent once,
  // which gives the count of five at the end.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{200}, std::size_t{1400}, std::size_t{65000}}) {
    base::Bytes data(size);
    // The cast wraps modulo 256, for example i = 37 gives 259, stored as 3. As 7 is odd, the
    // pattern repeats only after 256 bytes, so shifted or swapped data would not compare equal.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    std::optional<World::Out> out = p.Unicast(p.a, p.a_relay, p.b.Self, data);
    ASSERT_TRUE(out) << size;
    EXPECT_EQ(out->to, p.b_relay);
    std::optional<Opened> m = OpenReply(wire::kServiceRelay, out->datagram, kLabelA);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, wire::kMsgDelivery);
    base::Result<wire::Delivery> d = wire::ParseDelivery(m->body);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Sender, p.a.Self);
    EXPECT_EQ(d->Data, data);
    EXPECT_NE(out->datagram[0], 0xD1);  // never looks like a direct packet
  }
  const Room* room = p.w.rooms.Find(wire::RoomID(kLabelA));
  // The forwarding counter is read under the room's relay mutex. The two set-up binds are not part
  // of it: only the five unicasts are.
  std::lock_guard<std::mutex> lock(room->relay_mu);
  EXPECT_EQ(room->forwarded_datagrams, 5u);
}

TEST(RendezvousRelay, EveryAuthenticDatagramMovesTheSenderToItsSourceAddress) {
  Pair p;
  // Alice's address translator picks a new mapping; her next unicast (no
  // new bind) is enough for Bob's answers to find her.
  const net::UDPAddr remapped = Addr("203.0.113.1:61111");
  ASSERT_TRUE(p.Unicast(p.a, remapped, p.b.Self, base::AsBytes("hi")));
  std::optional<World::Out> back = p.Unicast(p.b, p.b_relay, p.a.Self, base::AsBytes("yo"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to, remapped);
}

TEST(RendezvousRelay, ForgedExpiredForeignAndMisdirectedDatagramsAreDropped) {
  Pair p;
  // A second room, with members of its own.
  wire::Roster c = p.w.Register(kLabelB, Key(3), Addr("198.51.100.3:40003"));
  // This member is bound, so when Alice's unicast to it is refused further down, the room boundary
  // is the reason and not a missing relay address.
  p.w.Bind(kLabelB, c, Addr("203.0.113.3:50003"));
  wire::Roster unbound = p.w.Register(kLabelA, Key(4), Addr("198.51.100.4:40004"));

  wire::RelayToken forged = p.a.Token;
  // Changing a single bit leaves every other field of the token as it was, so only the MAC
  // comparison can reject it.
  forged[kTokenMACOffset + 3] ^= 1;
  wire::RelayToken other_member = p.a.Token;  // names Bob, keeps Alice's MAC
  std::copy(p.b.Self.begin(), p.b.Self.end(), other_member.begin() + kTokenMemberOffset);
  wire::RelayToken later = p.a.Token;  // a longer life without a new MAC
  // The expiry is a big-endian 64-bit number, so it is read, raised by 1000 and written back in
  // the same byte order.
  base::PutU64BE(later.data() + kTokenExpiryOffset, base::U64BE(later.data() + kTokenExpiryOffset) + 1000);
  TokenAuthority stranger(FixedSecret(99), 60s);
  const wire::RelayToken other_secret = stranger.Mint(wire::RoomID(kLabelA), p.a.Self, p.w.now);
  wire::RelayToken version2 = p.a.Token;
  version2[0] = 2;
  base::Bytes bad_envelope = UnicastReq(kLabelA, p.a.Token, p.b.Self, base::AsBytes("x"));
  // The expected reason is kBadMAC and not kBadToken, so the byte changed here has to be one that
  // the envelope's check covers and the token's check does not.
  bad_envelope[wire::kHeaderSize + 80] ^= 1;
  base::Bytes direct_magic = UnicastReq(kLabelA, p.a.Token, p.b.Self, base::AsBytes("x"));
  direct_magic[0] = 0xD2;

  const base::ByteView data = base::AsBytes("payload");
  // Unlike the stranger above, this authority mints tokens the relay accepts. That is what lets
  // the case get past token verification and fail at the room lookup with kUnknownRoom.
  TokenAuthority same_secret(FixedSecret(1), 60s);
  const wire::RelayToken no_such_room = same_secret.Mint(wire::RoomID("room gone"), p.a.Self, p.w.now);
  // One datagram that must get no answer, with the reason it must be counted under. The name
  // appears only in failure messages.
  struct Case {
    const char* name;
    base::Bytes datagram;
    RelayDrop why;
  } forgeries[] = {
      {"token MAC flipped", UnicastReq(kLabelA, forged, p.b.Self, data), RelayDrop::kBadToken},
      {"token naming another member", UnicastReq(kLabelA, other_member, p.a.Self, data),
       RelayDrop::kBadToken},
      {"token with a stretched expiry", UnicastReq(kLabelA, later, p.b.Self, data), RelayDrop::kBadToken},
      {"token of another secret", UnicastReq(kLabelA, other_secret, p.b.Self, data), RelayDrop::kBadToken},
      {"token of another version", UnicastReq(kLabelA, version2, p.b.Self, data), RelayDrop::kBadToken},
      {"token of a room nobody registered", UnicastReq(kLabelA, no_such_room, p.b.Self, data),
       RelayDrop::kUnknownRoom},
      {"envelope bit flipped", bad_envelope, RelayDrop::kBadMAC},
      {"direct-packet magic", direct_magic, RelayDrop::kFraming},
      {"token of room A in an envelope of room B", UnicastReq(kLabelB, p.a.Token, c.Self, data),
       RelayDrop::kBadMAC},
      {"token of room B in an envelope of room A", UnicastReq(kLabelA, c.Token, p.a.Self, data),
       RelayDrop::kBadMAC},
      {"bind with a forged token", BindReq(kLabelA, forged), RelayDrop::kBadToken},
      {"bind with a token and a byte more",
       Sealed(wire::kServiceRelay, wire::kMsgBind, base::Bytes(58, 1), kLabelA), RelayDrop::kFraming},
      {"unicast without a destination", Sealed(wire::kServiceRelay, wire::kMsgUnicast, p.a.Token, kLabelA),
       RelayDrop::kFraming},
      {"bootstrap service byte", Sealed(wire::kServiceBootstrap, wire::kMsgBind, p.a.Token, kLabelA),
       RelayDrop::kFraming},
      {"a bind OK sent to the relay", Sealed(wire::kServiceRelay, wire::kMsgBindOK, p.a.Token, kLabelA),
       RelayDrop::kFraming},
  };
  // Each drop is counted under its own reason and no other.
  for (const Case& f : forgeries) {
    // The expected sums are the totals before the datagram plus one received, one dropped and one
    // under the given reason. Comparing the whole struct afterwards also catches a counter that
    // moved when it should not have.
    RelaySums want;
    p.w.relay.totals().AddTo(&want);
    ++want.received;
    ++want.dropped;
    // The enum value serves as the array index, so dropped_by must stay in the order of RelayDrop.
    ++want.dropped_by[static_cast<std::size_t>(f.why)];
    // The source belongs to neither member. If a forgery were taken as authentic, Alice's address
    // would move here and Bob's unicast after the loops would go astray.
    EXPECT_FALSE(p.w.Relay(Addr("192.0.2.66:6666"), f.datagram)) << f.name;
    RelaySums got;
    p.w.relay.totals().AddTo(&got);
    EXPECT_EQ(got, want) << f.name << ": counted under another reason";
  }
  // Authentic, but with nowhere to go inside the sender's room.
  const Case misdirected[] = {
      {"destination in another room", UnicastReq(kLabelA, p.a.Token, c.Self, data),
       RelayDrop::kUnknownDestination},
      {"destination unknown", UnicastReq(kLabelA, p.a.Token, wire::Identifier{}, data),
       RelayDrop::kUnknownDestination},
      {"destination not bound yet", UnicastReq(kLabelA, p.a.Token, unbound.Self, data),
       RelayDrop::kUnknownDestination},
      {"destination is the sender", UnicastReq(kLabelA, p.a.Token, p.a.Self, data),
       RelayDrop::kUnknownDestination},
  };
  for (const Case& m : misdirected) {
    const std::uint64_t before = p.w.relay.totals().Dropped(m.why);
    // These datagrams carry a valid token and envelope, so they are sent from Alice's own relay
    // address. From another source they could move her, and the address check that follows would
    // fail.
    EXPECT_FALSE(p.w.Relay(p.a_relay, m.datagram)) << m.name;
    EXPECT_EQ(p.w.relay.totals().Dropped(m.why), before + 1) << m.name;
  }
  // No forgery moved Alice's relay address to the attacker's.
  std::optional<World::Out> back = p.Unicast(p.b, p.b_relay, p.a.Self, data);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to, p.a_relay);

  // Time passes without a new token: the old one stops working.
  p.w.Advance(p.w.settings.token_lifetime);
  // The clock now stands one full token lifetime past the set-up, with no other advance in this
  // test, so a token must already be refused at that point and not just some time later.
  EXPECT_FALSE(p.Unicast(p.a, p.a_relay, p.b.Self, data)) << "expired token";
  EXPECT_FALSE(p.w.Relay(p.a_relay, BindReq(kLabelA, p.a.Token))) << "bind with an expired token";
  // One drop is the unicast and one the bind. The count runs from the start of the test, so it
  // also shows that no earlier case was counted as expired.
  EXPECT_EQ(p.w.relay.totals().Dropped(RelayDrop::kExpiredToken), 2u);
}

TEST(RendezvousRelay, AMemberThatLeftCanNoLongerUseItsToken) {
  Pair p;
  (void)p.w.Boot(p.a_boot, PeerReq(wire::kMsgLeave, kLabelA, p.a.Self), kLabelA);
  // No time has passed, so Alice's token has not expired. Membership is looked up for each
  // datagram, and leaving takes effect at once.
  EXPECT_FALSE(p.Unicast(p.a, p.a_relay, p.b.Self, base::AsBytes("x")));
  EXPECT_FALSE(p.Unicast(p.b, p.b_relay, p.a.Self, base::AsBytes("x"))) << "delivered to a member that left";
  // The two refusals have different reasons: the departed member as sender is an unknown member,
  // and as addressee an unknown destination.
  EXPECT_EQ(p.w.relay.totals().Dropped(RelayDrop::kUnknownMember), 1u);
  EXPECT_EQ(p.w.relay.totals().Dropped(RelayDrop::kUnknownDestination), 1u);
}

// Members are found by identifier; a member leaving from the middle of a
// room moves the ones behind it, who must still be found (as senders and as
// destinations) while the one who left is not.
TEST(RendezvousRelay, MembersBehindOneWhoLeftAreStillFound) {
  World w;
  std::vector<wire::Roster> r;
  std::vector<net::UDPAddr> at;
  for (std::uint8_t i = 0; i < 5; ++i) {
    // Keys run from 1 to 5 and ports differ by index, so each member has its own identity and its
    // own relay address. A lookup that returned a neighbour would show up as a wrong port.
    r.push_back(w.Register(kLabelA, Key(i + 1), Addr("198.51.100.1:" + std::to_string(41000 + i))));
    at.push_back(Addr("203.0.113.1:" + std::to_string(51000 + i)));
    w.Bind(kLabelA, r.back(), at.back());
  }
  (void)w.Boot(Addr("198.51.100.1:41001"), PeerReq(wire::kMsgLeave, kLabelA, r[1].Self), kLabelA);
  for (std::size_t from = 0; from < r.size(); ++from) {
    for (std::size_t to = 0; to < r.size(); ++to) {
      // The relay refuses a unicast to its own sender, so these pairs would break the expectation
      // below.
      if (from == to) continue;
      std::optional<World::Out> out =
          w.Relay(at[from], UnicastReq(kLabelA, r[from].Token, r[to].Self, base::AsBytes("x")));
      // Index 1 is the member who left. Of the 20 ordered pairs, the 12 among the other four must
      // be delivered and the 8 that involve index 1 must not.
      EXPECT_EQ(out.has_value(), from != 1 && to != 1) << from << " to " << to;
      if (out) {
        EXPECT_EQ(out->to, at[to]);
      }
    }
  }
}

TEST(RendezvousRelay, PerSourceAndPerRoomLimits) {
  {
    Settings s = Settings::Defaults();
    // A bucket of 10 that refills slowly. Alice's bind leaves 9, and the clock stands still during
    // the loop, so 9 of 20 unicasts pass and 11 are dropped.
    s.relay_source = {1, 10};
    Pair p(s);  // each bind took one from its source's bucket
    int delivered = 0;
    for (int i = 0; i < 20; ++i) delivered += p.Unicast(p.a, p.a_relay, p.b.Self, base::AsBytes("x")) ? 1 : 0;
    EXPECT_EQ(delivered, 9);
    EXPECT_EQ(p.w.relay.totals().Dropped(RelayDrop::kSourceLimit), 11u);
    EXPECT_TRUE(p.Unicast(p.b, p.b_relay, p.a.Self, base::AsBytes("x"))) << "Bob has his own bucket";
    // Moving the clock refills the bucket, so a source that ran dry is served again without a new
    // bind.
    p.w.Advance(2s);
    EXPECT_TRUE(p.Unicast(p.a, p.a_relay, p.b.Self, base::AsBytes("x")));
  }
  {
    Settings s = Settings::Defaults();
    s.relay_room = {1, 10};
    Pair p(s);  // two binds came out of the room's bucket
    int delivered = 0;
    for (int i = 0; i < 10; ++i) {
      // Odd rounds go from Alice to Bob and even ones from Bob to Alice. Both draw on the one room
      // bucket: 10 less two binds leaves 8 deliveries, and the last two rounds are dropped.
      delivered += p.Unicast(i % 2 ? p.a : p.b, i % 2 ? p.a_relay : p.b_relay, i % 2 ? p.b.Self : p.a.Self,
                             base::AsBytes("x"))
                       ? 1
                       : 0;
    }
    EXPECT_EQ(delivered, 8);
    EXPECT_EQ(p.w.relay.totals().Dropped(RelayDrop::kRoomLimit), 2u);
  }
  {
    Settings s = Settings::Defaults();
    // This limit counts bytes. Three payloads of 1400 make 4200, while a fourth would need 5600
    // and exceed the 5000. Whatever headers and binds also cost has to fit in the 800 left over.
    // Drops share kRoomLimit with the datagram limit.
    s.relay_room_bytes = {1, 5000};
    Pair p(s);
    const base::Bytes big(1400, 1);
    int delivered = 0;
    for (int i = 0; i < 10; ++i) delivered += p.Unicast(p.a, p.a_relay, p.b.Self, big) ? 1 : 0;
    EXPECT_EQ(delivered, 3);
    EXPECT_EQ(p.w.relay.totals().Dropped(RelayDrop::kRoomLimit), 7u);
  }
}

TEST(RendezvousRelay, BatchesFillOnlyTheAnsweredSlots) {
  Pair p;
  base::Bytes good = UnicastReq(kLabelA, p.a.Token, p.b.Self, base::AsBytes("one"));
  // Placed between two valid datagrams, so the batch has to carry on after an input that yields no
  // answer.
  base::Bytes junk(40, 0xA7);
  base::Bytes bind = BindReq(kLabelA, p.b.Token);
  std::vector<net::Packet> in(3);
  in[0] = {good, good.size(), p.a_relay};
  in[1] = {junk, junk.size(), p.a_relay};
  in[2] = {bind, bind.size(), p.b_relay};
  std::vector<base::Bytes> bufs(3, base::Bytes(kRelayOutputBuffer));
  std::vector<net::Packet> out(3);
  for (std::size_t i = 0; i < 3; ++i) out[i].buf = bufs[i];
  // The result is the number of answers, and they are packed from the front: the bind is input 2,
  // but its reply lands in output slot 1 because the junk takes no slot.
  ASSERT_EQ(p.w.relay.HandleBatch(in, out, p.w.now), 2u);
  EXPECT_EQ(out[0].addr, p.b_relay);
  EXPECT_EQ(OpenReply(wire::kServiceRelay, base::ByteView(out[0].buf.data(), out[0].len), kLabelA)->type,
            wire::kMsgDelivery);
  // Both answers go to Bob, the first as addressee of Alice's unicast and the second as sender of
  // the bind, so only the message types tell them apart.
  EXPECT_EQ(out[1].addr, p.b_relay);
  EXPECT_EQ(OpenReply(wire::kServiceRelay, base::ByteView(out[1].buf.data(), out[1].len), kLabelA)->type,
            wire::kMsgBindOK);
  EXPECT_EQ(p.w.relay.totals().Dropped(RelayDrop::kFraming), 1u);
  // Dropped datagrams count as received too, so the junk is one of the three.
  EXPECT_EQ(p.w.relay.totals().received.load(), 3u + 2u) << "the two binds of the set-up, then the batch";
}

}  // namespace
}  // namespace rendezvous::testing
