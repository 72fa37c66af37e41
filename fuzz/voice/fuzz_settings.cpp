// "voice.json" as a hand edit, a crash or another program may leave it:
// reading must never crash, a sensitivity it takes is within 0..100, its
// push-to-talk key is one that can be chosen (the default one when the file's
// was not understood), and what it reads, written and read again, writes the
// same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "voice/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string rejected;
  auto s = voice::DecodeSettings(std::string_view(reinterpret_cast<const char*>(data), size), &rejected);
  if (!s) return 0;
  if (s->Sensitivity < 0 || s->Sensitivity > 100 || s->InputDevice.empty() || s->OutputDevice.empty() ||
      !voice::IsTalkKey(s->TalkKey) || (!rejected.empty() && s->TalkKey != voice::kDefaultTalkKey)) {
    __builtin_trap();
  }
  const std::string text = voice::EncodeSettings(*s);
  std::string rejected_again;
  auto again = voice::DecodeSettings(text, &rejected_again);
  if (!again || again->TalkKey != s->TalkKey || !rejected_again.empty() ||
      voice::EncodeSettings(*again) != text) {
    __builtin_trap();
  }
  return 0;
}
