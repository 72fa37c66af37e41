// Relayed mesh datagrams as a hostile member of the room can send them,
// fed to a live engine that already has a tunnel with one peer. The first
// byte picks the road: 0 hands the rest to handleRelayPayload as it is
// (any type, any key, any length); 1 seals the rest as a payload under the
// established session first, so the frame switch, the MAC table, chat,
// echo and room-delete handling see arbitrary plaintexts too.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "two_engines.h"

namespace {

using fuzz_client::World;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::unique_ptr<World> world = fuzz_client::Build(false);
  if (size == 0) return 0;
  // A room delete that got through ends the engine; later inputs need a
  // live one.
  if (world->b->roomDeleted()) world = fuzz_client::Build(false);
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
