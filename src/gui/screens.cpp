// The screens: sidebar, room form, room view and the nickname dialog, each
// drawn through the Canvas from the view model and the backends, recording
// the hit zones the mouse handling resolves.
#include <algorithm>
#include <array>
#include <cstdio>

#include "base/text.h"
#include "gui/texts.h"
#include "gui/view.h"

namespace gui {
namespace {

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Buttons and fields have round corners; rows and texts nearly square ones.
bool IsRound(HitKind kind) {
  switch (kind) {
    case HitKind::hitRoomRow:
    case HitKind::hitCopySelfIP:
    case HitKind::hitCopyPeerIP:
    case HitKind::hitPeerMute:
    case HitKind::hitPeerVolume:
    case HitKind::hitThreshold:
    case HitKind::hitMasterVolume:
    case HitKind::hitPushToTalk:
      return false;
    default:
      return true;
  }
}

}  // namespace

// --- primitives ------------------------------------------------------------

void View::drawButton(Canvas& c, const Rect& rc, std::string_view text, FontId font, Colour fill,
                      Colour hover_fill, Colour border, Colour text_colour, int radius, bool hovered) {
  c.RoundRect(rc, radius, hovered ? hover_fill : fill, border, border != 0);
  c.Text(text, rc, font, text_colour, kTextCentreEllipsis);
}

void View::drawPrimaryBtn(Canvas& c, const Rect& rc, std::string_view text, FontId font, bool hovered) {
  drawButton(c, rc, text, font, colText, colPrimaryHover, 0, colWindowBg, scale(8), hovered);
}

void View::drawSecondaryBtn(Canvas& c, const Rect& rc, std::string_view text, FontId font, Colour text_colour,
                            bool hovered) {
  drawButton(c, rc, text, font, colSurface, colHover, colBorderStrong, text_colour, scale(8), hovered);
}

void View::drawDarkSlider(Canvas& c, const Rect& rc, int percent, bool muted, bool hot) {
  percent = std::clamp(percent, 0, 100);
  Rect r = rc;
  r.Left += scale(7);
  r.Right -= scale(7);
  if (r.Right <= r.Left) return;
  const std::int32_t cy = (r.Top + r.Bottom) / 2;
  const std::int32_t half = std::max(scale(5), 4) / 2;
  c.RoundRect({r.Left, cy - half, r.Right, cy + half}, half, colSurface, colBorder, true);
  const std::int32_t w = percent * (r.Right - r.Left) / 100;
  if (w > 0)
    c.RoundRect({r.Left, cy - half, r.Left + w, cy + half}, half, muted ? colTextMuted : colTextDim, 0,
                false);
  const int knob = hot && !muted ? scale(6) : scale(5);
  c.Circle(r.Left + w, cy, knob, muted ? colTextMuted : colText, colWindowBg, 1);
}

void View::statusDot(Canvas& c, int cx, int cy, Colour colour, bool glowing) {
  if (!glowing) {
    c.Circle(cx, cy, scale(3) + 1, colour, 0, 0);
    return;
  }
  c.Circle(cx, cy, scale(6), colour, colGreen, scale(1));
  c.Circle(cx, cy, scale(3), colGreen, 0, 0);
}

// --- the whole paint -------------------------------------------------------

void View::Paint(Canvas& c, std::int32_t W, std::int32_t H) {
  zone_count_ = 0;
  edit_frames_.clear();
  takeServerAnswer();
  c.FillSolid({0, 0, W, H}, colWindowBg);
  c.FillSolid({0, 0, scale(220), H}, colSidebarBg);

  const bool found = state_.currentView == Screen::viewRoom && selectedRoomSnapshot(&selected_);
  const bool banner = found && bannerShown(&selected_);
  Layout l = computeLayout(W, H, dpi_, banner);
  if (banner) {
    // The banner's height follows its text, wrapped to the width it has.
    const std::int32_t width = bannerTextRect(l.banner, dpi_).Width();
    const BannerInfo info = bannerInfo(state_.roomNotice, selected_, serverLabel());
    const std::string_view shown = breakLongWords(info.text, width, FontId::Small, c);
    l = computeLayout(W, H, dpi_, true, c.MeasureWrappedHeight(shown, width, FontId::Small));
  }

  tooltip_.shown = false;
  drawLeftSidebar(c, l, H);
  if (state_.currentView == Screen::viewRoom) {
    if (found) drawRoomView(c, l, W, H, selected_);
  } else {
    drawLoginView(c, l);
  }
  drawTooltip(c, W, H);
  drawChatLineMenu(c, W, H);
  drawAudioPanel(c, W, H);
  drawNickModal(c, W, H);
  drawFocusMark(c);
}

void View::drawChatLineMenu(Canvas& c, std::int32_t W, std::int32_t H) {
  if (state_.chatMenuSeq.empty()) return;
  if (state_.currentView != Screen::viewRoom || state_.nickDialogOpen || state_.audioPanelOpen) {
    state_.chatMenuSeq.clear();
    return;
  }
  const std::int32_t pad = scale(6);
  const std::int32_t w = scale(kChatMenuWidth96);
  const std::int32_t h = scale(kChatMenuRow96) + 2 * pad;
  // At the click, moved in where it would leave the client area.
  const std::int32_t left = std::clamp(state_.chatMenuX, 0, std::max(W - w, 0));
  const std::int32_t top = std::clamp(state_.chatMenuY, 0, std::max(H - h, 0));
  const Rect menu{left, top, left + w, top + h};
  addHit(menu, HitKind::hitChatMenu);
  c.RoundRect(menu, scale(8), colSurface, colBorderStrong, true);
  const Rect row{left + pad, top + pad, left + w - pad, top + pad + scale(kChatMenuRow96)};
  const bool hovered = addHit(row, HitKind::hitChatMenuCopy, state_.chatMenuSeq);
  if (hovered) c.RoundRect(row, scale(6), colHover, 0, false);
  c.Text(kTextCopy, {row.Left + scale(10), row.Top, row.Right - scale(6), row.Bottom}, FontId::Small,
         hovered ? colText : colTextDim, kTextLeftEllipsis);
}

void View::markEditFrame(EditId edit, const Rect& frame) { edit_frames_.emplace_back(edit, frame); }

void View::drawFocusMark(Canvas& c) {
  const auto ring = [&](const Rect& rc, int radius) {
    const std::int32_t d = scale(3);
    c.StrokeRoundRect({rc.Left - d, rc.Top - d, rc.Right + d, rc.Bottom + d}, radius + d,
                      std::max(scale(2), 2), colText);
  };
  const EditId edit = shell_.FocusedEdit();
  if (edit != EditId::None) {
    state_.focusKind = HitKind::none;
    state_.focusID.clear();
    for (const auto& [id, frame] : edit_frames_) {
      if (id == edit && placement_.Shown(id)) ring(frame, scale(8));
    }
    return;
  }
  if (state_.focusKind == HitKind::none) return;
  for (const HitZone& z : hitZones()) {
    if (z.kind == state_.focusKind && z.id == state_.focusID && focusableNow(z.kind)) {
      ring(z.rc, IsRound(z.kind) ? scale(8) : scale(4));
      return;
    }
  }
  // The control is gone (the screen changed): nothing has the focus now.
  state_.focusKind = HitKind::none;
  state_.focusID.clear();
}

std::string_view View::breakLongWords(std::string_view text, std::int32_t width, FontId font, Canvas& c) {
  if (width <= 0 || text.empty() || c.MeasureWidth(text, font) <= width) return text;
  broken_.clear();
  bool changed = false;
  std::vector<std::size_t>& cuts = cuts_;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\n' && text[j] != '\t') ++j;
    const std::string_view word = text.substr(i, j - i);
    if (!word.empty() && c.MeasureWidth(word, font) > width) {
      // The word starts a line of its own, so that each piece fills one
      // line and the platform never has to wrap inside a piece.
      if (!broken_.empty() && broken_.back() == ' ') broken_.back() = '\n';
      // The rune boundaries of the word; each piece is the longest run of
      // runes from the last cut that still fits, ended after a separator of
      // a link or a path when one lies in its second half.
      cuts.clear();
      for (std::size_t k = 0; k < word.size();) {
        std::size_t size = 0;
        (void)base::DecodeRune(word, k, &size);
        k += size;
        cuts.push_back(k);
      }
      std::size_t start = 0;  // byte offset of the piece
      std::size_t first = 0;  // index into cuts of the piece's first end
      while (first < cuts.size()) {
        std::size_t lo = first, hi = cuts.size() - 1;  // the piece ends at cuts[lo] at least
        while (lo < hi) {
          const std::size_t mid = (lo + hi + 1) / 2;
          if (c.MeasureWidth(word.substr(start, cuts[mid] - start), font) <= width) {
            lo = mid;
          } else {
            hi = mid - 1;
          }
        }
        if (lo + 1 < cuts.size()) {
          for (std::size_t k = lo; k > first && cuts[k] - start > (cuts[lo] - start) / 2; --k) {
            if (std::string_view("/\\-._?&=:").find(word[cuts[k] - 1]) != std::string_view::npos) {
              lo = k;
              break;
            }
          }
        }
        broken_.append(word.substr(start, cuts[lo] - start));
        start = cuts[lo];
        first = lo + 1;
        if (first < cuts.size()) broken_.push_back('\n');
      }
      changed = true;
    } else {
      broken_.append(word);
    }
    if (j < text.size()) broken_.push_back(text[j]);
    i = j + 1;
  }
  return changed ? std::string_view(broken_) : text;
}

