/*
 * Checks the IMA ADPCM coder from single steps up to whole frames, then mu-law decoding and the
 * doubling of the sample rate. Single steps are compared with results worked out by hand and with
 * a branching reference coder kept here, which takes nothing from the code under test. The frame
 * tests pass blocks from an encoder to DecodeADPCM, which gets no state besides the block. The
 * encoder does keep state, its predictor and step index, so tests that need a fresh start make
 * their own and the order of Encode calls matters.
 */
#include "voice/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace voice {
namespace {

// Single IMA steps worked out by hand from the algorithm, including the
// clamps of predictor and index at both ends.
TEST(IMA, KnownSteps) {
  struct Case {
    int sample, predictor, index;
    std::uint8_t code;
    int new_predictor, new_index;
  };
  // In the last row the difference equals the step, 32767, so bit 4 is set and nothing remains for
  // the lower bits. The predictor would move by 4095 + 32767 and is clamped, and index 88 + 2
  // returns to 88.
  const Case cases[] = {
      {0, 0, 0, 0x0, 0, 0},                   // index stays at its floor
      {1000, 0, 0, 0x7, 11, 8},               // 0 + 7 + 3 + 1 (step 7: diff = 7 + 3 + 1 + 0)
      {-1000, 0, 0, 0xF, -11, 8},             // the sign bit
      {100, 0, 20, 0x7, 93, 28},              // step 50: 6 + 50 + 25 + 12
      {32767, 32760, 88, 0x0, 32767, 87},     // predictor clamps at the top
      {-32768, -32760, 88, 0x8, -32768, 87},  // and at the bottom
      {32767, 0, 88, 0x4, 32767, 88},         // index clamps at 88
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sample " << c.sample << " predictor " << c.predictor << " index "
                                    << c.index);
    const IMAEncoded e = imaEncodeSample(c.sample, c.predictor, c.index);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.predictor, c.new_predictor);
    EXPECT_EQ(e.index, c.new_index);
    // The decoder starts from the same state as the encoder and must land on the same predictor
    // and index, or the two sides would drift apart with each sample.
    const IMADecoded d = imaDecodeNibble(c.code, c.predictor, c.index);
    EXPECT_EQ(d.predictor, c.new_predictor);
    EXPECT_EQ(d.index, c.new_index);
  }
}

