// Message bodies: the parsers against hand-built bodies (so that a fault
// shared by an encoder and its parser cannot hide), then the encoders
// against the parsers.
#include "wire/messages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/bytes.h"
#include "wire/envelope.h"

namespace {

using base::Bytes;
using base::ByteView;

// Consecutive values make a field read from the wrong offset differ from the expected one. Values
// wrap at 256, and different starts tell fields apart: Filled<16>(0x31) runs from 0x31 to 0x40.
template <std::size_t N>
std::array<std::uint8_t, N> Filled(std::uint8_t start) {
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(start + i);
  return a;
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void.
// On a bad text the test is marked failed and goes on with an empty address.
net::UDPAddr Addr(std::string_view text) {
  auto a = net::ParseUDPAddr(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.has_value() ? *a : net::UDPAddr{};
}

// Builds bodies byte by byte, independent of the encoders under test.
struct Body {
  Bytes b;
  // Returns the body itself so calls can be chained. Reading .b at the end of a chain on a
  // temporary copies the bytes, so the result outlives that temporary.
  Body& raw(std::initializer_list<std::uint8_t> bytes) {
    b.insert(b.end(), bytes);
    return *this;
  }
  template <std::size_t N>
  Body& raw(const std::array<std::uint8_t, N>& a) {
    b.insert(b.end(), a.begin(), a.end());
    return *this;
  }
  // Seven bytes: the family 4, four octets and the port with its high byte first. Port 27015 is
  // 0x6987 and becomes 0x69, 0x87.
  Body& v4(std::uint8_t a, std::uint8_t b2, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return raw({4, a, b2, c, d, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)});
  }
  // Nineteen bytes: the family 6, sixteen address bytes of which the last is 1, and the port.
  Body& v6loopback(std::uint16_t port) {
    raw({6});
    for (int i = 0; i < 15; ++i) raw({0});
    return raw({1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)});
  }
  Body& u16(std::uint16_t v) {
    return raw({static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
  }
};

// This runs from 0x10 to 0x1f and the token below from 0x80 to 0xb8, so bytes of one cannot pass
// for the other.
const wire::Identifier kSelf = Filled<16>(0x10);
const wire::RelayToken kToken = Filled<57>(0x80);

// The fixed start of a roster with a v4 self address: 16 + 7 + 57 + 2 = 82 bytes. The count is
// merely announced; the caller appends the entries, and may append fewer to test a mismatch.
Body RosterHead(std::uint16_t count) {
  return Body().raw(kSelf).v4(203, 0, 113, 7, 27015).raw(kToken).u16(count);
}

// Checks both the error code and its full text, since the code alone does not show details such as
// the family number or the length found.
void ExpectError(const base::Error& err, const base::ErrorCode& want, std::string_view text,
                 const std::string& what) {
  EXPECT_TRUE(base::Is(err, want)) << what << ": " << err.Text();
  EXPECT_EQ(err.Text(), text) << what;
}

// The family byte is judged before the length: a lone 0 is a bad family, not a short datagram.
// Bytes behind a complete address are left for the caller.
TEST(Messages, ParseAddr) {
  struct Case {
    const char* name;
    Bytes in;
    const char* want;  // host:port, or nullptr for an error
    // The bytes the address itself takes, not the length of the input: 7 even when two more bytes
    // follow. A caller needs it to find the next field.
    std::size_t size;
    const base::ErrorCode* err;
    const char* err_text;
  };
  const Case cases[] = {
      {"v4", Body().v4(192, 0, 2, 1, 27016).b, "192.0.2.1:27016", 7, nullptr, nullptr},
      {"v4 with more after", Body().v4(10, 0, 0, 1, 1).raw({9, 9}).b, "10.0.0.1:1", 7, nullptr, nullptr},
      {"v6", Body().v6loopback(65535).b, "[::1]:65535", 19, nullptr, nullptr},
      {"empty", {}, nullptr, 0, &wire::ErrShortDatagram, "wire: short datagram"},
      {"v4 cut", {4, 1, 2, 3, 4, 0}, nullptr, 0, &wire::ErrShortDatagram, "wire: short datagram"},
      {"v6 cut", {6, 0, 0, 0, 0, 0, 0}, nullptr, 0, &wire::ErrShortDatagram, "wire: short datagram"},
      {"family 5",
       {5, 1, 2, 3, 4, 0, 1},
       nullptr,
       0,
       &wire::ErrBadAddressFamily,
       "wire: bad address family 5"},
      {"family 0", {0}, nullptr, 0, &wire::ErrBadAddressFamily, "wire: bad address family 0"},
      {"family 255", {255}, nullptr, 0, &wire::ErrBadAddressFamily, "wire: bad address family 255"},
  };
  for (const Case& c : cases) {
    auto got = wire::parseAddr(c.in);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.err().Text();
      EXPECT_EQ(got->addr.ToString(), c.want) << c.name;
      EXPECT_EQ(got->size, c.size) << c.name;
    } else {
      // ASSERT leaves the test here, because error() below is meant for a failed result.
      ASSERT_FALSE(got.has_value()) << c.name;
      ExpectError(got.error(), *c.err, c.err_text, c.name);
    }
  }
}

TEST(Messages, AddrRoundTrip) {
  for (const char* text : {"0.0.0.0:0", "198.51.100.20:27015", "[2001:db8::7]:443", "[::ffff:1.2.3.4]:9"}) {
    const net::UDPAddr addr = Addr(text);
    Bytes out = {0xee};  // appends, keeps what was there
    ASSERT_TRUE(wire::AppendAddr(&out, addr).ok()) << text;
    ASSERT_EQ(out.size(), 1 + wire::EncodedAddrSize(addr)) << text;
    EXPECT_EQ(out[0], 0xee);
    // Skips the 0xee marker that was in the buffer before the address was appended.
    auto back = wire::parseAddr(ByteView(out).subspan(1));
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->addr, addr) << text;
  }
  Bytes out;
  EXPECT_TRUE(base::Is(wire::AppendAddr(&out, net::UDPAddr{}), wire::ErrNoAddress));
  // A refused address must leave the output as it was, with no family byte half written.
  EXPECT_TRUE(out.empty());
}

// Entries differ in length, so a parser has to advance by the size of the address it just read.
TEST(Messages, ParseRosterMixedPeers) {
  const auto id1 = Filled<16>(0x31), id2 = Filled<16>(0x32), id3 = Filled<16>(0x33);
  const auto key1 = Filled<32>(0xa1), key2 = Filled<32>(0xa2), key3 = Filled<32>(0xa3);
  Body body = RosterHead(3);
  body.raw(id1).raw(key1).v4(198, 51, 100, 1, 5000);
  // The v6 entry stands in the middle on purpose: a parser that assumed 55 bytes per entry would
  // read the third peer 12 bytes too early.
  body.raw(id2).raw(key2).v6loopback(6000);
  body.raw(id3).raw(key3).v4(198, 51, 100, 3, 7000);
  body.raw({0xde, 0xad});  // ignored
  // An entry is 16 + 32 bytes plus its address, which makes 55 with v4 and 67 with v6.
  ASSERT_EQ(body.b.size(), 82u + 55 + 67 + 55 + 2);

  auto r = wire::ParseRoster(body.b);
  ASSERT_TRUE(r.has_value()) << r.err().Text();
  EXPECT_EQ(r->Self, kSelf);
  EXPECT_EQ(r->Addr.ToString(), "203.0.113.7:27015");
  EXPECT_EQ(r->Token, kToken);
  ASSERT_EQ(r->Peers.size(), 3u);
  EXPECT_EQ(r->Peers[0].ID, id1);
  EXPECT_EQ(r->Peers[0].Key, key1);
  EXPECT_EQ(r->Peers[0].Addr.ToString(), "198.51.100.1:5000");
  EXPECT_EQ(r->Peers[1].ID, id2);
  EXPECT_EQ(r->Peers[1].Key, key2);
  EXPECT_EQ(r->Peers[1].Addr.ToString(), "[::1]:6000");
  EXPECT_EQ(r->Peers[2].ID, id3);
  EXPECT_EQ(r->Peers[2].Key, key3);
  EXPECT_EQ(r->Peers[2].Addr.ToString(), "198.51.100.3:7000");

  // The result owns its bytes: the receive buffer is reused at once.
  body.b.assign(body.b.size(), 0);
  EXPECT_EQ(r->Peers[2].Addr.ToString(), "198.51.100.3:7000");
  EXPECT_EQ(r->Token, kToken);
}

// Covers bodies that end too early at different fields. Several are longer than the 82-byte
// minimum, so a single length check at the start is not enough to refuse them.
TEST(Messages, ParseRosterBodies) {
  const auto peer_id = Filled<16>(0x40);
  const auto peer_key = Filled<32>(0x50);
  const Bytes minimal = RosterHead(0).b;
  Body v6_self = Body().raw(kSelf).v6loopback(1).raw(kToken).u16(0);
  Bytes v6_cut = v6_self.b;
  // The full body is 16 + 19 + 57 + 2 = 94 bytes, so this cuts the second byte of the count.
  v6_cut.resize(93);
  Body two_of_three = RosterHead(3);
  for (int i = 0; i < 2; ++i) two_of_three.raw(peer_id).raw(peer_key).v4(1, 2, 3, 4, 5);
  Body fixed_part_only = RosterHead(1);
  fixed_part_only.raw(peer_id).raw(peer_key);  // 48 bytes: no family byte
  Body addr_cut = RosterHead(1);
  // The address has six of its seven bytes; the low byte of the port is absent.
  addr_cut.raw(peer_id).raw(peer_key).raw({4, 1, 2, 3, 4, 0});
  Body bad_peer_family = RosterHead(1);
  bad_peer_family.raw(peer_id).raw(peer_key).raw({7, 0, 0, 0, 0, 0, 0});
  Bytes bad_self_family = minimal;
  // The family byte of the self address comes right after the 16-byte identifier.
  bad_self_family[16] = 5;
  // A v6 self address pushes the token past the 82-byte minimum.
  Bytes v6_self_short_token = Body().raw(kSelf).v6loopback(1).b;
  // Grows the 35 bytes to 82 with zeros. That meets the minimum, yet leaves 47 bytes where the
  // token needs 57.
  v6_self_short_token.resize(82);

  struct Case {
    const char* name;
    Bytes body;
    std::size_t peers;
    const base::ErrorCode* err;  // nullptr: parses with `peers` entries
    const char* err_text;
  };
  const Case cases[] = {
      {"82 bytes, no peers", minimal, 0, nullptr, nullptr},
      {"81 bytes", Bytes(minimal.begin(), minimal.end() - 1), 0, &wire::ErrShortDatagram,
       "wire: short datagram"},
      {"v6 self, no peers", v6_self.b, 0, nullptr, nullptr},
      {"v6 self, cut", v6_cut, 0, &wire::ErrShortDatagram, "wire: short datagram"},
      {"v6 self, token cut", v6_self_short_token, 0, &wire::ErrShortDatagram, "wire: short datagram"},
      {"3 announced, 2 held", two_of_three.b, 0, &wire::ErrShortDatagram, "wire: short datagram"},
      {"peer without address", fixed_part_only.b, 0, &wire::ErrShortDatagram, "wire: short datagram"},
      {"peer address cut", addr_cut.b, 0, &wire::ErrShortDatagram, "wire: short datagram"},
      {"self family 5", bad_self_family, 0, &wire::ErrBadAddressFamily, "wire: bad address family 5"},
      {"peer family 7", bad_peer_family.b, 0, &wire::ErrBadAddressFamily, "wire: bad address family 7"},
      {"count 0, extra bytes", Body(RosterHead(0)).raw({1, 2, 3}).b, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // Bytes left over after the announced peers do not make a roster invalid, as the last case
    // shows with a count of 0.
    auto r = wire::ParseRoster(c.body);
    if (c.err == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.err().Text();
      EXPECT_EQ(r->Peers.size(), c.peers) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      ExpectError(r.error(), *c.err, c.err_text, c.name);
    }
  }
}

// The creator is an optional trailer of 34 bytes: a tag, the length 32 and the key. A trailer that
// does not match in tag, length or size leaves the creator unset, and the roster still parses.
TEST(Messages, RosterNamesItsCreatorAfterThePeerEntries) {
  const auto peer_key = Filled<32>(0x50);
  const auto creator = Filled<32>(0xc7);
  // Returns a new body by value, so what one case appends does not reach the others.
  const auto with_peer = [&] {
    Body b = RosterHead(1);
    b.raw(Filled<16>(0x40)).raw(peer_key).v4(1, 2, 3, 4, 5);
    return b;
  };
  struct Case {
    const char* name;
    Bytes body;
    std::optional<wire::PublicKey> creator;
  };
  Bytes cut = with_peer().raw({wire::kRosterCreatorTag, 32}).raw(creator).b;
  // The length byte still says 32 while 31 key bytes remain.
  cut.pop_back();
  const Case cases[] = {
      {"after a peer", with_peer().raw({wire::kRosterCreatorTag, 32}).raw(creator).b, creator},
      {"no peers", RosterHead(0).raw({wire::kRosterCreatorTag, 32}).raw(creator).b, creator},
      {"more bytes behind it", with_peer().raw({wire::kRosterCreatorTag, 32}).raw(creator).raw({9}).b,
       creator},
      {"nothing after the entries", with_peer().b, std::nullopt},
      {"another tag", with_peer().raw({0xC2, 32}).raw(creator).b, std::nullopt},
      {"another length", with_peer().raw({wire::kRosterCreatorTag, 31}).raw(creator).b, std::nullopt},
      {"key cut short", cut, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = wire::ParseRoster(c.body);
    ASSERT_TRUE(r.has_value()) << r.err().Text();
    EXPECT_EQ(r->Creator, c.creator);
    // The peers read the same whatever follows them: a reader that knows
    // nothing of the creator loses nothing.
    if (!r->Peers.empty()) {
      EXPECT_EQ(r->Peers[0].Key, peer_key);
    }
  }
}

TEST(Messages, ParseRosterCountBeyondBody) {
  // A hostile count must not make the parser read past the body.
  Body body = RosterHead(65535);
  // One entry of 55 bytes is held, while 65535 entries would need at least 3,604,425.
  body.raw(Filled<16>(1)).raw(Filled<32>(2)).v4(1, 1, 1, 1, 1);
  auto r = wire::ParseRoster(body.b);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), wire::ErrShortDatagram));
}