// --- sidebar ---------------------------------------------------------------

void View::drawLeftSidebar(Canvas& c, const Layout& l, std::int32_t H) {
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

  const std::string selected_id = rooms_.SelectedID();
  const bool form = state_.currentView == Screen::viewRoomForm;
  const bool has_selection = !Blank(selected_id);
  const Rect add = {right - scale(22) - scale(2), y0 - scale(1), right - scale(2), y0 - scale(1) + scale(22)};
  const bool add_hover = addHit(add, HitKind::hitAddRoom);
  if (add_hover || (form && !has_selection)) c.RoundRect(add, scale(6), colHover, 0, false);
  c.Text(form && has_selection ? "←" : "+", add, FontId::Body, colTextDim, kTextCentre);

  rooms_.Snapshots(&snapshots_);
  std::int32_t y = y0 + scale(30);
  const std::int32_t row_h = scale(36);
  if (snapshots_.empty()) {
    c.Text("Пока нет комнат", {left + scale(8), y, right, y + row_h}, FontId::Small, colTextMuted, kTextLeft);
  }
  int index = 0;
  for (const RoomSnapshot& room : snapshots_) {
    if (y + row_h > l.sidebarFooterTop - scale(8)) break;
    const Rect row = {left, y, right, y + row_h};
    const bool row_hover = addHit(row, HitKind::hitRoomRow, room.ID, index);
    const bool remove_hover = state_.hoverKind == HitKind::hitRoomRemove && state_.hoverID == room.ID;
    const bool active_hover = row_hover || remove_hover;
    const bool selected = room.ID == selected_id && state_.currentView == Screen::viewRoom;
    if (selected) {
      c.RoundRect(row, scale(8), colSelected, 0, false);
    } else if (active_hover) {
      c.RoundRect(row, scale(8), colHover, 0, false);
    }
    statusDot(c, left + scale(16), y + row_h / 2, stateDot(deriveUIState(room)), false);
    const Rect remove = {right - scale(6) - scale(22), y + (row_h - scale(22)) / 2, right - scale(6),
                         y + (row_h + scale(22)) / 2};
    const std::int32_t name_right = active_hover ? remove.Left - scale(4) : right - scale(10);
    c.Text(room.DisplayName, {left + scale(30), y, name_right, y + row_h}, FontId::Body,
           selected ? colText : colTextDim, kTextLeftEllipsis);
    if (active_hover) {
      const bool own_hover = addHit(remove, HitKind::hitRoomRemove, room.ID, index);
      if (own_hover) c.RoundRect(remove, scale(6), colBorderStrong, 0, false);
      c.Text("×", remove, FontId::Body, own_hover ? colText : colTextMuted, kTextCentre);
    }
    y += row_h + scale(2);
    ++index;
  }

  // Footer: the microphone level and the three voice buttons.
  const std::int32_t ft = l.sidebarFooterTop;
  c.FillSolid({0, ft, sw, ft + 1}, colBorder);
  c.FillSolid({0, ft + 1, sw, ft + 1 + scale(3)}, colSurface);
  const double level = state_.smoothedMicLevel;
  if (!voice_.Muted() && level > 0.003) {
    const auto w = static_cast<std::int32_t>(sw * std::min(level, 1.0));
    const bool speaking = voice_.Running() && !voice_.Muted() && voice_.IsLocalSpeaking();
    if (w > 0) c.FillSolid({0, ft + 1, w, ft + 1 + scale(3)}, speaking ? colGreen : colTextDim);
  }
  const std::int32_t bh = scale(40);
  const std::int32_t gap = scale(4);
  const std::int32_t bw = (right - left - 2 * gap) / 3;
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
    const Colour colour = buttons[i].alarm ? colRed : hovered ? colText : colTextDim;
    c.Text(buttons[i].text, rc, FontId::Caps, colour, kTextCentreEllipsis);
  }
}

