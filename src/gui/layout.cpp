/*
 * Computes the window's geometry as pure functions of client size, DPI and a few flags, so the
 * same input gives the same rectangles for drawing and for placing the edit controls. Design
 * lengths are written in 96-dpi pixels and scaled one by one, while W, H and the measured banner
 * text height are already device pixels. placeEdits builds on the other functions, which keeps
 * each edit inside the frame drawn for it.
 */
#include "gui/layout.h"

#include <algorithm>

namespace gui {

Layout computeLayout(std::int32_t W, std::int32_t H, int dpi, bool banner_shown,
                     std::int32_t banner_text_height) {
  auto s = [dpi](std::int64_t n) { return Scale(n, dpi); };
  Layout l;
  l.sidebarWidth = s(220);
  l.playersWidth = s(210);
  l.sidebar = {0, 0, s(220), H};
  l.centerLeft = s(220) + 1;
  // The centre column keeps at least 200 scaled pixels. At 96 dpi, W = 940 gives 221..729 with the
  // players column at 730; W = 500 gives 221..421, past playersLeft at 290.
  l.centerRight = std::max(W - s(210) - 1, s(220) + 1 + s(200));
  l.playersLeft = W - s(210);
  l.headerHeight = s(52);
  l.sidebarFooterTop = H - s(64);
  l.composerTop = H - s(56);
  l.hasBanner = banner_shown;
  l.contentTop = s(52) + 1;
  if (banner_shown) {
    // One line fits the banner's own height; a sentence with its next step
    // may take up to four.
    const std::int32_t grown = std::clamp(banner_text_height + s(12), s(32), s(80));
    // At 96 dpi a text height of 40 grows the banner to 52: it spans 65..117 and the content
    // starts at 121. The default height of 0 gives the minimum of 32 and a content top of 101.
    l.contentTop = s(52) + 1 + s(12) + grown + s(4);
    l.banner = {l.centerLeft + s(24), s(52) + 1 + s(12), l.centerRight - s(24), s(52) + 1 + s(12) + grown};
  }
  const std::int32_t input_top = H - s(56) + (s(56) - s(36)) / 2;
  l.sendButton = {l.centerRight - s(24) - s(96), input_top, l.centerRight - s(24), input_top + s(36)};
  l.inputFrame = {l.centerLeft + s(24), input_top, l.sendButton.Left - s(8), input_top + s(36)};
  // The form is centred in all the space right of the sidebar, players column included. At 96 dpi,
  // W = 940 gives a width of 420 and a card from 370 to 790.
  const std::int32_t form_w = std::min(s(420), W - s(220) - s(48) - 1);
  l.formCard.Left = s(220) + 1 + (W - s(220) - form_w - 1) / 2;
  l.formCard.Right = l.formCard.Left + form_w;
  l.formCard.Top = std::max((H - s(372)) / 2, s(16));
  l.formCard.Bottom = l.formCard.Top + s(372);
  return l;
}

// The horizontal edges do not depend on the banner's height, so text can be measured against this
// width before the final height is known.
Rect bannerTextRect(const Rect& banner, int dpi) {
  return {banner.Left + Scale(26, dpi), banner.Top, banner.Right - Scale(12, dpi), banner.Bottom};
}

Rect nickModalRect(std::int32_t W, std::int32_t H, int dpi) {
  const std::int32_t w = Scale(380, dpi);
  const std::int32_t h = Scale(196, dpi);
  const std::int32_t left = (W - w) / 2;
  const std::int32_t top = (H - h) / 2;
  return {left, top, left + w, top + h};
}

int sliderPctFromX(const Rect& rect, std::int32_t x, int dpi) {
  const std::int32_t inset = Scale(7, dpi);
  const std::int32_t lo = rect.Left + inset;
  const std::int32_t hi = rect.Right - inset;
  // Also covers a track with no width, which would otherwise divide by zero below.
  if (lo >= hi || x <= lo) return 0;
  if (x >= hi) return 100;
  // Widened to 64 bits before multiplying, and rounded down: with a track of 107..307, x = 207
  // gives 50 and x = 306 gives 99. Only the track's end reaches 100.
  const auto pct = static_cast<int>(static_cast<std::int64_t>(x - lo) * 100 / (hi - lo));
  return std::clamp(pct, 0, 100);
}

Rect audioPanelRect(std::int32_t W, std::int32_t H, int dpi) {
  const std::int32_t width = std::min(W - Scale(32, dpi), Scale(540, dpi));
  const std::int32_t height = std::min(H - Scale(24, dpi), Scale(470, dpi));
  const std::int32_t left = (W - width) / 2;
  const std::int32_t top = std::max((H - height) / 2, Scale(12, dpi));
  return {left, top, left + width, top + height};
}

ServerPage serverPageRects(std::int32_t W, std::int32_t H, int dpi) {
  auto s = [dpi](std::int64_t n) { return Scale(n, dpi); };
  const Rect card = audioPanelRect(W, H, dpi);
  const std::int32_t l = card.Left + s(26);
  const std::int32_t r = card.Right - s(26);
  const std::int32_t y = card.Top + s(70) + s(16) + s(6);
  ServerPage page;
  page.check = {r - s(120), y, r, y + s(38)};
  page.field = {l, y, page.check.Left - s(8), y + s(38)};
  return page;
}

// The settings panel hides the edits beneath it, then the nickname dialog, then the screen's own.
// Each early return leaves the remaining edits at their default, hidden.
EditPlacement placeEdits(std::int32_t W, std::int32_t H, int dpi, Screen screen, bool banner_shown,
                         bool nick_dialog_open, bool audio_panel_open, bool server_tab) {
  auto s = [dpi](std::int64_t n) { return Scale(n, dpi); };
  EditPlacement p;
  auto show = [&p](EditId id, Rect r) {
    p.shown[static_cast<int>(id)] = true;
    p.rect[static_cast<int>(id)] = r;
  };
  auto at = [](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    return Rect{x, y, x + w, y + h};
  };
  if (audio_panel_open) {
    if (server_tab) {
      // Binding to a member of the returned temporary keeps the whole ServerPage alive as long as
      // f.
      const Rect& f = serverPageRects(W, H, dpi).field;
      show(EditId::Server, at(f.Left + s(12), f.Top + (f.Height() - s(22)) / 2, f.Width() - s(24), s(22)));
    }
    return p;
  }
  if (nick_dialog_open) {
    const Rect card = nickModalRect(W, H, dpi);
    show(EditId::Nick, at(card.Left + s(24) + s(12), card.Top + s(79), s(380) - 3 * s(24), s(22)));
    return p;
  }
  // The banner text height can be left out, since neither inputFrame nor formCard depends on it.
  const Layout l = computeLayout(W, H, dpi, banner_shown);
  if (screen == Screen::viewRoom) {
    const Rect& f = l.inputFrame;
    show(EditId::ChatInput,
         at(f.Left + s(12), f.Top + (f.Bottom - f.Top - s(20)) / 2, f.Width() - s(24), s(20)));
    return p;
  }
  const Rect& c = l.formCard;
  const std::int32_t inner = c.Width() - 2 * s(28);
  show(EditId::RoomName, at(c.Left + s(28) + s(12), c.Top + s(138), inner - s(68) - s(30), s(22)));
  show(EditId::Password, at(c.Left + s(28) + s(12), c.Top + s(210), inner - s(84) - s(30), s(22)));
  return p;
}

}  // namespace gui