TEST(Messages, RosterRoundTrip) {
  wire::Roster in;
  in.Self = kSelf;
  in.Addr = Addr("[2001:db8::1]:27015");
  in.Token = kToken;
  for (std::uint8_t i = 0; i < 5; ++i) {
    wire::Peer p;
    p.ID = Filled<16>(i);
    p.Key = Filled<32>(static_cast<std::uint8_t>(0x60 + i));
    // Peers 0, 2 and 4 get v4 addresses and peers 1 and 3 get v6, so the sizes alternate along the
    // body.
    p.Addr = (i % 2 == 0) ? Addr("192.0.2.9:" + std::to_string(1000 + i)) : Addr("[fe80::2]:2000");
    in.Peers.push_back(p);
  }
  // The same bytes as the key of peer 1, so the creator is also one of the listed peers.
  in.Creator = Filled<32>(0x61);
  auto body = wire::BuildRoster(in);
  ASSERT_TRUE(body.has_value()) << body.err().Text();
  // Self, the v6 address, the token and the count take 94 bytes; three v4 entries add 165, two v6
  // entries 134 and the creator trailer 34, which gives 427.
  EXPECT_EQ(body->size(), 16u + 19 + 57 + 2 + 3 * 55 + 2 * 67 + 34);
  auto out = wire::ParseRoster(*body);
  ASSERT_TRUE(out.has_value()) << out.err().Text();
  EXPECT_EQ(out->Self, in.Self);
  EXPECT_EQ(out->Addr, in.Addr);
  EXPECT_EQ(out->Token, in.Token);
  ASSERT_EQ(out->Peers.size(), in.Peers.size());
  for (std::size_t i = 0; i < in.Peers.size(); ++i) {
    EXPECT_EQ(out->Peers[i].ID, in.Peers[i].ID) << i;
    EXPECT_EQ(out->Peers[i].Key, in.Peers[i].Key) << i;
    EXPECT_EQ(out->Peers[i].Addr, in.Peers[i].Addr) << i;
  }
  EXPECT_EQ(out->Creator, in.Creator);

  // An empty roster is the 82-byte minimum.
  wire::Roster empty;
  // A v4 address is needed for the minimum, since v6 would add 12 bytes. With no creator set, no
  // trailer is written.
  empty.Addr = Addr("127.0.0.1:1");
  auto small = wire::BuildRoster(empty);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->size(), wire::kRosterMinSize);
}

