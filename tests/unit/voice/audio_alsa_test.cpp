// The ALSA devices against real ALSA set-ups. ALSA reads its configuration
// once per process, so each suite runs in a process of its own (CTest runs
// this program once per suite with a filter):
//   AlsaPulse     a PulseAudio daemon the test starts, with a null sink,
//                 reached through ALSA's pulse plugin: a tone written to the
//                 speaker comes back from the sink's monitor
//   AlsaNoMic     a configuration whose default device only plays
//   AlsaNoDevice  a configuration without any device
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "support/voice/tone.h"
#include "voice/audio.h"
#include "voice/codec.h"
#include "voice/engine.h"
#include "voice/packet.h"

// The sound server's client libraries are not built with the thread
// sanitizer; what they do among their own threads is theirs to answer for.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libpulse.so\n"
         "called_from_lib:libpulsecommon\n"
         "called_from_lib:libasound_module_pcm_pulse.so\n"
         "called_from_lib:libasound.so\n";
}

namespace voice {
namespace {

// The suite that set ALSA's configuration in this process.
std::string& ConfiguredBy() {
  static std::string who;
  return who;
}

bool Configure(const std::string& suite, const std::filesystem::path& config) {
  if (!ConfiguredBy().empty() && ConfiguredBy() != suite) return false;
  ConfiguredBy() = suite;
  // Set before the first ALSA call of the process, which reads it.
  if (!config.empty()) setenv("ALSA_CONFIG_PATH", config.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  return true;
}

std::filesystem::path TempDir(const std::string& tag) {
  auto dir = std::filesystem::temp_directory_path() / (tag + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Energy of `hz` in a frame relative to the frame's whole energy (Goertzel).
double ToneShare(const Frame& f, double hz) {
  const double w = 2 * std::numbers::pi * hz / kSampleRate;
  double s1 = 0, s2 = 0, total = 0;
  for (const std::int16_t x : f) {
    const double s = x + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
    total += static_cast<double>(x) * x;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  if (total <= 0) return 0;
  return power / (total * kFrameSamples / 2.0);
}

class AlsaPulse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Configure("AlsaPulse", {})) return;
    dir_ = TempDir("voice-alsa-pulse");
    const auto socket = dir_ / "native";
    std::ofstream(dir_ / "start.pa")
        << "load-module module-null-sink sink_name=tqnull rate=16000 channels=1\n"
        << "set-default-sink tqnull\n"
        << "set-default-source tqnull.monitor\n"
        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string() << "\n";
    const std::string d = dir_.string();
    std::vector<std::string> env{"HOME=" + d, "XDG_RUNTIME_DIR=" + d, "PULSE_RUNTIME_PATH=" + d,
                                 "PULSE_STATE_PATH=" + d, "PATH=/usr/bin:/bin"};
    const std::string script = (dir_ / "start.pa").string();
    std::vector<std::string> args{"pulseaudio",
                                  "-n",
                                  "-F",
                                  script,
                                  "--daemonize=no",
                                  "--exit-idle-time=-1",
                                  "--use-pid-file=no",
                                  "--log-target=file:" + d + "/log"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The daemon dies with the test, however the test ends, and keeps none
    // of its output streams, so that nothing waits on it.
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execvpe("pulseaudio", argv.data(), envp.data());
      _exit(127);
    }
    if (pid_ < 0) {
      pid_ = 0;
      return;
    }
    for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string server = "unix:" + socket.string();
    setenv("PULSE_SERVER", server.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = 0;
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    if (ConfiguredBy() != "AlsaPulse")
      GTEST_SKIP() << "run each ALSA suite in its own process (--gtest_filter)";
    ASSERT_GT(pid_, 0) << "pulseaudio could not be started (scripts/setup.sh installs it)";
    ASSERT_TRUE(std::filesystem::exists(dir_ / "native"))
        << "pulseaudio did not come up; see " << dir_ / "log";
  }

  static inline pid_t pid_ = 0;
  static inline std::filesystem::path dir_;
};

TEST_F(AlsaPulse, ListsThePulseDevices) {
  for (const auto& list : {ListInputDevices(), ListOutputDevices()}) {
    ASSERT_GE(list.size(), 2U);
    EXPECT_EQ(list[0], (DeviceInfo{-1, "По умолчанию (Windows)"}));
    bool pulse = false;
    for (std::size_t i = 1; i < list.size(); ++i) {
      EXPECT_EQ(list[i].ID, static_cast<int>(i - 1));
      pulse = pulse || list[i].Name.find("(pulse)") != std::string::npos;
    }
    EXPECT_TRUE(pulse) << "the pulse plugin's device is listed";
  }
}

TEST_F(AlsaPulse, ToneThroughTheNullSinkComesBack) {
  auto opened = OpenDefaultAudio();
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  AudioIO& a = **opened;
  EXPECT_TRUE(a.HasMic());
  EXPECT_TRUE(a.HasSpeaker());

  // The sound server takes about a second to start a stream.
  const std::vector<Frame> got = testing::CaptureWhilePlayingTone(a, 100, std::chrono::seconds(6));
  const int frames = static_cast<int>(got.size());
  int tone = 0;
  for (const Frame& f : got) tone += ToneShare(f, 1000) > 0.8 ? 1 : 0;
  EXPECT_EQ(frames, 100) << "capture delivers frames";
  EXPECT_GT(tone, 40) << "the tone came back from the monitor";

  // A device number that does not exist falls back to the default.
  base::ScopedCancel cancel;
  auto* sw = dynamic_cast<DeviceSwitcher*>(&a);
  ASSERT_NE(sw, nullptr);
  EXPECT_TRUE(sw->SwitchInput(999).ok());
  EXPECT_TRUE(a.HasMic());
  EXPECT_TRUE(sw->SwitchOutput(999).ok());
  EXPECT_TRUE(a.HasSpeaker());
  auto again = a.ReadPCM(cancel.token().WithTimeout(std::chrono::seconds(2)));
  EXPECT_TRUE(again.has_value()) << "the switched input captures";

  EXPECT_TRUE(a.Close().ok());
  auto r = a.ReadPCM(cancel.token());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  EXPECT_TRUE(a.WritePCM(std::vector<std::int16_t>(kFrameSamples, 5)).ok()) << "ignored after Close";
}

TEST_F(AlsaPulse, PlaybackDropsWhatDoesNotFitWithoutError) {
  auto opened = openAudioDevices(-1, -1);
  ASSERT_TRUE(opened.has_value());
  const std::vector<std::int16_t> frame(kFrameSamples, 1000), short_frame(100, 1000);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE((*opened)->WritePCM(frame).ok()) << i;
  EXPECT_TRUE((*opened)->WritePCM(short_frame).ok());
  EXPECT_TRUE((*opened)->WritePCM({}).ok());
}

// The whole engine on the real device: a member's voice played to the null
// sink comes back through its monitor as this member's microphone, opens the
// gate and is sent.
TEST_F(AlsaPulse, EngineSessionOnTheRealDevice) {
  EngineOptions o;
  o.SettingsPath = std::filesystem::path();
  auto engine = NewEngine(std::move(o));
  std::mutex mu;
  std::vector<int> states;
  std::atomic<int> sent{0};
  base::ScopedCancel root;
  auto stop = engine->Start(
      root.token(), [&](base::ByteView) { return ++sent, base::Error(); },
      [&](int s) {
        std::lock_guard lock(mu);
        states.push_back(s);
      });
  ADPCMEncoder coder;
  auto next = base::Now();
  for (std::uint16_t seq = 1; seq <= 250 && sent.load() < 10; ++seq) {
    const Frame f = testing::ToneFrame(seq - 1, 500, 9000);
    engine->DeliverFrom("aaaaaaaaaaaaaaaa", MarshalPacketV2(seq, seq == 1, coder.Encode(f)));
    next += kFrameDuration;
    std::this_thread::sleep_until(next);
  }
  EXPECT_GE(sent.load(), 10) << "what was played came back and was sent";
  EXPECT_TRUE(engine->IsPeerSpeaking("aaaaaaaaaaaaaaaa"));
  EXPECT_GT(engine->MicLevel(), 0.3);
  root.Cancel();
  stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(states, (std::vector<int>{StateActive, StateOff}));
}

class AlsaNoMic : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = TempDir("voice-alsa-nomic");
    std::ofstream(dir_ / "asound.conf") << "pcm.!default { type asym playback.pcm { type null } }\n";
    configured_ = Configure("AlsaNoMic", dir_ / "asound.conf");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  void SetUp() override {
    if (!configured_) GTEST_SKIP() << "run each ALSA suite in its own process (--gtest_filter)";
  }
  static inline std::filesystem::path dir_;
  static inline bool configured_ = false;
};

TEST_F(AlsaNoMic, PlaysWithoutAMicrophone) {
  auto opened = OpenDefaultAudio();
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  AudioIO& a = **opened;
  EXPECT_FALSE(a.HasMic());
  EXPECT_TRUE(a.HasSpeaker());
  EXPECT_TRUE(a.WritePCM(std::vector<std::int16_t>(kFrameSamples, 100)).ok());
  base::ScopedCancel cancel;
  const auto start = base::Now();
  auto r = a.ReadPCM(cancel.token().WithTimeout(std::chrono::milliseconds(150)));
  EXPECT_FALSE(r.has_value()) << "ReadPCM waits until cancelled";
  EXPECT_GE(base::Now() - start, std::chrono::milliseconds(140));
  auto* sw = dynamic_cast<DeviceSwitcher*>(&a);
  ASSERT_NE(sw, nullptr);
  EXPECT_TRUE(base::Is(sw->SwitchInput(0), ErrNoMicrophone));
  EXPECT_EQ(sw->SwitchInput(-1).Text(), "voice: no microphone available");
  EXPECT_TRUE(a.HasSpeaker()) << "the other direction keeps running";
}

class AlsaNoDevice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = TempDir("voice-alsa-nodevice");
    std::ofstream(dir_ / "asound.conf") << "# no devices\n";
    configured_ = Configure("AlsaNoDevice", dir_ / "asound.conf");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  void SetUp() override {
    if (!configured_) GTEST_SKIP() << "run each ALSA suite in its own process (--gtest_filter)";
  }
  static inline std::filesystem::path dir_;
  static inline bool configured_ = false;
};

TEST_F(AlsaNoDevice, NothingOpens) {
  EXPECT_EQ(ListInputDevices(), (std::vector<DeviceInfo>{{-1, "По умолчанию (Windows)"}}));
  EXPECT_EQ(ListOutputDevices(), (std::vector<DeviceInfo>{{-1, "По умолчанию (Windows)"}}));
  auto opened = OpenDefaultAudio();
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(base::Is(opened.error(), ErrNoAudioDevice));
  EXPECT_EQ(opened.error().Text(), "voice: no audio device available");
  EXPECT_FALSE(openAudioDevices(3, 7).has_value()) << "a missing device falls back to the missing default";
}

}  // namespace
}  // namespace voice
