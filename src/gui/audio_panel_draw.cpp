/*
 * Paints the settings card and records, in the same pass, the zones that handleAudioClick later
 * receives. drawAudioPanel lays down the backdrop, the card, the tabs and the cross, then hands
 * over to the chosen page. On the audio page each row helper takes the top y, and those with a row
 * below return where it starts, while the buttons hang from the card's bottom edge. addHit both
 * registers a zone and reports whether it is hovered, so the order of drawing is also the order of
 * stacking and of Tab.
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

void View::drawDeviceDropdown(Canvas& c, const Rect& rc, std::string_view label, HitKind kind) {
  // addHit stands first because || stops at the first true operand; the other way round, an open
  // list would leave its field without a zone.
  const bool hovered = addHit(rc, kind) || state_.deviceListFor == kind;
  c.RoundRect(rc, scale(8), hovered ? colHover : colSurface, hovered ? colText : colBorder, true);
  // The text stops 32 short of the right edge, where the arrow's box begins, so a long device name
  // is shortened rather than drawn under it.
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
  // Waiting for a key outranks hovering: the border stays green even with the pointer over the
  // field.
  c.RoundRect(rc, scale(8), lit ? colHover : colSurface, waiting ? colGreen : (hovered ? colText : colBorder),
              true);
  const Rect text{rc.Left + scale(10), rc.Top, rc.Right - scale(10), rc.Bottom};
  if (waiting) {
    c.Text(kTalkKeyCapturePrompt, text, FontId::SmallBold, colGreen, kTextCentre);
  } else {
    c.Text(talkKeyLabel(voice_.TalkKey()), text, FontId::Small, colText, kTextCentre);
  }
}

// Draws from the device copies in state_, the same ones handleAudioClick indexes, so the index
// stored with each row leads back to the device shown there.
void View::drawDeviceList(Canvas& c, const Rect& field, std::int32_t H) {
  const bool input = state_.deviceListFor == HitKind::hitInputDevice;
  const auto& devices = input ? state_.inputDevices : state_.outputDevices;
  const voice::Settings settings = voice_.Settings();
  const std::vector<MenuItem> items =
      deviceMenuItems(devices, input ? settings.InputDevice : settings.OutputDevice);
  const DeviceListPlace place = deviceListRect(field, items.size(), H, dpi_);
  // Without room for a single row neither list nor zones appear; deviceListFor stays set, so the
  // next click still closes it.
  if (place.rows == 0) return;
  // Recorded before the rows, so that they lie above it and only the padding answers as the list
  // itself.
  addHit(place.rc, HitKind::hitDeviceList);
  c.RoundRect(place.rc, scale(8), colSurface, colBorderStrong, true);
  const std::int32_t row_h = scale(kDeviceRow96);
  std::int32_t y = place.rc.Top + scale(kDeviceListPad96);
  // Runs to place.rows, which may be smaller than the number of items; it is never larger, so
  // items[i] stays in range.
  for (std::size_t i = 0; i < place.rows; ++i, y += row_h) {
    const Rect row{place.rc.Left + scale(kDeviceListPad96), y, place.rc.Right - scale(kDeviceListPad96),
                   y + row_h};
    const bool hovered = addHit(row, HitKind::hitDeviceItem, std::to_string(i), static_cast<int>(i));
    // The highlight goes under the text, so it is painted first.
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
  // The same inset as in meterPctFromX, which maps the pointer back onto this inner part.
  const Rect in{rc.Left + scale(3), rc.Top + scale(3), rc.Right - scale(3), rc.Bottom - scale(3)};
  if (in.Width() < 1) return;
  // The smoothed level may exceed 1; clamping keeps the fill inside the bar.
  level = std::clamp(level, 0.0, 1.0);
  threshold = std::clamp(threshold, 0.0, 1.0);
  const std::int32_t w = in.Width();
  const std::int32_t radius = in.Height() / 2;
  if (!muted && level > 0.003) {
    const std::int32_t tx = in.Left + static_cast<std::int32_t>(threshold * w);
    const std::int32_t lx = in.Left + static_cast<std::int32_t>(level * w);
    const std::int32_t quiet_right = std::min(tx, lx);
    // Skips an empty fill, as happens with a threshold of 0, where the green part starts at the
    // left edge.
    if (quiet_right > in.Left)
      c.RoundRect({in.Left, in.Top, quiet_right, in.Bottom}, radius, colMeterQuiet, 0, false);
    if (tx < lx) c.RoundRect({tx, in.Top, lx, in.Bottom}, radius, colGreen, 0, false);
  }
  // The handle.
  const std::int32_t hw = hot ? scale(5) : scale(4);
  // Centred on the threshold, then pushed back inside the bar. With an inner width of 200 and a
  // handle 4 wide, threshold 0 gives -2, moved to 0, and threshold 1 gives 198, moved to 196.
  std::int32_t hl = in.Left + static_cast<std::int32_t>(w * threshold) - hw / 2;
  if (hl < in.Left) hl = in.Left;
  if (hl + hw > in.Right) hl = in.Right - hw;
  // The handle reaches 4 beyond the inner part, past the 3 of the inset, so it stands out slightly
  // above and below the frame.
  const Rect handle{hl, in.Top - scale(4), hl + hw, in.Bottom + scale(4)};
  c.RoundRect(handle, handle.Width() / 2, colText, 0, false);
}

void View::drawAudioPanel(Canvas& c, std::int32_t W, std::int32_t H) {
  if (!state_.audioPanelOpen) return;
  const Rect C = audioPanelRect(W, H, dpi_);
  const std::int32_t p = scale(26);
  const std::int32_t l = C.Left + p;
  const std::int32_t r = C.Right - p;

  // Spans the whole window and comes first, so that everything recorded later lies above it and
  // only clicks outside the card reach it.
  addHit({0, 0, W, H}, HitKind::hitPanelBackdrop);
  c.FillOverlay({0, 0, W, H});
  // Covers the card over the backdrop, so that a click between the controls does not close the
  // panel.
  addHit(C, HitKind::hitPanelBody);
  c.RoundRect(C, scale(12), colWindowBg, colBorder, true);

  drawSettingsTabs(c, C, l, r);
  const Rect close{r - scale(30), C.Top + scale(22), r, C.Top + scale(52)};
  // Recorded without an id, which is how the click handler tells the cross from the done button
  // and leaves the server setting unsaved.
  const bool close_hot = addHit(close, HitKind::hitPanelClose);
  c.RoundRect(close, scale(8), close_hot ? colHover : colSurface, 0, false);
  c.Text("×", close, FontId::Button, close_hot ? colText : colTextMuted, kTextCentre);
  // The other pages return early; the device fields and their lists exist on the audio page alone.
  if (state_.settingsTab == SettingsTab::server) {
    drawServerPage(c, C, W, H);
    return;
  }
  if (state_.settingsTab == SettingsTab::general) {
    drawGeneralPage(c, C);
    return;
  }

  // The audio page, top to bottom; the zones are recorded in this order,
  // which is the order Tab visits them in.
  Rect input_field;
  Rect output_field;
  // The field rects are handed back because the open list is placed against its field, but only
  // after all other rows are drawn.
  std::int32_t y = drawDeviceFields(c, l, r, C.Top + scale(70), &input_field, &output_field);
  const bool mic = voice_.MicAvailable();
  // Without a microphone this is false whatever the engine says, so the hint and the test button
  // agree.
  const bool loopback = mic && voice_.PreviewLoopback();
  y = drawThresholdRows(c, l, r, y, mic, loopback);
  y = drawTalkKeyRow(c, l, r, y);
  drawMasterVolumeRow(c, l, r, y);
  drawAudioPanelButtons(c, l, r, C.Bottom - p, mic, loopback);
  // Last, so that it lies over the controls below its field and takes their
  // clicks.
  if (state_.deviceListFor == HitKind::hitInputDevice) drawDeviceList(c, input_field, H);
  if (state_.deviceListFor == HitKind::hitOutputDevice) drawDeviceList(c, output_field, H);
}

// Lays out two identical blocks of caption and field. At 96 dpi a block takes 16 + 6 + 38, with 16
// between the blocks and 18 after them, so the next row starts 154 below `y`.
std::int32_t View::drawDeviceFields(Canvas& c, std::int32_t l, std::int32_t r, std::int32_t y,
                                    Rect* input_field, Rect* output_field) {
  const std::int32_t h = scale(16);
  const voice::Settings settings = voice_.Settings();
  c.Text("МИКРОФОН", {l, y, r, y + h}, FontId::Caps, colTextMuted, kTextLeft);
  y += h + scale(6);
  *input_field = {l, y, r, y + scale(38)};
  drawDeviceDropdown(c, *input_field, deviceLabel(settings.InputDevice, state_.inputDevices),
                     HitKind::hitInputDevice);

  y += scale(38) + scale(16);
  c.Text("ДИНАМИКИ / НАУШНИКИ", {l, y, r, y + h}, FontId::Caps, colTextMuted, kTextLeft);
  y += h + scale(6);
  *output_field = {l, y, r, y + scale(38)};
  drawDeviceDropdown(c, *output_field, deviceLabel(settings.OutputDevice, state_.outputDevices),
                     HitKind::hitOutputDevice);
  return y + scale(38) + scale(18);
}

// The returned y leaves room for the hint line whichever hint is shown, so the rows below do not
// move when it changes.
std::int32_t View::drawThresholdRows(Canvas& c, std::int32_t l, std::int32_t r, std::int32_t y, bool mic,
                                     bool loopback) {
  const std::int32_t h = scale(16);
  // The threshold is the complement of the sensitivity: 40 reads as 60% and puts the handle at 0.6
  // of the bar.
  const int s = std::clamp(voice_.Sensitivity(), 0, 100);
  c.Text("ПОРОГ МИКРОФОНА (ЧУВСТВИТЕЛЬНОСТЬ)", {l, y, r - scale(110), y + h}, FontId::Caps, colTextMuted,
         kTextLeft);
  // In UTF-8 the longest text, with 100, takes 16 bytes and the terminator, as each Cyrillic
  // letter is two bytes; a longer caption has to be checked against this size.
  char threshold_text[32];
  std::snprintf(threshold_text, sizeof threshold_text, "Порог: %d%%", 100 - s);
  c.Text(threshold_text, {r - scale(110), y, r, y + h}, FontId::SmallBold, colText, kTextRight);

  const std::int32_t b1 = y + h + scale(8);
  const std::int32_t b2 = b1 + scale(26);
  const bool muted = voice_.Muted();
  // The zone is 6 taller than the bar on both sides, so the protruding handle can be grabbed too.
  // During a drag the handle stays wide even when the pointer leaves the zone.
  const bool hot = addHit({l, b1 - scale(6), r, b2 + scale(6)}, HitKind::hitThreshold) ||
                   state_.dragKind == HitKind::hitThreshold;
  drawSensitivityBar(c, {l, b1, r, b2}, muted, hot, state_.smoothedMicLevel, (100 - s) / 100.0);

  // The first matching case wins: key capture, then a missing microphone, then muted, then
  // loopback. This text remains when none applies.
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
  return b2 + scale(8) + h + scale(16);
}

std::int32_t View::drawTalkKeyRow(Canvas& c, std::int32_t l, std::int32_t r, std::int32_t y) {
  // The key field closes the row on the right, a little taller than it.
  const Rect key_field{r - scale(kTalkKeyField96), y - scale(6), r, y + scale(18) + scale(6)};
  // The switch's zone ends 10 before the key field, so a click on the key does not also toggle the
  // mode.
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
  // The key field and its zone exist only in this branch, so key capture cannot be started by a
  // click when keys cannot be read. The other label may then run to the right edge.
  if (voice_.PushToTalkAvailable()) {
    c.Text(kTalkKeyRowLabel, {l + scale(18) + scale(10), y - scale(2), label_right, y + scale(18) + scale(2)},
           FontId::Small, colTextDim, kTextLeftEllipsis);
    drawTalkKeyField(c, key_field);
  } else {
    // No key to choose: the row says why instead.
    c.Text(kTalkKeyUnavailableLabel, {l + scale(18) + scale(10), y - scale(2), r, y + scale(18) + scale(2)},
           FontId::Small, colAmber, kTextLeftEllipsis);
  }
  // The row is 18 high with 18 below it; the key field reaches 6 into that space.
  return y + scale(18) + scale(18);
}

void View::drawMasterVolumeRow(Canvas& c, std::int32_t l, std::int32_t r, std::int32_t y) {
  const std::int32_t h = scale(16);
  const bool deafened = voice_.Deafened();
  const int volume = voice_.MasterVolume();
  c.Text("ГРОМКОСТЬ ЗВУКА", {l, y, r - scale(80), y + h}, FontId::Caps, colTextMuted, kTextLeft);
  c.Text(masterVolumeLabel(volume, deafened), {r - scale(80), y, r, y + h}, FontId::Small, colTextDim,
         kTextRight);
  // The slider's rect extends 7 past the column on both sides, and the same rect serves as its
  // zone, so drawing and clicking cover the same area.
  const Rect slider{l - scale(7), y + h + scale(2), r + scale(7), y + h + scale(2) + scale(20)};
  // As with the threshold, addHit comes first so that the zone is recorded during a drag as well.
  const bool slider_hot =
      addHit(slider, HitKind::hitMasterVolume) || state_.dragKind == HitKind::hitMasterVolume;
  drawDarkSlider(c, slider, volume, deafened, slider_hot);
}

// `yb` is the buttons' bottom edge: both are 38 high and are measured upwards from it, independent
// of the rows above.
void View::drawAudioPanelButtons(Canvas& c, std::int32_t l, std::int32_t r, std::int32_t yb, bool mic,
                                 bool loopback) {
  const Rect done{r - scale(122), yb - scale(38), r, yb};
  addHit(done, HitKind::hitPanelClose, "done");
  // The hover is tested by id as well as by kind, otherwise pointing at the cross would light this
  // button too.
  drawPrimaryBtn(c, done, "Готово", FontId::Button,
                 state_.hoverKind == HitKind::hitPanelClose && state_.hoverID == "done");
  const Rect test{l, yb - scale(38), l + scale(200), yb};
  const bool test_hot = addHit(test, HitKind::hitMicTest);
  // The zone is recorded in this case too: a click does not start a test, but it ends a loopback
  // that was left on.
  if (!mic) {
    drawButton(c, test, "Проверка недоступна", FontId::SmallBold, colSurface, colSurface, colBorder,
               colTextMuted, scale(8), false);
  } else if (loopback) {
    drawButton(c, test, "Остановить проверку", FontId::SmallBold, colGreenDark, colGreenDark, colGreen,
               colGreen, scale(8), test_hot);
  } else {
    drawSecondaryBtn(c, test, "Проверить микрофон", FontId::SmallBold, colText, test_hot);
  }
}

}  // namespace gui