// --- room form -------------------------------------------------------------

void View::drawLoginView(Canvas& c, const Layout& lay) {
  const Rect& card = lay.formCard;
  const std::int32_t t = card.Top;
  const std::int32_t l = card.Left + scale(28);
  const std::int32_t r = card.Right - scale(28);
  c.RoundRect(card, scale(12), colWindowBg, colBorder, true);

  const bool has_selection = !Blank(rooms_.SelectedID());
  if (has_selection) {
    const Rect back = {l, t + scale(18), l + scale(84), t + scale(44)};
    drawSecondaryBtn(c, back, "← Назад", FontId::Small, colTextDim, addHit(back, HitKind::hitBack));
  }
  c.Text("Новая комната", {l, t + scale(50), r, t + scale(80)}, FontId::Heading, colText, kTextLeft);
  const bool has_rooms = !snapshots_.empty();
  c.Text(has_rooms && !has_selection ? "Выберите комнату слева или создайте новую"
                                     : "Создайте свою сеть LAN или введите код друга",
         {l, t + scale(80), r, t + scale(98)}, FontId::Small, colTextMuted, kTextLeft);

  c.Text("НАЗВАНИЕ ИЛИ КОД КОМНАТЫ", {l + scale(2), t + scale(112), r, t + scale(126)}, FontId::Caps,
         colTextMuted, kTextLeft);
  const Rect name_frame = {l, t + scale(130), r - scale(68) - scale(8), t + scale(130) + scale(38)};
  c.RoundRect(name_frame, scale(8), colSurface, colBorder, true);
  markEditFrame(EditId::RoomName, name_frame);
  const Rect code = {name_frame.Right + scale(8), t + scale(130), r, t + scale(130) + scale(38)};
  drawSecondaryBtn(c, code, "Код", FontId::Small, colTextDim, addHit(code, HitKind::hitGenerateCode));

  c.Text("ПАРОЛЬ (НЕОБЯЗАТЕЛЬНО ДЛЯ 8-ЗНАЧНОГО КОДА)", {l + scale(2), t + scale(184), r, t + scale(198)},
         FontId::Caps, colTextMuted, kTextLeft);
  const Rect pass_frame = {l, t + scale(202), r - scale(84) - scale(8), t + scale(202) + scale(38)};
  c.RoundRect(pass_frame, scale(8), colSurface, colBorder, true);
  markEditFrame(EditId::Password, pass_frame);
  const Rect toggle = {pass_frame.Right + scale(8), t + scale(202), r, t + scale(202) + scale(38)};
  drawSecondaryBtn(c, toggle, state_.passwordVisible ? "Скрыть" : "Показать", FontId::Small, colTextDim,
                   addHit(toggle, HitKind::hitTogglePassword));

  if (!Blank(state_.formError)) {
    c.Text(state_.formError, {l, t + scale(250), r, t + scale(286)}, FontId::Small, colRed, kTextWrapCentred);
  } else if (!Blank(state_.formHint)) {
    c.Text(state_.formHint, {l, t + scale(250), r, t + scale(286)}, FontId::Small, colTextDim,
           kTextWrapCentred);
  }

  const std::int32_t y2 = card.Bottom - scale(28);
  const std::int32_t y1 = y2 - scale(38);
  const std::int32_t m = l + (r - l - scale(10)) / 2;
  const Rect create = {l, y1, m, y2};
  drawPrimaryBtn(c, create, "Создать комнату", FontId::Button, addHit(create, HitKind::hitCreateRoom));
  const Rect join = {m + scale(10), y1, r, y1 + scale(38)};
  drawSecondaryBtn(c, join, "Войти в комнату", FontId::Button, colText, addHit(join, HitKind::hitJoinRoom));
}