TEST(Messages, BuildRosterRefusals) {
  wire::Roster no_addr;
  EXPECT_TRUE(base::Is(wire::BuildRoster(no_addr).err(), wire::ErrNoAddress));

  wire::Roster peer_no_addr;
  peer_no_addr.Addr = Addr("127.0.0.1:1");
  // The roster's own address is valid here, so the refusal has to come from the peer without one.
  peer_no_addr.Peers.emplace_back();
  EXPECT_TRUE(base::Is(wire::BuildRoster(peer_no_addr).err(), wire::ErrNoAddress));

  // The count is 16 bits wide; one more entry would be announced as 0.
  wire::Roster crowded;
  crowded.Addr = Addr("127.0.0.1:1");
  wire::Peer p;
  p.Addr = Addr("127.0.0.1:2");
  // Every copy has a valid address, so the number of peers is the sole ground for refusal.
  crowded.Peers.assign(wire::kMaxPeers + 1, p);
  EXPECT_TRUE(base::Is(wire::BuildRoster(crowded).err(), wire::ErrTooManyPeers));
}

// Unlike a roster, this body must have the exact length for its address family: 7 + 57 = 64 bytes
// for v4 and 19 + 57 = 76 for v6. That is why a v6 body cut to 64 bytes is refused although the
// length would suit v4. An unknown family is reported before any length.
TEST(Messages, ParseBindOK) {
  const Bytes v4 = Body().v4(192, 0, 2, 44, 40000).raw(kToken).b;
  const Bytes v6 = Body().v6loopback(40001).raw(kToken).b;
  ASSERT_EQ(v4.size(), wire::kBindOKV4Size);
  ASSERT_EQ(v6.size(), wire::kBindOKV6Size);

  struct Case {
    const char* name;
    Bytes body;
    const char* want;  // host:port, or nullptr for an error
    const base::ErrorCode* err;
    const char* err_text;
  };
  const Case cases[] = {
      {"v4", v4, "192.0.2.44:40000", nullptr, nullptr},
      {"v6", v6, "[::1]:40001", nullptr, nullptr},
      {"v4, 65 bytes", Body{v4}.raw({0}).b, nullptr, &wire::ErrBadBindOKLength,
       "wire: bad bind ok length 65"},
      {"v4, 63 bytes", Bytes(v4.begin(), v4.end() - 1), nullptr, &wire::ErrBadBindOKLength,
       "wire: bad bind ok length 63"},
      {"v6, 64 bytes", Bytes(v6.begin(), v6.begin() + 64), nullptr, &wire::ErrBadBindOKLength,
       "wire: bad bind ok length 64"},
      {"address only", Body().v4(1, 2, 3, 4, 5).b, nullptr, &wire::ErrBadBindOKLength,
       "wire: bad bind ok length 7"},
      {"empty", {}, nullptr, &wire::ErrShortDatagram, "wire: short datagram"},
      {"family 9", Body().raw({9}).raw(kToken).b, nullptr, &wire::ErrBadAddressFamily,
       "wire: bad address family 9"},
  };
  for (const Case& c : cases) {
    auto got = wire::ParseBindOK(c.body);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.err().Text();
      EXPECT_EQ(got->Addr.ToString(), c.want) << c.name;
      EXPECT_EQ(got->Token, kToken) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      ExpectError(got.error(), *c.err, c.err_text, c.name);
    }
  }

  for (const char* text : {"203.0.113.200:61000", "[2001:db8::99]:27016"}) {
    auto body = wire::BuildBindOK(Addr(text), kToken);
    ASSERT_TRUE(body.has_value()) << text;
    auto back = wire::ParseBindOK(*body);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->Addr.ToString(), text);
    EXPECT_EQ(back->Token, kToken);
  }
  EXPECT_TRUE(base::Is(wire::BuildBindOK(net::UDPAddr{}, kToken).err(), wire::ErrNoAddress));
}

