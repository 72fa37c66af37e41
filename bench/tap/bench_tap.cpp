// Cost of the frame path: the filter's decision for the frames a game and
// Windows typically send, the filtered write into the in-memory device, and
// on Linux (as root) the kernel device's write and read of one frame, in a
// network namespace of the benchmark's own.
#include <benchmark/benchmark.h>

#include <vector>

#include "support/tap/frames.h"
#include "tap/filter.h"
#include "tap/memory_device.h"

#if defined(__linux__)
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tap/open.h"
#endif

namespace {

using base::Bytes;

constexpr taptest::IP4 kA = {10, 88, 0, 2};
constexpr taptest::IP4 kB = {10, 88, 0, 3};

Bytes Frame(int kind) {
  switch (kind) {
    case 0:
      return taptest::UDPFrame(kA, 50000, {255, 255, 255, 255}, 8086, Bytes(200, 0x55));
    case 1:
      return taptest::UDPFrame(kA, 137, {10, 88, 0, 255}, 137, Bytes(50, 0));
    case 2:
      return taptest::TCPFrame(kA, 50000, kB, 445);
    case 3:
      return taptest::ARPFrame(1, taptest::kPeerMAC, kA, kB);
    default:
      return taptest::Ethernet(taptest::kBroadcastMAC, taptest::kPeerMAC, taptest::kEthIPv6, Bytes(60, 0));
  }
}

const char* const kKinds[] = {"game_broadcast", "netbios", "tcp_smb", "arp", "ipv6"};

void BM_FilterAllow(benchmark::State& state) {
  const tap::Filter filter = tap::NewFilter({8086, 8088});
  const Bytes frame = Frame(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(filter.Allow(frame));
  state.SetLabel(kKinds[state.range(0)]);
}
BENCHMARK(BM_FilterAllow)->DenseRange(0, 4);

// The in-memory device keeps a copy of every written frame: one allocation.
void BM_FilteredMockWrite(benchmark::State& state) {
  tap::MemoryDevice mock("tq0", 0);
  tap::Filtered filtered(mock, tap::NewFilter({8086}));
  const Bytes frame = Frame(0);
  const base::Token token;
  for (auto _ : state) benchmark::DoNotOptimize(filtered.WriteFrame(token, frame));
}
BENCHMARK(BM_FilteredMockWrite);

#if defined(__linux__)

// UDP payload sizes: a small game datagram, and the largest that fits the
// device's MTU of 1400 with its IPv4 and UDP headers.
void PayloadSizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(1350); }

// One namespace for the whole run, entered before the first device.
bool EnterNamespace(benchmark::State& state) {
  static const bool entered = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
  if (!entered) state.SkipWithError("needs root and a network namespace of its own");
  return entered;
}

std::unique_ptr<tap::Device> OpenDevice(benchmark::State& state) {
  auto dev = tap::OpenLinux(tap::Config{"tqbench0", "10.88.0.1/24", 1400});
  if (!dev) {
    state.SkipWithError(dev.err().String().c_str());
    return nullptr;
  }
  return std::move(*dev);
}

// A frame addressed to another host's MAC: the kernel takes it and drops it
// at once, so this is the cost of handing one frame over.
void BM_LinuxWriteFrame(benchmark::State& state) {
  if (!EnterNamespace(state)) return;
  auto dev = OpenDevice(state);
  if (!dev) return;
  const Bytes frame = taptest::UDPFrame(
      kA, 50000, kB, 8086, Bytes(static_cast<std::size_t>(state.range(0)), 1), {0x02, 0, 0, 0, 0, 0x99});
  const base::Token token;
  for (auto _ : state) {
    if (base::Error err = dev->WriteFrame(token, frame)) {
      state.SkipWithError(err.String().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_LinuxWriteFrame)->Apply(PayloadSizes);

// Frames sent out of the interface through a packet socket, read back with
// ReadFrame in batches: the time per frame includes the packet socket's
// send.
void BM_LinuxReadFrame(benchmark::State& state) {
  if (!EnterNamespace(state)) return;
  auto dev = OpenDevice(state);
  if (!dev) return;
  const int s = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(::if_nametoindex("tqbench0"));
  to.sll_halen = 6;
  const Bytes frame =
      taptest::UDPFrame(kA, 50000, kB, 8086, Bytes(static_cast<std::size_t>(state.range(0)), 1));
  constexpr int kBatch = 64;
  // Bounds a run whose frames never arrive; a healthy run ends long before.
  const base::Token token = base::Token::Root().WithTimeout(std::chrono::seconds(60));
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (::sendto(s, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        state.SkipWithError("packet socket send failed");
        break;
      }
    }
    for (int i = 0; i < kBatch; ++i) {
      auto got = dev->ReadFrame(token);
      if (!got) {
        state.SkipWithError(got.err().String().c_str());
        break;
      }
      benchmark::DoNotOptimize(got);
    }
  }
  ::close(s);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_LinuxReadFrame)->Apply(PayloadSizes);

#endif

}  // namespace