// --- room view -------------------------------------------------------------

void View::drawRoomView(Canvas& c, const Layout& l, std::int32_t W, std::int32_t H,
                        const RoomSnapshot& room) {
  drawTopHeader(c, l, room);
  if (l.hasBanner) drawBanner(c, l, room);
  drawChatArea(c, l, room);
  drawPlayersPanel(c, l, W, H, room);
}

void View::drawTopHeader(Canvas& c, const Layout& l, const RoomSnapshot& room) {
  c.FillSolid({l.centerLeft, l.headerHeight, l.centerRight, l.headerHeight + 1}, colBorder);
  const std::int32_t top = l.headerHeight / 2 - scale(32) / 2;
  const std::int32_t bottom = l.headerHeight / 2 + scale(32) / 2;
  const Rect power = {l.centerRight - scale(24) - scale(124), top, l.centerRight - scale(24), bottom};
  const bool power_hover = addHit(power, HitKind::hitPower);
  if (room.Active()) {
    drawSecondaryBtn(c, power, "Отключиться", FontId::SmallBold, colText, power_hover);
  } else {
    drawPrimaryBtn(c, power, "Подключиться", FontId::SmallBold, power_hover);
  }

  // The nickname gives way first: the pill shrinks (its name cut with an
  // ellipsis) before the room name or the status line would be cut.
  const std::string name = displayNickname(nickname_);
  const HeaderStatus status = headerStatus(room, state_.selfIPCopied);
  const std::int32_t text_left = l.centerLeft + scale(24);
  const std::int32_t status_w = scale(13) + c.MeasureWidth(status.text, FontId::Small) + scale(4);
  const std::int32_t left_w = std::max(c.MeasureWidth(room.DisplayName, FontId::RoomTitle), status_w);
  const std::int32_t natural_w =
      std::clamp(c.MeasureWidth(name, FontId::Small) + scale(26), scale(60), scale(160));
  const std::int32_t room_w = power.Left - scale(8) - (text_left + left_w + scale(16));
  const std::int32_t pill_w = std::clamp(room_w, scale(60), natural_w);
  const Rect pill = {power.Left - scale(8) - pill_w, top, power.Left - scale(8), bottom};
  const bool pill_hover = addHit(pill, HitKind::hitNickname);
  c.RoundRect(pill, scale(8), pill_hover ? colHover : colSurface, colBorder, true);
  c.Text(name, {pill.Left + scale(12), top, pill.Right - scale(12), bottom}, FontId::Small, colTextDim,
         kTextCentreEllipsis);

  c.Text(room.DisplayName, {l.centerLeft + scale(24), scale(7), pill.Left - scale(16), scale(28)},
         FontId::RoomTitle, colText, kTextLeftEllipsis);

  c.Circle(l.centerLeft + scale(24) + scale(4), scale(37), scale(3) + 1, status.colour, 0, 0);
  const std::int32_t x = l.centerLeft + scale(24) + scale(13);
  const std::int32_t x2 =
      std::min(pill.Left - scale(16), x + c.MeasureWidth(status.text, FontId::Small) + scale(4));
  const Rect text_rc = {x, scale(28), x2, scale(47)};
  Colour colour = colTextDim;
  if (status.copyable) {
    const bool hovered = addHit(text_rc, HitKind::hitCopySelfIP);
    colour = state_.selfIPCopied ? colGreen : hovered ? colText : colTextDim;
  }
  c.Text(status.text, text_rc, FontId::Small, colour, kTextLeftEllipsis);
}