// A delivery is the 16-byte sender, one ignored byte and then the data. Seventeen bytes are thus
// the least that parses, with empty data, and 16 are too short.
TEST(Messages, Delivery) {
  const auto sender = Filled<16>(0xc0);
  struct Case {
    std::size_t size;
    bool ok;
  };
  for (const Case& c : {Case{16, false}, Case{0, false}, Case{17, true}, Case{18, true}, Case{1500, true}}) {
    Bytes body(c.size, 0x5e);
    // The minimum keeps the copy inside the body when it is shorter than a sender; at size 0
    // nothing is copied.
    std::copy_n(sender.begin(), std::min<std::size_t>(c.size, 16), body.begin());
    if (c.size > 16) body[16] = 0xff;  // the ignored byte
    auto d = wire::ParseDelivery(body);
    if (!c.ok) {
      ASSERT_FALSE(d.has_value()) << c.size;
      EXPECT_TRUE(base::Is(d.error(), wire::ErrShortDatagram)) << c.size;
      continue;
    }
    ASSERT_TRUE(d.has_value()) << c.size;
    EXPECT_EQ(d->Sender, sender);
    // Everything behind the ignored byte is data, so 1500 bytes give 1483.
    EXPECT_EQ(d->Data, Bytes(c.size - 17, 0x5e)) << c.size;
  }

  // The relay's two ways of building a delivery agree, and parse back.
  const Bytes data = {1, 2, 3, 4};
  const Bytes built = wire::BuildDelivery(sender, data);
  const auto header = wire::DeliveryHeader(sender);
  const ByteView key = base::AsBytes("tq-room-lan");
  // Sealing the header and the data as two parts must give the same bytes as sealing the joined
  // body. The comparison below holds as long as Seal gives equal output for equal input.
  auto sealed_parts = wire::Seal(wire::kServiceRelay, wire::kMsgDelivery, {header, data}, key);
  auto sealed_whole = wire::Seal(wire::kServiceRelay, wire::kMsgDelivery, built, key);
  // Both results are dereferenced next, so the test stops here if either seal failed.
  ASSERT_TRUE(sealed_parts && sealed_whole);
  EXPECT_EQ(*sealed_parts, *sealed_whole);
  auto back = wire::ParseDelivery(built);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Sender, sender);
  EXPECT_EQ(back->Data, data);
}

