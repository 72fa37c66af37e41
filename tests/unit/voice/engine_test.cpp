// The voice engine on a scripted machine (tests/support/voice): sessions,
// sending, the playout mix, members, devices, preview and loopback.
#include "voice/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "support/voice/fake_audio.h"
#include "voice/codec.h"
#include "voice/packet.h"

namespace voice {
namespace {

using base::Bytes;
using testing::FakeDevices;

// Index counts whole frames, so consecutive calls give one unbroken sine: sample i of frame 1 is
// sample 320 + i of the tone, and no click at the frame edge upsets the filter or the coder. The
// cast does not clamp, so the amplitude has to stay within 16 bits.
Frame Tone(double amplitude, double hz, int index) {
  Frame f{};
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    const double t =
        static_cast<double>(index * static_cast<int>(kFrameSamples) + static_cast<int>(i)) / kSampleRate;
    f[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * t)));
  }
  return f;
}

// A remote member: codes its frames as the capture task does.
struct Talker {
  // A test keeps one Talker for each member it plays, because the coder, the sequence number and
  // the phase of the tone all run on from packet to packet.
  Talker(std::string i, double h) : id(std::move(i)), hz(h) {}
  std::string id;
  double hz;
  ADPCMEncoder coder;
  // Packets made so far, which is also the index of the next tone frame.
  std::uint16_t seq = 0;
  std::vector<Frame> sent;  // what the receiver decodes

  // The tone is taken before the increment and the packet is numbered after it, so the first
  // packet carries frame 0 under sequence number 1, and it is the one marked as the start of a
  // talk spurt.
  PacketV2 Next() {
    const ADPCMBlock block = coder.Encode(Tone(6000, hz, seq));
    ++seq;
    PacketV2 p = MarshalPacketV2(seq, seq == 1, block);
    // ADPCM is lossy. Keeping the decoded packet instead of the original tone lets a test compare
    // the engine's output sample for sample, with sent[0] belonging to sequence number 1.
    sent.push_back(DecodePacket(p)->pcm);
    return p;
  }
};

// Polls every 2 ms and returns the outcome without failing the test, so the caller has to assert
// on it. The limit runs on base::Now(), not on the fixture's clock_, and so passes even while a
// test holds its own clock still.
template <class F>
bool WaitUntil(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto end = base::Now() + limit;
  while (base::Now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look, in case the condition came true during the final sleep.
  return cond();
}

// What a session reports and sends.
struct Session {
  // Guards states and packets, which the engine's callbacks fill while the test reads them.
  std::mutex mu;
  std::vector<int> states;
  std::vector<Bytes> packets;
  // Atomic so that a test can poll it without the lock. It is raised after the packet is stored
  // and under the same lock, so a test that sees 3 here and then locks mu finds three packets.
  std::atomic<int> sent{0};

  // The returned function holds a plain pointer to this Session, so the Session must outlive the
  // engine session that sends through it.
  client::VoiceEngine::SendFunc Send() {
    return [this](base::ByteView p) {
      std::lock_guard lock(mu);
      // Copied, because the view does not own the bytes it points to.
      packets.emplace_back(p.begin(), p.end());
      ++sent;
      return base::Error();
    };
  }
  client::VoiceEngine::StateFunc OnState() {
    return [this](int s) {
      std::lock_guard lock(mu);
      states.push_back(s);
    };
  }
  void Reset() {
    std::lock_guard lock(mu);
    states.clear();
    packets.clear();
    sent = 0;
  }
  // Returns a copy, so the caller can compare it without holding the lock while new states come
  // in.
  std::vector<int> States() {
    std::lock_guard lock(mu);
    return states;
  }
};

// A test calls Make(), sets what it needs, then startSession(). Make() may be called again in the
// same test once the session is stopped: engine, machine, key and records are replaced, but dir_
// stays, so the new engine loads the settings the previous one saved.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("voice-engine-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The seed can be the same from run to run, so a directory left by an aborted run could have
    // this very name. Its voice.json would change the starting settings.
    std::filesystem::remove_all(dir_);
  }
  // The order matters. The engine's callbacks point into session_ and clock_, and session_ is
  // declared after engine_, so it would be destroyed first if the engine were left to the
  // fixture's destructor.
  void TearDown() override {
    stopSession();
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }

  void Make(std::vector<std::string> inputs, std::vector<std::string> outputs, bool manual = true) {
    machine_ = std::make_shared<FakeDevices>(std::move(inputs), std::move(outputs));
    key_ = std::make_shared<ManualKey>();
    EngineOptions o;
    o.Backend = machine_;
    o.Key = key_;
    o.SettingsPath = dir_ / "QivVivuro" / "voice.json";
    // When true, playout and the device watch do not run by themselves: the test calls
    // playoutTick() and watchDevices() with the time it wants.
    o.ManualPlayout = manual;
    // Tests that drive the ticks also drive the clock, 20 ms per frame.
    if (manual) o.Clock = [this] { return Now(); };
    engine_ = NewEngine(std::move(o));
    session_.Reset();
  }
  // Called from the engine's threads through the Clock option as well as from the test, hence the
  // atomic count behind it.
  base::TimePoint Now() const { return base::TimePoint(base::Duration(clock_.load())); }
  void Advance(base::Duration d) { clock_ += d.count(); }
  // Each session gets a new cancel source, since stopSession() has cancelled the one before.
  void startSession() {
    root_.emplace();
    stop_ = engine_->Start(root_->token(), session_.Send(), session_.OnState());
  }
  // Does nothing when no session runs, so TearDown() can call it after a test that has already
  // stopped its own. root_ goes last because the engine was given its token.
  void stopSession() {
    if (!stop_) return;
    root_->Cancel();
    stop_();
    stop_ = nullptr;
    root_.reset();
  }
  // Speaks `n` loud frames and waits until the capture task has taken them.
  void SpeakAndWait(int n, int& index) {
    // The index is the caller's and moves on with each frame, so the tone stays continuous over
    // several calls.
    for (int i = 0; i < n; ++i) machine_->Speak(Tone(8000, 440, index++));
    // An empty queue means the frames were taken, not that they were already processed or sent.
    // Callers therefore wait for the sent count, or sleep briefly when they expect no packet. A
    // failed ASSERT here leaves this helper but not the calling test.
    ASSERT_TRUE(WaitUntil([&] { return machine_->Unread() == 0; }));
  }

  std::filesystem::path dir_;
  // Counted in ticks of base::Duration. It starts at one hour, so the engine never sees a time
  // near zero.
  std::atomic<std::int64_t> clock_{std::chrono::duration_cast<base::Duration>(std::chrono::hours(1)).count()};
  std::shared_ptr<FakeDevices> machine_;
  std::shared_ptr<ManualKey> key_;
  std::shared_ptr<Engine> engine_;
  std::optional<base::ScopedCancel> root_;
  client::VoiceEngine::StopFunc stop_;
  Session session_;
};

