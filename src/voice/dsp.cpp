// The capture chain. All filtering and gain is done in double precision on a
// stack buffer; the only conversion back to 16 bits is the last step.
#include "voice/dsp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace voice {
namespace {

constexpr std::size_t kHalfFrame = kFrameSamples / 2;

int ClampSensitivity(int s) { return std::clamp(s, kSensitivityMin, kSensitivityMax); }

// Where between the two ends of the meter the threshold of a sensitivity
// lies: 0 at the most sensitive setting.
double ThresholdFraction(int sensitivity) {
  return static_cast<double>(kSensitivityMax - ClampSensitivity(sensitivity)) / kSensitivityMax;
}

// The fade over the last hang frames: a raised cosine from 1 toward 0.
double HangFade(int hang_left) {
  return (1.0 + std::cos((kGateFadeFrames - hang_left) * std::numbers::pi / kGateFadeFrames)) / 2.0;
}

}  // namespace

double ampToDb(double rms) { return 20.0 * std::log10(std::max(rms, 1.0) / kFullScale); }

double levelFromRMS(double rms) {
  return std::clamp((ampToDb(rms) - kMeterFloorDb) / (kMeterCeilDb - kMeterFloorDb), 0.0, 1.0);
}

double ThresholdRMSForSensitivity(int sensitivity) {
  const double db = kMeterFloorDb + (kMeterCeilDb - kMeterFloorDb) * ThresholdFraction(sensitivity);
  return kFullScale * std::pow(10.0, db / 20.0);
}

double ThresholdPosition(int sensitivity) { return ThresholdFraction(sensitivity); }

int SensitivityForThresholdPosition(double position) {
  // Written so that NaN lands on 0 rather than reaching the integer cast.
  if (!(position > 0.0)) position = 0.0;
  if (position > 1.0) position = 1.0;
  const int percent = static_cast<int>(std::round(position * kSensitivityMax));
  return ClampSensitivity(kSensitivityMax - percent);
}

biquad newHighPass(double cutoff_hz, double sample_rate) {
  const double w0 = 2.0 * std::numbers::pi * cutoff_hz / sample_rate;
  const double cos_w0 = std::cos(w0);
  const double alpha = std::sin(w0) / std::numbers::sqrt2;
  const double n = 1.0 + alpha;
  biquad f;
  f.b0 = (1.0 + cos_w0) / 2.0 / n;
  f.b1 = -(1.0 + cos_w0) / n;
  f.b2 = f.b0;
  f.a1 = -2.0 * cos_w0 / n;
  f.a2 = (1.0 - alpha) / n;
  return f;
}

CaptureProcessor::CaptureProcessor(int sensitivity)
    : hpf_(newHighPass(kHighPassCutoffHz, kSampleRate)), sensitivity_(ClampSensitivity(sensitivity)) {}

CaptureProcessor NewCaptureProcessor(int sensitivity) { return CaptureProcessor(sensitivity); }

void CaptureProcessor::SetSensitivity(int sensitivity) { sensitivity_ = ClampSensitivity(sensitivity); }

CaptureResult CaptureProcessor::Process(std::span<const std::int16_t> frame) {
  std::array<std::int16_t, kFrameSamples> in{};
  std::copy_n(frame.begin(), std::min(frame.size(), kFrameSamples), in.begin());
  std::array<double, kFrameSamples> x;
  double energy[2] = {0, 0};  // of each half
  for (std::size_t h = 0; h < 2; ++h) {
    double e = 0;  // a local sum: accumulating in the array would chain every sample through memory
    for (std::size_t i = h * kHalfFrame; i < (h + 1) * kHalfFrame; ++i) {
      x[i] = hpf_.process(in[i]);
      e += x[i] * x[i];
    }
    energy[h] = e;
  }
  const double rms = std::sqrt((energy[0] + energy[1]) / kFrameSamples);
  const double peak_half = std::sqrt(std::max(energy[0], energy[1]) / kHalfFrame);
  // The gate looks at the louder half so that a word starting late in a
  // frame is not averaged away by the silence before it.
  const bool loud = peak_half > thresholdRMS();

  CaptureResult r;
  if (loud) {
    r.talkSpurt = !gateOpen_;
    gateOpen_ = true;
    hangLeft_ = kGateHangFrames;
  } else if (gateOpen_) {
    if (--hangLeft_ <= 0) gateOpen_ = false;
  }

  const double d = levelFromRMS(std::max(rms, peak_half));
  level_ = d > level_ ? d : level_ + kMeterFallRate * (d - level_);
  r.level = level_;
  r.gateOpen = gateOpen_;

  if (!gateOpen_) {
    agcGain_ += kAgcIdleRate * (1.0 - agcGain_);
    return r;  // pcm is already silence
  }

  if (loud && rms > kAgcMinRMS) {
    const double target = std::clamp(kAgcTargetRMS / rms, kAgcMinGain, kAgcMaxGain);
    agcGain_ += (agcGain_ > target ? kAgcAttackRate : kAgcReleaseRate) * (target - agcGain_);
  }
  const double g = (!loud && hangLeft_ < kGateFadeFrames) ? HangFade(hangLeft_) : 1.0;
  const double gain = agcGain_ * g;
  double peak = 0;
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    x[i] *= gain;
    peak = std::max(peak, std::fabs(x[i]));
  }
  if (peak <= kSoftLimitKnee) {
    // The usual case: nothing reaches the limiter or the 16-bit bounds, so
    // the loop only rounds (halves away from zero, as toInt16 does).
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
      const int t = static_cast<int>(x[i]);
      const double rest = x[i] - t;
      r.pcm[i] = static_cast<std::int16_t>(t + (rest >= 0.5) - (rest <= -0.5));
    }
  } else {
    for (std::size_t i = 0; i < kFrameSamples; ++i) r.pcm[i] = toInt16(softLimit(x[i]));
  }
  return r;
}

}  // namespace voice
