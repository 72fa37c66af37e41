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

#include "two_engines.h"

namespace {

using fuzz_client::World;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::unique_ptr<World> world = fuzz_client::Build(true);
  if (size < 2) return 0;
  if (world->b->roomDeleted()) world = fuzz_client::Build(true);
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
