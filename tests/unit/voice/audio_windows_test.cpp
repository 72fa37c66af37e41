// The winmm devices as far as the machine under test has them: Wine without
// a sound server lists no device and must take the no-device paths; with
// one, real devices open, play and capture.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/voice/tone.h"
#include "voice/audio.h"

namespace voice {
namespace {

TEST(WinAudio, ListsBeginWithTheDefaultEntry) {
  for (const auto& list : {ListInputDevices(), ListOutputDevices()}) {
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0], (DeviceInfo{-1, "По умолчанию (Windows)"}));
    int last = -1;
    for (std::size_t i = 1; i < list.size(); ++i) {
      EXPECT_GT(list[i].ID, last) << "numbers ascend, with gaps at most";
      last = list[i].ID;
    }
  }
}

TEST(WinAudio, OpensWhatThereIsOrFailsAsNoDevice) {
  const bool any = ListInputDevices().size() > 1 || ListOutputDevices().size() > 1;
  auto audio = OpenDefaultAudio();
  if (!audio) {
    EXPECT_TRUE(base::Is(audio.error(), ErrNoAudioDevice)) << audio.error().Text();
    EXPECT_EQ(audio.error().Text(), "voice: no audio device available");
    EXPECT_FALSE(any) << "devices are listed but none opened";
    // A device number that does not exist falls back to the same default.
    EXPECT_FALSE(openAudioDevices(1000, 1000).has_value());
    return;
  }
  AudioIO& a = **audio;
  // Seven frames faster than they play: the seventh is dropped, no error.
  const std::vector<std::int16_t> frame(kFrameSamples, 1000), short_frame(100, 1000);
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(a.WritePCM(frame).ok()) << i;
  EXPECT_TRUE(a.WritePCM(short_frame).ok());
  EXPECT_TRUE(a.WritePCM({}).ok());
  if (!a.HasMic()) {
    base::ScopedCancel cancel;
    const base::Token t = cancel.token().WithTimeout(std::chrono::milliseconds(100));
    auto r = a.ReadPCM(t);
    EXPECT_FALSE(r.has_value()) << "without a microphone ReadPCM waits until cancelled";
  } else {
    base::ScopedCancel cancel;
    // A sound server takes a second or two to start a stream.
    const base::Token t = cancel.token().WithTimeout(std::chrono::seconds(6));
    EXPECT_TRUE(a.ReadPCM(t).has_value());
  }
  auto* sw = dynamic_cast<DeviceSwitcher*>(&a);
  ASSERT_NE(sw, nullptr);
  EXPECT_TRUE(sw->SwitchOutput(1000).ok()) << "a missing device falls back, and switching out never fails";
  EXPECT_TRUE(a.Close().ok());
  EXPECT_TRUE(a.Close().ok());
  base::ScopedCancel cancel;
  auto r = a.ReadPCM(cancel.token());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << "closed: at once";
  EXPECT_TRUE(a.WritePCM(frame).ok());
  EXPECT_TRUE(sw->SwitchInput(0).ok()) << "after Close switching does nothing";
}

// With a sound server whose default sink loops back to its default source
// (scripts/test-windows.sh starts one for Wine and says so in
// TQ_WINE_SOUND_LOOPBACK), a tone written to the speaker is captured back.
TEST(WinAudio, ToneThroughALoopbackServerComesBack) {
  if (std::getenv("TQ_WINE_SOUND_LOOPBACK") == nullptr) {  // NOLINT(concurrency-mt-unsafe)
    GTEST_SKIP() << "no loopback sound server (scripts/test-windows.sh starts one)";
  }
  ASSERT_GT(ListInputDevices().size(), 1U);
  ASSERT_GT(ListOutputDevices().size(), 1U);
  auto opened = OpenDefaultAudio();
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  AudioIO& a = **opened;
  ASSERT_TRUE(a.HasMic());
  ASSERT_TRUE(a.HasSpeaker());
  const std::vector<Frame> got = testing::CaptureWhilePlayingTone(a, 150, std::chrono::seconds(8));
  const int frames = static_cast<int>(got.size());
  int loud = 0;
  for (const Frame& f : got) {
    double sum = 0;
    for (const std::int16_t x : f) sum += static_cast<double>(x) * x;
    if (std::sqrt(sum / kFrameSamples) > 2000) ++loud;
  }
  EXPECT_EQ(frames, 150);
  EXPECT_GT(loud, 30) << "the tone came back through the server";
  EXPECT_TRUE(a.Close().ok());
}

// With the speaker already playing steadily, a microphone opened on the
// loopback server hears every frame in order from its first sound on. Each
// played frame carries its number (modulo 100) as its level. A capture ring
// that does not turn hands back its first buffer again and again while the
// three others wait, filled and never read: every open then loses those 60
// ms. The server's own start of a stream is not that exact: the first open
// after the speaker's catches up on old sound, and now and then an open
// misses one frame, so the first open is not counted and two of the six
// that are may miss one.
TEST(WinAudio, MicrophoneHearsEveryFrameOfASteadySound) {
  if (std::getenv("TQ_WINE_SOUND_LOOPBACK") == nullptr) {  // NOLINT(concurrency-mt-unsafe)
    GTEST_SKIP() << "no loopback sound server (scripts/test-windows.sh starts one)";
  }
  constexpr int kBase = 1000, kStep = 200, kCount = 100;
  auto speaker = OpenDefaultAudio();
  ASSERT_TRUE(speaker.has_value()) << speaker.error().Text();
  std::atomic<bool> playing{true};
  std::thread player([&] {
    auto next = base::Now();
    for (int n = 0; playing.load(); ++n) {
      Frame f;
      f.fill(static_cast<std::int16_t>(kBase + kStep * (n % kCount)));
      EXPECT_TRUE((*speaker)->WritePCM(f).ok());
      if (n < 2) continue;  // three frames ahead, against a late wake-up
      next += kFrameDuration;
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the stream settles

  // The ring starts afresh with every open.
  std::vector<std::string> lossy;
  for (int open = 0; open <= 6; ++open) {
    SCOPED_TRACE("open " + std::to_string(open));
    auto mic = OpenDefaultAudio();
    ASSERT_TRUE(mic.has_value()) << mic.error().Text();
    base::ScopedCancel cancel;
    const base::Token t = cancel.token().WithTimeout(std::chrono::seconds(4));
    int last = -1;  // the frame number heard last
    int heard = 0;  // changes from one frame number to the next
    std::string jumps;
    for (int k = 0; k < 20; ++k) {
      auto f = (*mic)->ReadPCM(t);
      ASSERT_TRUE(f.has_value()) << "frame " << k;
      for (const std::int16_t s : *f) {
        if (s < kBase - kStep / 2) continue;  // silence: a gap in playback
        const int n = static_cast<int>(std::lround(static_cast<double>(s - kBase) / kStep));
        if (last >= 0 && n != last) {
          if (n != (last + 1) % kCount) jumps += std::to_string(last) + "->" + std::to_string(n) + " ";
          ++heard;
        }
        last = n;
      }
    }
    EXPECT_TRUE((*mic)->Close().ok());
    if (open == 0) continue;
    EXPECT_GT(heard, 12) << "the sound came back through the server";
    if (!jumps.empty()) lossy.push_back("open " + std::to_string(open) + ": " + jumps);
  }
  playing.store(false);
  player.join();
  EXPECT_LE(lossy.size(), 2U) << ::testing::PrintToString(lossy);
}

}  // namespace
}  // namespace voice
