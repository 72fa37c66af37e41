// Any bytes as an Ethernet frame: Allow must decide without reading outside
// the frame, and its decision must not depend on bytes beyond the packet
// (Ethernet padding): a frame it allows stays allowed with more bytes after
// it. The first four input bytes choose two game ports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/bytes.h"
#include "tap/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint16_t ports[] = {base::U16BE(data), base::U16BE(data + 2)};
  const tap::Filter filter = tap::NewFilter(ports);
  // A copy of exactly the frame's size, so that the sanitizer sees any read
  // past its end.
  const std::vector<std::uint8_t> frame(data + 4, data + size);
  const bool allowed = filter.Allow(frame);
  if (allowed) {
    std::vector<std::uint8_t> padded = frame;
    padded.resize(frame.size() + 18, 0xA5);
    if (!filter.Allow(padded)) std::abort();
  }
  return 0;
}
