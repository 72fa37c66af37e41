// One voice session: the devices it was lent, the capture task (process,
// encode, send), the playout task (the members' mix every 20 ms, with the
// user's own processed microphone when the microphone check is on), the
// state reports, and the watchdog that reopens a device that went away.
//
// The engine (engine.cpp) makes it, lends it the devices (handover.cpp),
// calls begin() and run(), and ends it with end() and finish().
//
// Locks: monitorMu_ is a leaf. The watchdog takes the device port's switch
// lock, and under it the controls' lock (a leaf). The state callback runs
// with no lock held.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/cancel.h"
#include "base/time.h"
#include "client/api.h"
#include "voice/api.h"
#include "voice/audio.h"
#include "voice/codec.h"
#include "voice/controls.h"
#include "voice/devices.h"
#include "voice/dsp.h"
#include "voice/frame.h"
#include "voice/members.h"

namespace voice {

// The wait before a silent device is reopened: kDeviceStall at first,
// doubled after every reopen that brings nothing back, up to
// kDeviceRetryMax; the first wait again once the device delivers.
class reopenWait {
 public:
  base::Duration current() const { return wait_; }
  void grow() { wait_ = std::min<base::Duration>(wait_ * 2, kDeviceRetryMax); }
  void reset() { wait_ = kDeviceStall; }

 private:
  base::Duration wait_{kDeviceStall};
};

class voiceSession {
 public:
  using SendFunc = client::VoiceEngine::SendFunc;
  using StateFunc = client::VoiceEngine::StateFunc;
  // The engine's parts a session works with; they outlive it.
  struct parts {
    userControls& ctl;
    members& peers;
    published& live;
    devicePort& devices;
    std::function<base::TimePoint()> clock;
  };

  voiceSession(parts p, base::Token token, SendFunc send, StateFunc on_state);
  voiceSession(const voiceSession&) = delete;
  voiceSession& operator=(const voiceSession&) = delete;

  // Takes the opened devices, publishes that voice runs and reports the
  // state. Before run(); the devices are this session's from here on.
  void begin(std::unique_ptr<AudioIO> audio, base::TimePoint now);
  // Starts the capture task and, unless the test drives the ticks, the
  // playout task.
  void run(bool manual_playout);
  // The first call publishes that voice stopped and answers true; later
  // calls answer false.
  bool end();
  // Cancels the tasks, closes the devices (which also ends a blocked read)
  // and waits for the tasks.
  void finish();

  // The state callback with the state the session is in (with `state`
  // given: that one).
  void reportState();
  void report(State state) const;

  void playoutTick(base::TimePoint now);
  // One pass of the watchdog: a microphone silent for the current wait, or
  // a speaker that stopped taking frames, is reopened.
  void watchDevices(base::TimePoint now);
  // The panel's device choice, with the device port's switch lock held.
  // Answers whether the session runs (and so has a state to report).
  bool switchInput(int id, base::TimePoint now);
  void switchOutput(int id);
  // Whether the user's processed microphone rides in the mix (the
  // microphone check while in a session).
  void setLoopback(bool on);

  // What the capture task carries from frame to frame.
  struct captureRun {
    CaptureProcessor dsp;
    ADPCMEncoder coder;
    std::uint16_t seq = 0;  // the first packet is 1; wraps
    AudioIO* audio = nullptr;
    const SendFunc* send = nullptr;
  };
  captureRun newRun(AudioIO* audio, const SendFunc* send);
  // One captured frame: process, publish the level, keep the monitor, and
  // send when transmitting; false when sending failed.
  bool captureStep(captureRun& run, const Frame& frame, base::TimePoint now);

 private:
  base::TimePoint now() const { return p_.clock ? p_.clock() : base::Now(); }
  void captureLoop();
  void playoutLoop();
  bool watchInput(base::TimePoint now);
  void watchOutput(base::TimePoint now);
  // A device just (re)opened gets the start grace before the watch begins.
  void restartInputWatch(base::TimePoint now);
  void noteMonitor(const CaptureResult& result, base::TimePoint now);
  // The monitor frame for this tick, copied into monitorMix_, or null.
  const Frame* takeMonitor(base::TimePoint now, bool deafened);

  const parts p_;
  const base::Token token_;
  const SendFunc send_;
  const StateFunc onState_;
  std::atomic<bool> stopped_{false};

  // Set by begin() before live_ turns true, then fixed for the session.
  std::shared_ptr<AudioIO> audio_;
  DeviceSwitcher* switcher_ = nullptr;    // audio_'s, when it offers one
  PlaybackProgress* progress_ = nullptr;  // likewise
  std::atomic<bool> live_{false};
  std::jthread playout_;
  std::jthread capture_;

  // When the microphone last delivered a frame (steady clock ticks).
  std::atomic<std::int64_t> lastCapture_{0};
  std::atomic<bool> captured_{false};  // a frame came since the last watch
  // Only the playout task (the watchdog) touches these.
  base::TimePoint nextOutputCheck_{};
  reopenWait inputWait_;
  reopenWait outputWait_;

  // Guards the monitor: the latest processed microphone frame, which the
  // playout tick mixes in once while the loopback is on.
  std::mutex monitorMu_;
  bool loopback_ = false;
  Frame monitor_{};
  base::TimePoint monitorAt_{};
  bool haveMonitor_ = false;
  std::uint64_t monitorSeq_ = 0;
  std::uint64_t monitorUsed_ = 0;
  // Only the playout task touches this.
  Frame monitorMix_{};
};

}  // namespace voice