// The algorithm as written, step by step, with branches: the coder's
// branch-free and table-driven steps must agree with it everywhere.
constexpr int kSteps[89] = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Indexed by the code without its sign bit: codes 0 to 3 shrink the step by one index, codes 4 to
// 7 enlarge it faster.
constexpr int kAdjust[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

// Each shift truncates on its own, so the terms cannot be merged into one product: step 7 with
// code 7 gives 0 + 7 + 3 + 1 = 11, while 15 * 7 / 8 would give 13.
IMADecoded ReferenceDecode(int code, int p, int i) {
  const int step = kSteps[i];
  int diff = step >> 3;
  if (code & 4) diff += step;
  if (code & 2) diff += step >> 1;
  if (code & 1) diff += step >> 2;
  p = (code & 8) ? p - diff : p + diff;
  return {std::clamp(p, -32768, 32767), std::clamp(i + kAdjust[code & 7], 0, 88)};
}
IMAEncoded ReferenceEncode(int s, int p, int i) {
  const int step = kSteps[i];
  int d = s - p, code = 0;
  if (d < 0) {
    code = 8;
    d = -d;
  }
  if (d >= step) {
    code |= 4;
    d -= step;
  }
  if (d >= step >> 1) {
    code |= 2;
    d -= step >> 1;
  }
  if (d >= step >> 2) code |= 1;
  // The new state comes from decoding the chosen code, not from the sample itself, so the rounding
  // error enters the next difference instead of adding up.
  const IMADecoded next = ReferenceDecode(code, p, i);
  return {static_cast<std::uint8_t>(code), next.predictor, next.index};
}

TEST(IMA, AgreesWithTheAlgorithmAsWritten) {
  for (int index = 0; index <= 88; ++index) {
    for (int code = 0; code < 16; ++code) {
      // The predictors lie at both limits and around zero, so that each step size and code meets
      // the clamps and both signs.
      for (int p : {-32768, -30000, -1, 0, 1, 12345, 32767}) {
        const IMADecoded want = ReferenceDecode(code, p, index);
        const IMADecoded got = imaDecodeNibble(static_cast<std::uint8_t>(code), p, index);
        ASSERT_EQ(got.predictor, want.predictor) << index << " " << code << " " << p;
        ASSERT_EQ(got.index, want.index) << index << " " << code << " " << p;
      }
    }
    // Differences around every decision boundary of this step size, and
    // the extremes.
    const int step = kSteps[index];
    // A difference of 65535 is the widest two 16-bit values can have.
    std::vector<int> deltas{-65535, 65535, 0};
    for (int edge : {step >> 2, step >> 1, step, step + (step >> 2), step + (step >> 1),
                     step + (step >> 1) + (step >> 2)}) {
      // Small steps give overlapping ranges (step 7 has edges 1, 3, 7, 8, 10 and 11); the repeats
      // only cost time.
      for (int e = edge - 2; e <= edge + 2; ++e) {
        deltas.push_back(e);
        deltas.push_back(-e);
      }
    }
    for (int p : {-32768, -20000, 0, 20000, 32767}) {
      for (int delta : deltas) {
        // Keeps the sample within 16 bits; with the predictor at 32767, for example, all positive
        // differences collapse to zero.
        const int s = std::clamp(p + delta, -32768, 32767);
        const IMAEncoded want = ReferenceEncode(s, p, index);
        const IMAEncoded got = imaEncodeSample(s, p, index);
        ASSERT_EQ(got.code, want.code) << index << " " << s << " " << p;
        ASSERT_EQ(got.predictor, want.predictor) << index << " " << s << " " << p;
        ASSERT_EQ(got.index, want.index) << index << " " << s << " " << p;
      }
    }
  }
}

// Holds for the header too: predictor and index are 0, and code 0 at step 7 moves the predictor by
// 7 >> 3 = 0.
TEST(ADPCM, SilenceFromIndexZero) {
  ADPCMEncoder enc;
  const std::vector<std::int16_t> zeros(kFrameSamples, 0);
  const ADPCMBlock block = enc.Encode(zeros);
  for (std::uint8_t b : block) ASSERT_EQ(b, 0);
  const std::optional<Frame> pcm = DecodeADPCM(block);
  ASSERT_TRUE(pcm);
  for (std::int16_t s : *pcm) ASSERT_EQ(s, 0);
}

TEST(ADPCM, NibbleOrderAndHeader) {
  // Predictor 1000 little-endian, index 0; sample 0 takes code 7 from the
  // low nibble (+11, index 8), sample 1 code 0 from the high nibble (+2).
  ADPCMBlock block{};
  block[0] = 0xE8;
  block[1] = 0x03;
  // Codes start at byte 4, after the header. Sample 1 moves by 2 because index 8 selects step 16,
  // and 16 >> 3 = 2.
  block[4] = 0x07;
  const std::optional<Frame> pcm = DecodeADPCM(block);
  ASSERT_TRUE(pcm);
  EXPECT_EQ((*pcm)[0], 1011);
  EXPECT_EQ((*pcm)[1], 1013);
}

TEST(ADPCM, HeaderHoldsFirstSampleAndCarriedIndex) {
  std::vector<std::int16_t> frame(kFrameSamples);
  for (std::size_t i = 0; i < frame.size(); ++i)
    frame[i] = static_cast<std::int16_t>(-1234 + 40 * static_cast<int>(i));
  ADPCMEncoder enc;
  const ADPCMBlock first = enc.Encode(frame);
  // The cast restores the sign: the bytes 0x2E and 0xFB join to 64302, which is -1234 in 16 bits.
  EXPECT_EQ(static_cast<std::int16_t>(first[0] | (first[1] << 8)), -1234);
  EXPECT_EQ(first[2], 0);
  EXPECT_EQ(first[3], 0);
  const int carried = enc.index();
  // The ramp climbs 40 per sample while step 7 can move at most 11, so the index has to rise.
  EXPECT_GT(carried, 0);
  const ADPCMBlock second = enc.Encode(frame);
  EXPECT_EQ(second[2], carried);
}

TEST(ADPCM, ShortAndEmptyFrames) {
  std::vector<std::int16_t> padded(kFrameSamples, 0);
  for (std::size_t i = 0; i < 100; ++i) padded[i] = static_cast<std::int16_t>(3000 - 25 * i);
  ADPCMEncoder a, b;
  EXPECT_EQ(a.Encode(std::span(padded).first(100)), b.Encode(padded));

  // An empty frame starts from the coder's stored predictor.
  const int predictor = a.predictor();
  // The predictor is read before this call because encoding may change it.
  const ADPCMBlock empty = a.Encode({});
  EXPECT_EQ(static_cast<std::int16_t>(empty[0] | (empty[1] << 8)), predictor);
}

TEST(ADPCM, RejectsShortBlocksAndBadIndex) {
  ADPCMBlock block{};
  EXPECT_FALSE(DecodeADPCM(std::span(block).first(kADPCMBlockSize - 1)));
  // The step table has 89 entries, so 88 is the last valid index and 89 would read past its end.
  block[2] = 89;
  EXPECT_FALSE(DecodeADPCM(block));
  block[2] = 88;
  EXPECT_TRUE(DecodeADPCM(block));

  // Bytes after the block are ignored.
  std::vector<std::uint8_t> longer(200, 0xAB);
  std::copy(block.begin(), block.end(), longer.begin());
  EXPECT_EQ(DecodeADPCM(longer), DecodeADPCM(block));
}

// Both vectors must have at least the length of ref. The error energy is floored at 1 so that an
// exact copy does not divide by zero; 20 dB means an error energy of one hundredth of the
// signal's.
double SnrDb(const std::vector<std::int16_t>& ref, const std::vector<std::int16_t>& got) {
  double sig = 0, err = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    sig += static_cast<double>(ref[i]) * ref[i];
    err += (static_cast<double>(ref[i]) - got[i]) * (static_cast<double>(ref[i]) - got[i]);
  }
  return 10 * std::log10(sig / std::max(err, 1.0));
}

