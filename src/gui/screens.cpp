// The screens: the whole paint, the room form, the tooltip and the nickname
// dialog (the sidebar and the room view have files of their own), each
// drawn through the Canvas from the view model and the backends, recording
// the hit zones the mouse handling resolves.
#include <algorithm>

#include "base/text.h"
#include "gui/texts.h"
#include "gui/view.h"

namespace gui {
namespace {

// Whitespace alone counts as blank, both for a selected room ID and for the form's error text.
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
  // A border colour of 0 means no outline, which drawPrimaryBtn relies on. Colour value 0
  // therefore can't be used for a visible border here.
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

// The track is inset by 7 scaled pixels on both sides, the same inset sliderPctFromX uses, so a
// position on the track maps back to the percentage drawn there. With a rect from 0 to 114 at 96
// dpi, 50 percent puts the knob at 57, and sliderPctFromX turns 57 back into 50. Change the two
// insets together.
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
  // A muted slider keeps its small grey knob even under the pointer, but still shows the stored
  // volume.
  const int knob = hot && !muted ? scale(6) : scale(5);
  c.Circle(r.Left + w, cy, knob, muted ? colTextMuted : colText, colWindowBg, 1);
}

// The glow marks speech: a larger disc in the state colour with a green ring and a green centre.
// At 96 dpi its radius is 6, against 4 for the plain dot.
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
