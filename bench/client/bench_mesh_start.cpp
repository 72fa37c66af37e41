// How fast two members of a room get a tunnel, and then the direct path, in
// one process against our rendezvous service on 127.0.0.1, as the desktop
// program runs a room (address slots, the peer list). One member is in the
// room and waiting; the measured time starts when the second member's
// RunWithOptions is called and ends when both sides have logged "mesh peer
// encrypted tunnel UP". Both key orders are measured: when the member that
// waits has the smaller key, the handshake is its turn, and it hears of the
// newcomer only at its next sync.
//
// Counters per iteration (averaged): direct_first_ms from the later of the
// two tunnel records to the first "upgraded peer to Direct UDP P2P" (the
// first authentic direct datagram either side received), direct_both_ms to
// the second.
//
//   bench_mesh --benchmark_filter=TunnelUp
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "client/client.h"
#include "client/internal/payload.h"
#include "config/config.h"
#include "crypto/keys.h"
#include "rendezvous/service.h"
#include "tap/memory_device.h"

namespace {

using namespace std::chrono_literals;

// Notes when the records of interest arrive, by the peer they name.
class Clock final : public base::log::Sink {
 public:
  bool Enabled(base::log::Level level) const override { return level >= base::log::Level::kInfo; }
  void Write(const base::log::Record& r) override {
    if (r.message != client::kLogTunnelUp && r.message != client::kLogDirectUpgraded) return;
    const base::TimePoint now = base::Now();
    std::lock_guard lock(mu_);
    auto& seen = r.message == client::kLogTunnelUp ? up_ : direct_;
    seen.emplace(r.Get("peer").value_or(""), now);
    changed_.notify_all();
  }
  // The time by which both labels were seen in `which`, if they are within
  // `bound`.
  std::optional<base::TimePoint> WaitBoth(bool tunnel, const std::string& x, const std::string& y,
                                          base::Duration bound) {
    std::unique_lock lock(mu_);
    auto& seen = tunnel ? up_ : direct_;
    if (!changed_.wait_for(lock, bound, [&] { return seen.contains(x) && seen.contains(y); }))
      return std::nullopt;
    return std::max(seen[x], seen[y]);
  }
  std::optional<base::TimePoint> First(bool tunnel) {
    std::lock_guard lock(mu_);
    auto& seen = tunnel ? up_ : direct_;
    std::optional<base::TimePoint> first;
    for (const auto& [peer, at] : seen) {
      if (!first || at < *first) first = at;
    }
    return first;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, base::TimePoint> up_;
  std::map<std::string, base::TimePoint> direct_;
};

struct Member {
  config::Config cfg;
  client::RunOptions opts;
  base::ScopedCancel stop;
  std::thread thread;
  std::string label;
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;
  base::TimePoint called{};

  Member(const rendezvous::Service& service, const std::string& room, const crypto::KeyPair& key, int host) {
    cfg = config::Default();
    cfg.Bootstrap.Address = service.BootstrapAddr().ToString();
    cfg.Relay.Address = service.RelayAddr().ToString();
    cfg.Identity.Room = room;
    cfg.Identity.StaticPrivate = base::HexEncode(key.Private.view());
    cfg.TAP.CIDR = "10.88.0." + std::to_string(host) + "/24";
    cfg.AutoRole = true;
    client::Key32 pub{};
    std::copy_n(key.Public.begin(), pub.size(), pub.begin());
    label = client::pubHex(pub);
    opts.DeviceFactory = [](const tap::Config& c) -> base::Result<std::unique_ptr<tap::Device>> {
      return std::unique_ptr<tap::Device>(
          std::make_unique<tap::MemoryDevice>(c.Name, static_cast<int>(c.MTU)));
    };
    opts.OnPeers = [](const std::vector<client::PeerSnapshot>&) {};
    opts.OnStatus = [this](client::Status s) {
      if (s != client::StatusWaiting) return;
      std::lock_guard lock(mu);
      waiting = true;
      cv.notify_all();
    };
  }
  void Start() {
    thread = std::thread([this] {
      {
        std::lock_guard lock(mu);
        called = base::Now();
      }
      (void)client::RunWithOptions(stop.token(), cfg, opts);
    });
  }
  bool WaitRegistered(base::Duration bound) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [&] { return waiting; });
  }
  base::TimePoint Called() {
    std::lock_guard lock(mu);
    return called;
  }
  ~Member() {
    stop.Cancel();
    if (thread.joinable()) thread.join();
  }
};

double Ms(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Argument 0: the waiting member's key sorts first (its turn to start);
// 1: the newcomer's key sorts first.
void TunnelUp(benchmark::State& state) {
  const bool newcomer_first = state.range(0) == 1;
  auto clock = std::make_shared<Clock>();
  const std::shared_ptr<base::log::Sink> previous = base::log::GetSink();
  base::log::SetSink(clock);
  double direct_first = 0, direct_both = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rendezvous::Settings s = rendezvous::Settings::Defaults();
    s.bootstrap_listen = *net::ParseUDPAddr("127.0.0.1:0");
    s.relay_listen = *net::ParseUDPAddr("127.0.0.1:0");
    s.relay_threads = 1;
    auto service = std::make_unique<rendezvous::Service>(s);
    if (service->Start()) {
      state.SkipWithError("rendezvous service did not start");
      break;
    }
    auto k1 = crypto::GenerateKey();
    auto k2 = crypto::GenerateKey();
    if (!k1 || !k2 || k1->complete() || k2->complete()) {
      state.SkipWithError("no keys");
      break;
    }
    if ((k1->Public < k2->Public) == newcomer_first) std::swap(*k1, *k2);
    const std::string room = "bench-room-" + std::to_string(n);
    auto waiting = std::make_unique<Member>(*service, room, *k1, 1);
    auto newcomer = std::make_unique<Member>(*service, room, *k2, 2);
    waiting->Start();
    if (!waiting->WaitRegistered(10s)) {
      state.SkipWithError("first member did not register");
      break;
    }
    state.ResumeTiming();

    newcomer->Start();
    auto up = clock->WaitBoth(true, waiting->label, newcomer->label, 10s);
    if (!up) {
      state.SkipWithError("no tunnel within 10 s");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*up - newcomer->Called()).count());
    auto both_direct = clock->WaitBoth(false, waiting->label, newcomer->label, 10s);
    auto first_direct = clock->First(false);
    if (!both_direct || !first_direct) {
      state.SkipWithError("no direct path within 10 s");
      break;
    }
    direct_first += Ms(*first_direct - *up);
    direct_both += Ms(*both_direct - *up);
    ++n;

    state.PauseTiming();
    newcomer.reset();
    waiting.reset();
    service.reset();
    base::log::SetSink(clock = std::make_shared<Clock>());
    state.ResumeTiming();
  }
  base::log::SetSink(previous);
  if (n > 0) {
    state.counters["direct_first_ms"] = direct_first / n;
    state.counters["direct_both_ms"] = direct_both / n;
  }
}
BENCHMARK(TunnelUp)
    ->ArgName("newcomer_key_first")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
