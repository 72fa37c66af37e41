// A small fixture for the rendezvous tests: the bootstrap and relay cores
// over one room table with an injected clock and a counting random source,
// and the request builders a client would use.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/address.h"
#include "rendezvous/bootstrap.h"
#include "rendezvous/relay.h"
#include "rendezvous/rooms.h"
#include "rendezvous/settings.h"
#include "rendezvous/token.h"
#include "wire/envelope.h"
#include "wire/messages.h"

namespace rendezvous::testing {

// Builds requests as a client would, feeds them straight to the bootstrap and relay cores without
// sockets, and opens the replies. World owns the one room table both cores work on and the clock
// value passed to them, so time moves only when a test moves it. The usual path is Register, which
// yields a roster with a relay token, then Bind with that roster, then Relay with a unicast
// request. Helpers such as Addr record a test failure and return an empty value instead of
// stopping the test.
inline net::UDPAddr Addr(std::string_view text) {
  base::Result<net::UDPAddr> a = net::ParseUDPAddr(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a ? *a : net::UDPAddr{};
}

inline wire::PublicKey Key(std::uint8_t n) {
  wire::PublicKey k;
  k.fill(n);
  return k;
}

// The bytes count up from the given value, so FixedSecret(1) is 1, 2, 3 and so on, and two
// different fills differ at every position.
inline Secret FixedSecret(std::uint8_t fill) {
  Secret s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(fill + i);
  return s;
}

// Member identifiers 00..01, 00..02, ... so that tests can predict them.
inline base::RandomSource CountingRandom() {
  // The counter is shared, so copies of this source continue one sequence instead of each
  // repeating the same identifiers.
  auto counter = std::make_shared<std::uint64_t>(0);
  return [counter](base::MutableByteView out) -> base::Error {
    std::fill(out.begin(), out.end(), 0);
    ++*counter;
    // The count fills the last eight bytes, high byte first. A shorter output stays all zero,
    // though the call still advances the counter.
    if (out.size() >= 8) base::PutU64BE(out.data() + out.size() - 8, *counter);
    return {};
  };
}

inline base::Bytes Sealed(std::uint8_t service, std::uint8_t type, base::ByteView payload,
                          std::string_view label) {
  base::Result<base::Bytes> b = wire::Seal(service, type, payload, base::AsBytes(label));
  EXPECT_TRUE(b.has_value());
  return b ? *b : base::Bytes{};
}

inline base::Bytes CreateReq(std::string_view label, const wire::PublicKey& key) {
  return Sealed(wire::kServiceBootstrap, wire::kMsgCreate, *wire::CreatePayload(label, key), label);
}
inline base::Bytes JoinReq(std::string_view label, const wire::PublicKey& key) {
  return Sealed(wire::kServiceBootstrap, wire::kMsgJoin, wire::JoinPayload(label, key), label);
}
inline base::Bytes PeerReq(std::uint8_t type, std::string_view label, const wire::Identifier& self) {
  return Sealed(wire::kServiceBootstrap, type, wire::PeerPayload(label, self), label);
}
inline base::Bytes BindReq(std::string_view label, const wire::RelayToken& token) {
  return Sealed(wire::kServiceRelay, wire::kMsgBind, token, label);
}
inline base::Bytes UnicastReq(std::string_view label, const wire::RelayToken& token,
                              const wire::Identifier& dest, base::ByteView data) {
  // The payload parts go in the order token, destination, data. Unlike Sealed, a failure here is
  // not recorded as a test failure; the empty result is the only sign of it.
  base::Result<base::Bytes> b =
      wire::Seal(wire::kServiceRelay, wire::kMsgUnicast, {token, dest, data}, base::AsBytes(label));
  return b ? *b : base::Bytes{};
}

struct Opened {
  std::uint8_t type = 0;
  base::Bytes body;
};
// Gives nothing when the datagram does not open for this service and label. The body is held in
// its own bytes, so the result can outlive the datagram's buffer.
inline std::optional<Opened> OpenReply(std::uint8_t service, base::ByteView datagram,
                                       std::string_view label) {
  base::Result<wire::Message> m = wire::Open(service, datagram, base::AsBytes(label));
  if (!m) return std::nullopt;
  return Opened{m->type, base::ToBytes(m->payload)};
}

class World {
 public:
  explicit World(Settings s = Settings::Defaults())
      : settings(std::move(s)),
        tokens(FixedSecret(1), settings.token_lifetime),
        bootstrap(rooms, tokens, settings, CountingRandom()),
        relay(rooms, tokens, settings) {}

  // Sends a bootstrap request; the reply opened with `label`, if any came.
  std::optional<Opened> Boot(const net::UDPAddr& from, const base::Bytes& req, std::string_view label) {
    const base::Bytes reply = bootstrap.Handle(from, req, now);
    // Silence is a valid answer here and is left for the test to judge, whereas a reply that does
    // not open is recorded as a failure.
    if (reply.empty()) return std::nullopt;
    std::optional<Opened> o = OpenReply(wire::kServiceBootstrap, reply, label);
    EXPECT_TRUE(o.has_value()) << "a reply that does not open with the room's label";
    return o;
  }

  // Registers a member (create, or join when the room exists) and returns
  // its roster.
  wire::Roster Register(std::string_view label, const wire::PublicKey& key, const net::UDPAddr& from) {
    std::optional<Opened> r = Boot(from, CreateReq(label, key), label);
    // Any reject leads to a join, whatever its reason. If the join is rejected too, the type check
    // below fails.
    if (r && r->type == wire::kMsgReject) r = Boot(from, JoinReq(label, key), label);
    EXPECT_TRUE(r && (r->type == wire::kMsgCreated || r->type == wire::kMsgJoined));
    if (!r) return {};
    base::Result<wire::Roster> roster = wire::ParseRoster(r->body);
    EXPECT_TRUE(roster.has_value());
    return roster ? *roster : wire::Roster{};
  }

  struct Out {
    net::UDPAddr to;
    base::Bytes datagram;
  };
  // Sends a relay datagram; what the relay sent back, if anything.
  std::optional<Out> Relay(const net::UDPAddr& from, const base::Bytes& datagram) {
    // The relay writes into a buffer of full size, which is then cut to the returned length; a
    // length of 0 means nothing was sent.
    base::Bytes out(kRelayOutputBuffer);
    net::UDPAddr to;
    const std::size_t n = relay.Handle(from, datagram, out, &to, now);
    if (n == 0) return std::nullopt;
    out.resize(n);
    return Out{to, out};
  }

  // Binds a member and returns the bind OK it got.
  wire::BindOK Bind(std::string_view label, const wire::Roster& roster, const net::UDPAddr& from) {
    // The roster passed in is not changed. A test that wants the token from the bind OK must take
    // it from the returned value.
    std::optional<Out> o = Relay(from, BindReq(label, roster.Token));
    EXPECT_TRUE(o.has_value()) << "no bind OK";
    if (!o) return {};
    EXPECT_EQ(o->to, from);
    std::optional<Opened> m = OpenReply(wire::kServiceRelay, o->datagram, label);
    EXPECT_TRUE(m && m->type == wire::kMsgBindOK);
    if (!m) return {};
    base::Result<wire::BindOK> ok = wire::ParseBindOK(m->body);
    EXPECT_TRUE(ok.has_value());
    return ok ? *ok : wire::BindOK{};
  }

  void Advance(base::Duration d) { now = now.After(d); }

  // Members are constructed in this order. The token authority reads the lifetime from settings,
  // and both cores take rooms, tokens and settings, so those three must stay declared before them.
  Settings settings;
  TokenAuthority tokens;
  RoomTable rooms;
  BootstrapServer bootstrap;
  RelayWorker relay;
  // Both readings are constants, a time point one hour past zero and a Unix time in milliseconds,
  // so expiry times are the same on each run.
  Instant now{base::TimePoint{} + std::chrono::hours(1), 1'800'000'000'000};
};

// The two labels differ in form, "qiv-" with 32 hex digits against eight plain digits, because a
// fingerprint's prefix depends on it.
inline constexpr std::string_view kLabelA = "qiv-0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kLabelB = "87654321";

}  // namespace rendezvous::testing
