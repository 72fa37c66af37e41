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

int meterPctFromX(const Rect& rect, std::int32_t x, int dpi) {
  const std::int32_t inset = Scale(3, dpi);
  const std::int32_t lo = rect.Left + inset;
  const std::int32_t hi = rect.Right - inset;
  if (lo >= hi || x <= lo) return 0;
  if (x >= hi) return 100;
  const double pct = static_cast<double>(x - lo) * 100.0 / (rect.Right - rect.Left - 2 * inset) + 0.5;
  return std::clamp(static_cast<int>(pct), 0, 100);
}

double smoothMeterLevel(double shown, double level) {
  double next = level > shown ? level : shown + 0.3 * (level - shown);
  if (next < 0.004) next = 0;
  return next;
}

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
  const std::string_view current = setting.empty() ? kDefaultDeviceLabel : setting;
  const bool known = std::any_of(devices.begin(), devices.end(),
                                 [&](const voice::DeviceInfo& d) { return d.Name == current; });
  std::vector<MenuItem> items;
  items.reserve(devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    MenuItem item;
    item.command = kDeviceMenuFirstCommand + static_cast<int>(i);
    item.text = devices[i].Name;
    item.checked = known ? devices[i].Name == current : i == 0;
    items.push_back(std::move(item));
  }
  return items;
}

DeviceListPlace deviceListRect(const Rect& field, std::size_t count, std::int32_t height, int dpi) {
  const std::int32_t row = Scale(kDeviceRow96, dpi);
  const std::int32_t pad = Scale(kDeviceListPad96, dpi);
  const std::int32_t gap = Scale(4, dpi);
  const std::int32_t margin = Scale(8, dpi);
  const std::int32_t below = height - margin - (field.Bottom + gap);
  const std::int32_t above = field.Top - gap - margin;
  const auto fits = [&](std::int32_t room) {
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

void View::refreshAudioDevices() {
  state_.inputDevices = voice_.InputDevices();
  state_.outputDevices = voice_.OutputDevices();
}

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
  state_.audioPanelOpen = true;
  state_.serverError.clear();
  state_.serverCheck = ServerCheck::idle;
  server_answer_.reset();
  refreshServerStatus();
  state_.settingsError.clear();
  if (state_.settingsTab == SettingsTab::general) refreshGeneralSettings();
  if (settings_ != nullptr) shell_.SetEditText(EditId::Server, server_status_.setting);
  clearHover();
  syncMicPreview();
  // The keys go to the panel, not to an edit it hides.
  state_.focusKind = HitKind::none;
  state_.focusID.clear();
  shell_.Focus(EditId::None);
  layoutNativeControls();
  if (state_.settingsTab == SettingsTab::server) shell_.Focus(EditId::Server);
  shell_.Repaint();
}

void View::closeAudioPanel() {
  if (!state_.audioPanelOpen) return;
  state_.audioPanelOpen = false;
  state_.talkKeyCapture = false;
  closeDeviceList();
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
  auto answer = std::make_shared<std::atomic<int>>(-1);
  server_answer_ = answer;
  shell_.RunInBackground([settings = settings_, bootstrap = server->Bootstrap, answer] {
    *answer = settings->Probe(bootstrap) ? 1 : 0;
  });
  takeServerAnswer();
  shell_.Repaint();
}

void View::takeServerAnswer() {
  if (server_answer_ == nullptr) return;
  const int answer = server_answer_->load();
  if (answer < 0) return;
  state_.serverCheck = answer == 1 ? ServerCheck::answered : ServerCheck::silent;
  server_answer_.reset();
}

bool View::saveServerSetting() {
  if (settings_ == nullptr) return true;
  const std::string text = shell_.EditText(EditId::Server);
  if (base::TrimSpace(text) == base::TrimSpace(server_status_.setting)) return true;
  if (auto err = settings_->SetServer(text)) {
    base::log::Warn("server setting not saved", {{"err", err}});
    state_.serverError =
        config::CheckServer(text) ? std::string(kTextServerNotSaved) : std::string(kTextServerInvalid);
    shell_.Repaint();
    return false;
  }
  refreshServerStatus();
  base::log::Info("server setting saved", {{"server", server_status_.inUse}});
  state_.serverError.clear();
  return true;
}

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
  const bool open = state_.deviceListFor != kind && !devices.empty();
  closeDeviceList();
  if (open) state_.deviceListFor = kind;
}

