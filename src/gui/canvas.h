// The one drawing interface the desktop window's screens paint through:
// every screen is a function of the view model and a Canvas, so the layout,
// colours and hit zones are the same code on every platform and can be
// tested without a window. The Windows canvas (GDI+ with a GDI fallback) is
// one implementation; tests record calls with another.
#pragma once

#include <cstdint>
#include <string_view>

namespace gui {

// Client coordinates; Left and Top inclusive, Right and Bottom exclusive.
struct Rect {
  std::int32_t Left = 0;
  std::int32_t Top = 0;
  std::int32_t Right = 0;
  std::int32_t Bottom = 0;

  std::int32_t Width() const { return Right - Left; }
  std::int32_t Height() const { return Bottom - Top; }
  bool Contains(std::int32_t x, std::int32_t y) const {
    return Left <= x && x < Right && Top <= y && y < Bottom;
  }
  bool operator==(const Rect&) const = default;
};

// Colours as 0xRRGGBB.
using Colour = std::uint32_t;

inline constexpr Colour colSidebarBg = 0x0C0D0F;
inline constexpr Colour colWindowBg = 0x111214;
inline constexpr Colour colSurface = 0x17191C;
inline constexpr Colour colHover = 0x1E2126;
inline constexpr Colour colSelected = 0x202328;
inline constexpr Colour colBorder = 0x23262C;
inline constexpr Colour colBorderStrong = 0x2A2E36;
inline constexpr Colour colText = 0xECEEF2;
inline constexpr Colour colTextDim = 0x8B909A;
inline constexpr Colour colTextMuted = 0x5A606B;
inline constexpr Colour colChatText = 0xC9CDD4;
inline constexpr Colour colGreen = 0x34D399;
inline constexpr Colour colGreenDark = 0x142B22;
inline constexpr Colour colAmber = 0xFBBF24;
inline constexpr Colour colRed = 0xF87171;
inline constexpr Colour colPrimaryHover = 0xD5D8DE;
inline constexpr Colour colMeterQuiet = 0x3A3F47;
// The faintest text: the times and system lines of a room's history.
inline constexpr Colour colHistoryFaint = 0x484D57;
// The overlay backdrop: this colour at alpha 185 where the canvas blends,
// the opaque fallback where it cannot.
inline constexpr Colour colOverlay = 0x060708;
inline constexpr std::uint8_t kOverlayAlpha = 185;
inline constexpr Colour colOverlayOpaque = 0x0A0B0C;

// Win32's COLORREF byte order (0x00BBGGRR) and GDI+'s opaque ARGB.
constexpr std::uint32_t ToColorRef(Colour c) {
  return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}
constexpr std::uint32_t argbRGB(Colour c) { return 0xFF000000u | c; }

enum class FontId : int { Title, Heading, RoomTitle, Caps, Body, Button, Small, SmallBold };
inline constexpr int kFontCount = 8;

struct FontSpec {
  const char* face;
  int points;
  int weight;
};
inline constexpr FontSpec kFonts[kFontCount] = {
    {"Segoe UI Semibold", 14, 600},  // Title
    {"Segoe UI Semibold", 18, 600},  // Heading
    {"Segoe UI Semibold", 15, 600},  // RoomTitle
    {"Segoe UI", 8, 700},            // Caps
    {"Segoe UI", 10, 400},           // Body
    {"Segoe UI Semibold", 10, 600},  // Button
    {"Segoe UI", 9, 400},            // Small
    {"Segoe UI Semibold", 9, 600},   // SmallBold
};

// The character height of a font at a DPI, as CreateFontW takes it.
constexpr int FontHeight(int points, int dpi) { return -((points * dpi + 36) / 72); }

// DrawText formats (the DT_ flag values).
inline constexpr std::uint32_t kTextLeft = 0x24;
inline constexpr std::uint32_t kTextCentre = 0x25;
inline constexpr std::uint32_t kTextRight = 0x26;
inline constexpr std::uint32_t kTextLeftEllipsis = 0x8024;
inline constexpr std::uint32_t kTextCentreEllipsis = 0x8025;
inline constexpr std::uint32_t kTextWrap = 0x10;
inline constexpr std::uint32_t kTextWrapCentred = 0x14;

class Canvas {
 public:
  virtual ~Canvas() = default;
  // Hard-edged rectangle, always without anti-aliasing.
  virtual void FillSolid(const Rect& rect, Colour colour) = 0;
  // The overlay backdrop over `rect` (blended when the canvas can).
  virtual void FillOverlay(const Rect& rect) = 0;
  virtual void RoundRect(const Rect& rect, int radius, Colour fill, Colour border, bool has_border) = 0;
  virtual void Circle(int cx, int cy, int radius, Colour fill, Colour stroke, int stroke_width) = 0;
  // A ring `width` pixels wide inside the edge of `rect`, nothing inside it
  // (the keyboard focus mark).
  virtual void StrokeRoundRect(const Rect& rect, int radius, int width, Colour colour) = 0;
  virtual void Text(std::string_view utf8, const Rect& rect, FontId font, Colour colour,
                    std::uint32_t format) = 0;
  virtual int MeasureWidth(std::string_view utf8, FontId font) = 0;
  virtual int MeasureWrappedHeight(std::string_view utf8, int width, FontId font) = 0;
  virtual void PushClip(const Rect& rect) = 0;
  virtual void PopClip() = 0;
};

}  // namespace gui