// The expected frame comes from mixFrames() itself, so this checks which frames, volumes and flags
// the engine hands to the mix, not the arithmetic of mixing. In the deafened case a frame is still
// written.
TEST_F(EngineTest, TwoTalkersMixedWithVolumeMuteAndDeafen) {
  const struct {
    const char* name;
    int volA, volB;
    bool muteB, deafen;
    int master;
  } cases[] = {
      {"both at full volume", 100, 100, false, false, 100},
      {"member volumes", 50, 20, false, false, 100},
      {"master volume", 100, 100, false, false, 40},
      {"one muted", 100, 100, true, false, 100},
      {"deafened", 100, 100, false, true, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make({"Mic"}, {"Speaker"});
    startSession();
    engine_->SetPeerVolume("aaaaaaaaaaaaaaaa", c.volA);
    engine_->SetPeerVolume("bbbbbbbbbbbbbbbb", c.volB);
    engine_->SetPeerMuted("bbbbbbbbbbbbbbbb", c.muteB);
    engine_->SetMasterVolume(c.master);
    // Has to come after SetMasterVolume(), which ends deafening. The other way round, the
    // "deafened" case would play sound.
    engine_->SetDeafened(c.deafen);
    Talker a{"aaaaaaaaaaaaaaaa", 300}, b{"bbbbbbbbbbbbbbbb", 700};
    // A member's buffer starts to play with its second frame, so two packets each are needed
    // before a tick plays anything. The single tick below then plays the first of them, sent[0].
    for (int i = 0; i < 2; ++i) {
      const PacketV2 pa = a.Next(), pb = b.Next();
      engine_->DeliverFrom(a.id, pa);
      engine_->DeliverFrom(b.id, pb);
      Advance(kFrameDuration);
    }
    engine_->playoutTick(Now());
    const auto played = machine_->PlayedFrames();
    ASSERT_EQ(played.size(), 1U);
    const std::vector<mixSource> sources{{a.sent[0], c.volA, false}, {b.sent[0], c.volB, c.muteB}};
    EXPECT_EQ(played[0].pcm, mixFrames(sources, c.master, c.deafen));
    EXPECT_TRUE(engine_->IsPeerSpeaking(a.id));
    EXPECT_EQ(engine_->IsPeerSpeaking(b.id), true) << "a muted member still shows as speaking";
    // The next round's Make() replaces the engine, so the session has to end first.
    stopSession();
  }
}

TEST_F(EngineTest, SpeakingIndicatorLastsHalfASecond) {
  Make({"Mic"}, {"Speaker"});
  startSession();
  Talker a{"aaaaaaaaaaaaaaaa", 300};
  engine_->DeliverFrom(a.id, a.Next());
  Advance(kFrameDuration);
  engine_->DeliverFrom(a.id, a.Next());
  EXPECT_FALSE(engine_->IsPeerSpeaking(a.id)) << "not before it is played";
  // The half second starts here, when the frame is played, and not when the packet arrived. The
  // end is exclusive: 499 ms later the member still shows as speaking, at 500 ms no longer.
  engine_->playoutTick(Now());
  EXPECT_TRUE(engine_->IsPeerSpeaking(a.id));
  Advance(std::chrono::milliseconds(499));
  EXPECT_TRUE(engine_->IsPeerSpeaking(a.id));
  Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(engine_->IsPeerSpeaking(a.id));
}

TEST_F(EngineTest, NothingPlayedWithoutVoice) {
  Make({"Mic"}, {"Speaker"});
  startSession();
  for (int i = 0; i < 5; ++i) engine_->playoutTick(Now());
  EXPECT_EQ(machine_->PlayedCount(), 0U);
  engine_->DeliverFrom("aaaaaaaaaaaaaaaa", Bytes{'Q', 'I', 'V', 'V', 9});  // malformed: dropped
  engine_->DeliverFrom("aaaaaaaaaaaaaaaa", Bytes{});
  // Five frame times pass, so a packet wrongly accepted above would have had time to come due.
  Advance(std::chrono::milliseconds(100));
  engine_->playoutTick(Now());
  EXPECT_EQ(machine_->PlayedCount(), 0U);
}

// A member sending voice faster than anyone speaks gets at most about twice
// the nominal rate (one packet per 20 ms frame) decoded, plus half a second
// of speech at once; what it sends beyond that costs the others no decoding.
// A member speaking beside it at the nominal rate loses nothing.
TEST_F(EngineTest, AVoiceFloodIsDecodedAtAboutTwiceTheNominalRate) {
  Make({"Mic"}, {"Speaker"});
  startSession();
  Talker flooder{"ffffffffffffffff", 300};
  Talker talker{"aaaaaaaaaaaaaaaa", 700};
  // Copies of one packet are enough, since the count below is of packets decoded, not of frames
  // played.
  const PacketV2 packet = flooder.Next();  // each copy costs a decode all the same
  constexpr int kAtOnce = 10000;
  // The clock stands still during this loop, so no new allowance builds up and the burst alone
  // gets through: half a second at 20 ms a packet is 25.
  for (int i = 0; i < kAtOnce; ++i) engine_->DeliverFrom(flooder.id, packet);
  const std::uint64_t at_once = engine_->Counts().received;  // packets decoded
  RecordProperty("voice_decodes_of_10000_at_once", static_cast<int>(at_once));
  EXPECT_LE(at_once, 25U);

  // Ten seconds of a thousand packets a second beside a member speaking.
  constexpr int kFrames = 500;
  constexpr int kFloodPerFrame = 20;
  for (int t = 0; t < kFrames; ++t) {
    // The flood comes ahead of the talker's packet in every frame. If the members shared one
    // allowance, the flood would use it up and the talker would lose speech.
    for (int i = 0; i < kFloodPerFrame; ++i) engine_->DeliverFrom(flooder.id, packet);
    engine_->DeliverFrom(talker.id, talker.Next());
    Advance(kFrameDuration);
  }
  // The decodes of the first burst are taken off, leaving those of the 500 frames, which are ten
  // seconds.
  const std::uint64_t in_ten_seconds = engine_->Counts().received - at_once;
  RecordProperty("voice_decodes_in_10s_of_flood_and_speech", static_cast<int>(in_ten_seconds));
  // The member speaking: 500; the flood: 100 a second, give or take the
  // burst allowance.
  EXPECT_GE(in_ten_seconds, 500U + 950U);
  // Twice the nominal rate is 2 packets per frame, so 1000 over 500 frames, plus at most one burst
  // of 25 and the talker's own 500. The lower bound leaves 50 packets of room, enough for the
  // allowance the first burst has already used.
  EXPECT_LE(in_ten_seconds, 500U + 1000U + 25U);
}

TEST_F(EngineTest, SendsProcessedFramesAndReportsMute) {
  Make({"Mic"}, {"Speaker"});
  startSession();
  EXPECT_EQ(session_.States(), std::vector<int>{StateActive});
  int index = 0;
  SpeakAndWait(3, index);
  ASSERT_TRUE(WaitUntil([&] { return session_.sent.load() == 3; }));
  {
    std::lock_guard lock(session_.mu);
    for (std::size_t i = 0; i < session_.packets.size(); ++i) {
      auto d = DecodePacket(session_.packets[i]);
      ASSERT_TRUE(d.has_value());
      // Sequence numbers start at 1, and the later frames continue the same opening of the gate,
      // so the first packet alone is marked as a talk spurt.
      EXPECT_EQ(d->seq, i + 1);
      EXPECT_EQ(d->talkSpurt, i == 0);
    }
  }
  EXPECT_TRUE(engine_->IsLocalSpeaking());
  EXPECT_GT(engine_->MicLevel(), 0.5);

  EXPECT_TRUE(engine_->ToggleMute());
  EXPECT_EQ(engine_->SessionState(), StateMuted);
  SpeakAndWait(3, index);
  // No event marks a packet that is not sent, so the capture task gets a moment in which a wrong
  // one would show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(session_.sent.load(), 3) << "muted: nothing more is sent";
  EXPECT_FALSE(engine_->IsLocalSpeaking());
  EXPECT_FALSE(engine_->ToggleMute());
  stopSession();
  // Unmuting reports the active state a second time, and the stop adds the final one.
  EXPECT_EQ(session_.States(), (std::vector<int>{StateActive, StateMuted, StateActive, StateOff}));
  EXPECT_EQ(engine_->SessionState(), StateOff);
  EXPECT_EQ(engine_->MicLevel(), 0.0);
}

TEST_F(EngineTest, PushToTalkSendsOnlyWhileTheChosenKeyIsDown) {
  Make({"Mic"}, {"Speaker"});
  EXPECT_EQ(engine_->TalkKey(), Key::MouseX1) << "the side button until one is chosen";
  engine_->SetPushToTalk(true);
  engine_->SetTalkKey(Key::F8);
  engine_->SetTalkKey(Key::none);  // cannot be chosen: ignored
  EXPECT_EQ(engine_->TalkKey(), Key::F8);
  startSession();
  int index = 0;
  SpeakAndWait(4, index);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(session_.sent.load(), 0);
  EXPECT_FALSE(engine_->IsLocalSpeaking());
  EXPECT_GT(engine_->MicLevel(), 0.5) << "the meter moves with the key up";
  key_->Hold(Key::MouseX1);  // the old key no longer talks
  SpeakAndWait(2, index);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(session_.sent.load(), 0);
  key_->Hold(Key::F8);
  SpeakAndWait(2, index);
  EXPECT_TRUE(WaitUntil([&] { return session_.sent.load() == 2; }));
  EXPECT_TRUE(engine_->IsLocalSpeaking());
  key_->Release();
  // The count must stay at 2 although these frames are loud: releasing the key ends sending at
  // once, with no hang time as the voice gate has.
  SpeakAndWait(2, index);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(session_.sent.load(), 2);
  stopSession();

  // Chosen once, kept across runs.
  EXPECT_EQ(LoadSettings(dir_ / "QivVivuro" / "voice.json").TalkKey, Key::F8);
  // A second engine on the same directory stands for the next run of the program and reads the
  // file the first one wrote.
  Make({"Mic"}, {"Speaker"});
  EXPECT_EQ(engine_->TalkKey(), Key::F8);
  EXPECT_TRUE(engine_->PushToTalk());
}

TEST_F(EngineTest, NoMicrophonePlaysButSendsNothing) {
  Make({}, {"Speaker"});
  startSession();
  EXPECT_EQ(session_.States(), std::vector<int>{StateNoMic});
  EXPECT_TRUE(engine_->Running());
  EXPECT_FALSE(engine_->MicAvailable());
  Talker a{"aaaaaaaaaaaaaaaa", 300};
  engine_->DeliverFrom(a.id, a.Next());
  Advance(kFrameDuration);
  engine_->DeliverFrom(a.id, a.Next());
  engine_->playoutTick(Now());
  EXPECT_EQ(machine_->PlayedCount(), 1U);
  int index = 0;
  machine_->Speak(Tone(8000, 440, index));
  EXPECT_EQ(session_.sent.load(), 0);
  EXPECT_EQ(engine_->MicLevel(), 0.0);
  // The state is reported again on the toggle even though it has not changed, which is why it
  // appears twice below.
  EXPECT_TRUE(engine_->ToggleMute());
  EXPECT_EQ(session_.States(), (std::vector<int>{StateNoMic, StateNoMic})) << "no microphone wins over mute";
}

TEST_F(EngineTest, NoDeviceAtAll) {
  Make({}, {});
  base::log::ScopedCapture logs;
  std::vector<std::vector<PeerVolumeState>> lists;
  engine_->SetOnPeersChanged([&](const std::vector<PeerVolumeState>& l) { lists.push_back(l); });
  startSession();
  EXPECT_EQ(session_.States(), std::vector<int>{StateUnavailable});
  EXPECT_EQ(logs->Count("voice audio unavailable; tunnel continues without voice"), 1U);
  EXPECT_FALSE(engine_->Running());
  // What the window reads until the game room's session ends.
  EXPECT_EQ(engine_->SessionState(), StateUnavailable);
  Talker a{"aaaaaaaaaaaaaaaa", 300};
  engine_->DeliverFrom(a.id, a.Next());
  EXPECT_TRUE(lists.empty()) << "DeliverFrom ignored outside a session";
  stopSession();
  EXPECT_EQ(session_.States(), std::vector<int>{StateUnavailable}) << "the stop operation reports nothing";
  EXPECT_EQ(engine_->SessionState(), StateOff);
  // The callback refers to the local `lists`, which is gone by the time TearDown() destroys the
  // engine.
  engine_->SetOnPeersChanged(nullptr);
}

TEST_F(EngineTest, LabelsInSessionOrderSkippingTheLocalSlot) {
  Make({"Mic"}, {"Speaker"});
  std::mutex mu;
  std::vector<std::vector<PeerVolumeState>> lists;
  engine_->SetOnPeersChanged([&](const std::vector<PeerVolumeState>& l) {
    std::lock_guard lock(mu);
    lists.push_back(l);
  });
  // Player numbers start at 1 and the local one is left out: with slot 1 taken, the first member
  // heard becomes number 2 and the next number 3. With slot 2 taken, further down, they become 1
  // and 3.
  engine_->SetLocalPlayer(1);
  engine_->SetPeerVolume("bbbbbbbbbbbbbbbb", 30);
  startSession();
  Talker a{"aaaaaaaaaaaaaaaa", 300}, b{"bbbbbbbbbbbbbbbb", 500};
  engine_->DeliverFrom(b.id, b.Next());
  engine_->DeliverFrom(a.id, a.Next());
  engine_->DeliverFrom(b.id, b.Next());  // heard again: no new list
  ASSERT_EQ(lists.size(), 2U);
  EXPECT_EQ(lists[1],
            (std::vector<PeerVolumeState>{{b.id, "Игрок 2", 30, false}, {a.id, "Игрок 3", 100, false}}));
  stopSession();
  ASSERT_EQ(lists.size(), 3U);
  EXPECT_TRUE(lists[2].empty()) << "the list empties when the session ends";

  engine_->SetLocalPlayer(2);
  startSession();
  engine_->DeliverFrom(a.id, a.Next());
  engine_->DeliverFrom(b.id, b.Next());
  // Three lists from the first session, including the empty one at its end, and one for each
  // member newly heard in this session.
  ASSERT_EQ(lists.size(), 5U);
  EXPECT_EQ(lists[4],
            (std::vector<PeerVolumeState>{{a.id, "Игрок 1", 100, false}, {b.id, "Игрок 3", 30, false}}))
      << "numbered afresh; the volume survives the session";
  stopSession();  // its empty list goes to `lists` while it still exists
  engine_->SetOnPeersChanged(nullptr);
}

TEST_F(EngineTest, ControlsAndTheirLimits) {
  Make({"Mic"}, {"Speaker"});
  engine_->SetDeafened(true);
  // Moving the master volume also ends deafening, as the next check shows.
  engine_->SetMasterVolume(80);
  EXPECT_FALSE(engine_->Deafened());
  EXPECT_EQ(engine_->MasterVolume(), 80);
  engine_->SetMasterVolume(150);
  EXPECT_EQ(engine_->MasterVolume(), 100);
  EXPECT_TRUE(engine_->ToggleDeafen());
  EXPECT_FALSE(engine_->ToggleDeafen());
  engine_->SetSensitivity(130);
  EXPECT_EQ(engine_->Sensitivity(), 100);
  // The handle runs opposite to the sensitivity: position 30 of 100 means sensitivity 100 - 30 =
  // 70.
  engine_->SetThresholdHandlePosition(30);
  EXPECT_EQ(engine_->Sensitivity(), 70);
  EXPECT_EQ(engine_->ThresholdHandlePosition(), 30);
  engine_->SetPeerVolume("cccccccccccccccc", -4);
  EXPECT_EQ(engine_->PeerVolume("cccccccccccccccc").Volume, 0);
  EXPECT_EQ(engine_->PeerVolume("dddddddddddddddd").Volume, 100) << "an unknown member reads as 100";
  EXPECT_TRUE(engine_->MicAvailable()) << "true outside a session and preview";

  const voice::Settings saved = LoadSettings(dir_ / "QivVivuro" / "voice.json");
  EXPECT_EQ(saved.Sensitivity, 70);
  EXPECT_EQ(engine_->Settings(), saved);
}

TEST_F(EngineTest, DeviceSwitchDuringASession) {
  Make({"Mic A", "Mic B"}, {"Speaker A", "Speaker B"});
  startSession();
  EXPECT_EQ(machine_->CurrentInput(), 0);
  engine_->SetInputDevice("Mic B");
  engine_->SetOutputDevice("Speaker B");
  EXPECT_EQ(machine_->CurrentInput(), 1);
  EXPECT_EQ(machine_->CurrentOutput(), 1);
  EXPECT_EQ(machine_->Opens(), 1) << "switched in place, not reopened";
  int index = 0;
  SpeakAndWait(2, index);
  EXPECT_TRUE(WaitUntil([&] { return session_.sent.load() == 2; }));

  // A saved name that no longer exists resolves to the default device.
  engine_->SetInputDevice("Mic C");
  EXPECT_EQ(machine_->CurrentInput(), 0);
  const voice::Settings saved = LoadSettings(dir_ / "QivVivuro" / "voice.json");
  // The file keeps the name that was asked for and not the device it resolved to, so the choice is
  // not lost while the device is absent.
  EXPECT_EQ(saved.InputDevice, "Mic C");
  EXPECT_EQ(saved.OutputDevice, "Speaker B");
  engine_->SetInputDevice("");
  EXPECT_EQ(engine_->Settings().InputDevice, kDefaultDeviceName);
}

TEST_F(EngineTest, SavedDevicesAreOpenedAndAMissingOneFallsBack) {
  Make({"Mic A", "Mic B"}, {"Speaker A", "Speaker B"});
  // Written after Make(), whose engine has already loaded its settings. That is why a second
  // engine is built by hand below, on the same machine.
  ASSERT_TRUE(SaveSettings(dir_ / "QivVivuro" / "voice.json", {"Mic B", "Gone speaker", 50, false}).ok());
  EngineOptions o;
  o.Backend = machine_;
  o.Key = key_;
  o.SettingsPath = dir_ / "QivVivuro" / "voice.json";
  o.ManualPlayout = true;
  engine_ = NewEngine(std::move(o));
  startSession();
  EXPECT_EQ(machine_->CurrentInput(), 1);
  EXPECT_EQ(machine_->CurrentOutput(), 0);
}

// A headset pulled out mid-session: the engine notices the silence, reopens
// the saved device or the default one, and reports when no microphone is
// left.
TEST_F(EngineTest, VanishedMicrophoneIsReopened) {
  // Without manual playout the engine watches its devices by itself and on the real clock, so the
  // waits in this test take real time.
  Make({"Headset", "Built-in"}, {"Speaker"}, /*manual=*/false);
  engine_->SetInputDevice("Headset");
  base::log::ScopedCapture logs;
  startSession();
  EXPECT_EQ(machine_->CurrentInput(), 0);
  // A device that is slow to deliver its first frame, as a sound server
  // starting its stream is, is not taken for gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // 1.5 s is longer than the 1 s after which a running microphone counts as stalled, but shorter
  // than the 3 s a newly opened one is given.
  EXPECT_EQ(logs->Count("voice: microphone stopped delivering; reopening"), 0U);
  std::atomic<bool> speaking{true};
  std::thread mouth([&] {
    int index = 0;
    while (speaking.load()) {
      machine_->Speak(Tone(8000, 440, index++));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return session_.sent.load() > 3; }));
  machine_->SetInputPresent(0, false);
  EXPECT_TRUE(WaitUntil([&] { return machine_->CurrentInput() == 1; }, std::chrono::milliseconds(3000)));
  // Read after the switch, so the packets counted from here on show that the fallback device is
  // delivering.
  const int before = session_.sent.load();
  EXPECT_TRUE(WaitUntil([&] { return session_.sent.load() > before + 3; })) << "the default device delivers";
  EXPECT_GE(logs->Count("voice: microphone stopped delivering; reopening"), 1U);

  // The last microphone goes too, so reopening finds none and the session has to report it.
  machine_->SetInputPresent(1, false);
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto s = session_.States();
        return !s.empty() && s.back() == StateNoMic;
      },
      std::chrono::milliseconds(4000)));
  EXPECT_FALSE(engine_->MicAvailable());
  speaking.store(false);
  mouth.join();
}

