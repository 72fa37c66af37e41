// udp_echo: the yardstick for the relay's forwarding. It reads datagrams in
// batches with the same socket layer as tq-rendezvous's relay (recvmmsg,
// then sendmmsg with runs of equal datagrams segmented by the kernel) and
// sends each straight back to its sender, unchanged: what one core moves
// when a datagram costs nothing but the system calls.
//
//   taskset -c 3 udp_echo -listen 127.0.0.1:27016 &
//   taskset -c 4-7 rendezvous_load -echo -relay 127.0.0.1:27016 -bootstrap ...
//
// The load generator still registers its members with a running bootstrap
// server; only its unicasts go to the echo loop.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/flags.h"
#include "net/address.h"
#include "net/udp.h"

namespace {

volatile std::sig_atomic_t stop = 0;
void OnSignal(int) { stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::string listen_text;
  base::FlagSet flags{"udp_echo"};
  flags.SetOutput(base::OutputTo(stderr));
  flags.String(&listen_text, "listen", "127.0.0.1:27016", "listen `address` (ip:port)");
  if (base::Error err = flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    return base::Is(err, base::ErrHelp) ? 0 : 2;
  }
  base::Result<net::UDPAddr> addr = net::ParseUDPAddr(listen_text);
  if (!addr) {
    std::fprintf(stderr, "udp_echo: the address must be numeric ip:port\n");
    return 2;
  }
  auto conn = net::UDPConn::Listen(*addr);
  if (!conn) {
    std::fprintf(stderr, "udp_echo: %s\n", std::string(conn.error().Text()).c_str());
    return 1;
  }
  (void)(*conn)->SetBuffers(4 << 20, 4 << 20);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  constexpr std::size_t kBatch = 64;
  std::vector<std::vector<std::uint8_t>> bufs(kBatch, std::vector<std::uint8_t>(2048));
  std::vector<net::Packet> packets(kBatch);
  for (std::size_t i = 0; i < kBatch; ++i) packets[i].buf = bufs[i];
  std::uint64_t echoed = 0;
  while (stop == 0) {
    (void)(*conn)->SetReadDeadline(base::Now() + std::chrono::milliseconds(200));
    auto n = (*conn)->ReadBatch(packets);
    if (!n) continue;
    std::span<const net::Packet> out(packets.data(), *n);
    while (!out.empty()) {
      auto sent = (*conn)->WriteBatch(out);
      if (!sent || *sent == 0) {
        out = out.subspan(1);  // dropped, like a relay that cannot send
        continue;
      }
      echoed += *sent;
      out = out.subspan(*sent);
    }
  }
  std::fprintf(stderr, "udp_echo: %llu datagrams echoed\n", static_cast<unsigned long long>(echoed));
  return 0;
}
