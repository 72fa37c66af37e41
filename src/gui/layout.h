// Every rectangle of the window, computed from the client size and the
// DPI alone: the layout record the screens draw from, the places of the
// four edit controls, and the window's start and minimum sizes.
#pragma once

#include <cstdint>

#include "gui/canvas.h"

namespace gui {

inline constexpr int kBaseDPI = 96;
inline constexpr int kMinDPI = 96;
inline constexpr int kMaxDPI = 384;

// A length of n pixels at 96 dpi in device pixels at `dpi`.
constexpr std::int32_t Scale(std::int64_t n, int dpi) {
  return static_cast<std::int32_t>((n * dpi + 48) / 96);
}

// The DPI the window uses for a reported one: 96 unless it lies in 96..384.
constexpr int UsableDPI(int reported) {
  return reported >= kMinDPI && reported <= kMaxDPI ? reported : kBaseDPI;
}

struct Layout {
  std::int32_t sidebarWidth = 0;
  std::int32_t playersWidth = 0;
  Rect sidebar;
  std::int32_t centerLeft = 0;
  std::int32_t centerRight = 0;
  std::int32_t playersLeft = 0;
  std::int32_t headerHeight = 0;
  std::int32_t sidebarFooterTop = 0;
  std::int32_t contentTop = 0;
  std::int32_t composerTop = 0;
  Rect banner;
  bool hasBanner = false;
  Rect inputFrame;
  Rect sendButton;
  Rect formCard;
  bool operator==(const Layout&) const = default;
};

// `banner_text_height`: the banner's wrapped text, in pixels; the banner
// grows from one line to hold it (up to four lines' worth).
Layout computeLayout(std::int32_t width, std::int32_t height, int dpi, bool banner_shown,
                     std::int32_t banner_text_height = 0);
// Where the banner's text goes inside it (its width is what the text is
// wrapped to).
Rect bannerTextRect(const Rect& banner, int dpi);

// The nickname dialog's card.
Rect nickModalRect(std::int32_t width, std::int32_t height, int dpi);

// 0..100 along a slider drawn in `rect` (the track is inset on both sides).
int sliderPctFromX(const Rect& rect, std::int32_t x, int dpi);

enum class EditId : int { None = 0, RoomName, Password, ChatInput, Nick, Server };
inline constexpr int kEditCount = 6;

// Where each edit control goes; a control whose `shown` is false is hidden.
struct EditPlacement {
  bool shown[kEditCount] = {};
  Rect rect[kEditCount] = {};
  bool Shown(EditId id) const { return shown[static_cast<int>(id)]; }
  const Rect& At(EditId id) const { return rect[static_cast<int>(id)]; }
  bool operator==(const EditPlacement&) const = default;
};

enum class Screen { viewRoomForm, viewRoom };
// `server_tab`: the settings panel shows its server page, with the server
// field.
EditPlacement placeEdits(std::int32_t width, std::int32_t height, int dpi, Screen screen, bool banner_shown,
                         bool nick_dialog_open, bool audio_panel_open, bool server_tab = false);

// The settings panel's card (its sound page is the audio panel).
Rect audioPanelRect(std::int32_t width, std::int32_t height, int dpi);

// The server page of the settings panel: the field's frame (the edit sits
// inside it) and the check button beside it.
struct ServerPage {
  Rect field;
  Rect check;
};
ServerPage serverPageRects(std::int32_t width, std::int32_t height, int dpi);

// The client size a new window asks for, and the smallest outer size.
inline constexpr int kClientWidth96 = 940;
inline constexpr int kClientHeight96 = 620;
inline constexpr int kMinTrackWidth96 = 820;
inline constexpr int kMinTrackHeight96 = 540;

}  // namespace gui
