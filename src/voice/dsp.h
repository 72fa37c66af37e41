// Capture processing of the microphone, one 20 ms frame at a time: an 80 Hz
// high-pass against rumble, a noise gate that decides whether the user is
// speaking, an automatic gain control, a soft limiter, and the smoothed level
// for the meter. One processor belongs to one capture run and one task; it
// does no I/O and keeps no clock.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "voice/constants.h"
#include "voice/frame.h"

namespace voice {

// dBFS of an RMS value in sample units; values below 1 read as 1.
[[nodiscard]] double ampToDb(double rms);
// The meter scale: -55 dBFS is 0, -6 dBFS is 1, linear in dB, clamped.
[[nodiscard]] double levelFromRMS(double rms);
// Unchanged up to 26000 in magnitude, then a tanh knee that stays inside
// 16-bit range.
[[nodiscard]] inline double softLimit(double x) {
  const double mag = std::fabs(x);
  if (mag <= kSoftLimitKnee) return x;
  const double limited =
      std::min(kSoftLimitKnee + kSoftLimitRange * std::tanh((mag - kSoftLimitKnee) / kSoftLimitRange),
               static_cast<double>(kSampleMax));
  return x < 0 ? -limited : limited;
}

// Clamps to 16-bit range and rounds halves away from zero. Inline, as it
// runs once per sample in the capture chain and the mixer.
[[nodiscard]] inline std::int16_t toInt16(double x) {
  x = std::clamp(x, static_cast<double>(kSampleMin), static_cast<double>(kSampleMax));
  // std::round is a library call on baseline x86-64; truncating and then
  // looking at the exact remainder rounds halves away from zero just the same.
  const int t = static_cast<int>(x);
  const double rest = x - t;
  return static_cast<std::int16_t>(t + (rest >= 0.5) - (rest <= -0.5));
}

// The gate threshold of a sensitivity (clamped to 0..100) as an RMS value,
// and its position on the meter scale.
[[nodiscard]] double ThresholdRMSForSensitivity(int sensitivity);
[[nodiscard]] double ThresholdPosition(int sensitivity);
// The inverse of ThresholdPosition, for dragging the threshold marker.
[[nodiscard]] int SensitivityForThresholdPosition(double position);

// A second-order section in direct form I; its state carries across frames.
struct biquad {
  double b0 = 0, b1 = 0, b2 = 0;
  double a1 = 0, a2 = 0;
  double x1 = 0, x2 = 0;
  double y1 = 0, y2 = 0;

  double process(double x) {
    // The y1 term last: it is the only one that waits for the previous
    // output, so the other four are ready before it is.
    const double y = b0 * x + b1 * x1 + b2 * x2 - a2 * y2 - a1 * y1;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// The Butterworth high-pass (Q = 1/sqrt(2)) of the audio-EQ cookbook.
[[nodiscard]] biquad newHighPass(double cutoff_hz, double sample_rate);

struct CaptureResult {
  Frame pcm{};             // silence while the gate is closed
  bool gateOpen = false;   // after this frame
  bool talkSpurt = false;  // the gate opened on this frame
  double level = 0;        // meter level 0..1
};

class CaptureProcessor {
 public:
  explicit CaptureProcessor(int sensitivity);

  // The owner sets this before each frame; a change applies to the next one.
  void SetSensitivity(int sensitivity);
  int sensitivity() const { return sensitivity_; }

  // Processes exactly 320 samples; samples beyond the end of `frame` count
  // as 0.
  [[nodiscard]] CaptureResult Process(std::span<const std::int16_t> frame);

  double thresholdRMS() const { return ThresholdRMSForSensitivity(sensitivity_); }
  bool gateOpen() const { return gateOpen_; }
  double agcGain() const { return agcGain_; }
  double level() const { return level_; }

 private:
  biquad hpf_;
  int sensitivity_ = 0;
  bool gateOpen_ = false;
  int hangLeft_ = 0;
  double agcGain_ = 1.0;
  double level_ = 0.0;
};

[[nodiscard]] CaptureProcessor NewCaptureProcessor(int sensitivity);

}  // namespace voice
