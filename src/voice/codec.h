// IMA ADPCM coding of one frame per block, and the expansion of the older
// G.711 μ-law audio (8 kHz) to the 16 kHz frame. Integer arithmetic only;
// the packet layer (packet.h) wraps the blocks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "voice/constants.h"
#include "voice/frame.h"

namespace voice {

using ADPCMBlock = std::array<std::uint8_t, kADPCMBlockSize>;

struct IMAEncoded {
  std::uint8_t code = 0;
  int predictor = 0;
  int index = 0;
};
struct IMADecoded {
  int predictor = 0;  // the decoded sample
  int index = 0;
};

// One step of the IMA/DVI algorithm; `index` is clamped to 0..88.
[[nodiscard]] IMAEncoded imaEncodeSample(int sample, int predictor, int index);
[[nodiscard]] IMADecoded imaDecodeNibble(std::uint8_t code, int predictor, int index);

// The coder of one capture run. The step index carries from frame to frame;
// the predictor restarts at each frame's first sample, so every block
// decodes on its own and a lost packet never disturbs the next one.
class ADPCMEncoder {
 public:
  // Codes 320 samples; samples beyond the end of `frame` are coded as 0.
  [[nodiscard]] ADPCMBlock Encode(std::span<const std::int16_t> frame);

  int predictor() const { return predictor_; }
  int index() const { return index_; }

 private:
  int predictor_ = 0;
  int index_ = 0;
};

// Decodes the first 164 bytes of `block`; fails if it is shorter or its
// step index is out of range.
[[nodiscard]] std::optional<Frame> DecodeADPCM(base::ByteView block);

// The G.711 μ-law expansion of each byte.
[[nodiscard]] std::int16_t DecodeMuLawSample(std::uint8_t b);
[[nodiscard]] std::vector<std::int16_t> DecodeMuLaw(base::ByteView ulaw);

// 8 kHz to 16 kHz: the even outputs are the inputs, the odd ones the mean of
// their neighbours, and the last output repeats the last input.
[[nodiscard]] Frame Upsample2x(std::span<const std::int16_t, kMuLawFrameSamples> s);

}  // namespace voice