void View::drawBanner(Canvas& c, const Layout& l, const RoomSnapshot& room) {
  const BannerInfo info = bannerInfo(state_.roomNotice, room, serverLabel());
  const Colour colour = info.isError ? colRed : colAmber;
  const Rect& b = l.banner;
  c.RoundRect(b, scale(8), colSurface, colBorder, true);
  Rect text = bannerTextRect(b, dpi_);
  const std::string_view shown = breakLongWords(info.text, text.Width(), FontId::Small, c);
  const std::int32_t h = std::min(c.MeasureWrappedHeight(shown, text.Width(), FontId::Small), text.Height());
  text.Top += (text.Height() - h) / 2;
  text.Bottom = text.Top + h;
  // The dot stands by the first line (a line of the small font is about
  // 16 pixels at 96 dpi).
  c.Circle(b.Left + scale(14), text.Top + std::min(h, scale(16)) / 2, scale(3) + 1, colour, 0, 0);
  c.PushClip(b);
  c.Text(shown, text, FontId::Small, colour, kTextWrap);
  c.PopClip();
}

void View::systemLineText(const ChatLine& line) {
  scratch_.assign(line.Text);
  scratch_ += "  ·  ";
  scratch_ += chatTimeText(line, std::chrono::system_clock::now());
}

