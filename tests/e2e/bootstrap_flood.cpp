// One member that floods the bootstrap server with heartbeats, for the
// end-to-end check of many members behind one address (crowd_checks.sh):
// it joins the room from its own socket as any member would, then sends
// heartbeats at a fixed rate and counts the rosters that come back, so the
// script can see how much of a flood the server lets through from one
// source while the real members go on syncing.
//
//   tq-bootstrap-flood HOST:PORT ROOM RATE SECONDS
//
// Prints one line: "joined=0|1 sent=N answered=M seconds=S"; it leaves the
// room before it ends. Exit status 0 once joined, 1 when the join got no
// answer, 2 on bad arguments.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "base/time.h"
#include "crypto/keys.h"
#include "net/udp.h"
#include "wire/constants.h"
#include "wire/envelope.h"
#include "wire/messages.h"
#include "wire/room.h"

namespace {

using namespace std::chrono_literals;

// Join attempts, each waiting this long: the same patience as a member's
// registration, bounded.
constexpr int kJoinAttempts = 10;
constexpr auto kJoinWait = 500ms;
// Replies still in flight when the flood ends.
constexpr auto kDrainWait = 300ms;

std::optional<wire::Identifier> Join(net::UDPConn& conn, const std::string& label,
                                     const wire::PublicKey& key) {
  auto request = wire::Seal(wire::kServiceBootstrap, wire::kMsgJoin, wire::JoinPayload(label, key),
                            base::AsBytes(label));
  if (!request) return std::nullopt;
  base::Bytes buf(wire::kReceiveBufferSize);
  for (int attempt = 0; attempt < kJoinAttempts; ++attempt) {
    if (conn.Write(*request)) return std::nullopt;
    const auto deadline = base::Now() + kJoinWait;
    while (base::Now() < deadline) {
      (void)conn.SetReadDeadline(deadline);
      auto n = conn.Read(buf);
      if (!n) break;
      auto m = wire::Open(wire::kServiceBootstrap, base::ByteView(buf.data(), *n), base::AsBytes(label));
      if (!m || (m->type != wire::kMsgJoined && m->type != wire::kMsgCreated)) continue;
      if (auto roster = wire::ParseRoster(m->payload)) return roster->Self;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: tq-bootstrap-flood HOST:PORT ROOM RATE SECONDS\n");
    return 2;
  }
  const double rate = std::atof(argv[3]);
  const double seconds = std::atof(argv[4]);
  if (rate <= 0 || rate > 100000 || seconds <= 0 || seconds > 600) {
    std::fprintf(stderr, "tq-bootstrap-flood: RATE must be in (0, 100000] and SECONDS in (0, 600]\n");
    return 2;
  }
  auto server = net::ResolveUDP4(argv[1]);
  if (!server) {
    std::fprintf(stderr, "tq-bootstrap-flood: %s: %s\n", argv[1], std::string(server.error().Text()).c_str());
    return 2;
  }
  auto conn = net::UDPConn::Dial(*server);
  if (!conn) {
    std::fprintf(stderr, "tq-bootstrap-flood: %s\n", std::string(conn.error().Text()).c_str());
    return 1;
  }
  const std::string label = wire::ServerRoom(argv[2]);
  auto pair = crypto::GenerateKey();
  if (!pair) return 1;
  wire::PublicKey key{};
  std::copy_n(pair->Public.begin(), key.size(), key.begin());

  const auto self = Join(**conn, label, key);
  if (!self) {
    std::printf("joined=0 sent=0 answered=0 seconds=0\n");
    return 1;
  }
  auto heartbeat = wire::Seal(wire::kServiceBootstrap, wire::kMsgHeartbeat, wire::PeerPayload(label, *self),
                              base::AsBytes(label));
  if (!heartbeat) return 1;

  std::atomic<bool> done{false};
  std::atomic<long> answered{0};
  std::thread reader([&] {
    base::Bytes buf(wire::kReceiveBufferSize);
    while (!done) {
      (void)(*conn)->SetReadDeadline(base::Now() + 100ms);
      auto n = (*conn)->Read(buf);
      if (!n) continue;
      auto m = wire::Open(wire::kServiceBootstrap, base::ByteView(buf.data(), *n), base::AsBytes(label));
      if (m && m->type == wire::kMsgHeartbeatRoster) ++answered;
    }
  });

  const auto start = base::Now();
  const auto gap = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(1.0 / rate));
  const auto count = static_cast<long>(rate * seconds);
  long sent = 0;
  for (long i = 0; i < count; ++i) {
    if (!(*conn)->Write(*heartbeat)) ++sent;
    std::this_thread::sleep_until(start + (i + 1) * gap);
  }
  const double took = std::chrono::duration<double>(base::Now() - start).count();
  std::this_thread::sleep_for(kDrainWait);
  done = true;
  reader.join();

  if (auto leave = wire::Seal(wire::kServiceBootstrap, wire::kMsgLeave, wire::PeerPayload(label, *self),
                              base::AsBytes(label))) {
    (void)(*conn)->Write(*leave);
  }
  std::printf("joined=1 sent=%ld answered=%ld seconds=%.2f\n", sent, answered.load(), took);
  return 0;
}