// A microphone that stays silent is reopened again and again, each time
// after twice the wait of the time before (1, 2, 4, 8 s, then 8 s on), and
// the short wait comes back once it delivers. Every opened or reopened
// device first gets a head start of kDeviceStartGrace - kDeviceStall (2 s)
// for its first frame.
TEST_F(EngineTest, SilentMicrophoneIsReopenedWithGrowingWaits) {
  Make({"Mic"}, {"Speaker"});
  base::log::ScopedCapture logs;
  startSession();
  const auto reopens = [&] { return logs->Count("voice: microphone stopped delivering; reopening"); };
  const base::Duration head_start = kDeviceStartGrace - kDeviceStall;
  const base::Duration ms = std::chrono::milliseconds(1);
  std::size_t want = 0;
  // Holds until just before `due`, reopens at it.
  const auto expectReopenAfter = [&](base::Duration due, const char* what) {
    SCOPED_TRACE(what);
    // Each wait counts from the previous reopening, which happened at the current clock value, so
    // `due` is relative to the end of the previous call.
    Advance(due - ms);
    engine_->watchDevices(Now());
    EXPECT_EQ(reopens(), want) << "not before the wait is over";
    Advance(ms);
    engine_->watchDevices(Now());
    EXPECT_EQ(reopens(), ++want);
  };
  const struct {
    const char* what;
    int wait_s;
  } waits[] = {{"first", 1}, {"second", 2}, {"third", 4}, {"fourth", 8}, {"fifth, at the ceiling", 8}};
  // With the 2 s head start the waits are 3, 4, 6, 10 and 10 s, which puts the reopenings at 3, 7,
  // 13, 23 and 33 s after the start.
  for (const auto& w : waits) expectReopenAfter(head_start + std::chrono::seconds(w.wait_s), w.what);

  // Frames again: a later stall starts from the short wait, counted from the
  // last frame.
  machine_->Speak(Tone(8000, 440, 0));
  // The meter moving proves that the frame was processed at the present clock value, which is
  // where the next wait begins. No head start applies now, because the device has delivered.
  ASSERT_TRUE(WaitUntil([&] { return engine_->MicLevel() > 0.5; }));
  expectReopenAfter(std::chrono::seconds(1), "after frames came again");
  EXPECT_EQ(machine_->Opens(), 1) << "reopened in place";
}

