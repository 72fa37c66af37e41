// Two engines wired to each other by hand through fake transports, with a
// working tunnel between them: the world both client fuzz targets feed
// hostile datagrams into.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "client/internal/engine.h"
#include "config/config.h"
#include "support/client/fake_transport.h"
#include "tap/memory_device.h"

namespace fuzz_client {

inline constexpr std::string_view kRoom = "tq-room-fuzz";

struct World {
  std::shared_ptr<testing_support::FakeTransport> ta = std::make_shared<testing_support::FakeTransport>();
  std::shared_ptr<testing_support::FakeTransport> tb = std::make_shared<testing_support::FakeTransport>();
  std::shared_ptr<tap::MemoryDevice> da = std::make_shared<tap::MemoryDevice>("fa", 0);
  std::shared_ptr<tap::MemoryDevice> db = std::make_shared<tap::MemoryDevice>("fb", 0);
  std::shared_ptr<client::meshEngine> a, b;
  client::Key32 pa{}, pb{};
  wire::Identifier ida{}, idb{};
  std::shared_ptr<crypto::Session> a_to_b;
  crypto::HmacSha256Key room{base::AsBytes(kRoom)};
  std::uint64_t inputs = 0;  // how many inputs this world has seen
};

inline std::shared_ptr<client::meshEngine> MakeEngine(const crypto::KeyPair& key,
                                                      std::shared_ptr<client::Transport> t,
                                                      std::shared_ptr<tap::MemoryDevice> dev) {
  client::EngineSetup s;
  s.parent = base::Token::Root();
  s.cfg = config::Default();
  auto psk = s.cfg.PSK();
  s.psk = base::SecretBytes(psk->view());
  s.transport = std::move(t);
  s.roomKey = base::ToBytes(kRoom);
  s.localKey = key;
  s.dev = dev;
  s.filtered = dev;
  s.frames = std::make_shared<client::FrameQueue>();
  // Handshakes here are moved by hand, not by timers.
  s.eagerHandshake = std::nullopt;
  return std::make_shared<client::meshEngine>(std::move(s));
}

// Moves what the two engines sent to each other until both are quiet.
inline void Relay(World& w) {
  for (int round = 0; round < 8; ++round) {
    auto from_a = w.ta->Take();
    auto from_b = w.tb->Take();
    if (from_a.empty() && from_b.empty()) return;
    for (const auto& s : from_a) w.b->handleRelayPayload(s.data, w.ida);
    for (const auto& s : from_b) w.a->handleRelayPayload(s.data, w.idb);
  }
}

// Two engines with a tunnel; the rosters give each the other's address at
// 127.0.0.1:40001 / :40002 when `with_addresses`, none otherwise.
inline std::unique_ptr<World> Build(bool with_addresses) {
  auto w = std::make_unique<World>();
  auto ka = crypto::GenerateKey();
  auto kb = crypto::GenerateKey();
  if (!ka || !kb || ka->complete() || kb->complete()) std::abort();
  std::copy_n(ka->Public.begin(), 32, w->pa.begin());
  std::copy_n(kb->Public.begin(), 32, w->pb.begin());
  w->ida.fill(0xA1);
  w->idb.fill(0xB1);
  w->a = MakeEngine(*ka, w->ta, w->da);
  w->b = MakeEngine(*kb, w->tb, w->db);
  net::UDPAddr addr_a, addr_b;
  if (with_addresses) {
    addr_a = net::UDPAddr{net::IP::V4(127, 0, 0, 1), 40001};
    addr_b = net::UDPAddr{net::IP::V4(127, 0, 0, 1), 40002};
  }
  wire::Roster ra, rb;
  ra.Peers.push_back(wire::Peer{w->idb, w->pb, addr_b});
  rb.Peers.push_back(wire::Peer{w->ida, w->pa, addr_a});
  w->a->applyRoster(ra);
  w->b->applyRoster(rb);
  Relay(*w);
  auto peer = w->a->findPeer(w->pb);
  if (!peer) std::abort();
  std::lock_guard lock(peer->mu);
  w->a_to_b = peer->sess;
  if (!w->a_to_b) std::abort();
  return w;
}

}  // namespace fuzz_client
