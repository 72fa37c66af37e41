// Drives one jitter buffer with an arbitrary schedule of arrivals and playout
// ticks: it must never hold more than ten frames after a push, never play a
// frame that was not pushed, and never play one frame twice.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "voice/jitter.h"

namespace {

// A queued frame names itself in its first two samples; the rest is a
// steady level that concealment fades and real frames keep.
constexpr std::int16_t kBody = 20000;

voice::Frame Tagged(std::uint16_t seq) {
  voice::Frame f;
  f.fill(kBody);
  f[0] = static_cast<std::int16_t>(seq);
  f[1] = static_cast<std::int16_t>(~seq);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  voice::jitterBuffer jb;
  static std::array<std::uint16_t, 65536> pending;  // pushed and not yet played, per number
  pending.fill(0);
  base::TimePoint now{};
  std::uint16_t seq = 0;
  for (std::size_t i = 0; i + 3 <= size; i += 3) {
    const std::uint8_t op = data[i];
    const auto arg = static_cast<std::uint16_t>((data[i + 1] << 8) | data[i + 2]);
    now += std::chrono::microseconds((op >> 2) * 500);  // 0..31.5 ms
    switch (op & 3) {
      case 0:  // the next frame in order
        ++seq;
        [[fallthrough]];
      case 1: {  // a frame near the current one: reordered, late or repeated
        const auto s = (op & 3) == 0 ? seq : static_cast<std::uint16_t>(seq + static_cast<std::int8_t>(arg));
        // An empty buffer that has not started is never primed, so the first
        // frame of every talk spurt starts the start delay afresh.
        if (!jb.started() && jb.size() == 0 && jb.primed()) std::abort();
        jb.Push(s, Tagged(s), now);
        if (pending[s] < 0xFFFF) ++pending[s];
        if (jb.size() > voice::kJitterMaxFrames) std::abort();
        break;
      }
      case 2: {  // a jump, as after a sender restart
        seq = arg;
        break;
      }
      default: {  // a playout tick
        const std::optional<voice::Frame> f = jb.Pop(now);
        if (!f) break;
        const bool real = (*f)[2] == kBody && (*f)[319] == kBody;
        if (real) {
          const auto s = static_cast<std::uint16_t>((*f)[0]);
          if ((*f)[1] != static_cast<std::int16_t>(~s) || pending[s] == 0) std::abort();
          pending[s] = 0;  // played: any copy still in flight may never play again
        }
        break;
      }
    }
  }
  return 0;
}
