/*
 * Draws the tab strip, the server page and the general page of the settings panel, and carries out
 * clicks on the general page's switches. Painting works from values kept in state_ and
 * server_status_ and asks the settings backend for nothing. drawSwitch registers a hit area under
 * the switch's id; toggleSetting takes such an id, changes the setting through settings_, has
 * refreshGeneralSettings read everything back and asks for a repaint. The general page therefore
 * shows stored values only once refreshGeneralSettings has run.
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

// --- the page buttons and the server page -----------------------------------

void View::drawSettingsTabs(Canvas& c, const Rect& C, std::int32_t l, std::int32_t r) {
  const std::int32_t top = C.Top + scale(22);
  const std::int32_t bottom = C.Top + scale(52);
  // The title is measured because the tabs start right after it, whatever its length in the
  // current font.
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
    // The last 38 scaled units before r are kept free. A tab that would reach into them is left
    // out together with those after it: at scale 1 with r 600, a tab at 500 may be 62 wide, not
    // 63.
    if (x + w > r - scale(38)) break;
    const Rect rc{x, top + scale(1), x + w, bottom - scale(1)};
    // All tabs share one hit kind; the id tells them apart.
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
  // The places of the field and the button come from serverPageRects, not from C, so they are
  // moved there. The lines below follow the field's bottom edge.
  const ServerPage page = serverPageRects(W, H, dpi_);
  c.Text(kTextServerLabel, {l, C.Top + scale(70), r, C.Top + scale(86)}, FontId::Caps, colTextMuted,
         kTextLeft);
  c.RoundRect(page.field, scale(8), colSurface, colBorder, true);
  // Only the frame is painted here, not the text in it; the call ties the rectangle to the Server
  // edit field.
  markEditFrame(EditId::Server, page.field);
  drawSecondaryBtn(c, page.check, kTextServerCheck, FontId::SmallBold, colText,
                   addHit(page.check, HitKind::hitServerCheck));

  // What the check found, or why the text was not saved.
  std::int32_t y = page.field.Bottom + scale(12);
  std::string line;
  Colour colour = colTextMuted;
  // An error from saving hides the result of a check, as there is one place for both.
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
    // An address can be one long word with no place to wrap, so it is broken to the column width
    // first.
    c.Text(breakLongWords(line, r - l, FontId::Small, c), {l, y, r, y + scale(34)}, FontId::Small, colour,
           kTextWrap);
  }
  // The space is taken even when no line was drawn, so the hint does not jump when a check starts
  // or ends.
  y += scale(34) + scale(10);
  c.Text(kTextServerHint, {l, y, r, y + scale(52)}, FontId::Small, colTextMuted, kTextWrap);
  y += scale(52) + scale(12);

  // The server room starts use now.
  if (settings_ != nullptr) {
    // This is a kept copy, so painting reads no file; it has to be renewed after the server
    // changes.
    const ServerStatus& status = server_status_;
    std::string in_use;
    Colour in_use_colour = colTextDim;
    // Amber, because a configuration file outranks the server stored from this page.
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
  // The id "done" marks this button among the areas that close the panel; the hover test below
  // compares both kind and id.
  addHit(done, HitKind::hitPanelClose, "done");
  drawPrimaryBtn(c, done, "Готово", FontId::Button,
                 state_.hoverKind == HitKind::hitPanelClose && state_.hoverID == "done");
}

// --- the general page -------------------------------------------------------

void View::refreshGeneralSettings() {
  // With no backend the values go back to their defaults, so nothing from an earlier reading is
  // shown.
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
    // A switch that is not on offer is left alone: no write, no error text, no repaint. The
    // telemetry branch does the same.
    if (!state_.autostart.available) return;
    // The new value is the opposite of what the page shows, not of a fresh reading.
    err = settings_->SetStartAtLogon(!state_.autostart.on);
  } else if (id == kSwitchLastRoom) {
    const bool on = !state_.reconnectLastRoom;
    err = settings_->SetReconnectLastRoom(on);
    if (!err) {
      // Changed only after the write succeeded, so a failed one leaves the tracking in step with
      // the stored setting.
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
    // An unknown id must not reach the code below, which would log it as a change that succeeded.
    return;
  }
  if (err) {
    base::log::Warn("setting not changed", {{"setting", id}, {"err", err}});
    state_.settingsError = std::string(kTextSettingNotSaved);
  } else {
    base::log::Info("setting changed", {{"setting", id}});
    state_.settingsError.clear();
  }
  // Runs after a failure too: the switch then shows what is really stored, not what was asked for.
  refreshGeneralSettings();
  shell_.Repaint();
}

// Draws one switch row and returns the y of the next one, so that rows can be stacked by passing
// the result on. At scale 1 a row at 100 is followed by one at 136 without a hint and at 158 with
// one.
std::int32_t View::drawSwitch(Canvas& c, std::int32_t l, std::int32_t r, std::int32_t y, std::string_view id,
                              std::string_view label, std::string_view hint, bool on, bool enabled) {
  const Rect row{l, y - scale(2), r, y + scale(26)};
  // A disabled switch stops before addHit, so it has no hit area and cannot be clicked.
  const bool hovered = enabled && addHit(row, HitKind::hitSettingsSwitch, id);
  // The track is 38 by 20 and the knob has radius 7 with its centre 10 from the end, which leaves
  // 3 around it. At scale 1 the centre moves from l + 10 when off to l + 28 when on.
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
  // A missing start at logon is tested before a failed query. After a failed query the switch can
  // still be used, and only its hint says that the state is unknown.
  const std::string_view start_hint = !start.available       ? kTextAutostartMissing
                                      : !start.error.empty() ? kTextAutostartUnknown
                                                             : kTextAutostartHint;
  y = drawSwitch(c, l, r, y, kSwitchAutostart, kTextAutostart, start_hint, start.on, start.available);
  y = drawSwitch(c, l, r, y, kSwitchLastRoom, kTextReconnect, kTextReconnectHint, state_.reconnectLastRoom,
                 settings_ != nullptr);

  const TelemetryChoice& t = state_.telemetry;
  // Must match the test in toggleSetting, or the page would offer a switch that does nothing when
  // clicked.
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
  // The telemetry row has no hint, so its text moves up by 8 to sit close under the label: at
  // scale 1 the label ends at 24 and the text starts at 28. It stops 10 above the button.
  c.Text(breakLongWords(what, r - text_l, FontId::Small, c),
         {text_l, y - scale(8), r, yb - scale(38) - scale(10)}, FontId::Small, colTextMuted, kTextWrap);

  if (!state_.settingsError.empty()) {
    // The error shares the bottom row with the button and ends 12 before it.
    c.Text(state_.settingsError, {l, yb - scale(38), r - scale(122) - scale(12), yb}, FontId::Small, colRed,
           kTextWrap);
  }
  const Rect done{r - scale(122), yb - scale(38), r, yb};
  addHit(done, HitKind::hitPanelClose, "done");
  drawPrimaryBtn(c, done, "Готово", FontId::Button,
                 state_.hoverKind == HitKind::hitPanelClose && state_.hoverID == "done");
}

}  // namespace gui
