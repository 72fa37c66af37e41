// Chat frames as a peer may send them: DecodeMessage must never crash, a
// frame it accepts must encode back to itself when its parts are already
// trimmed, and a decoded line must reach the log without a line break.
#include <cstddef>
#include <cstdint>

#include "base/text.h"
#include "chat/chat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = chat::DecodeMessage(base::ByteView(data, size));
  if (!decoded) return 0;
  const auto& [sender, text] = *decoded;
  if (base::TrimSpace(sender) == sender && base::TrimSpace(text) == text && !text.empty()) {
    auto again = chat::EncodeMessage(sender, text);
    if (!again || base::ByteView(*again).size() != size || !std::equal(again->begin(), again->end(), data)) {
      __builtin_trap();
    }
  }
  chat::Log log(2);
  log.AppendChat(sender, text);
  const std::string line = chat::FormatLine(log.Entries().front());
  if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) __builtin_trap();
  return 0;
}
