// Relayed mesh datagrams as a hostile member of the room can send them,
// fed to a live engine that already has a tunnel with one peer. The first
// byte picks the road: 0 hands the rest to handleRelayPayload as it is
// (any type, any key, any length); 1 seals the rest as a payload under the
// established session first, so the frame switch, the MAC table, chat,
// echo and room-delete handling see arbitrary plaintexts too.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "client/internal/engine.h"
#include "config/config.h"
#include "support/client/fake_transport.h"
#include "tap/mock.h"

namespace {

struct World {
  std::shared_ptr<testing_support::FakeTransport> ta = std::make_shared<testing_support::FakeTransport>();
  std::shared_ptr<testing_support::FakeTransport> tb = std::make_shared<testing_support::FakeTransport>();
  std::shared_ptr<tap::Mock> da = std::make_shared<tap::Mock>("fa", 0);
  std::shared_ptr<tap::Mock> db = std::make_shared<tap::Mock>("fb", 0);
  std::shared_ptr<client::meshEngine> a, b;
  client::Key32 pa{}, pb{};
  wire::Identifier ida{}, idb{};
  std::shared_ptr<crypto::Session> a_to_b;
};

std::shared_ptr<client::meshEngine> Make(const crypto::KeyPair& key, std::shared_ptr<client::Transport> t,
                                         std::shared_ptr<tap::Mock> dev) {
  client::EngineSetup s;
  s.parent = base::Token::Root();
  s.cfg = config::Default();
  auto psk = s.cfg.PSK();
  s.psk = base::SecretBytes(psk->view());
  s.transport = std::move(t);
  s.roomKey = base::ToBytes("tq-room-fuzz");
  s.localKey = key;
  s.dev = dev;
  s.filtered = dev;
  s.frames = std::make_shared<client::FrameQueue>();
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
  wire::Roster ra, rb;
  ra.Peers.push_back(wire::Peer{w->idb, w->pb, {}});
  rb.Peers.push_back(wire::Peer{w->ida, w->pa, {}});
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
  if (size == 0) return 0;
  // A room delete that got through ends the engine; later inputs need a
  // live one.
  if (world->b->roomDeleted()) world = Build();
  const base::ByteView rest(data + 1, size - 1);
  wire::Identifier sender;
  sender.fill(static_cast<std::uint8_t>(size));
  if (data[0] % 2 == 0) {
    world->b->handleRelayPayload(rest, sender);
  } else {
    auto sealed = world->a_to_b->SealDatagram(rest);
    if (sealed)
      world->b->handleRelayPayload(client::meshEnvelope(client::kMeshEncrypted, world->pa, *sealed),
                                   world->ida);
  }
  world->tb->Take();
  return 0;
}
