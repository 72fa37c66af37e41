// "voice.json" as a hand edit, a crash or another program may leave it:
// reading must never crash, a sensitivity it takes is within 0..100, and
// what it reads, written and read again, writes the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "voice/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto s = voice::DecodeSettings(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!s) return 0;
  if (s->Sensitivity < 0 || s->Sensitivity > 100 || s->InputDevice.empty() || s->OutputDevice.empty()) {
    __builtin_trap();
  }
  const std::string text = voice::EncodeSettings(*s);
  auto again = voice::DecodeSettings(text);
  if (!again || voice::EncodeSettings(*again) != text) __builtin_trap();
  return 0;
}