void View::drawChatArea(Canvas& c, const Layout& lay, const RoomSnapshot& room) {
  const std::int32_t l = lay.centerLeft + scale(24);
  const std::int32_t r = lay.centerRight - scale(24);
  const std::int32_t width = r - l;
  rooms_.ChatEntries(room.ID, &chat_);

  // Wrapped heights: reuse the cached ones of this room, width and DPI; the
  // log only appends and drops its oldest lines, so both lists are in Seq
  // order and one merge pass pairs them.
  if (wrap_.room != room.ID || wrap_.width != width || wrap_.dpi != dpi_) {
    wrap_.room = room.ID;
    wrap_.width = width;
    wrap_.dpi = dpi_;
    wrap_.heights.clear();
  }
  wrap_.next.clear();
  blocks_.clear();
  std::size_t cursor = 0;
  std::int64_t total = 0;
  for (const ChatLine& line : chat_) {
    while (cursor < wrap_.heights.size() && wrap_.heights[cursor].seq < line.Seq) ++cursor;
    if (cursor < wrap_.heights.size() && wrap_.heights[cursor].seq == line.Seq &&
        wrap_.heights[cursor].bytes == line.Text.size()) {
      wrap_.next.push_back(std::move(wrap_.heights[cursor]));
    } else {
      // A system line is drawn with its time appended: measure what is
      // drawn, or a line that the time pushes onto one more row is cut off.
      // Words wider than the column (an address, a link) are broken.
      if (line.System) systemLineText(line);
      const FontId font = line.System ? FontId::Small : FontId::Body;
      const std::string_view text = line.System ? std::string_view(scratch_) : std::string_view(line.Text);
      const std::string_view drawn = breakLongWords(text, width, font, c);
      WrapCache::Entry entry{line.Seq, line.Text.size(), c.MeasureWrappedHeight(drawn, width, font), {}};
      if (drawn.data() != text.data()) entry.broken.assign(drawn);
      wrap_.next.push_back(std::move(entry));
    }
    const std::int32_t body = wrap_.next.back().height;
    const std::int32_t height = line.System ? body + scale(8) : body + scale(20) + scale(14);
    blocks_.push_back({&line, height, body});
    total += height;
  }
  wrap_.heights.swap(wrap_.next);

  if (blocks_.empty()) {
    c.Text(room.Active() ? "Сообщений пока нет." : "Подключитесь к комнате, чтобы общаться в чате.",
           {l, lay.contentTop, r, lay.composerTop}, FontId::Body, colTextMuted, kTextCentre);
  } else {
    const std::int64_t visible = lay.composerTop - lay.contentTop - scale(16);
    const std::int64_t max_scroll = std::max<std::int64_t>(total - visible, 0);
    state_.chatScroll = static_cast<std::int32_t>(std::clamp<std::int64_t>(state_.chatScroll, 0, max_scroll));
    c.PushClip({lay.centerLeft, lay.contentTop, lay.centerRight, lay.composerTop});
    const auto now = std::chrono::system_clock::now();
    std::int64_t y = total < visible
                         ? lay.contentTop + scale(12)
                         : static_cast<std::int64_t>(lay.composerTop) + state_.chatScroll - scale(8) - total;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      const ChatBlock& block = blocks_[i];
      const auto yi = static_cast<std::int32_t>(y);
      if (y + block.height >= lay.contentTop && y <= lay.composerTop) {
        const ChatLine& msg = *block.msg;
        const std::string& broken = wrap_.heights[i].broken;
        // The line's menu copies it.
        addHit({l, std::max(yi, lay.contentTop), r, std::min(yi + block.height, lay.composerTop)},
               HitKind::hitChatLine, std::to_string(msg.Seq), static_cast<int>(i));
        // Lines kept from an earlier run are dimmed: history, not this
        // session's talk.
        const bool old = msg.History;
        if (msg.System) {
          if (broken.empty()) systemLineText(msg);
          c.Text(broken.empty() ? std::string_view(scratch_) : std::string_view(broken),
                 {l, yi + scale(2), r, yi + block.height}, FontId::Small,
                 old ? colHistoryFaint : colTextMuted, kTextWrap);
        } else {
          const std::string time = chatTimeText(msg, now);
          const std::string sender = chatSenderText(msg);
          const int w = c.MeasureWidth(sender, FontId::Button);
          c.Text(sender, {l, yi, l + w + scale(4), yi + scale(20)}, FontId::Button,
                 old ? colTextDim : colText, kTextLeft);
          c.Text(time, {l + w + scale(10), yi, r, yi + scale(20)}, FontId::Small,
                 old ? colHistoryFaint : colTextMuted, kTextLeft);
          c.Text(broken.empty() ? std::string_view(msg.Text) : std::string_view(broken),
                 {l, yi + scale(21), r, yi + scale(21) + block.bodyH + scale(2)}, FontId::Body,
                 old ? colTextMuted : colChatText, kTextWrap);
        }
      }
      y += block.height;
    }
    c.PopClip();
  }

  // Composer.
  c.FillSolid({lay.centerLeft, lay.composerTop, lay.centerRight, lay.composerTop + 1}, colBorder);
  c.RoundRect(lay.inputFrame, scale(8), colSurface, colBorder, true);
  markEditFrame(EditId::ChatInput, lay.inputFrame);
  if (room.Phase == rooms::RoomPhase::kConnected) {
    drawSecondaryBtn(c, lay.sendButton, "Отправить", FontId::Small, colText,
                     addHit(lay.sendButton, HitKind::hitSendChat));
  } else {
    drawButton(c, lay.sendButton, "Отправить", FontId::Small, colSurface, colSurface, colBorder, colTextMuted,
               scale(8), false);
  }
}