TEST_F(EngineTest, VanishedSpeakerIsReopened) {
  Make({"Mic"}, {"Headphones", "Speakers"}, /*manual=*/false);
  startSession();
  std::atomic<bool> talking{true};
  std::thread peer([&] {
    Talker a{"aaaaaaaaaaaaaaaa", 300};
    while (talking.load()) {
      engine_->DeliverFrom(a.id, a.Next());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return machine_->PlayedCount() > 3; }));
  machine_->SetOutputPresent(0, false);
  EXPECT_TRUE(WaitUntil([&] { return machine_->CurrentOutput() == 1; }, std::chrono::milliseconds(3000)));
  // Taken once the default output is in use, so the frames counted after it were played there.
  const std::size_t before = machine_->PlayedCount();
  EXPECT_TRUE(WaitUntil([&] { return machine_->PlayedCount() > before + 3; }));
  talking.store(false);
  peer.join();
}

// --- Preview and loopback ---------------------------------------------------------

TEST_F(EngineTest, PreviewMovesTheMeterAndHandsOverToASession) {
  Make({"Mic"}, {"Speaker"});
  engine_->StartPreview(false);
  EXPECT_TRUE(engine_->PreviewActive());
  EXPECT_FALSE(engine_->PreviewLoopback());
  EXPECT_EQ(machine_->OpenNow(), 1);
  int index = 0;
  SpeakAndWait(2, index);
  EXPECT_TRUE(WaitUntil([&] { return engine_->MicLevel() > 0.5; }));
  EXPECT_EQ(machine_->PlayedCount(), 0U) << "without loopback nothing is played";

  startSession();
  EXPECT_EQ(machine_->Opens(), 2);
  EXPECT_EQ(machine_->OpenNow(), 1) << "the preview let go of its devices";
  SpeakAndWait(2, index);
  EXPECT_TRUE(WaitUntil([&] { return session_.sent.load() == 2; }));
  EXPECT_GT(engine_->MicLevel(), 0.5) << "the meter continues from the session";

  // The preview was only suspended by the session. It is still wanted, so it opens the devices
  // again, while after StopPreview() the next session leaves them closed.
  stopSession();
  EXPECT_EQ(machine_->Opens(), 3) << "the preview took the devices back";
  EXPECT_EQ(machine_->OpenNow(), 1);
  engine_->StopPreview();
  EXPECT_EQ(machine_->OpenNow(), 0);
  EXPECT_EQ(engine_->MicLevel(), 0.0);

  startSession();
  stopSession();
  EXPECT_EQ(machine_->Opens(), 4) << "with the panel closed nothing is reopened";
  EXPECT_EQ(machine_->OpenNow(), 0);
}