// A create request carries the label itself, while join and peer requests carry the 16-byte
// identifier that RoomID derives from it. Each body is compared with one built by hand before it
// is parsed back.
TEST(Messages, RequestBodies) {
  const wire::PublicKey key = Filled<32>(0x20);
  const std::string label = "tq-room-lan";
  const wire::Identifier room = wire::RoomID(label);

  auto create = wire::CreatePayload(label, key);
  ASSERT_TRUE(create.has_value());
  // The label's length, its 11 characters and the key: 44 bytes.
  EXPECT_EQ(*create,
            Body().raw({11}).raw({'t', 'q', '-', 'r', 'o', 'o', 'm', '-', 'l', 'a', 'n'}).raw(key).b);
  auto create_back = wire::ParseCreatePayload(*create);
  ASSERT_TRUE(create_back.has_value());
  EXPECT_EQ(create_back->Label, label);
  EXPECT_EQ(create_back->Key, key);

  const Bytes join = wire::JoinPayload(label, key);
  EXPECT_EQ(join, Body().raw(room).raw(key).b);
  auto join_back = wire::ParseJoinPayload(join);
  ASSERT_TRUE(join_back.has_value());
  EXPECT_EQ(join_back->Room, room);
  EXPECT_EQ(join_back->Key, key);

  const Bytes peer = wire::PeerPayload(label, kSelf);
  EXPECT_EQ(peer, Body().raw(room).raw(kSelf).b);
  auto peer_back = wire::ParsePeerPayload(peer);
  ASSERT_TRUE(peer_back.has_value());
  EXPECT_EQ(peer_back->Room, room);
  EXPECT_EQ(peer_back->Self, kSelf);

  // The length byte must describe the label: the longest label still fits,
  // one beyond is refused rather than announced wrongly.
  const std::string longest(wire::kServerRoomMax, 'x');
  auto create_longest = wire::CreatePayload(longest, key);
  ASSERT_TRUE(create_longest.has_value());
  // The length byte holds the 64 characters of the longest label, so the whole body is 97 bytes.
  EXPECT_EQ((*create_longest)[0], 64);
  EXPECT_EQ(create_longest->size(), 1u + 64 + 32);
  EXPECT_TRUE(base::Is(wire::CreatePayload(longest + "x", key).err(), wire::ErrLabelTooLong));
}

