// tq-tap-bridge: the Linux end of the test device of the Windows test builds
// (TQ_TEST_DEVICE=udp:127.0.0.1:PORT, tests/support/tap/udp_test_device.h).
// It makes a kernel TAP device with an address and carries every frame
// between it and the one program that sends it datagrams on the loopback
// port, so that the test build of tq-vivuro.exe under Wine is a member of
// a room whose frames the namespace's own tools (ping, the LAN helper,
// iperf3) see on a real device.
//
//   tq-tap-bridge NAME CIDR MTU 127.0.0.1:PORT
//
// Runs until SIGINT or SIGTERM; logs "tap bridge ready" once the device and
// the port exist. The program behind the port is whoever sent the latest
// datagram. Datagrams shorter than an Ethernet header are the device's
// announcements: 4 address bytes and a prefix length move the TAP device's
// address to that one (the desktop program's game room takes its address
// from the room, after it has started).
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/format.h"
#include "base/log.h"
#include "net/udp.h"
#include "support/tap/udp_test_device.h"
#include "tap/constants.h"
#include "tap/open.h"

namespace {
constexpr std::size_t kAnnounceSize = tap::kTestDeviceAnnounceSize;
constexpr std::size_t kEthHeader = tap::kEthHeaderSize;
}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: tq-tap-bridge NAME CIDR MTU 127.0.0.1:PORT\n");
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto listen = net::ParseUDPAddr(argv[4]);
  if (!listen || !listen->ip.IsLoopback()) {
    std::fprintf(stderr, "tq-tap-bridge: %s is not a loopback address and port\n", argv[4]);
    return 2;
  }
  auto dev = tap::OpenLinux(tap::Config{argv[1], argv[2], std::stoll(argv[3])});
  if (!dev) {
    std::fprintf(stderr, "tq-tap-bridge: %s\n", std::string(dev.error().Text()).c_str());
    return 1;
  }
  auto conn = net::UDPConn::Listen(*listen);
  if (!conn) {
    std::fprintf(stderr, "tq-tap-bridge: %s\n", std::string(conn.error().Text()).c_str());
    return 1;
  }
  (void)(*conn)->SetBuffers(1 << 21, 1 << 21);
  base::ScopedCancel stop;
  std::mutex peer_mu;  // guards peer
  net::UDPAddr peer;
  std::atomic<std::uint64_t> to_device{0};
  std::atomic<std::uint64_t> to_program{0};

  std::thread device_to_program([&] {
    while (!stop.token().Cancelled()) {
      auto frame = (*dev)->ReadFrame(stop.token());
      if (!frame) break;
      net::UDPAddr to;
      {
        std::lock_guard lock(peer_mu);
        to = peer;
      }
      if (to.valid() && (*conn)->WriteTo(*frame, to).ok()) ++to_program;
    }
  });
  std::thread program_to_device([&] {
    std::vector<std::uint8_t> buf(65536);
    std::string current_cidr = argv[2];
    while (!stop.token().Cancelled()) {
      net::UDPAddr from;
      auto n = (*conn)->ReadFrom(buf, &from, stop.token());
      if (!n) {
        if (base::Is(n.error(), net::ErrTimeout)) continue;
        break;
      }
      if (!from.ip.IsLoopback()) continue;
      {
        std::lock_guard lock(peer_mu);
        peer = from;
      }
      if (*n == kAnnounceSize) {
        const std::string cidr = base::Format("%d.%d.%d.%d/%d", buf[0], buf[1], buf[2], buf[3], buf[4]);
        if (cidr != current_cidr) {
          if (base::Error err = tap::SetCIDR(**dev, cidr)) {
            base::log::Warn("tap bridge cannot move the address", {{"cidr", cidr}, {"err", err}});
          } else {
            current_cidr = cidr;
          }
        }
        continue;
      }
      if (*n >= kEthHeader && (*dev)->WriteFrame(stop.token(), {buf.data(), *n}).ok()) ++to_device;
    }
  });
  base::log::Info("tap bridge ready",
                  {{"name", (*dev)->Name()}, {"cidr", argv[2]}, {"port", listen->ToString()}});

  int sig = 0;
  sigwait(&stop_signals, &sig);
  stop.Cancel();
  (void)(*conn)->Close();
  (void)(*dev)->Close();
  device_to_program.join();
  program_to_device.join();
  base::log::Info("tap bridge stopped", {{"to_device", to_device.load()}, {"to_program", to_program.load()}});
  return 0;
}
