#include "voice/dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace voice {
namespace {

// 1 kHz fits 10 whole periods in each half frame, so both halves of a sine
// frame have the same RMS and the 80 Hz high-pass leaves it nearly intact.
Frame Sine(double rms, double freq = 1000.0, std::size_t from = 0) {
  Frame f{};
  const double amp = rms * std::numbers::sqrt2;
  for (std::size_t i = from; i < f.size(); ++i) {
    f[i] = toInt16(amp * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / kSampleRate));
  }
  return f;
}
double DbToRms(double db) { return kFullScale * std::pow(10.0, db / 20.0); }
double Rms(const Frame& f) {
  double s = 0;
  for (std::int16_t v : f) s += static_cast<double>(v) * v;
  return std::sqrt(s / static_cast<double>(f.size()));
}

TEST(HighPass, CookbookCoefficientsAt80Hz) {
  const biquad f = newHighPass(80, 16000);
  EXPECT_NEAR(f.b0, 0.97803, 5e-6);
  EXPECT_NEAR(f.b1, -1.95606, 5e-6);
  EXPECT_NEAR(f.b2, 0.97803, 5e-6);
  EXPECT_NEAR(f.a1, -1.95558, 5e-6);
  EXPECT_NEAR(f.a2, 0.95654, 5e-6);
}

TEST(HighPass, RemovesRumbleKeepsVoice) {
  auto gain_at = [](double freq) {
    biquad f = newHighPass(kHighPassCutoffHz, kSampleRate);
    double in = 0, out = 0;
    for (int i = 0; i < 3 * kSampleRate; ++i) {
      const double x = std::sin(2 * std::numbers::pi * freq * i / kSampleRate);
      const double y = f.process(x);
      if (i >= kSampleRate) {  // past the start transient
        in += x * x;
        out += y * y;
      }
    }
    return std::sqrt(out / in);
  };
  EXPECT_NEAR(gain_at(80), std::sqrt(0.5), 0.01);  // -3 dB at the cutoff
  EXPECT_LT(gain_at(20), 0.07);                    // 12 dB per octave below it
  EXPECT_NEAR(gain_at(1000), 1.0, 0.001);
}

TEST(Levels, KnownValues) {
  EXPECT_DOUBLE_EQ(softLimit(26000), 26000);
  EXPECT_DOUBLE_EQ(softLimit(-1234.5), -1234.5);
  EXPECT_NEAR(softLimit(40000), 32554.4, 0.05);
  EXPECT_NEAR(softLimit(-40000), -32554.4, 0.05);
  EXPECT_LE(softLimit(1e12), 32767);
  EXPECT_GE(softLimit(-1e12), -32767);

  const struct {
    double in;
    std::int16_t out;
  } rounding[] = {{0.5, 1}, {-0.5, -1}, {1.49, 1}, {2.5, 3}, {-2.5, -3}, {40000, 32767}, {-40000, -32768}};
  for (const auto& c : rounding) EXPECT_EQ(toInt16(c.in), c.out) << c.in;

  EXPECT_DOUBLE_EQ(ampToDb(0.2), ampToDb(1.0));
  EXPECT_NEAR(ampToDb(kFullScale), 0.0, 1e-12);
  EXPECT_NEAR(levelFromRMS(DbToRms(-55)), 0.0, 1e-9);
  EXPECT_NEAR(levelFromRMS(DbToRms(-30.5)), 0.5, 1e-9);
  EXPECT_NEAR(levelFromRMS(DbToRms(-6)), 1.0, 1e-9);
  EXPECT_EQ(levelFromRMS(0), 0.0);
  EXPECT_EQ(levelFromRMS(kFullScale), 1.0);
}

TEST(Threshold, RMSAndPositionOfSensitivity) {
  const struct {
    int sensitivity;
    double rms, position;
  } cases[] = {
      {100, 58.27, 0.0}, {50, 978.25, 0.5}, {0, 16422.90, 1.0}, {150, 58.27, 0.0}, {-3, 16422.90, 1.0}};
  for (const auto& c : cases) {
    EXPECT_NEAR(ThresholdRMSForSensitivity(c.sensitivity), c.rms, 0.01) << c.sensitivity;
    EXPECT_DOUBLE_EQ(ThresholdPosition(c.sensitivity), c.position) << c.sensitivity;
  }
  EXPECT_NEAR(NewCaptureProcessor(50).thresholdRMS(), 978.25, 0.01);
}