void View::closeDeviceList() {
  state_.deviceListFor = HitKind::none;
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

bool View::OnTalkKeyPressed(voice::Key key) {
  if (!state_.talkKeyCapture) return false;
  if (!voice::IsTalkKey(key)) return true;
  voice_.SetTalkKey(key);
  state_.talkKeyCapture = false;
  shell_.Repaint();
  return true;
}

bool View::handleAudioClick(const HitZone& zone) {
  // An open list takes the click: an entry chooses, its own field closes it,
  // anything else (the other field too) only closes it.
  if (state_.deviceListFor != HitKind::none) {
    const HitKind field = state_.deviceListFor;
    if (zone.kind == HitKind::hitDeviceList) return true;
    if (zone.kind == HitKind::hitDeviceItem) {
      const bool input = field == HitKind::hitInputDevice;
      const auto& devices = input ? state_.inputDevices : state_.outputDevices;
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

void View::drawDeviceDropdown(Canvas& c, const Rect& rc, std::string_view label, HitKind kind) {
  const bool hovered = addHit(rc, kind) || state_.deviceListFor == kind;
  c.RoundRect(rc, scale(8), hovered ? colHover : colSurface, hovered ? colText : colBorder, true);
  c.Text(label, {rc.Left + scale(16), rc.Top, rc.Right - scale(32), rc.Bottom}, FontId::Small, colText,
         kTextLeftEllipsis);
  c.Text(state_.deviceListFor == kind ? "▴" : "▾",
         {rc.Right - scale(32), rc.Top, rc.Right - scale(8), rc.Bottom}, FontId::Button, colTextMuted,
         kTextCentre);
}

void View::drawTalkKeyField(Canvas& c, const Rect& rc) {
  const bool hovered = addHit(rc, HitKind::hitPushToTalkKey);
  const bool waiting = state_.talkKeyCapture;
  const bool lit = hovered || waiting;
  c.RoundRect(rc, scale(8), lit ? colHover : colSurface, waiting ? colGreen : (hovered ? colText : colBorder),
              true);
  const Rect text{rc.Left + scale(10), rc.Top, rc.Right - scale(10), rc.Bottom};
  if (waiting) {
    c.Text(kTalkKeyCapturePrompt, text, FontId::SmallBold, colGreen, kTextCentre);
  } else {
    c.Text(talkKeyLabel(voice_.TalkKey()), text, FontId::Small, colText, kTextCentre);
  }
}

void View::drawDeviceList(Canvas& c, const Rect& field, std::int32_t H) {
  const bool input = state_.deviceListFor == HitKind::hitInputDevice;
  const auto& devices = input ? state_.inputDevices : state_.outputDevices;
  const voice::Settings settings = voice_.Settings();
  const std::vector<MenuItem> items =
      deviceMenuItems(devices, input ? settings.InputDevice : settings.OutputDevice);
  const DeviceListPlace place = deviceListRect(field, items.size(), H, dpi_);
  if (place.rows == 0) return;
  addHit(place.rc, HitKind::hitDeviceList);
  c.RoundRect(place.rc, scale(8), colSurface, colBorderStrong, true);
  const std::int32_t row_h = scale(kDeviceRow96);
  std::int32_t y = place.rc.Top + scale(kDeviceListPad96);
  for (std::size_t i = 0; i < place.rows; ++i, y += row_h) {
    const Rect row{place.rc.Left + scale(kDeviceListPad96), y, place.rc.Right - scale(kDeviceListPad96),
                   y + row_h};
    const bool hovered = addHit(row, HitKind::hitDeviceItem, std::to_string(i), static_cast<int>(i));
    if (hovered) c.RoundRect(row, scale(6), colHover, 0, false);
    c.Text(items[i].text, {row.Left + scale(10), row.Top, row.Right - scale(30), row.Bottom}, FontId::Small,
           items[i].checked || hovered ? colText : colTextDim, kTextLeftEllipsis);
    if (items[i].checked) {
      c.Text("✓", {row.Right - scale(30), row.Top, row.Right - scale(6), row.Bottom}, FontId::SmallBold,
             colGreen, kTextCentre);
    }
  }
}

void View::drawSensitivityBar(Canvas& c, const Rect& rc, bool muted, bool hot, double level,
                              double threshold) {
  if (rc.Width() < 1 || rc.Height() < 1) return;
  c.RoundRect(rc, rc.Height() / 2, colSurface, colBorder, true);
  const Rect in{rc.Left + scale(3), rc.Top + scale(3), rc.Right - scale(3), rc.Bottom - scale(3)};
  if (in.Width() < 1) return;
  level = std::clamp(level, 0.0, 1.0);
  threshold = std::clamp(threshold, 0.0, 1.0);
  const std::int32_t w = in.Width();
  const std::int32_t radius = in.Height() / 2;
  if (!muted && level > 0.003) {
    const std::int32_t tx = in.Left + static_cast<std::int32_t>(threshold * w);
    const std::int32_t lx = in.Left + static_cast<std::int32_t>(level * w);
    const std::int32_t quiet_right = std::min(tx, lx);
    if (quiet_right > in.Left)
      c.RoundRect({in.Left, in.Top, quiet_right, in.Bottom}, radius, colMeterQuiet, 0, false);
    if (tx < lx) c.RoundRect({tx, in.Top, lx, in.Bottom}, radius, colGreen, 0, false);
  }
  // The handle.
  const std::int32_t hw = hot ? scale(5) : scale(4);
  std::int32_t hl = in.Left + static_cast<std::int32_t>(w * threshold) - hw / 2;
  if (hl < in.Left) hl = in.Left;
  if (hl + hw > in.Right) hl = in.Right - hw;
  const Rect handle{hl, in.Top - scale(4), hl + hw, in.Bottom + scale(4)};
  c.RoundRect(handle, handle.Width() / 2, colText, 0, false);
}

void View::drawAudioPanel(Canvas& c, std::int32_t W, std::int32_t H) {
  if (!state_.audioPanelOpen) return;
  const Rect C = audioPanelRect(W, H, dpi_);
  const std::int32_t p = scale(26);
  const std::int32_t l = C.Left + p;
  const std::int32_t r = C.Right - p;
  const std::int32_t h = scale(16);

  addHit({0, 0, W, H}, HitKind::hitPanelBackdrop);
  c.FillOverlay({0, 0, W, H});
  addHit(C, HitKind::hitPanelBody);
  c.RoundRect(C, scale(12), colWindowBg, colBorder, true);

  drawSettingsTabs(c, C, l, r);
  const Rect close{r - scale(30), C.Top + scale(22), r, C.Top + scale(52)};
  const bool close_hot = addHit(close, HitKind::hitPanelClose);
  c.RoundRect(close, scale(8), close_hot ? colHover : colSurface, 0, false);
  c.Text("×", close, FontId::Button, close_hot ? colText : colTextMuted, kTextCentre);
  if (state_.settingsTab == SettingsTab::server) {
    drawServerPage(c, C, W, H);
    return;
  }
  if (state_.settingsTab == SettingsTab::general) {
    drawGeneralPage(c, C);
    return;
  }

  const voice::Settings settings = voice_.Settings();
  std::int32_t y = C.Top + scale(70);
  c.Text("МИКРОФОН", {l, y, r, y + h}, FontId::Caps, colTextMuted, kTextLeft);
  y += h + scale(6);
  const Rect input_field{l, y, r, y + scale(38)};
  drawDeviceDropdown(c, input_field, deviceLabel(settings.InputDevice, state_.inputDevices),
                     HitKind::hitInputDevice);

  y += scale(38) + scale(16);
  c.Text("ДИНАМИКИ / НАУШНИКИ", {l, y, r, y + h}, FontId::Caps, colTextMuted, kTextLeft);
  y += h + scale(6);
  const Rect output_field{l, y, r, y + scale(38)};
  drawDeviceDropdown(c, output_field, deviceLabel(settings.OutputDevice, state_.outputDevices),
                     HitKind::hitOutputDevice);

  y += scale(38) + scale(18);
  const int s = std::clamp(voice_.Sensitivity(), 0, 100);
  c.Text("ПОРОГ МИКРОФОНА (ЧУВСТВИТЕЛЬНОСТЬ)", {l, y, r - scale(110), y + h}, FontId::Caps, colTextMuted,
         kTextLeft);
  char threshold_text[32];
  std::snprintf(threshold_text, sizeof threshold_text, "Порог: %d%%", 100 - s);
  c.Text(threshold_text, {r - scale(110), y, r, y + h}, FontId::SmallBold, colText, kTextRight);

  const std::int32_t b1 = y + h + scale(8);
  const std::int32_t b2 = b1 + scale(26);
  const bool muted = voice_.Muted();
  const bool hot = addHit({l, b1 - scale(6), r, b2 + scale(6)}, HitKind::hitThreshold) ||
                   state_.dragKind == HitKind::hitThreshold;
  drawSensitivityBar(c, {l, b1, r, b2}, muted, hot, state_.smoothedMicLevel, (100 - s) / 100.0);

  const bool mic = voice_.MicAvailable();
  const bool loopback = mic && voice_.PreviewLoopback();
  std::string_view hint = "Перетащите белый ползунок: голос правее него передаётся, тишина левее — нет.";
  Colour hint_colour = colTextMuted;
  if (state_.talkKeyCapture) {
    hint = kTalkKeyCaptureHint;
    hint_colour = colText;
  } else if (!mic) {
    // The list holds the default entry alone when the system has no input
    // device at all.
    hint = state_.inputDevices.size() <= 1
               ? "Нет звуковых устройств — проверять нечего. Подключите микрофон."
               : "Микрофон не найден — проверять нечего. Подключите его и выберите выше.";
    hint_colour = colAmber;
  } else if (muted) {
    hint = "Микрофон выключен — уровень виден, но голос не передаётся.";
  } else if (loopback) {
    hint = "Проверка микрофона: говорите — вы услышите себя, когда уровень правее порога.";
    hint_colour = colGreen;
  }
  c.Text(hint, {l, b2 + scale(8), r, b2 + scale(8) + h}, FontId::Caps, hint_colour, kTextLeftEllipsis);

  y = b2 + scale(8) + h + scale(16);
  // The key field closes the row on the right, a little taller than it.
  const Rect key_field{r - scale(kTalkKeyField96), y - scale(6), r, y + scale(18) + scale(6)};
  const std::int32_t label_right = key_field.Left - scale(10);
  const bool ptt_hot =
      addHit({l, y - scale(2), label_right, y + scale(18) + scale(2)}, HitKind::hitPushToTalk);
  const Rect box{l, y, l + scale(18), y + scale(18)};
  if (voice_.PushToTalk()) {
    c.RoundRect(box, scale(5), colText, colText, true);
    c.Text("✓", box, FontId::SmallBold, colWindowBg, kTextCentre);
  } else {
    c.RoundRect(box, scale(5), colSurface, ptt_hot ? colText : colBorder, true);
  }
  if (voice_.PushToTalkAvailable()) {
    c.Text(kTalkKeyRowLabel, {l + scale(18) + scale(10), y - scale(2), label_right, y + scale(18) + scale(2)},
           FontId::Small, colTextDim, kTextLeftEllipsis);
    drawTalkKeyField(c, key_field);
  } else {
    // No key to choose: the row says why instead.
    c.Text(kTalkKeyUnavailableLabel, {l + scale(18) + scale(10), y - scale(2), r, y + scale(18) + scale(2)},
           FontId::Small, colAmber, kTextLeftEllipsis);
  }

  y += scale(18) + scale(18);
  const bool deafened = voice_.Deafened();
  const int volume = voice_.MasterVolume();
  c.Text("ГРОМКОСТЬ ЗВУКА", {l, y, r - scale(80), y + h}, FontId::Caps, colTextMuted, kTextLeft);
  c.Text(masterVolumeLabel(volume, deafened), {r - scale(80), y, r, y + h}, FontId::Small, colTextDim,
         kTextRight);
  const Rect slider{l - scale(7), y + h + scale(2), r + scale(7), y + h + scale(2) + scale(20)};
  const bool slider_hot =
      addHit(slider, HitKind::hitMasterVolume) || state_.dragKind == HitKind::hitMasterVolume;
  drawDarkSlider(c, slider, volume, deafened, slider_hot);

  const std::int32_t yb = C.Bottom - p;
  const Rect done{r - scale(122), yb - scale(38), r, yb};
  addHit(done, HitKind::hitPanelClose, "done");
  drawPrimaryBtn(c, done, "Готово", FontId::Button,
                 state_.hoverKind == HitKind::hitPanelClose && state_.hoverID == "done");
  const Rect test{l, yb - scale(38), l + scale(200), yb};
  const bool test_hot = addHit(test, HitKind::hitMicTest);
  if (!mic) {
    drawButton(c, test, "Проверка недоступна", FontId::SmallBold, colSurface, colSurface, colBorder,
               colTextMuted, scale(8), false);
  } else if (loopback) {
    drawButton(c, test, "Остановить проверку", FontId::SmallBold, colGreenDark, colGreenDark, colGreen,
               colGreen, scale(8), test_hot);
  } else {
    drawSecondaryBtn(c, test, "Проверить микрофон", FontId::SmallBold, colText, test_hot);
  }
  // Last, so that it lies over the controls below its field and takes their
  // clicks.
  if (state_.deviceListFor == HitKind::hitInputDevice) drawDeviceList(c, input_field, H);
  if (state_.deviceListFor == HitKind::hitOutputDevice) drawDeviceList(c, output_field, H);
}

}  // namespace gui

namespace gui {

void View::drawSettingsTabs(Canvas& c, const Rect& C, std::int32_t l, std::int32_t r) {
  const std::int32_t top = C.Top + scale(22);
  const std::int32_t bottom = C.Top + scale(52);
  const int title_w = c.MeasureWidth(kTextSettingsTitle, FontId::RoomTitle);
  c.Text(kTextSettingsTitle, {l, top, l + title_w + scale(4), bottom}, FontId::RoomTitle, colText, kTextLeft);
  struct Tab {
    SettingsTab tab;
    std::string_view id;
    std::string_view text;
  };
  const Tab tabs[] = {{SettingsTab::audio, kTabAudio, kTextTabAudio},
                      {SettingsTab::server, kTabServer, kTextTabServer},
                      {SettingsTab::general, kTabGeneral, kTextTabGeneral}};
  std::int32_t x = l + title_w + scale(18);
  for (const Tab& t : tabs) {
    const std::int32_t w = c.MeasureWidth(t.text, FontId::SmallBold) + scale(28);
    if (x + w > r - scale(38)) break;
    const Rect rc{x, top + scale(1), x + w, bottom - scale(1)};
    const bool hovered = addHit(rc, HitKind::hitSettingsTab, t.id);
    const bool selected = state_.settingsTab == t.tab;
    if (selected || hovered)
      c.RoundRect(rc, scale(8), selected ? colSelected : colHover, colBorder, selected);
    c.Text(t.text, rc, FontId::SmallBold, selected ? colText : colTextDim, kTextCentreEllipsis);
    x += w + scale(6);
  }
}

void View::drawServerPage(Canvas& c, const Rect& C, std::int32_t W, std::int32_t H) {
  const std::int32_t p = scale(26);
  const std::int32_t l = C.Left + p;
  const std::int32_t r = C.Right - p;
  const ServerPage page = serverPageRects(W, H, dpi_);
  c.Text(kTextServerLabel, {l, C.Top + scale(70), r, C.Top + scale(86)}, FontId::Caps, colTextMuted,
         kTextLeft);
  c.RoundRect(page.field, scale(8), colSurface, colBorder, true);
  markEditFrame(EditId::Server, page.field);
  drawSecondaryBtn(c, page.check, kTextServerCheck, FontId::SmallBold, colText,
                   addHit(page.check, HitKind::hitServerCheck));

  // What the check found, or why the text was not saved.
  std::int32_t y = page.field.Bottom + scale(12);
  std::string line;
  Colour colour = colTextMuted;
  if (!state_.serverError.empty()) {
    line = state_.serverError;
    colour = colRed;
  } else {
    switch (state_.serverCheck) {
      case ServerCheck::idle:
        break;
      case ServerCheck::checking:
        line = base::Format(kFormatServerChecking, state_.serverCheckLabel);
        colour = colAmber;
        break;
      case ServerCheck::answered:
        line = base::Format(kFormatServerAnswered, state_.serverCheckLabel);
        colour = colGreen;
        break;
      case ServerCheck::silent:
        line = base::Format(kFormatServerSilent, state_.serverCheckLabel);
        colour = colRed;
        break;
      case ServerCheck::invalid:
        line = std::string(kTextServerInvalid);
        colour = colRed;
        break;
    }
  }
  if (!line.empty()) {
    c.Text(breakLongWords(line, r - l, FontId::Small, c), {l, y, r, y + scale(34)}, FontId::Small, colour,
           kTextWrap);
  }
  y += scale(34) + scale(10);
  c.Text(kTextServerHint, {l, y, r, y + scale(52)}, FontId::Small, colTextMuted, kTextWrap);
  y += scale(52) + scale(12);

  // The server room starts use now.
  if (settings_ != nullptr) {
    const ServerStatus& status = server_status_;
    std::string in_use;
    Colour in_use_colour = colTextDim;
    if (status.fromConfigFile) {
      in_use = base::Format(kFormatServerFromFile, status.inUse);
      in_use_colour = colAmber;
    } else if (!status.inUse.empty()) {
      in_use = base::Format(kFormatServerInUse, status.inUse);
    } else {
      in_use = std::string(kTextServerNone);
      in_use_colour = colAmber;
    }
    c.Text(breakLongWords(in_use, r - l, FontId::Small, c), {l, y, r, y + scale(52)}, FontId::Small,
           in_use_colour, kTextWrap);
  }

  const std::int32_t yb = C.Bottom - p;
  const Rect done{r - scale(122), yb - scale(38), r, yb};
  addHit(done, HitKind::hitPanelClose, "done");
  drawPrimaryBtn(c, done, "Готово", FontId::Button,
                 state_.hoverKind == HitKind::hitPanelClose && state_.hoverID == "done");
}

}  // namespace gui

namespace gui {

void View::refreshGeneralSettings() {
  if (settings_ == nullptr) {
    state_.autostart = {};
    state_.reconnectLastRoom = false;
    state_.telemetry = {};
    return;
  }
  state_.autostart = settings_->StartAtLogon();
  state_.reconnectLastRoom = settings_->ReconnectLastRoom();
  state_.telemetry = settings_->Telemetry();
}

void View::toggleSetting(std::string_view id) {
  if (settings_ == nullptr) return;
  base::Error err;
  if (id == kSwitchAutostart) {
    if (!state_.autostart.available) return;
    err = settings_->SetStartAtLogon(!state_.autostart.on);
  } else if (id == kSwitchLastRoom) {
    const bool on = !state_.reconnectLastRoom;
    err = settings_->SetReconnectLastRoom(on);
    if (!err) {
      track_last_room_ = on;
      // Off: the room it would have come back to is kept no more.
      if (on) {
        trackLastRoom();
      } else {
        setLastRoom("");
      }
    }
  } else if (id == kSwitchTelemetry) {
    if (!state_.telemetry.built || state_.telemetry.envOff) return;
    err = settings_->SetTelemetry(!state_.telemetry.on);
  } else {
    return;
  }
  if (err) {
    base::log::Warn("setting not changed", {{"setting", id}, {"err", err}});
    state_.settingsError = std::string(kTextSettingNotSaved);
  } else {
    base::log::Info("setting changed", {{"setting", id}});
    state_.settingsError.clear();
  }
  refreshGeneralSettings();
  shell_.Repaint();
}

std::int32_t View::drawSwitch(Canvas& c, std::int32_t l, std::int32_t r, std::int32_t y, std::string_view id,
                              std::string_view label, std::string_view hint, bool on, bool enabled) {
  const Rect row{l, y - scale(2), r, y + scale(26)};
  const bool hovered = enabled && addHit(row, HitKind::hitSettingsSwitch, id);
  const Rect track{l, y + scale(2), l + scale(38), y + scale(22)};
  const std::int32_t knob_r = scale(7);
  const std::int32_t cy = (track.Top + track.Bottom) / 2;
  if (!enabled) {
    c.RoundRect(track, track.Height() / 2, colSurface, colBorder, true);
    c.Circle(track.Left + scale(10), cy, knob_r, colBorderStrong, 0, 0);
  } else if (on) {
    c.RoundRect(track, track.Height() / 2, colGreen, colGreen, true);
    c.Circle(track.Right - scale(10), cy, knob_r, colWindowBg, 0, 0);
  } else {
    c.RoundRect(track, track.Height() / 2, hovered ? colHover : colSurface,
                hovered ? colText : colBorderStrong, true);
    c.Circle(track.Left + scale(10), cy, knob_r, colTextDim, 0, 0);
  }
  const std::int32_t text_l = track.Right + scale(12);
  c.Text(label, {text_l, y, r, y + scale(24)}, FontId::Body, enabled ? colText : colTextMuted,
         kTextLeftEllipsis);
  if (hint.empty()) return y + scale(36);
  c.Text(hint, {text_l, y + scale(24), r, y + scale(42)}, FontId::Small, colTextMuted, kTextLeftEllipsis);
  return y + scale(58);
}

void View::drawGeneralPage(Canvas& c, const Rect& C) {
  const std::int32_t p = scale(26);
  const std::int32_t l = C.Left + p;
  const std::int32_t r = C.Right - p;
  std::int32_t y = C.Top + scale(76);

  const AutostartChoice& start = state_.autostart;
  const std::string_view start_hint = !start.available       ? kTextAutostartMissing
                                      : !start.error.empty() ? kTextAutostartUnknown
                                                             : kTextAutostartHint;
  y = drawSwitch(c, l, r, y, kSwitchAutostart, kTextAutostart, start_hint, start.on, start.available);
  y = drawSwitch(c, l, r, y, kSwitchLastRoom, kTextReconnect, kTextReconnectHint, state_.reconnectLastRoom,
                 settings_ != nullptr);

  const TelemetryChoice& t = state_.telemetry;
  const bool can = t.built && !t.envOff;
  y = drawSwitch(c, l, r, y, kSwitchTelemetry, kTextTelemetry, {}, can && t.on, can);
  // What the reports carry, under the switch; the same text whether it is
  // on or off, so that the choice is an informed one.
  std::string what;
  if (!t.built) {
    what = std::string(kTextTelemetryNotBuilt);
  } else {
    what = base::Format(kFormatTelemetryWhat, t.host);
    if (t.envOff) {
      what += ' ';
      what += kTextTelemetryEnvOff;
    }
  }
  const std::int32_t yb = C.Bottom - p;
  const std::int32_t text_l = l + scale(38) + scale(12);
  c.Text(breakLongWords(what, r - text_l, FontId::Small, c),
         {text_l, y - scale(8), r, yb - scale(38) - scale(10)}, FontId::Small, colTextMuted, kTextWrap);

  if (!state_.settingsError.empty()) {
    c.Text(state_.settingsError, {l, yb - scale(38), r - scale(122) - scale(12), yb}, FontId::Small, colRed,
           kTextWrap);
  }
  const Rect done{r - scale(122), yb - scale(38), r, yb};
  addHit(done, HitKind::hitPanelClose, "done");
  drawPrimaryBtn(c, done, "Готово", FontId::Button,
                 state_.hoverKind == HitKind::hitPanelClose && state_.hoverID == "done");
}

}  // namespace gui