TEST_F(EngineTest, PreviewLoopbackPlaysTheProcessedVoice) {
  Make({"Mic"}, {"Speaker"});
  // Turning the loopback on also starts the preview, so StartPreview() is not called here.
  engine_->SetPreviewLoopback(true);
  EXPECT_TRUE(engine_->PreviewLoopback());
  // A second processor with the same sensitivity, fed the same frames in the same order. Filter,
  // gate and gain carry over between frames, so a skipped or repeated frame would make the exact
  // comparison below fail.
  CaptureProcessor dsp = NewCaptureProcessor(engine_->Sensitivity());
  std::vector<Frame> want;
  int index = 0;
  for (int i = 0; i < 3; ++i) {
    const Frame f = Tone(8000, 440, index++);
    want.push_back(dsp.Process(f).pcm);
    machine_->Speak(f);
  }
  ASSERT_TRUE(WaitUntil([&] { return machine_->PlayedCount() == 3; }));
  auto played = machine_->PlayedFrames();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(played[i].pcm, want[i]) << i;
  // Muted: silence, one frame per captured frame.
  engine_->ToggleMute();
  machine_->Speak(Tone(8000, 440, index++));
  ASSERT_TRUE(WaitUntil([&] { return machine_->PlayedCount() == 4; }));
  EXPECT_EQ(machine_->PlayedFrames()[3].pcm, Frame{});
}

