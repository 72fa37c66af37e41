// The sidebar: the room list and the voice footer under it.
#include <algorithm>
#include <array>

#include "base/text.h"
#include "gui/texts.h"
#include "gui/view.h"

namespace gui {
namespace {

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

// --- sidebar ---------------------------------------------------------------

void View::drawLeftSidebar(Canvas& c, const Layout& l, std::int32_t H) {
  // The list column is inset by 12 scaled units on both sides; drawRoomList and drawSidebarFooter
  // work out the same margins again, so a change here has to be made in all three.
  const std::int32_t sw = l.sidebarWidth;
  const std::int32_t left = scale(12);
  const std::int32_t right = sw - scale(12);
  c.FillSolid({sw, 0, sw + 1, H}, colBorder);
  c.FillSolid({0, l.headerHeight, sw, l.headerHeight + 1}, colBorder);

  c.Text(kAppTitle, {left + scale(6), 0, right - scale(44), l.headerHeight}, FontId::Title, colText,
         kTextLeft);
  c.Text("v2.4.1", {right - scale(50), 0, right - scale(6), l.headerHeight}, FontId::Small, colTextMuted,
         kTextRight);

  const std::int32_t y0 = l.headerHeight + scale(18);
  c.Text("КОМНАТЫ", {left + scale(8), y0, right - scale(36), y0 + scale(20)}, FontId::Caps, colTextMuted,
         kTextLeft);

  // One copy of the selected id serves both the add button and the room list, so the two agree
  // within a frame.
  const std::string selected_id = rooms_.SelectedID();
  const bool form = state_.currentView == Screen::viewRoomForm;
  const bool has_selection = !Blank(selected_id);
  // A square of 22 scaled units beside the caption. At scale 1 with a 240 wide sidebar, right is
  // 228 and the button spans 204 to 226.
  const Rect add = {right - scale(22) - scale(2), y0 - scale(1), right - scale(2), y0 - scale(1) + scale(22)};
  const bool add_hover = addHit(add, HitKind::hitAddRoom);
  // The button also stays lit while the form is open with no room selected. With a selection, the
  // open form turns the plus into a back arrow instead.
  if (add_hover || (form && !has_selection)) c.RoundRect(add, scale(6), colHover, 0, false);
  c.Text(form && has_selection ? "←" : "+", add, FontId::Body, colTextDim, kTextCentre);

  drawRoomList(c, l, y0, selected_id);
  drawSidebarFooter(c, l, H);
}

void View::drawRoomList(Canvas& c, const Layout& l, std::int32_t y0, const std::string& selected_id) {
  const std::int32_t left = scale(12);
  const std::int32_t right = l.sidebarWidth - scale(12);
  rooms_.Snapshots(&snapshots_);
  std::int32_t y = y0 + scale(30);
  const std::int32_t row_h = scale(36);
  // No return is needed after the placeholder: the loop below has nothing to go through.
  if (snapshots_.empty()) {
    c.Text("Пока нет комнат", {left + scale(8), y, right, y + row_h}, FontId::Small, colTextMuted, kTextLeft);
  }
  int index = 0;
  for (const RoomSnapshot& room : snapshots_) {
    // A row that would not fit whole is neither drawn nor clickable. At scale 1 with the footer at
    // 600 the limit is 592: a row starting at 556 still fits, one at 557 ends the list.
    if (y + row_h > l.sidebarFooterTop - scale(8)) break;
    const Rect row = {left, y, right, y + row_h};
    const bool row_hover = addHit(row, HitKind::hitRoomRow, room.ID, index);
    // Over the cross the hover kind is hitRoomRemove, not hitRoomRow. Counting both keeps the row
    // lit and the cross in place while the pointer is on it.
    const bool remove_hover = state_.hoverKind == HitKind::hitRoomRemove && state_.hoverID == room.ID;
    const bool active_hover = row_hover || remove_hover;
    // A selected room is marked only while the room screen is shown, not behind the form.
    const bool selected = room.ID == selected_id && state_.currentView == Screen::viewRoom;
    if (selected) {
      c.RoundRect(row, scale(8), colSelected, 0, false);
    } else if (active_hover) {
      c.RoundRect(row, scale(8), colHover, 0, false);
    }
    statusDot(c, left + scale(16), y + row_h / 2, stateDot(deriveUIState(room)), false);
    const Rect remove = {right - scale(6) - scale(22), y + (row_h - scale(22)) / 2, right - scale(6),
                         y + (row_h + scale(22)) / 2};
    // The name gives way to the cross. At scale 1 with right at 228 it ends at 196 on a lit row
    // and at 218 otherwise.
    const std::int32_t name_right = active_hover ? remove.Left - scale(4) : right - scale(10);
    c.Text(room.DisplayName, {left + scale(30), y, name_right, y + row_h}, FontId::Body,
           selected ? colText : colTextDim, kTextLeftEllipsis);
    if (active_hover) {
      // The cross has a hit area only while it is drawn. It lies inside the row's area and is
      // added after it.
      const bool own_hover = addHit(remove, HitKind::hitRoomRemove, room.ID, index);
      if (own_hover) c.RoundRect(remove, scale(6), colBorderStrong, 0, false);
      c.Text("×", remove, FontId::Body, own_hover ? colText : colTextMuted, kTextCentre);
    }
    y += row_h + scale(2);
    // The loop skips no room, so index is also the room's place in snapshots_.
    ++index;
  }
}

// The microphone level and the three voice buttons.
void View::drawSidebarFooter(Canvas& c, const Layout& l, std::int32_t H) {
  const std::int32_t sw = l.sidebarWidth;
  const std::int32_t left = scale(12);
  const std::int32_t right = sw - scale(12);
  const std::int32_t ft = l.sidebarFooterTop;
  c.FillSolid({0, ft, sw, ft + 1}, colBorder);
  c.FillSolid({0, ft + 1, sw, ft + 1 + scale(3)}, colSurface);
  const double level = state_.smoothedMicLevel;
  if (!voice_.Muted() && level > 0.003) {
    // Levels above 1 fill the whole width. A faint one can round down to nothing: 0.004 of 240 is
    // 0.96, which becomes 0 and is not drawn.
    const auto w = static_cast<std::int32_t>(sw * std::min(level, 1.0));
    const bool speaking = voice_.Running() && !voice_.Muted() && voice_.IsLocalSpeaking();
    if (w > 0) c.FillSolid({0, ft + 1, w, ft + 1 + scale(3)}, speaking ? colGreen : colTextDim);
  }
  const std::int32_t bh = scale(40);
  const std::int32_t gap = scale(4);
  // The division drops a remainder, which the third button takes up by ending at right. With 216
  // between the margins and gaps of 4, the widths are 69, 69 and 70.
  const std::int32_t bw = (right - left - 2 * gap) / 3;
  // Centres the buttons in what is left under the level bar. At scale 1 with ft 600 and H 660, top
  // is 603 + 17 / 2 = 611.
  const std::int32_t top = ft + scale(3) + (H - ft - scale(3) - bh) / 2;
  struct FooterButton {
    HitKind kind;
    std::string_view text;
    bool alarm;
  };
  const bool muted = voice_.Muted();
  const bool deafened = voice_.Deafened();
  const std::array<FooterButton, 3> buttons = {{
      {HitKind::hitMic, muted ? "Микр. выкл." : "Микрофон", muted},
      {HitKind::hitSound, deafened ? "Звук выкл." : "Звук", deafened},
      {HitKind::hitAudioSettings, "Настройки", false},
  }};
  for (int i = 0; i < 3; ++i) {
    const std::int32_t x = left + i * (bw + gap);
    const Rect rc = {x, top, i == 2 ? right : x + bw, top + bh};
    const bool hovered = addHit(rc, buttons[i].kind);
    if (hovered) c.RoundRect(rc, scale(8), colHover, 0, false);
    // Red for a switched off microphone or sound outranks the hover colour, so pointing at the
    // button does not hide the state.
    const Colour colour = buttons[i].alarm ? colRed : hovered ? colText : colTextDim;
    c.Text(buttons[i].text, rc, FontId::Caps, colour, kTextCentreEllipsis);
  }
}

}  // namespace gui
