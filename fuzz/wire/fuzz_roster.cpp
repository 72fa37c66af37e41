// Parses arbitrary roster bodies; whatever parses must re-encode to exactly
// the bytes the parser consumed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "wire/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto roster = wire::ParseRoster(base::ByteView(data, size));
  if (!roster.has_value()) return 0;
  auto body = wire::BuildRoster(*roster);
  if (!body.has_value() || body->size() > size || !std::equal(body->begin(), body->end(), data)) std::abort();
  return 0;
}