TEST(Threshold, SensitivityForPosition) {
  const struct {
    double position;
    int sensitivity;
  } cases[] = {{0.304, 70}, {0.306, 69}, {0.305, 69}, {-1, 100},
               {2, 0},      {0, 100},    {1, 0},      {std::numeric_limits<double>::quiet_NaN(), 100}};
  for (const auto& c : cases)
    EXPECT_EQ(SensitivityForThresholdPosition(c.position), c.sensitivity) << c.position;
  for (int s = 0; s <= 100; ++s) EXPECT_EQ(SensitivityForThresholdPosition(ThresholdPosition(s)), s);
}

TEST(Gate, OpensAroundTheThreshold) {
  const struct {
    int sensitivity;
    double db;
    bool opens;
  } cases[] = {{100, -54, true}, {100, -56, false}, {0, -5, true},
               {0, -7, false},   {50, -29.5, true}, {50, -31.5, false}};
  for (const auto& c : cases) {
    CaptureProcessor p(c.sensitivity);
    const CaptureResult r = p.Process(Sine(DbToRms(c.db)));
    EXPECT_EQ(r.gateOpen, c.opens) << c.sensitivity << " " << c.db;
    EXPECT_EQ(r.talkSpurt, c.opens) << c.sensitivity << " " << c.db;
    EXPECT_EQ(Rms(r.pcm) > 0, c.opens) << c.sensitivity << " " << c.db;
  }
}

TEST(Gate, SilenceStaysClosed) {
  CaptureProcessor p(100);
  for (int i = 0; i < 3; ++i) {
    const CaptureResult r = p.Process(Frame{});
    EXPECT_FALSE(r.gateOpen);
    EXPECT_FALSE(r.talkSpurt);
    EXPECT_EQ(r.pcm, Frame{});
    EXPECT_EQ(r.level, 0.0);
  }
}

TEST(Gate, LooksAtTheLouderHalf) {
  // Sound only in samples 160-319: the full-frame RMS is ~3 dB lower than
  // the threshold, the louder half is above it.
  CaptureProcessor p(50);
  const Frame late = Sine(1300, 1000, kFrameSamples / 2);
  ASSERT_LT(Rms(late), p.thresholdRMS());
  EXPECT_TRUE(p.Process(late).gateOpen);
}

TEST(Gate, HangThenFadeThenClose) {
  // A quiet sine below the threshold shows the gain applied in each frame
  // of the hang time; the AGC only moves on loud frames. A copy of the
  // filter gives the signal the gain applies to.
  CaptureProcessor p(50);
  biquad hpf = newHighPass(kHighPassCutoffHz, kSampleRate);
  auto filtered_rms = [&](const Frame& f) {
    double s = 0;
    for (std::int16_t v : f) {
      const double y = hpf.process(v);
      s += y * y;
    }
    return std::sqrt(s / static_cast<double>(f.size()));
  };
  const Frame loud = Sine(3000), quiet = Sine(500);
  (void)filtered_rms(loud);
  ASSERT_TRUE(p.Process(loud).gateOpen);
  const double gain = p.agcGain();
  const double expected_fade[] = {1, 1, 1, 1, 1, 1, 1, 0.933, 0.75, 0.5, 0.25, 0.067};
  for (int k = 0; k < 12; ++k) {
    const CaptureResult r = p.Process(quiet);
    ASSERT_TRUE(r.gateOpen) << "quiet frame " << k + 1;
    EXPECT_FALSE(r.talkSpurt);
    EXPECT_NEAR(Rms(r.pcm) / (gain * filtered_rms(quiet)), expected_fade[k], 0.002)
        << "quiet frame " << k + 1;
  }
  EXPECT_EQ(p.agcGain(), gain);
  const CaptureResult closed = p.Process(quiet);
  EXPECT_FALSE(closed.gateOpen);
  EXPECT_EQ(closed.pcm, Frame{});
  EXPECT_NEAR(p.agcGain(), gain + 0.01 * (1 - gain), 1e-12);
}