void View::drawPlayersPanel(Canvas& c, const Layout& lay, std::int32_t W, std::int32_t H,
                            const RoomSnapshot& room) {
  const std::int32_t l = lay.playersLeft + scale(16);
  const std::int32_t r = W - scale(16);
  c.FillSolid({lay.playersLeft - 1, 0, lay.playersLeft, H}, colBorder);
  c.FillSolid({lay.playersLeft, lay.headerHeight, W, lay.headerHeight + 1}, colBorder);
  c.Text("ИГРОКИ", {l, 0, r - scale(40), lay.headerHeight}, FontId::Caps, colTextMuted, kTextLeft);
  c.Text(participantCounterBadge(room), {r - scale(40), 0, r, lay.headerHeight}, FontId::Small, colTextMuted,
         kTextRight);

  // "Пригласить" at the foot, level with the chat's composer; the list
  // stops above it.
  c.FillSolid({lay.playersLeft, lay.composerTop, W, lay.composerTop + 1}, colBorder);
  const Rect invite = {l, lay.sendButton.Top, r, lay.sendButton.Bottom};
  const bool invite_hover = addHit(invite, HitKind::hitInvite);
  if (state_.inviteCopied) {
    drawSecondaryBtn(c, invite, kTextCopied, FontId::SmallBold, colGreen, invite_hover);
  } else {
    drawSecondaryBtn(c, invite, kTextInvite, FontId::SmallBold, colText, invite_hover);
  }
  const std::int32_t list_bottom = lay.composerTop - scale(4);

  std::int32_t y = lay.headerHeight + scale(12);
  if (!room.Active()) {
    c.Text("Вы не подключены", {l, y, r, y + scale(32)}, FontId::Small, colTextMuted, kTextLeft);
    return;
  }
  const bool muted = voice_.Muted();
  const bool deafened = voice_.Deafened();
  const bool glowing = !muted && !deafened && voice_.Running() && voice_.IsLocalSpeaking();
  const VoiceNote note = voiceNote(room, gameRoomBesides(room), voice_.SessionState(), muted, deafened);
  const bool noted = !note.text.empty();
  statusDot(c, l + scale(5), y + scale(32) / 2 - (noted ? scale(3) : 0),
            muted || deafened ? colRed : colGreen, glowing);
  scratch_ = displayNickname(nickname_);
  scratch_ += " (вы)";
  c.Text(scratch_, {l + scale(18), y, r, y + scale(noted ? 26 : 32)}, FontId::Body, colText,
         kTextLeftEllipsis);
  if (noted) {
    // What is off for voice, under the name; its detail on hover.
    const Rect zone = {l + scale(18), y + scale(22), r, y + scale(40)};
    const bool hovered = addHit(zone, HitKind::hitSelfVoice);
    c.Text(note.text, zone, FontId::Small, note.colour, kTextLeftEllipsis);
    if (hovered) tooltip_ = {true, zone, {note.detail}};
    y += scale(44);
  } else {
    y += scale(32);
  }

  if (room.Peers.empty()) {
    c.Text("Ожидание игроков…", {l, y + scale(6), r, y + scale(32)}, FontId::Small, colTextMuted, kTextLeft);
    return;
  }
  int index = 0;
  for (const client::PeerSnapshot& peer : room.Peers) {
    if (y + scale(60) > list_bottom) break;
    const auto [volume, peer_muted] = voice_.PeerVolume(peer.ID);
    const bool speaking = voice_.IsPeerSpeaking(peer.ID);
    statusDot(c, l + scale(5), y + scale(13), peerStateDot(peer.State, peer_muted), speaking && !peer_muted);

    const PeerNames names = peerNames(peer);
    std::array<char, 32> rtt{};
    if (peer.RTTMs > 0) std::snprintf(rtt.data(), rtt.size(), "%lld мс", static_cast<long long>(peer.RTTMs));
    const int w = c.MeasureWidth(rtt.data(), FontId::Small);

    // The name and what is beneath it are one zone: a click copies the
    // address, the mouse over it shows the route.
    const Rect copy = {l + scale(18), y + scale(2), r - w - scale(6), y + scale(36)};
    const bool copy_hover = addHit(copy, HitKind::hitCopyPeerIP, peer.ID, index);
    const Rect name = {copy.Left, y + scale(2), copy.Right, y + scale(22)};
    if (peer.ID == state_.copiedPeerID) {
      c.Text("Скопировано ✓", name, FontId::Body, colGreen, kTextLeftEllipsis);
    } else {
      c.Text(names.name, name, FontId::Body, copy_hover ? colTextDim : colText, kTextLeftEllipsis);
    }
    if (!names.beneath.empty()) {
      c.Text(names.beneath, {copy.Left, y + scale(21), copy.Right, y + scale(36)}, FontId::Small,
             colTextMuted, kTextLeftEllipsis);
    }
    if (copy_hover) tooltip_ = {true, copy, peerTooltip(peer)};
    c.Text(rtt.data(), {r - w - scale(6), y + scale(2), r, y + scale(22)}, FontId::Small, colTextMuted,
           kTextRight);

    const Rect mute = {r - scale(34), y + scale(36), r, y + scale(56)};
    const bool mute_hover = addHit(mute, HitKind::hitPeerMute, peer.ID, index);
    std::array<char, 16> pct{};
    std::snprintf(pct.data(), pct.size(), "%d%%", volume);
    c.Text(peer_muted ? std::string_view("выкл.") : std::string_view(pct.data()), mute, FontId::Caps,
           peer_muted   ? colRed
           : mute_hover ? colText
                        : colTextMuted,
           kTextRight);

    const Rect slider = {l + scale(12), y + scale(36), r - scale(34) - scale(4), y + scale(56)};
    const bool slider_hover = addHit(slider, HitKind::hitPeerVolume, peer.ID, index);
    const bool dragging = state_.dragKind == HitKind::hitPeerVolume && state_.dragID == peer.ID;
    drawDarkSlider(c, slider, volume, peer_muted, slider_hover || dragging);
    y += scale(60);
    ++index;
  }
}

