// The microphone preview of the settings panel. Outside a voice session it
// opens devices of its own to move the meter and, with the microphone check
// (loopback), plays the processed voice back; while a session runs the
// devices are lent to it, and the session meters and loops back instead.
//
// Every transition runs with the engine's hand-over lock held
// (handover.cpp), which serialises the panel's operations with the lending
// of the devices to a session; only move() changes the state. The preview's
// own lock is a leaf: it guards the fields that the capture task and the
// window's readers share, and is never held while devices open or close.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/cancel.h"
#include "base/error.h"
#include "voice/audio.h"
#include "voice/controls.h"
#include "voice/devices.h"

namespace voice {

enum class PreviewState {
  kOff,       // the panel wants no preview; no devices
  kMetering,  // own devices: the meter moves; with the check, the voice is played back
  kLent,      // wanted, but a session holds the devices (and meters)
  kFailed,    // wanted, without devices: none could be opened, or the session that
              // took them could not open them either; retried by the next request
};

class preview {
 public:
  preview(userControls& ctl, published& live, devicePort& devices)
      : ctl_(ctl), live_(live), devices_(devices) {}
  ~preview();
  preview(const preview&) = delete;
  preview& operator=(const preview&) = delete;

  // --- Transitions, with the hand-over lock held ---
  // The panel asks for the preview, with or without the check; `lent`: a
  // session holds the devices.
  void start(bool loopback, bool lent);
  void stop();
  // The check on or off; turning it on asks for the preview as well.
  void setLoopback(bool on, bool lent);
  // A session takes the devices.
  void lend();
  // The session is over: the preview opens its devices again, or, when the
  // session never had any (`reopen` false), stands failed.
  void giveBack(bool reopen);

  // --- Readers, from any thread ---
  PreviewState state();
  bool active();                // not off
  bool loopback();              // not off, and the check is on
  bool loopingBackInSession();  // lent, and the check is on
  // What the meter and the panel show outside a session.
  bool metering();  // own devices with a microphone
  bool micAvailable();

  // Device choices from the panel, with the device port's switch lock held.
  void switchInput(int id);
  void switchOutput(int id);

 private:
  // The one function that changes the state: closes the own devices when
  // leaving kMetering, opens them when entering it (kFailed when that
  // fails).
  void move(PreviewState to);
  base::Error openOwn();
  void loop(const std::shared_ptr<AudioIO>& audio, const base::Token& token);

  userControls& ctl_;
  published& live_;
  devicePort& devices_;

  // Guards the fields below.
  std::mutex mu_;
  PreviewState state_ = PreviewState::kOff;
  bool loopback_ = false;           // the check; false while off, kept while lent or failed
  std::shared_ptr<AudioIO> audio_;  // the own devices, in kMetering
  std::optional<base::Token> cancel_;
  std::jthread task_;    // the capture task; joined when leaving kMetering
  bool hasMic_ = false;  // audio_ includes a microphone
};

}  // namespace voice
