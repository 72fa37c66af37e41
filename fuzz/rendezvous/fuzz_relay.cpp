// The relay server's datagram handling. The first byte picks how the rest is
// used: as a raw datagram, sealed with the room's label as type and payload,
// or as a unicast or bind carrying a member's real token (so that the token,
// destination and data paths are reached), with the rest as destination and
// data.
#include <cstddef>
#include <cstdint>

#include "harness.h"

using rendezvous::fuzzing::Check;
using rendezvous::fuzzing::Harness;
using rendezvous::fuzzing::kLabel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* h = new Harness();
  static base::Bytes out(rendezvous::kRelayOutputBuffer);
  if (size < 3) return 0;
  const std::uint8_t mode = data[0] % 3;
  const wire::Roster& sender = h->members[data[1] % 3];
  const base::ByteView rest(data + 2, size - 2);
  const net::UDPAddr from = *net::ParseUDPAddr("127.0.0.1:" + std::to_string(1001 + data[1] % 3));

  base::Bytes datagram;
  if (mode == 0) {
    datagram = base::ToBytes(rest);
  } else if (mode == 1) {
    base::Result<base::Bytes> sealed =
        wire::Seal(wire::kServiceRelay, rest[0], rest.subspan(1), base::AsBytes(kLabel));
    if (!sealed) return 0;
    datagram = *sealed;
  } else {
    const std::uint8_t type = rest[0] & 1 ? wire::kMsgUnicast : wire::kMsgBind;
    base::ByteView tail = rest.subspan(1);
    // Optionally aim at a real member, so that deliveries happen.
    wire::Identifier dest{};
    if (tail.size() >= 1 && tail[0] < 3 * 16) {
      dest = h->members[tail[0] % 3].Self;
      tail = tail.subspan(1);
    } else if (tail.size() >= wire::kIDSize) {
      std::copy_n(tail.begin(), wire::kIDSize, dest.begin());
      tail = tail.subspan(wire::kIDSize);
    }
    base::Result<base::Bytes> sealed =
        type == wire::kMsgBind
            ? wire::Seal(wire::kServiceRelay, type, sender.Token, base::AsBytes(kLabel))
            : wire::Seal(wire::kServiceRelay, type, {sender.Token, dest, tail}, base::AsBytes(kLabel));
    if (!sealed) return 0;
    datagram = *sealed;
  }
  net::UDPAddr to;
  const std::size_t n = h->relay.Handle(from, datagram, out, &to, h->now);
  if (n != 0) {
    // Never more than a bind OK over what came in, never a direct-packet
    // magic, always an envelope that opens with the room's label.
    Check(n <= std::max<std::size_t>(datagram.size(), wire::kEnvelopeOverhead + wire::kBindOKV6Size));
    Check(out[0] == wire::kServiceRelay);
    Check(wire::Open(wire::kServiceRelay, base::ByteView(out.data(), n), base::AsBytes(kLabel)).has_value());
    Check(to.valid());
  }
  return 0;
}
