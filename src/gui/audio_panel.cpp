/*
 * Turns the voice engine's state into what the settings panel shows, and clicks on the panel into
 * engine and settings calls. The free functions work from their arguments alone; the View methods
 * feed them from the engine and from state_, which the drawing code reads. openAudioPanel and
 * closeAudioPanel keep the microphone preview, the device list and the keyboard focus in step with
 * the panel. handleAudioClick routes clicks, onVoiceMeterTick advances the meter, and a server
 * probe answers through a shared atomic that takeServerAnswer collects.
 */
#include "gui/audio_panel.h"

#include <algorithm>
#include <cstdio>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "config/server.h"
#include "gui/layout.h"
#include "gui/texts.h"
#include "gui/view.h"

namespace gui {

std::string deviceLabel(std::string_view setting, const std::vector<voice::DeviceInfo>& devices) {
  if (setting.empty()) return std::string(kDefaultDeviceLabel);
  for (const auto& d : devices) {
    if (d.Name == setting) return d.Name;
  }
  // Names are compared exactly, so a stored device that is no longer listed keeps its name on the
  // label and only gains the suffix.
  std::string label(setting);
  label += kUnavailableSuffix;
  return label;
}

std::string_view talkKeyLabel(voice::Key key) {
  const std::string_view name = voice::KeyName(key);
  return name.empty() ? voice::KeyName(voice::kDefaultTalkKey) : name;
}

std::string masterVolumeLabel(int volume, bool deafened) {
  if (deafened) return "Выкл.";
  return std::to_string(std::clamp(volume, 0, 100)) + "%";
}

// The inset of 3 must match the one in drawSensitivityBar, or the pointer and the drawn handle
// would disagree. With Left 0, Right 206 and an inset of 3, the scale runs from 3 to 203, and x =
// 103 gives 50.
int meterPctFromX(const Rect& rect, std::int32_t x, int dpi) {
  const std::int32_t inset = Scale(3, dpi);
  const std::int32_t lo = rect.Left + inset;
  const std::int32_t hi = rect.Right - inset;
  // A rect too narrow to have an inner part returns here, which also keeps the division below away
  // from zero.
  if (lo >= hi || x <= lo) return 0;
  if (x >= hi) return 100;
  const double pct = static_cast<double>(x - lo) * 100.0 / (rect.Right - rect.Left - 2 * inset) + 0.5;
  return std::clamp(static_cast<int>(pct), 0, 100);
}

double smoothMeterLevel(double shown, double level) {
  // A rise is taken at once; a fall from 0.5 to silence goes 0.5, 0.35, 0.245 and so on.
  double next = level > shown ? level : shown + 0.3 * (level - shown);
  // A geometric fall would only creep towards zero, so the tail is cut off here.
  if (next < 0.004) next = 0;
  return next;
}

// Bits 0 to 9 hold the level in steps of 0.005 (at most 1000), bits 10 to 17 the threshold (at
// most 200), bit 22 muted and bit 23 loopback. A level of 0.5 with sensitivity 50 gives 100 | (100
// << 10) = 102500. A wider range for either number must not reach into its neighbour's bits.
std::int32_t meterSignature(double smoothed, int sensitivity, bool muted, bool loopback) {
  const int s = std::clamp(sensitivity, 0, 100);
  // The level part is kept inside its ten bits whatever the engine reports.
  const auto level = static_cast<std::int32_t>(std::clamp(smoothed, 0.0, 5.0) * 200);
  const auto threshold = static_cast<std::int32_t>((100 - s) / 100.0 * 200);
  std::int32_t signature = level | (threshold << 10);
  if (muted) signature |= 0x400000;
  if (loopback) signature |= 0x800000;
  return signature;
}

std::vector<MenuItem> deviceMenuItems(const std::vector<voice::DeviceInfo>& devices,
                                      std::string_view setting) {
  // An empty setting is looked up under the default entry's label; if no device has that name, the
  // first entry is checked instead.
  const std::string_view current = setting.empty() ? kDefaultDeviceLabel : setting;
  const bool known = std::any_of(devices.begin(), devices.end(),
                                 [&](const voice::DeviceInfo& d) { return d.Name == current; });
  std::vector<MenuItem> items;
  items.reserve(devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    MenuItem item;
    // Entries keep the order of `devices`, so an entry's index is also its device's index; the
    // drawn list and its click handling rely on that.
    item.command = kDeviceMenuFirstCommand + static_cast<int>(i);
    item.text = devices[i].Name;
    item.checked = known ? devices[i].Name == current : i == 0;
    items.push_back(std::move(item));
  }
  return items;
}

// Example with row 32, padding 6, gap 4 and margin 8: a field from 400 to 438 in a height of 600
// with 6 entries has 150 below, which fits 4 rows, and 388 above, which fits all 6. The list opens
// upwards, 204 high, from 192 to 396.
DeviceListPlace deviceListRect(const Rect& field, std::size_t count, std::int32_t height, int dpi) {
  const std::int32_t row = Scale(kDeviceRow96, dpi);
  const std::int32_t pad = Scale(kDeviceListPad96, dpi);
  const std::int32_t gap = Scale(4, dpi);
  const std::int32_t margin = Scale(8, dpi);
  const std::int32_t below = height - margin - (field.Bottom + gap);
  const std::int32_t above = field.Top - gap - margin;
  const auto fits = [&](std::int32_t room) {
    // Room can be negative when the field lies near an edge; the clamp to zero comes before the
    // cast to an unsigned size, which would otherwise turn it into a huge count.
    const std::int32_t n = std::max<std::int32_t>((room - 2 * pad) / row, 0);
    return std::min(count, static_cast<std::size_t>(n));
  };
  const std::size_t rows_below = fits(below);
  const std::size_t rows_above = fits(above);
  DeviceListPlace place;
  // Below unless that cuts entries off and above shows more of them.
  const bool up = rows_below < count && rows_above > rows_below;
  place.rows = up ? rows_above : rows_below;
  const auto h = static_cast<std::int32_t>(place.rows) * row + 2 * pad;
  const std::int32_t top = up ? field.Top - gap - h : field.Bottom + gap;
  place.rc = {field.Left, top, field.Right, top + h};
  return place;
}

// --- the panel in the view ---------------------------------------------------

void View::clearHover() {
  state_.hoverKind = HitKind::none;
  state_.hoverID.clear();
}

// Labels, drawn lists and clicked indexes all refer to these stored copies, so an index means the
// same device until the next refresh.
void View::refreshAudioDevices() {
  state_.inputDevices = voice_.InputDevices();
  state_.outputDevices = voice_.OutputDevices();
}

// Brings the preview in line with audioPanelOpen and does nothing when they already agree. It also
// runs on each meter tick, so a preview that ended while the panel is open is started again.
void View::syncMicPreview() {
  const bool active = voice_.PreviewActive();
  if (state_.audioPanelOpen && !active) {
    voice_.StartPreview(false);
  } else if (!state_.audioPanelOpen && active) {
    voice_.StopPreview();
  }
}

void View::openAudioPanel() {
  closeNickModal();
  refreshAudioDevices();
  // Set before syncMicPreview, which reads it to decide whether to start the preview.
  state_.audioPanelOpen = true;
  state_.serverError.clear();
  state_.serverCheck = ServerCheck::idle;
  // Dropping the pointer abandons a probe from an earlier visit: its task can still store a
  // result, but nobody reads it.
  server_answer_.reset();
  refreshServerStatus();
  state_.settingsError.clear();
  if (state_.settingsTab == SettingsTab::general) refreshGeneralSettings();
  // Needs the status refreshed above; saveServerSetting later compares the edit's text with this
  // same value.
  if (settings_ != nullptr) shell_.SetEditText(EditId::Server, server_status_.setting);
  clearHover();
  syncMicPreview();
  // The keys go to the panel, not to an edit it hides.
  state_.focusKind = HitKind::none;
  state_.focusID.clear();
  shell_.Focus(EditId::None);
  layoutNativeControls();
  // Comes after the Focus(None) above, which would otherwise take the focus away from the server
  // page's edit again.
  if (state_.settingsTab == SettingsTab::server) shell_.Focus(EditId::Server);
  shell_.Repaint();
}

void View::closeAudioPanel() {
  if (!state_.audioPanelOpen) return;
  state_.audioPanelOpen = false;
  state_.talkKeyCapture = false;
  closeDeviceList();
  // A slider drag cannot outlive the panel, so the mouse capture is given back here; other kinds
  // of drag are left alone.
  if (state_.dragKind == HitKind::hitThreshold || state_.dragKind == HitKind::hitMasterVolume) {
    state_.dragKind = HitKind::none;
    state_.dragID.clear();
    shell_.CaptureMouse(false);
  }
  clearHover();
  syncMicPreview();
  state_.focusKind = HitKind::none;
  state_.focusID.clear();
  layoutNativeControls();
  // An edit that still has the focus after the new layout keeps it.
  if (shell_.FocusedEdit() == EditId::None) focusInitial();
  shell_.Repaint();
}

void View::selectSettingsTab(SettingsTab tab) {
  if (state_.settingsTab == tab) return;
  closeDeviceList();
  state_.settingsTab = tab;
  state_.settingsError.clear();
  if (tab == SettingsTab::general) refreshGeneralSettings();
  layoutNativeControls();
  if (tab == SettingsTab::server) {
    state_.focusKind = HitKind::none;
    state_.focusID.clear();
    shell_.Focus(EditId::Server);
  }
  shell_.Repaint();
}

// Checks the text as typed, without saving it. Text that does not parse ends as invalid at once;
// otherwise the state stays at checking until takeServerAnswer finds a result.
void View::checkServer() {
  auto server = config::CheckServer(shell_.EditText(EditId::Server));
  server_answer_.reset();
  if (!server) {
    state_.serverCheck = ServerCheck::invalid;
    state_.serverCheckLabel.clear();
    shell_.Repaint();
    return;
  }
  state_.serverCheck = ServerCheck::checking;
  state_.serverCheckLabel = config::ServerLabel(server->Bootstrap);
  if (settings_ == nullptr) return;
  // -1 means no answer yet, 0 silent, 1 answered. The task shares ownership, so the atomic stays
  // valid when a newer check or a reopened panel drops server_answer_, and a late result cannot
  // overwrite the newer check's state.
  auto answer = std::make_shared<std::atomic<int>>(-1);
  server_answer_ = answer;
  shell_.RunInBackground([settings = settings_, bootstrap = server->Bootstrap, answer] {
    *answer = settings->Probe(bootstrap) ? 1 : 0;
  });
  // Picks up a result that is already there; otherwise the call changes nothing.
  takeServerAnswer();
  shell_.Repaint();
}

// Can be called at any time: without a probe, or before its answer, it returns with the state
// unchanged. A taken answer releases the pointer, so it is applied once.
void View::takeServerAnswer() {
  if (server_answer_ == nullptr) return;
  const int answer = server_answer_->load();
  if (answer < 0) return;
  state_.serverCheck = answer == 1 ? ServerCheck::answered : ServerCheck::silent;
  server_answer_.reset();
}

// Returns whether the panel may close: true when the setting was saved or there was nothing to
// save, false when saving failed and the error should stay visible.
bool View::saveServerSetting() {
  if (settings_ == nullptr) return true;
  const std::string text = shell_.EditText(EditId::Server);
  // Differences in surrounding whitespace do not count as a change, so they cause no write.
  if (base::TrimSpace(text) == base::TrimSpace(server_status_.setting)) return true;
  if (auto err = settings_->SetServer(text)) {
    base::log::Warn("server setting not saved", {{"err", err}});
    // The text is checked again only to choose the message: one that parses failed in the saving,
    // the other is itself wrong.
    state_.serverError =
        config::CheckServer(text) ? std::string(kTextServerNotSaved) : std::string(kTextServerInvalid);
    shell_.Repaint();
    return false;
  }
  // Reloads the stored setting, so that a second save of the same text counts as unchanged.
  refreshServerStatus();
  base::log::Info("server setting saved", {{"server", server_status_.inUse}});
  state_.serverError.clear();
  return true;
}

// Each call advances the release by one step, so it belongs to the tick alone; calling it while
// painting would make the bar fall faster.
double View::smoothMeter() {
  state_.smoothedMicLevel = smoothMeterLevel(state_.smoothedMicLevel, voice_.MicLevel());
  return state_.smoothedMicLevel;
}

void View::onVoiceMeterTick() {
  syncMicPreview();
  smoothMeter();
  const std::int32_t signature =
      meterSignature(state_.smoothedMicLevel, voice_.Sensitivity(), voice_.Muted(), voice_.PreviewLoopback());
  const bool speaking = voice_.Running() && !voice_.Muted() && voice_.IsLocalSpeaking();
  const bool changed = signature != state_.meterSignature || speaking != state_.meterSpeaking;
  // With the panel closed, a repaint happens only when the signature or the speaking state
  // changes; level changes within one 0.005 step cost nothing.
  if (changed || state_.audioPanelOpen) {
    state_.meterSignature = signature;
    state_.meterSpeaking = speaking;
    shell_.Repaint();
  }
  // The tray tip follows in the shell, on the same tick.
}

// The lists are drawn by the view over the panel, in its palette, rather
// than as system popup menus: those keep the light system look and, under
// Wine on an X server without a window manager, stay unpainted over the
// window.
void View::toggleDeviceList(HitKind kind) {
  refreshAudioDevices();
  const auto& devices = kind == HitKind::hitInputDevice ? state_.inputDevices : state_.outputDevices;
  // Decided before closeDeviceList clears deviceListFor: the list's own field then closes it,
  // while the other field switches lists. An empty list is never opened.
  const bool open = state_.deviceListFor != kind && !devices.empty();
  closeDeviceList();
  if (open) state_.deviceListFor = kind;
}

void View::closeDeviceList() {
  state_.deviceListFor = HitKind::none;
  // The zones under the pointer vanish with the list, so a hover on them must not linger.
  if (state_.hoverKind == HitKind::hitDeviceItem || state_.hoverKind == HitKind::hitDeviceList) clearHover();
}

void View::startTalkKeyCapture() {
  if (!state_.audioPanelOpen) return;
  closeDeviceList();
  state_.talkKeyCapture = true;
  shell_.Repaint();
}

void View::cancelTalkKeyCapture() {
  if (!state_.talkKeyCapture) return;
  state_.talkKeyCapture = false;
  shell_.Repaint();
}

// Returns true when the key was consumed. During capture an unsuitable key is swallowed and the
// wait goes on.
bool View::OnTalkKeyPressed(voice::Key key) {
  if (!state_.talkKeyCapture) return false;
  if (!voice::IsTalkKey(key)) return true;
  voice_.SetTalkKey(key);
  state_.talkKeyCapture = false;
  shell_.Repaint();
  return true;
}

// Returns false, without a repaint, for zones that do not belong to the panel, leaving them to the
// caller.
bool View::handleAudioClick(const HitZone& zone) {
  // An open list takes the click: an entry chooses, its own field closes it,
  // anything else (the other field too) only closes it.
  if (state_.deviceListFor != HitKind::none) {
    const HitKind field = state_.deviceListFor;
    // The padding around the entries belongs to the list, and a click there leaves it open.
    if (zone.kind == HitKind::hitDeviceList) return true;
    if (zone.kind == HitKind::hitDeviceItem) {
      const bool input = field == HitKind::hitInputDevice;
      const auto& devices = input ? state_.inputDevices : state_.outputDevices;
      // The index was recorded when the list was painted, and the devices may have been refreshed
      // since, so it is checked against the current size.
      if (zone.idx >= 0 && static_cast<std::size_t>(zone.idx) < devices.size()) {
        const std::string name = devices[static_cast<std::size_t>(zone.idx)].Name;
        if (input) {
          voice_.SetInputDevice(name);
        } else {
          voice_.SetOutputDevice(name);
        }
      }
    }
    closeDeviceList();
    shell_.Repaint();
    return true;
  }
  switch (zone.kind) {
    case HitKind::hitAudioSettings:
      if (state_.audioPanelOpen) {
        closeAudioPanel();
      } else {
        openAudioPanel();
      }
      break;
    // The cross and the done button share this kind and differ by id. When saving fails, the panel
    // stays open with the error.
    case HitKind::hitPanelClose:
      // "Готово" keeps what the server page holds; the cross and the
      // backdrop leave the setting as it was.
      if (zone.id == "done" && state_.settingsTab == SettingsTab::server && !saveServerSetting()) break;
      closeAudioPanel();
      break;
    case HitKind::hitPanelBackdrop:
      closeAudioPanel();
      break;
    case HitKind::hitSettingsTab:
      selectSettingsTab(zone.id == kTabServer    ? SettingsTab::server
                        : zone.id == kTabGeneral ? SettingsTab::general
                                                 : SettingsTab::audio);
      break;
    case HitKind::hitSettingsSwitch:
      toggleSetting(zone.id);
      break;
    case HitKind::hitServerCheck:
      checkServer();
      break;
    // Counts as handled, so a click on an empty part of the card does not close the panel.
    case HitKind::hitPanelBody:
      break;
    case HitKind::hitInputDevice:
    case HitKind::hitOutputDevice:
      toggleDeviceList(zone.kind);
      break;
    case HitKind::hitPushToTalk:
      voice_.SetPushToTalk(!voice_.PushToTalk());
      break;
    case HitKind::hitPushToTalkKey:
      startTalkKeyCapture();
      break;
    case HitKind::hitMicTest:
      // Without a microphone there is nothing to play back; the hint says
      // why, and a check left on from before ends.
      if (!voice_.MicAvailable()) {
        if (voice_.PreviewLoopback()) voice_.SetPreviewLoopback(false);
      } else if (voice_.PreviewActive()) {
        voice_.SetPreviewLoopback(!voice_.PreviewLoopback());
      } else {
        voice_.StartPreview(true);
      }
      break;
    default:
      return false;
  }
  shell_.Repaint();
  return true;
}

}  // namespace gui
