// What the relay itself spends per datagram, without sockets: a 200-byte
// unicast with the member's cached token, the same with a token whose MAC
// must be checked, a forged datagram, a bind, and a sync of a full room on
// the bootstrap side. The load generator (load_linux.cpp) measures the whole
// path through the kernel.
#include <benchmark/benchmark.h>

#include <string>

#include "rendezvous/bootstrap.h"
#include "rendezvous/relay.h"
#include "wire/envelope.h"

namespace {

using namespace rendezvous;

const std::string kLabel = "qiv-0123456789abcdef0123456789abcdef";

struct Setup {
  Setup()
      : settings(Make()),
        tokens(Key(), settings.token_lifetime),
        bootstrap(rooms, tokens, settings),
        relay(rooms, tokens, settings) {
    for (std::uint8_t i = 0; i < 32; ++i) {
      wire::PublicKey key;
      key.fill(i);
      addrs[i] = *net::ParseUDPAddr("127.0.0.1:" + std::to_string(2000 + i));
      base::Bytes req = i == 0 ? *wire::Seal(wire::kServiceBootstrap, wire::kMsgCreate,
                                             *wire::CreatePayload(kLabel, key), base::AsBytes(kLabel))
                               : *wire::Seal(wire::kServiceBootstrap, wire::kMsgJoin,
                                             wire::JoinPayload(kLabel, key), base::AsBytes(kLabel));
      base::Bytes reply = bootstrap.Handle(addrs[i], req, now);
      rosters[i] =
          *wire::ParseRoster(wire::Open(wire::kServiceBootstrap, reply, base::AsBytes(kLabel))->payload);
      net::UDPAddr to;
      (void)relay.Handle(
          addrs[i], *wire::Seal(wire::kServiceRelay, wire::kMsgBind, rosters[i].Token, base::AsBytes(kLabel)),
          out, &to, now);
    }
  }
  static Settings Make() {
    Settings s = Settings::Defaults();
    s.bootstrap_source = s.bootstrap_member = s.bootstrap_room = s.bootstrap_reply_bytes = {1e15, 1e15};
    s.relay_source = s.relay_room = s.relay_room_bytes = {1e15, 1e15};
    return s;
  }
  static rendezvous::Secret Key() {
    rendezvous::Secret s;
    s[0] = 1;
    return s;
  }
  base::Bytes Unicast(const wire::RelayToken& token, std::size_t size) {
    return *wire::Seal(wire::kServiceRelay, wire::kMsgUnicast,
                       {token, rosters[1].Self, base::Bytes(size, 0xab)}, base::AsBytes(kLabel));
  }

  Settings settings;
  TokenAuthority tokens;
  RoomTable rooms;
  BootstrapServer bootstrap;
  RelayWorker relay;
  wire::Roster rosters[32];
  net::UDPAddr addrs[32];
  base::Bytes out = base::Bytes(kRelayOutputBuffer);
  Instant now = Instant::Current();
};

void BM_RelayUnicastCachedToken(benchmark::State& state) {
  Setup s;
  const base::Bytes d = s.Unicast(s.rosters[0].Token, static_cast<std::size_t>(state.range(0)));
  net::UDPAddr to;
  for (auto _ : state) benchmark::DoNotOptimize(s.relay.Handle(s.addrs[0], d, s.out, &to, s.now));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelayUnicastCachedToken)->Arg(200)->Arg(1400);

// Two tokens of the same member alternate, so every datagram checks a MAC.
void BM_RelayUnicastTokenChecked(benchmark::State& state) {
  Setup s;
  const base::Bytes d1 = s.Unicast(s.rosters[0].Token, 200);
  const base::Bytes d2 = s.Unicast(
      s.tokens.Mint(wire::RoomID(kLabel), s.rosters[0].Self, s.now.After(std::chrono::seconds(1))), 200);
  net::UDPAddr to;
  bool flip = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.relay.Handle(s.addrs[0], flip ? d1 : d2, s.out, &to, s.now));
    flip = !flip;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelayUnicastTokenChecked);

void BM_RelayForged(benchmark::State& state) {
  Setup s;
  base::Bytes d = s.Unicast(s.rosters[0].Token, 200);
  d.back() ^= 1;
  net::UDPAddr to;
  for (auto _ : state) benchmark::DoNotOptimize(s.relay.Handle(s.addrs[0], d, s.out, &to, s.now));
}
BENCHMARK(BM_RelayForged);

void BM_RelayBind(benchmark::State& state) {
  Setup s;
  const base::Bytes d =
      *wire::Seal(wire::kServiceRelay, wire::kMsgBind, s.rosters[0].Token, base::AsBytes(kLabel));
  net::UDPAddr to;
  for (auto _ : state) benchmark::DoNotOptimize(s.relay.Handle(s.addrs[0], d, s.out, &to, s.now));
}
BENCHMARK(BM_RelayBind);

void BM_BootstrapSyncFullRoom(benchmark::State& state) {
  Setup s;
  const base::Bytes d = *wire::Seal(wire::kServiceBootstrap, wire::kMsgSync,
                                    wire::PeerPayload(kLabel, s.rosters[0].Self), base::AsBytes(kLabel));
  // Every answer must be the roster: a limit that refused the sync would
  // measure the cost of a drop instead.
  for (auto _ : state) {
    const base::Bytes reply = s.bootstrap.Handle(s.addrs[0], d, s.now);
    if (reply.empty()) {
      state.SkipWithError("the sync was not answered");
      break;
    }
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BootstrapSyncFullRoom);

}  // namespace
