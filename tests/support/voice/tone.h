// A steady tone through a real device pair: what the sound tests of every
// platform play on the speaker and listen for on a microphone that hears it
// (a sound server whose sink loops back to its source).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/time.h"
#include "voice/audio.h"

namespace voice::testing {

// Frame `n` of a continuous sine of `hz` at `amplitude`.
inline Frame ToneFrame(int n, double hz, double amplitude) {
  Frame f{};
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    const double t =
        static_cast<double>(n * static_cast<int>(kFrameSamples) + static_cast<int>(i)) / kSampleRate;
    f[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * hz * t));
  }
  return f;
}

// Plays a 1 kHz tone in real time while capturing up to `frames` frames;
// returns what was captured before `timeout` ran out.
inline std::vector<Frame> CaptureWhilePlayingTone(AudioIO& audio, int frames, base::Duration timeout) {
  std::atomic<bool> playing{true};
  std::thread speaker([&] {
    int n = 0;
    auto next = base::Now();
    while (playing.load()) {
      EXPECT_TRUE(audio.WritePCM(ToneFrame(n++, 1000, 8000)).ok());
      next += kFrameDuration;
      std::this_thread::sleep_until(next);
    }
  });
  base::ScopedCancel cancel;
  const base::Token t = cancel.token().WithTimeout(timeout);
  std::vector<Frame> got;
  while (static_cast<int>(got.size()) < frames) {
    auto f = audio.ReadPCM(t);
    if (!f) break;
    got.push_back(*f);
  }
  playing.store(false);
  speaker.join();
  return got;
}

}  // namespace voice::testing
