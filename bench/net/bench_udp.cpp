// Datagrams per second through 127.0.0.1 on one thread: one WriteTo and one
// ReadFrom per datagram, against WriteBatch and ReadBatch of a burst (the
// relay server's hot path; recvmmsg/sendmmsg on Linux). The figures include
// the kernel's loopback path, which dominates; what the batch saves is the
// per-datagram system call and the socket layer's own bookkeeping.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "net/udp.h"

namespace {

struct Pair {
  std::unique_ptr<net::UDPConn> tx;
  std::unique_ptr<net::UDPConn> rx;

  Pair() {
    const net::UDPAddr lo{net::IP::V4(127, 0, 0, 1), 0};
    tx = std::move(*net::UDPConn::Listen(lo));
    rx = std::move(*net::UDPConn::Listen(lo));
    (void)rx->SetBuffers(4 << 20, 0);
    (void)tx->SetBuffers(0, 4 << 20);
  }
};

void BM_OneAtATime(benchmark::State& state) {
  Pair p;
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> out(size, 0xAB), in(2048);
  const net::UDPAddr to = p.rx->LocalAddr();
  net::UDPAddr from;
  for (auto _ : state) {
    if (p.tx->WriteTo(out, to)) state.SkipWithError("write");
    auto n = p.rx->ReadFrom(in, &from);
    if (!n) state.SkipWithError("read");
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_OneAtATime)->Arg(64)->Arg(1200);

void BM_Batch(benchmark::State& state) {
  Pair p;
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::size_t burst = static_cast<std::size_t>(state.range(1));
  std::vector<std::vector<std::uint8_t>> out(burst, std::vector<std::uint8_t>(size, 0xAB));
  std::vector<std::vector<std::uint8_t>> in(burst, std::vector<std::uint8_t>(2048));
  std::vector<net::Packet> tx_packets, rx_packets;
  for (std::size_t i = 0; i < burst; ++i) {
    tx_packets.push_back(net::Packet{out[i], size, p.rx->LocalAddr()});
    rx_packets.push_back(net::Packet{in[i], 0, {}});
  }
  std::int64_t read_calls = 0;
  for (auto _ : state) {
    std::span<const net::Packet> rest(tx_packets);
    while (!rest.empty()) {
      auto sent = p.tx->WriteBatch(rest);
      if (!sent) {
        state.SkipWithError("write");
        break;
      }
      rest = rest.subspan(*sent);
    }
    std::size_t got = 0;
    while (got < burst) {
      auto n = p.rx->ReadBatch(std::span(rx_packets).subspan(got));
      if (!n) {
        state.SkipWithError("read");
        break;
      }
      got += *n;
      ++read_calls;
    }
  }
  state.counters["per_read"] =
      benchmark::Counter(static_cast<double>(state.iterations() * static_cast<std::int64_t>(burst)) /
                         static_cast<double>(read_calls));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(burst));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(burst * size));
}
BENCHMARK(BM_Batch)->Args({64, 32})->Args({1200, 32})->Args({1200, 64});

}  // namespace
