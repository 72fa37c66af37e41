// Parses arbitrary delivery bodies; the data must be everything after the
// 17-byte header, and re-encoding must give the body back (apart from the
// byte that receivers ignore).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "wire/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView in(data, size);
  auto delivery = wire::ParseDelivery(in);
  if (!delivery.has_value()) {
    if (size >= wire::kDeliveryHeaderSize) std::abort();
    return 0;
  }
  if (!base::Equal(delivery->Data, in.subspan(wire::kDeliveryHeaderSize))) std::abort();
  base::Bytes body = wire::BuildDelivery(delivery->Sender, delivery->Data);
  body[wire::kIDSize] = data[wire::kIDSize];
  if (!base::Equal(body, in)) std::abort();
  return 0;
}
