// Shared set-up of the rendezvous fuzz targets: a room table with one room of
// a few members, so that inputs sealed with the room's label (the harness
// seals them, a fuzzer could not forge a MAC) reach the deep paths.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "rendezvous/bootstrap.h"
#include "rendezvous/relay.h"
#include "wire/envelope.h"
#include "wire/messages.h"

namespace rendezvous::fuzzing {

inline const std::string kLabel = "qiv-00112233445566778899aabbccddeeff";

inline void Check(bool ok) {
  if (!ok) std::abort();
}

struct Harness {
  Harness()
      : settings(Make()),
        tokens(Secret(), settings.token_lifetime),
        bootstrap(rooms, tokens, settings, Counter()),
        relay(rooms, tokens, settings) {
    for (std::uint8_t i = 1; i <= 3; ++i) {
      wire::PublicKey key;
      key.fill(i);
      net::UDPAddr from = *net::ParseUDPAddr("127.0.0.1:" + std::to_string(1000 + i));
      const std::uint8_t type = i == 1 ? wire::kMsgCreate : wire::kMsgJoin;
      base::Bytes body = i == 1 ? *wire::CreatePayload(kLabel, key) : wire::JoinPayload(kLabel, key);
      base::Bytes reply = bootstrap.Handle(
          from, *wire::Seal(wire::kServiceBootstrap, type, body, base::AsBytes(kLabel)), now);
      base::Result<wire::Message> m = wire::Open(wire::kServiceBootstrap, reply, base::AsBytes(kLabel));
      Check(m.has_value());
      base::Result<wire::Roster> r = wire::ParseRoster(m->payload);
      Check(r.has_value());
      members[i - 1] = *r;
      base::Bytes out(kRelayOutputBuffer);
      net::UDPAddr to;
      Check(relay.Handle(from,
                         *wire::Seal(wire::kServiceRelay, wire::kMsgBind, r->Token, base::AsBytes(kLabel)),
                         out, &to, now) > 0);
    }
  }

  static Settings Make() {
    Settings s = Settings::Defaults();
    s.max_rooms = 64;
    s.max_members = 8;
    // Rate limits high enough that the fuzzer explores the rest.
    s.bootstrap_source = s.bootstrap_room = s.bootstrap_reply_bytes = {1e12, 1e12};
    s.relay_source = s.relay_room = s.relay_room_bytes = {1e12, 1e12};
    return s;
  }
  static rendezvous::Secret Secret() {
    rendezvous::Secret s;
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
    return s;
  }
  static base::RandomSource Counter() {
    auto n = std::make_shared<std::uint64_t>(0);
    return [n](base::MutableByteView out) -> base::Error {
      std::fill(out.begin(), out.end(), 0);
      base::PutU64BE(out.data(), ++*n);
      return {};
    };
  }

  Settings settings;
  TokenAuthority tokens;
  RoomTable rooms;
  BootstrapServer bootstrap;
  RelayWorker relay;
  wire::Roster members[3];
  Instant now{base::TimePoint{} + std::chrono::hours(1), 1'800'000'000'000};
};

}  // namespace rendezvous::fuzzing
