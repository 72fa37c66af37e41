// IMA ADPCM and G.711 μ-law. The encoder runs the decoder's own step on
// every code so that both sides carry exactly the same predictor and index.
#include "voice/codec.h"

#include <algorithm>

namespace voice {
namespace {

// The standard IMA ADPCM tables.
constexpr std::array<int, kADPCMMaxIndex + 1> kStepTable{
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
static_assert(kStepTable.front() == 7 && kStepTable.back() == 32767);

constexpr std::array<int, 16> kIndexAdjust{-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

constexpr std::uint8_t kSignBit = 0x8;
constexpr std::uint8_t kStepBit = 0x4;
constexpr std::uint8_t kHalfBit = 0x2;
constexpr std::uint8_t kQuarterBit = 0x1;

int ClampIndex(int index) { return std::clamp(index, 0, kADPCMMaxIndex); }

}  // namespace

IMADecoded imaDecodeNibble(std::uint8_t code, int predictor, int index) {
  const int step = kStepTable[static_cast<std::size_t>(index)];
  int diff = step >> 3;
  if (code & kStepBit) diff += step;
  if (code & kHalfBit) diff += step >> 1;
  if (code & kQuarterBit) diff += step >> 2;
  predictor = (code & kSignBit) ? predictor - diff : predictor + diff;
  return {std::clamp(predictor, kSampleMin, kSampleMax), ClampIndex(index + kIndexAdjust[code & 0x0F])};
}

IMAEncoded imaEncodeSample(int sample, int predictor, int index) {
  const int step = kStepTable[static_cast<std::size_t>(index)];
  int d = sample - predictor;
  std::uint8_t code = 0;
  if (d < 0) {
    code = kSignBit;
    d = -d;
  }
  if (d >= step) {
    code |= kStepBit;
    d -= step;
  }
  if (d >= (step >> 1)) {
    code |= kHalfBit;
    d -= step >> 1;
  }
  if (d >= (step >> 2)) code |= kQuarterBit;
  const IMADecoded next = imaDecodeNibble(code, predictor, index);
  return {code, next.predictor, next.index};
}

ADPCMBlock ADPCMEncoder::Encode(std::span<const std::int16_t> frame) {
  int index = ClampIndex(index_);
  int predictor = frame.empty() ? predictor_ : frame[0];
  ADPCMBlock block{};
  const auto header = static_cast<std::uint16_t>(static_cast<std::int16_t>(predictor));
  block[0] = static_cast<std::uint8_t>(header);
  block[1] = static_cast<std::uint8_t>(header >> 8);
  block[kADPCMIndexOffset] = static_cast<std::uint8_t>(index);
  block[kADPCMIndexOffset + 1] = 0;

  const std::size_t n = std::min(frame.size(), kFrameSamples);
  for (std::size_t k = 0; k < kFrameSamples; ++k) {
    const int sample = k < n ? frame[k] : 0;
    const IMAEncoded e = imaEncodeSample(sample, predictor, index);
    predictor = e.predictor;
    index = e.index;
    std::uint8_t& byte = block[kADPCMHeaderSize + k / 2];
    byte = static_cast<std::uint8_t>((k % 2 == 0) ? (byte & 0xF0) | e.code : (byte & 0x0F) | (e.code << 4));
  }
  predictor_ = predictor;
  index_ = index;
  return block;
}

std::optional<Frame> DecodeADPCM(base::ByteView block) {
  if (block.size() < kADPCMBlockSize || block[kADPCMIndexOffset] > kADPCMMaxIndex) return std::nullopt;
  int predictor = static_cast<std::int16_t>(static_cast<std::uint16_t>(block[0] | (block[1] << 8)));
  int index = block[kADPCMIndexOffset];
  Frame out;
  for (std::size_t k = 0; k < kFrameSamples; ++k) {
    const std::uint8_t byte = block[kADPCMHeaderSize + k / 2];
    const std::uint8_t code = (k % 2 == 0) ? (byte & 0x0F) : (byte >> 4);
    const IMADecoded d = imaDecodeNibble(code, predictor, index);
    predictor = d.predictor;
    index = d.index;
    out[k] = static_cast<std::int16_t>(predictor);
  }
  return out;
}

std::int16_t DecodeMuLawSample(std::uint8_t b) {
  const auto u = static_cast<std::uint8_t>(~b);
  const int exponent = (u >> 4) & 0x07;
  const int mantissa = u & kMuLawMantissaMask;
  const int magnitude = (((mantissa << 3) + kMuLawBias) << exponent) - kMuLawBias;
  return static_cast<std::int16_t>((u & kMuLawSignBit) ? -magnitude : magnitude);
}

std::vector<std::int16_t> DecodeMuLaw(base::ByteView ulaw) {
  std::vector<std::int16_t> out(ulaw.size());
  std::transform(ulaw.begin(), ulaw.end(), out.begin(), DecodeMuLawSample);
  return out;
}

Frame Upsample2x(std::span<const std::int16_t, kMuLawFrameSamples> s) {
  Frame out;
  for (std::size_t i = 0; i < kMuLawFrameSamples; ++i) {
    out[2 * i] = s[i];
    out[2 * i + 1] =
        (i + 1 < kMuLawFrameSamples) ? static_cast<std::int16_t>((int{s[i]} + int{s[i + 1]}) / 2) : s[i];
  }
  return out;
}

}  // namespace voice