TEST(Gate, OneTalkSpurtPerOpening) {
  CaptureProcessor p(50);
  const Frame loud = Sine(3000), quiet = Sine(100);
  // Loud, then a short pause inside the hang time, loud again, then long
  // enough silence to close, then loud once more.
  std::vector<const Frame*> frames{&loud, &loud, &quiet, &quiet, &loud};
  for (int i = 0; i < 13; ++i) frames.push_back(&quiet);
  frames.push_back(&loud);
  frames.push_back(&loud);
  std::vector<int> spurts;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (p.Process(*frames[i]).talkSpurt) spurts.push_back(static_cast<int>(i));
  }
  EXPECT_EQ(spurts, (std::vector<int>{0, 18}));
}

TEST(AGC, PullsLoudVoiceDownFastAndQuietVoiceUpSlowly) {
  CaptureProcessor loud(50);
  const Frame at_minus6 = Sine(DbToRms(-6));
  ASSERT_TRUE(loud.Process(at_minus6).gateOpen);
  const double target = 4500 / DbToRms(-6);
  EXPECT_NEAR(loud.agcGain(), (1 + target) / 2, 0.003);
  (void)loud.Process(at_minus6);
  EXPECT_NEAR(loud.agcGain(), (1 + target) / 2 - ((1 + target) / 2 - target) / 2, 0.003);

  CaptureProcessor quiet(100);
  const Frame at_minus50 = Sine(DbToRms(-50));  // target gain far above 8
  ASSERT_TRUE(quiet.Process(at_minus50).gateOpen);
  EXPECT_NEAR(quiet.agcGain(), 1 + 0.05 * 7, 1e-6);
  double last = quiet.agcGain();
  for (int i = 0; i < 300; ++i) {
    (void)quiet.Process(at_minus50);
    ASSERT_GE(quiet.agcGain(), last);
    ASSERT_LE(quiet.agcGain(), 8.0);
    last = quiet.agcGain();
  }
  EXPECT_NEAR(last, 8.0, 1e-3);
}

TEST(AGC, OutputStaysInRangeUnderFullGain) {
  // Gain 8 built up on a quiet voice, then a shout: the limiter holds it.
  CaptureProcessor p(100);
  for (int i = 0; i < 300; ++i) (void)p.Process(Sine(DbToRms(-50)));
  const CaptureResult r = p.Process(Sine(DbToRms(-10)));
  int peak = 0;
  for (std::int16_t s : r.pcm) peak = std::max(peak, std::abs(int{s}));
  EXPECT_GT(peak, 30000);  // limited, not wrapped around
  EXPECT_GT(Rms(r.pcm), 20000);
}

TEST(Meter, RisesAtOnceAndFallsSmoothly) {
  CaptureProcessor p(50);
  const CaptureResult loud = p.Process(Sine(DbToRms(-20)));
  EXPECT_NEAR(loud.level, levelFromRMS(DbToRms(-20)), 0.005);
  // The first silent frame still carries the filter's ringing; after it the
  // filtered signal is below the meter's floor and the level falls by 35 %
  // of what is left per frame.
  const CaptureResult ringing = p.Process(Frame{});
  EXPECT_LT(ringing.level, loud.level);
  double last = ringing.level;
  for (int i = 0; i < 3; ++i) {
    const CaptureResult quiet = p.Process(Frame{});
    EXPECT_NEAR(quiet.level, 0.65 * last, 1e-12);
    last = quiet.level;
  }
  EXPECT_EQ(p.level(), last);
  // The meter reads the signal before the gain: the same input gives the
  // same level whatever the AGC has done.
  CaptureProcessor fresh(50);
  for (int i = 0; i < 20; ++i) (void)p.Process(Sine(DbToRms(-20)));
  EXPECT_NEAR(p.level(), fresh.Process(Sine(DbToRms(-20))).level, 0.005);
}

TEST(Process, ShortFramesArePaddedWithSilence) {
  const Frame loud = Sine(3000);
  CaptureProcessor a(50), b(50);
  Frame padded{};
  std::copy(loud.begin(), loud.begin() + 200, padded.begin());
  const CaptureResult ra = a.Process(std::span(loud).first(200));
  const CaptureResult rb = b.Process(padded);
  EXPECT_EQ(ra.pcm, rb.pcm);
  EXPECT_EQ(ra.level, rb.level);
}

}  // namespace
}  // namespace voice