TEST(ADPCM, SineRoundTripAcrossFrames) {
  constexpr int kFrames = 25;
  std::vector<std::int16_t> in(kFrames * kFrameSamples);
  for (std::size_t i = 0; i < in.size(); ++i) {
    in[i] =
        static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * std::numbers::pi * 440 * i / kSampleRate)));
  }
  // One encoder serves all frames, since a new one per frame would start again from the smallest
  // step.
  ADPCMEncoder enc;
  std::vector<std::int16_t> out;
  for (int f = 0; f < kFrames; ++f) {
    const auto frame = std::span(in).subspan(f * kFrameSamples, kFrameSamples);
    const std::optional<Frame> pcm = DecodeADPCM(enc.Encode(frame));
    ASSERT_TRUE(pcm);
    out.insert(out.end(), pcm->begin(), pcm->end());
    if (f > 0) {  // the step size has adapted once the index carries over
      const std::vector<std::int16_t> ref(frame.begin(), frame.end());
      EXPECT_GT(SnrDb(ref, std::vector<std::int16_t>(pcm->begin(), pcm->end())), 20.0) << "frame " << f;
    }
  }
  EXPECT_GT(SnrDb(in, out), 20.0);
}

TEST(ADPCM, FullScaleSquareWaveClampsWithoutWrapping) {
  std::vector<std::int16_t> in(4 * kFrameSamples);
  // Half periods of 40 samples put the widest possible jump between neighbours, which drives the
  // step size to large values.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = (i / 40) % 2 == 0 ? 32767 : -32768;
  ADPCMEncoder enc;
  bool hit_top = false, hit_bottom = false;
  for (std::size_t f = 0; f < 4; ++f) {
    const auto frame = std::span(in).subspan(f * kFrameSamples, kFrameSamples);
    const std::optional<Frame> pcm = DecodeADPCM(enc.Encode(frame));
    ASSERT_TRUE(pcm);
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
      const std::int16_t s = (*pcm)[i];
      hit_top |= s == 32767;
      hit_bottom |= s == -32768;
      // Past the first few samples of each half period the output must sit
      // on the input's side; an overflow would flip it.
      if ((f * kFrameSamples + i) % 40 >= 20) {
        EXPECT_EQ(s > 0, frame[i] > 0) << "frame " << f << " sample " << i;
      }
    }
  }
  // Without reaching both limits the run would not have exercised the clamps.
  EXPECT_TRUE(hit_top);
  EXPECT_TRUE(hit_bottom);
}

TEST(MuLaw, KnownValues) {
  struct Case {
    std::uint8_t in;
    std::int16_t out;
  };
  // The top bit set means positive, and zero has two codes, 0xFF and 0x7F.
  const Case cases[] = {{0xFF, 0},   {0x7F, 0},    {0x80, 32124}, {0x00, -32124},
                        {0xEF, 132}, {0x6F, -132}, {0xFE, 8},     {0x7E, -8}};
  for (const Case& c : cases) EXPECT_EQ(DecodeMuLawSample(c.in), c.out) << int{c.in};
  const std::vector<std::uint8_t> bytes{0x80, 0x00, 0xFF};
  EXPECT_EQ(DecodeMuLaw(bytes), (std::vector<std::int16_t>{32124, -32124, 0}));
}

TEST(Upsample2x, InterpolatesAndRepeatsTheLastSample) {
  std::array<std::int16_t, kMuLawFrameSamples> s{};
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<std::int16_t>(static_cast<int>(i) * 100 - 8000);
  s[0] = -3;
  s[1] = 0;
  s[158] = 32767;
  s[159] = 32767;
  const Frame out = Upsample2x(s);
  EXPECT_EQ(out[0], -3);
  EXPECT_EQ(out[1], -1);  // -1.5 truncates toward zero
  EXPECT_EQ(out[2], 0);
  // The mean of two samples at 32767 needs a sum of 65534, which 16 bits would wrap to -2.
  EXPECT_EQ(out[317], 32767);  // no overflow in the sum
  // The last input has no successor to average with, so it is repeated.
  EXPECT_EQ(out[319], 32767);
  // Stops at 157, whose neighbour is the replaced sample 158: (7700 + 32767) / 2 gives 20233.
  for (std::size_t i = 2; i < 158; ++i) {
    EXPECT_EQ(out[2 * i], s[i]);
    EXPECT_EQ(out[2 * i + 1], (s[i] + s[i + 1]) / 2);
  }
}

}  // namespace
}  // namespace voice
