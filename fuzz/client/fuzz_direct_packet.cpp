// Datagrams that reach the relay client's socket straight from anywhere,
// fed to a live engine that has a tunnel with one peer. The first byte picks
// the road: 0 hands the rest to handleDirectPacket as it is, from a source
// port the second byte picks; 1 builds a probe with a valid room
// authenticator from the rest (type, nonce, and whether the sender is the
// real peer, the local key or a stranger), so the probe rules see
// authentic probes of every kind; 2 seals the rest under the established
// session as a 0xD3 datagram. Every few inputs the maintenance tick runs.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "client/internal/engine.h"
#include "config/config.h"
#include "support/client/fake_transport.h"
#include "tap/mock.h"

namespace {

constexpr std::string_view kRoom = "tq-room-fuzz";

struct World {
  std::shared_ptr<testing_support::FakeTransport> ta = std::make_shared<testing_support::FakeTransport>();
  std::shared_ptr<testing_support::FakeTransport> tb = std::make_shared<testing_support::FakeTransport>();
  std::shared_ptr<tap::Mock> da = std::make_shared<tap::Mock>("fa", 0);
  std::shared_ptr<tap::Mock> db = std::make_shared<tap::Mock>("fb", 0);
  std::shared_ptr<client::meshEngine> a, b;
  client::Key32 pa{}, pb{};
  wire::Identifier ida{}, idb{};
  std::shared_ptr<crypto::Session> a_to_b;
  crypto::HmacSha256Key room{base::AsBytes(kRoom)};
  std::uint64_t inputs = 0;
};

std::shared_ptr<client::meshEngine> Make(const crypto::KeyPair& key, std::shared_ptr<client::Transport> t,
                                         std::shared_ptr<tap::Mock> dev) {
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
  s.eagerHandshake = std::nullopt;
  return std::make_shared<client::meshEngine>(std::move(s));
}

void Relay(World& w) {
  for (int round = 0; round < 8; ++round) {
    auto from_a = w.ta->Take();
    auto from_b = w.tb->Take();
    if (from_a.empty() && from_b.empty()) return;
    for (const auto& s : from_a) w.b->handleRelayPayload(s.data, w.ida);
    for (const auto& s : from_b) w.a->handleRelayPayload(s.data, w.idb);
  }
}

std::unique_ptr<World> Build() {
  auto w = std::make_unique<World>();
  auto ka = crypto::GenerateKey();
  auto kb = crypto::GenerateKey();
  if (!ka || !kb || ka->complete() || kb->complete()) std::abort();
  std::copy_n(ka->Public.begin(), 32, w->pa.begin());
  std::copy_n(kb->Public.begin(), 32, w->pb.begin());
  w->ida.fill(0xA1);
  w->idb.fill(0xB1);
  w->a = Make(*ka, w->ta, w->da);
  w->b = Make(*kb, w->tb, w->db);
  const net::UDPAddr addr_a{net::IP::V4(127, 0, 0, 1), 40001};
  const net::UDPAddr addr_b{net::IP::V4(127, 0, 0, 1), 40002};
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::unique_ptr<World> world = Build();
  if (size < 2) return 0;
  if (world->b->roomDeleted()) world = Build();
  World& w = *world;
  const net::UDPAddr from{net::IP::V4(127, 0, 0, 1), static_cast<std::uint16_t>(40000 + data[1] % 4)};
  const base::ByteView rest(data + 2, size - 2);
  switch (data[0] % 3) {
    case 0:
      w.b->handleDirectPacket(from, rest);
      break;
    case 1: {
      if (rest.size() < 10) break;
      const std::uint8_t type = rest[0] % 2 == 0 ? client::kDirectProbeRequest : client::kDirectProbeReply;
      const std::uint64_t nonce = base::U64BE(rest.data() + 1);
      client::Key32 sender = w.pa;
      if (rest[9] % 3 == 1) sender = w.pb;
      if (rest[9] % 3 == 2) sender.fill(rest[9]);
      w.b->handleDirectPacket(from, client::sealDirectProbe(type, nonce, w.room, sender));
      break;
    }
    default: {
      auto sealed = w.a_to_b->SealDatagram(rest);
      if (sealed)
        w.b->handleDirectPacket(from, client::meshEnvelope(client::kDirectEncrypted, w.pa, *sealed));
      break;
    }
  }
  if (++w.inputs % 16 == 0) w.b->maintenanceTick();
  w.tb->Take();
  w.tb->TakeDirect();
  return 0;
}