std::string_view View::gameRoomBesides(const RoomSnapshot& room) const {
  for (const RoomSnapshot& other : snapshots_) {
    if (other.ID != room.ID && other.Active() && other.ActiveGame) return other.DisplayName;
  }
  return {};
}

void View::drawTooltip(Canvas& c, std::int32_t W, std::int32_t H) {
  if (!tooltip_.shown || tooltip_.lines.empty()) return;
  const std::int32_t pad = scale(10);
  const std::int32_t max_text =
      std::max<std::int32_t>(scale(120), std::min(scale(300), W - scale(16) - 2 * pad));
  std::int32_t text_w = 0;
  for (const std::string& line : tooltip_.lines)
    text_w = std::max(text_w, c.MeasureWidth(line, FontId::Small));
  text_w = std::min(text_w + scale(2), max_text);
  std::vector<std::int32_t> heights;
  std::int32_t text_h = 0;
  for (const std::string& line : tooltip_.lines) {
    heights.push_back(std::max(c.MeasureWrappedHeight(line, text_w, FontId::Small), scale(16)));
    text_h += heights.back();
  }
  const std::int32_t width = text_w + 2 * pad;
  const std::int32_t height = text_h + 2 * scale(7);
  // Below the zone, kept inside the window; above it when there is no room
  // below.
  std::int32_t x = std::min(tooltip_.anchor.Left, W - scale(8) - width);
  x = std::max(x, scale(8));
  std::int32_t y = tooltip_.anchor.Bottom + scale(4);
  if (y + height > H - scale(4)) y = std::max(scale(4), tooltip_.anchor.Top - scale(4) - height);
  c.RoundRect({x, y, x + width, y + height}, scale(6), colSelected, colBorderStrong, true);
  std::int32_t ty = y + scale(7);
  for (std::size_t i = 0; i < tooltip_.lines.size(); ++i) {
    c.Text(tooltip_.lines[i], {x + pad, ty, x + pad + text_w, ty + heights[i]}, FontId::Small,
           i == 0 ? colText : colTextDim, kTextWrap);
    ty += heights[i];
  }
}

// --- nickname dialog -------------------------------------------------------

void View::drawNickModal(Canvas& c, std::int32_t W, std::int32_t H) {
  if (!state_.nickDialogOpen) return;
  addHit({0, 0, W, H}, HitKind::hitDialogBackdrop);
  c.FillOverlay({0, 0, W, H});
  const Rect card = nickModalRect(W, H, dpi_);
  addHit(card, HitKind::hitDialogBody);
  c.RoundRect(card, scale(12), colWindowBg, colBorder, true);
  const std::int32_t l = card.Left + scale(24);
  const std::int32_t r = card.Right - scale(24);
  const std::int32_t t = card.Top;
  c.Text("Профиль игрока", {l, t + scale(20), r, t + scale(48)}, FontId::RoomTitle, colText, kTextLeft);
  c.Text("НИКНЕЙМ В ЧАТЕ КОМНАТЫ", {l + scale(4), t + scale(54), r, t + scale(68)}, FontId::Caps,
         colTextMuted, kTextLeft);
  c.RoundRect({l, t + scale(71), r, t + scale(109)}, scale(8), colSurface, colBorder, true);
  markEditFrame(EditId::Nick, {l, t + scale(71), r, t + scale(109)});
  const std::int32_t y2 = card.Bottom - scale(24);
  const std::int32_t top = y2 - scale(36);
  const Rect save = {r - scale(120), top, r, y2};
  drawPrimaryBtn(c, save, "Сохранить", FontId::SmallBold, addHit(save, HitKind::hitDialogSave));
  const Rect cancel = {r - scale(120) - scale(8) - scale(100), top, r - scale(120) - scale(8), y2};
  drawSecondaryBtn(c, cancel, "Отмена", FontId::Small, colTextDim, addHit(cancel, HitKind::hitDialogCancel));
}

}  // namespace gui
