// What the relay itself spends per datagram, without sockets: a 200-byte
// unicast with the member's cached token, the same with a token whose MAC
// must be checked, a forged datagram, a bind, a batch of unicasts over
// several shards' rooms, what a change of one shard waits beside a relay
// thread, and a sync of a full room on the bootstrap side. The load generator (load_linux.cpp)
// measures the whole path through the kernel.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rendezvous/bootstrap.h"
#include "rendezvous/relay.h"
#include "wire/envelope.h"

namespace {

using namespace rendezvous;

// Each Seal and Open below is given this label as well as the payload, and Mint derives its room
// from it, so all of them must use the same string to mean the same room.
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

  // Members are built in this order: tokens reads settings, and both servers take settings, tokens
  // and rooms, so these three must stay above them.
  Settings settings;
  TokenAuthority tokens;
  RoomTable rooms;
  BootstrapServer bootstrap;
  RelayWorker relay;
  wire::Roster rosters[32];
  net::UDPAddr addrs[32];
  base::Bytes out = base::Bytes(kRelayOutputBuffer);
  // Read once and passed to every call, so no token ages during a run and reading the clock is not
  // measured.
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
  // Setup bound the roster's token and flip starts false, so this other token goes first and even
  // the first iteration switches tokens.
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
  // One flipped bit in the last byte leaves the length and everything before it as in a valid
  // datagram.
  d.back() ^= 1;
  net::UDPAddr to;
  for (auto _ : state) benchmark::DoNotOptimize(s.relay.Handle(s.addrs[0], d, s.out, &to, s.now));
}
BENCHMARK(BM_RelayForged);

void BM_RelayBind(benchmark::State& state) {
  Setup s;
  // Setup has already bound member 0 from this address, so the loop times a repeated bind, not a
  // first one.
  const base::Bytes d =
      *wire::Seal(wire::kServiceRelay, wire::kMsgBind, s.rosters[0].Token, base::AsBytes(kLabel));
  net::UDPAddr to;
  for (auto _ : state) benchmark::DoNotOptimize(s.relay.Handle(s.addrs[0], d, s.out, &to, s.now));
}
BENCHMARK(BM_RelayBind);

// A batch as a relay thread reads it: 64 unicasts of 200 bytes from rooms
// of two spread over four shards, interleaved.
struct ShardedBatch {
  static constexpr std::size_t kShards = 4, kRooms = 16, kBatch = 64;

  ShardedBatch() {
    for (std::size_t i = 0; i < kShards; ++i) {
      servers.push_back(
          std::make_unique<BootstrapServer>(rooms, tokens, settings, base::CryptoRandom, i, &sources));
    }
    base::Bytes scratch(kRelayOutputBuffer);
    std::vector<net::UDPAddr> from;
    for (std::size_t r = 0; r < kRooms; ++r) {
      const std::string label = kLabel + std::to_string(r);
      room_ids.push_back(wire::RoomID(label));
      BootstrapServer& owner = *servers[rooms.ShardOf(room_ids.back())];
      wire::Roster roster[2];
      net::UDPAddr relay_addr[2];
      for (std::uint8_t m = 0; m < 2; ++m) {
        wire::PublicKey key;
        key.fill(m);
        const net::UDPAddr boot =
            *net::ParseUDPAddr("127.0.1." + std::to_string(r) + ":" + std::to_string(2000 + m));
        relay_addr[m] = *net::ParseUDPAddr("127.0.2." + std::to_string(r) + ":" + std::to_string(3000 + m));
        base::Bytes req = m == 0 ? *wire::Seal(wire::kServiceBootstrap, wire::kMsgCreate,
                                               *wire::CreatePayload(label, key), base::AsBytes(label))
                                 : *wire::Seal(wire::kServiceBootstrap, wire::kMsgJoin,
                                               wire::JoinPayload(label, key), base::AsBytes(label));
        const base::Bytes reply = owner.Handle(boot, req, now);
        roster[m] =
            *wire::ParseRoster(wire::Open(wire::kServiceBootstrap, reply, base::AsBytes(label))->payload);
        net::UDPAddr to;
        (void)relay.Handle(
            relay_addr[m],
            *wire::Seal(wire::kServiceRelay, wire::kMsgBind, roster[m].Token, base::AsBytes(label)), scratch,
            &to, now);
      }
      for (std::uint8_t m = 0; m < 2; ++m) {
        datagrams_.push_back(*wire::Seal(wire::kServiceRelay, wire::kMsgUnicast,
                                         {roster[m].Token, roster[1 - m].Self, base::Bytes(200, 0xab)},
                                         base::AsBytes(label)));
        from.push_back(relay_addr[m]);
      }
    }
    for (std::size_t i = 0; i < kBatch; ++i) {
      base::Bytes& d = datagrams_[i % datagrams_.size()];
      in[i] = {d, d.size(), from[i % from.size()]};
      out[i].buf = out_bufs[i];
    }
  }
  bool Forward() { return relay.HandleBatch(in, out, now) == kBatch; }

  const Settings settings = Setup::Make();
  TokenAuthority tokens{Setup::Key(), settings.token_lifetime};
  RoomTable rooms{kShards};
  SourceBudget sources{{settings.bootstrap_source, settings.bootstrap_reply_bytes}};
  std::vector<std::unique_ptr<BootstrapServer>> servers;
  RelayWorker relay{rooms, tokens, settings};
  const Instant now = Instant::Current();
  std::vector<wire::Identifier> room_ids;
  std::vector<base::Bytes> datagrams_;
  std::vector<net::Packet> in = std::vector<net::Packet>(kBatch), out = std::vector<net::Packet>(kBatch);
  std::vector<base::Bytes> out_bufs = std::vector<base::Bytes>(kBatch, base::Bytes(kRelayOutputBuffer));
};

// The shards' locks and the sorting by shard are part of what is measured.
void BM_RelayBatchOverShards(benchmark::State& state) {
  ShardedBatch s;
  for (auto _ : state) {
    if (!s.Forward()) {
      state.SkipWithError("a datagram was not forwarded");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ShardedBatch::kBatch));
}
BENCHMARK(BM_RelayBatchOverShards);

// What a bootstrap thread's change of its shard waits while a relay thread
// forwards batches over every shard without pause: the time to take and
// give back one shard's write lock, between stretches of other work (as a
// bootstrap thread changes its shard only now and then). Needs two cores.
void BM_ShardWriteBesideRelay(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  ShardedBatch s;
  std::atomic<bool> stop{false};
  std::thread relay([&] {
    while (!stop.load(std::memory_order_relaxed)) (void)s.Forward();
  });
  const wire::Identifier& room = s.room_ids.front();
  for (auto _ : state) {
    const Clock::time_point idle_until = Clock::now() + std::chrono::microseconds(20);
    while (Clock::now() < idle_until) {
    }
    const Clock::time_point start = Clock::now();
    {
      RoomTable::WriteLock lock(s.rooms, room);
      benchmark::DoNotOptimize(&lock);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  stop = true;
  relay.join();
}
BENCHMARK(BM_ShardWriteBesideRelay)->UseManualTime();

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