TEST_F(EngineTest, PreviewWithoutDevicesFails) {
  Make({}, {});
  base::log::ScopedCapture logs;
  engine_->StartPreview(false);
  EXPECT_EQ(logs->Count("voice: mic preview unavailable"), 1U);
  EXPECT_FALSE(engine_->MicAvailable());
  EXPECT_EQ(engine_->MicLevel(), 0.0);
}

TEST_F(EngineTest, SwitchingTheInputWhilePreviewing) {
  Make({"Mic A"}, {"Speaker"});
  machine_->SetInputPresent(0, true);
  engine_->StartPreview(false);
  EXPECT_TRUE(engine_->MicAvailable());
  machine_->SetInputPresent(0, false);
  // Choosing the same name again makes the engine look for the device anew, which is how it
  // notices that the microphone has gone, and further down that it is back.
  engine_->SetInputDevice("Mic A");
  EXPECT_FALSE(engine_->MicAvailable()) << "no microphone left after the switch";
  machine_->SetInputPresent(0, true);
  engine_->SetInputDevice("Mic A");
  EXPECT_TRUE(engine_->MicAvailable());
  EXPECT_EQ(machine_->Opens(), 1) << "the preview's device was switched, not reopened";
}

// The session loopback rides in the playout mix: with two others talking and
// the microphone check on, every tick writes exactly one frame into the six
// playback buffers, which drain one per tick, and nothing is dropped.
TEST_F(EngineTest, LoopbackIsMixedIntoThePlayoutTick) {
  const struct {
    const char* name;
    bool others;
    bool deafened;
  } cases[] = {
      {"two others talking", true, false},
      {"nobody else talking", false, false},
      {"deafened", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make({"Mic"}, {"Speaker"});
    // Buffers now empty only through Drain(). Writing two frames in a tick would leave one more
    // buffer full each time, so six would overflow well within 40 ticks and show up in Dropped().
    machine_->DrainByHand();
    // Loopback is chosen before the session starts and carries over into it.
    engine_->StartPreview(true);
    startSession();
    engine_->SetDeafened(c.deafened);
    CaptureProcessor dsp = NewCaptureProcessor(engine_->Sensitivity());
    Talker a{"aaaaaaaaaaaaaaaa", 300}, b{"bbbbbbbbbbbbbbbb", 700};
    constexpr int kTicks = 40;
    int index = 0;
    for (int t = 0; t < kTicks; ++t) {
      const Frame mic = Tone(5000, 440, index++);
      const Frame monitor = dsp.Process(mic).pcm;
      Advance(kFrameDuration);
      machine_->Speak(mic);
      // The tick must not run ahead of the capture task, or this frame's monitor would be missing
      // from the mix.
      ASSERT_TRUE(WaitUntil([&] { return session_.sent.load() == t + 1; }));
      if (c.others) {
        engine_->DeliverFrom(a.id, a.Next());
        engine_->DeliverFrom(b.id, b.Next());
      }
      const std::size_t before = machine_->PlayedCount();
      engine_->playoutTick(Now());
      machine_->Drain(1);
      if (!c.others) {
        // A second tick with no new microphone frame must write nothing. Repeating the last
        // monitor frame would be heard as a stutter.
        engine_->playoutTick(Now());
        EXPECT_EQ(machine_->PlayedCount(), before + 1) << "each monitor frame is used once";
      }
      const auto played = machine_->PlayedFrames();
      // The loop accepts a tick that writes no frame, as on tick 0, when the others' buffers have
      // not started yet.
      if (c.deafened) {
        // Deafened: the others' silence is still written, the monitor never.
        for (std::size_t i = before; i < played.size(); ++i) EXPECT_EQ(played[i].pcm, Frame{});
        continue;
      }
      if (!c.others || t == 0) {
        // Only the monitor this tick (the others' buffers start on their
        // second frame): exactly the processed microphone, at unity gain.
        ASSERT_EQ(played.size(), before + 1) << "tick " << t;
        EXPECT_EQ(played.back().pcm, monitor) << "tick " << t;
        continue;
      }
      // Others and the monitor in one frame.
      ASSERT_EQ(played.size(), before + 1) << "tick " << t;
      // The others run one frame behind: tick 1 plays their frame 0, because tick 0 only filled
      // their buffers. The monitor is the current frame.
      const std::vector<mixSource> sources{{a.sent[t - 1], 100, false}, {b.sent[t - 1], 100, false}};
      EXPECT_EQ(played[before].pcm, mixFrames(sources, 100, false, monitor)) << "tick " << t;
    }
    EXPECT_EQ(machine_->Dropped(), 0U);
    stopSession();
    // Ending the session hands the devices back to the preview, so it has to be stopped as well
    // before the next case.
    engine_->StopPreview();
  }
}

}  // namespace
}  // namespace voice