// Too few bytes give ErrShortDatagram; a surplus byte or a label length outside the range gives
// ErrBadRequest. A join body is exactly 48 bytes and a peer body 32, so both are tried one byte to
// either side.
TEST(Messages, RequestParserRefusals) {
  const Bytes create = *wire::CreatePayload("tq-room-lan", Filled<32>(0));
  Bytes zero_label = {0};
  // One length byte and a 32-byte key: the size agrees with a label length of 0, so the empty
  // label itself is what gets refused.
  zero_label.resize(33);
  Bytes long_label = {65};
  // The size agrees with the announced 65 here too, so the refusal comes from the label being one
  // over the limit of 64.
  long_label.resize(1 + 65 + 32);
  struct Case {
    const char* name;
    // The three parsers return different result types; reducing each to its error lets them share
    // one table.
    std::function<base::Error(ByteView)> parse;
    Bytes body;
    const base::ErrorCode* want;
  };
  auto create_fn = [](ByteView b) { return wire::ParseCreatePayload(b).err(); };
  auto join_fn = [](ByteView b) { return wire::ParseJoinPayload(b).err(); };
  auto peer_fn = [](ByteView b) { return wire::ParsePeerPayload(b).err(); };
  const Case cases[] = {
      {"create, empty", create_fn, {}, &wire::ErrShortDatagram},
      {"create, label cut", create_fn, Bytes(create.begin(), create.end() - 1), &wire::ErrShortDatagram},
      {"create, byte appended", create_fn, Body{create}.raw({0}).b, &wire::ErrBadRequest},
      {"create, empty label", create_fn, zero_label, &wire::ErrBadRequest},
      {"create, 65-byte label", create_fn, long_label, &wire::ErrBadRequest},
      {"join, 47 bytes", join_fn, Bytes(47), &wire::ErrShortDatagram},
      {"join, 49 bytes", join_fn, Bytes(49), &wire::ErrBadRequest},
      {"peer, 31 bytes", peer_fn, Bytes(31), &wire::ErrShortDatagram},
      {"peer, 33 bytes", peer_fn, Bytes(33), &wire::ErrBadRequest},
  };
  for (const Case& c : cases) EXPECT_TRUE(base::Is(c.parse(c.body), *c.want)) << c.name;
}

TEST(Messages, ErrorText) {
  struct Case {
    std::uint8_t code;
    const char* text;
  };
  // Codes without a text of their own, 0 included, fall back to their number. The code is a single
  // byte, so 9 and 255 also check that it is printed as digits and not as a character.
  const Case cases[] = {{1, "room already exists"}, {2, "room full"},    {3, "too many rooms"},
                        {0, "error code 0"},        {9, "error code 9"}, {255, "error code 255"}};
  for (const Case& c : cases) EXPECT_EQ(wire::ErrorText(c.code), c.text);
}

}  // namespace
