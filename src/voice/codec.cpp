// IMA ADPCM and G.711 μ-law. The coder works out each next predictor and
// index exactly as the decoder will, so both sides carry the same state.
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

constexpr int kSignBit = 0x8;  // the other three bits weigh step, step/2, step/4

constexpr int ClampIndex(int index) { return std::clamp(index, 0, kADPCMMaxIndex); }

// All-ones when the bit is set, else zero.
constexpr int Mask(int bit) { return -bit; }

// The difference a code stands for, and its step-index change, from the
// code's three magnitude bits.
constexpr int CodeDiff(int b2, int b1, int b0, int step) {
  return (step >> 3) + (Mask(b2) & step) + (Mask(b1) & (step >> 1)) + (Mask(b0) & (step >> 2));
}
constexpr int IndexAdjust(int b2, int b1, int b0) { return (Mask(b2) & (3 + 4 * b1 + 2 * b0)) - 1; }
static_assert([] {
  for (int c = 0; c < 16; ++c) {
    if (IndexAdjust((c >> 2) & 1, (c >> 1) & 1, c & 1) != kIndexAdjust[static_cast<std::size_t>(c)])
      return false;
  }
  return true;
}());

// The decoder's whole step for every index and code: the signed difference
// and the next index. One lookup per sample keeps decoding to a handful of
// instructions; the table is built from the same arithmetic as the coder.
struct DecodeEntry {
  std::int32_t diff = 0;
  std::int32_t next = 0;
};
constexpr auto kDecodeTable = [] {
  std::array<std::array<DecodeEntry, 16>, kADPCMMaxIndex + 1> t{};
  for (int i = 0; i <= kADPCMMaxIndex; ++i) {
    for (int c = 0; c < 16; ++c) {
      const int b2 = (c >> 2) & 1, b1 = (c >> 1) & 1, b0 = c & 1;
      const int diff = CodeDiff(b2, b1, b0, kStepTable[static_cast<std::size_t>(i)]);
      t[static_cast<std::size_t>(i)][static_cast<std::size_t>(c)] = {(c & kSignBit) ? -diff : diff,
                                                                     ClampIndex(i + IndexAdjust(b2, b1, b0))};
    }
  }
  return t;
}();

// The per-sample steps sit in the loops of every frame; left as calls they
// return their pairs through memory and cost more than their work.
[[gnu::always_inline]] inline IMADecoded DecodeStep(int code, int predictor, int index) {
  const DecodeEntry& e = kDecodeTable[static_cast<std::size_t>(index)][static_cast<std::size_t>(code)];
  return {std::clamp(predictor + e.diff, kSampleMin, kSampleMax), e.next};
}

// The coder's step. The three magnitude decisions form the loop-carried
// chain of the whole frame, and speech makes each of them unpredictable, so
// each is one compare and one conditional move rather than a branch; the
// difference the code stands for is read off what they subtracted.
[[gnu::always_inline]] inline IMAEncoded EncodeStep(int sample, int predictor, int index) {
  const int step = kStepTable[static_cast<std::size_t>(index)];
  const int half = step >> 1, quarter = step >> 2;
  const int delta = sample - predictor;
  const bool negative = delta < 0;
  const int d = negative ? -delta : delta;
  const bool b2 = d >= step;
  const int r2 = b2 ? d - step : d;
  const bool b1 = r2 >= half;
  const int r1 = b1 ? r2 - half : r2;
  const bool b0 = r1 >= quarter;
  const int r0 = b0 ? r1 - quarter : r1;
  const int diff = (step >> 3) + (d - r0);
  const int next = negative ? predictor - diff : predictor + diff;
  const int grown = std::min(index + 2 + 4 * b1 + 2 * b0, kADPCMMaxIndex);
  const int shrunk = std::max(index - 1, 0);
  const int code = (negative ? kSignBit : 0) | (b2 << 2) | (b1 << 1) | int{b0};
  return {static_cast<std::uint8_t>(code), std::clamp(next, kSampleMin, kSampleMax), b2 ? grown : shrunk};
}

}  // namespace

// The public steps clamp the index so that no argument can read past the
// tables; the frame loops keep it in range themselves.
IMADecoded imaDecodeNibble(std::uint8_t code, int predictor, int index) {
  return DecodeStep(code & 0x0F, predictor, ClampIndex(index));
}

IMAEncoded imaEncodeSample(int sample, int predictor, int index) {
  return EncodeStep(sample, predictor, ClampIndex(index));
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

  std::array<std::int16_t, kFrameSamples> in{};
  std::copy_n(frame.begin(), std::min(frame.size(), kFrameSamples), in.begin());
  for (std::size_t k = 0; k < kFrameSamples; k += 2) {
    const IMAEncoded lo = EncodeStep(in[k], predictor, index);
    const IMAEncoded hi = EncodeStep(in[k + 1], lo.predictor, lo.index);
    predictor = hi.predictor;
    index = hi.index;
    block[kADPCMHeaderSize + k / 2] = static_cast<std::uint8_t>(lo.code | (hi.code << 4));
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
  for (std::size_t k = 0; k < kFrameSamples; k += 2) {
    const std::uint8_t byte = block[kADPCMHeaderSize + k / 2];
    const IMADecoded lo = DecodeStep(byte & 0x0F, predictor, index);
    const IMADecoded hi = DecodeStep(byte >> 4, lo.predictor, lo.index);
    out[k] = static_cast<std::int16_t>(lo.predictor);
    out[k + 1] = static_cast<std::int16_t>(hi.predictor);
    predictor = hi.predictor;
    index = hi.index;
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
