// The bootstrap server's datagram handling. The first byte picks how the rest
// is used: as a raw datagram, as type and payload sealed with the known
// room's label, or as a create of a label taken from the input; the second
// moves the clock, so that expiry runs between requests.
#include <cstddef>
#include <cstdint>

#include "harness.h"

using rendezvous::fuzzing::Check;
using rendezvous::fuzzing::Harness;
using rendezvous::fuzzing::kLabel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* h = new Harness();
  if (size < 3) return 0;
  const std::uint8_t mode = data[0] % 3;
  h->now = h->now.After(std::chrono::milliseconds(data[1] * 100));
  const base::ByteView rest(data + 2, size - 2);
  const net::UDPAddr from = *net::ParseUDPAddr("192.0.2." + std::to_string(data[1]) + ":7000");

  base::Bytes datagram;
  std::string label = kLabel;
  if (mode == 0) {
    datagram = base::ToBytes(rest);
  } else if (mode == 1) {
    base::Result<base::Bytes> sealed =
        wire::Seal(wire::kServiceBootstrap, rest[0], rest.subspan(1), base::AsBytes(kLabel));
    if (!sealed) return 0;
    datagram = *sealed;
  } else {
    const std::size_t n = std::min<std::size_t>(rest[0] % 80, rest.size() - 1);
    label.assign(reinterpret_cast<const char*>(rest.data() + 1), n);
    wire::PublicKey key{};
    base::Result<base::Bytes> body = wire::CreatePayload(label, key);
    if (!body) return 0;
    datagram = *wire::Seal(wire::kServiceBootstrap, wire::kMsgCreate, *body, base::AsBytes(label));
  }
  const base::Bytes reply = h->bootstrap.Handle(from, datagram, h->now);
  if (!reply.empty()) {
    // Every reply is a sealed bootstrap envelope no bigger than a full roster.
    Check(reply[0] == wire::kServiceBootstrap);
    Check(reply.size() <=
          wire::kEnvelopeOverhead + wire::kRosterMinSize + 7 * (wire::kPeerFixedSize + wire::kAddrV4Size));
    if (mode != 0) Check(wire::Open(wire::kServiceBootstrap, reply, base::AsBytes(label)).has_value());
  }
  Check(h->rooms.size() <= h->settings.max_rooms);
  return 0;
}
