// Parses arbitrary bind-OK bodies; whatever parses must re-encode to exactly
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "wire/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView in(data, size);
  auto bind_ok = wire::ParseBindOK(in);
  if (!bind_ok.has_value()) return 0;
  auto body = wire::BuildBindOK(bind_ok->Addr, bind_ok->Token);
  if (!body.has_value() || !base::Equal(*body, in)) std::abort();
  return 0;
}
