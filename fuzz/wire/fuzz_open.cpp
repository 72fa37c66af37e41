// Opens arbitrary datagrams as envelopes, and checks that every envelope the
// fuzzer's bytes can be sealed into opens to the same message while a single
// flipped bit anywhere in it is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "wire/envelope.h"

namespace {
const base::ByteView kKey = base::AsBytes("tq-room-fuzz");
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView in(data, size);
  for (std::uint8_t service : {wire::kServiceBootstrap, wire::kServiceRelay}) {
    auto opened = wire::Open(service, in, kKey);
    if (opened.has_value()) {
      // Only a sealed envelope can get here: its payload must lie inside it.
      if (opened->payload.size() + wire::kEnvelopeOverhead != size ||
          opened->payload.data() != data + wire::kHeaderSize) {
        std::abort();
      }
    }
  }
  if (size < 2) return 0;

  const std::uint8_t type = data[0];
  const base::ByteView payload = in.subspan(2);
  auto sealed = wire::Seal(wire::kServiceRelay, type, payload, kKey);
  if (!sealed.has_value()) std::abort();  // fuzz inputs are far below the limit
  auto opened = wire::Open(wire::kServiceRelay, *sealed, kKey);
  if (!opened.has_value() || opened->type != type || !base::Equal(opened->payload, payload)) std::abort();

  base::Bytes tampered = *sealed;
  const std::size_t bit = data[1] % (tampered.size() * 8);
  tampered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  if (wire::Open(wire::kServiceRelay, tampered, kKey).has_value()) std::abort();
  return 0;
}
