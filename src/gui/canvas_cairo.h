// The Linux canvas: shapes anti-aliased through Cairo, text laid out and
// shaped by Pango (Cyrillic, and emoji from whatever font fontconfig finds
// for them). Coordinates are device pixels: the shell scales the Cairo
// context so that one unit is one pixel of the screen, and the fonts are
// sized for the window's DPI, as on Windows. One canvas lives for one paint.
#pragma once

#include <cairo.h>
#include <pango/pango.h>

#include <string>

#include "gui/canvas.h"

namespace gui::gtk {

// The font families tried for the window's faces, the first one installed
// winning: the Windows face, then faces of about its width.
inline constexpr char kFontFamilies[] = "Segoe UI,Noto Sans,DejaVu Sans Condensed,DejaVu Sans,sans-serif";

// The eight fonts of the window at one DPI; rebuilt when the DPI changes.
class FontSet {
 public:
  FontSet() = default;
  ~FontSet() { Reset(); }
  FontSet(const FontSet&) = delete;
  FontSet& operator=(const FontSet&) = delete;
  void Build(int dpi);
  void Reset();
  const PangoFontDescription* Get(FontId id) const { return fonts_[static_cast<int>(id)]; }
  int dpi() const { return dpi_; }

 private:
  PangoFontDescription* fonts_[kFontCount] = {};
  int dpi_ = 0;
};

// The pixel size Pango gets for a face of `points` at `dpi`: the character
// height Windows gives the same font.
double FontPixels(int points, int dpi);

class CairoCanvas : public Canvas {
 public:
  CairoCanvas(cairo_t* cr, const FontSet& fonts);
  ~CairoCanvas() override;
  CairoCanvas(const CairoCanvas&) = delete;
  CairoCanvas& operator=(const CairoCanvas&) = delete;

  void FillSolid(const Rect& rect, Colour colour) override;
  void FillOverlay(const Rect& rect) override;
  void RoundRect(const Rect& rect, int radius, Colour fill, Colour border, bool has_border) override;
  void Circle(int cx, int cy, int radius, Colour fill, Colour stroke, int stroke_width) override;
  void StrokeRoundRect(const Rect& rect, int radius, int width, Colour colour) override;
  void Text(std::string_view utf8, const Rect& rect, FontId font, Colour colour,
            std::uint32_t format) override;
  int MeasureWidth(std::string_view utf8, FontId font) override;
  int MeasureWrappedHeight(std::string_view utf8, int width, FontId font) override;
  void PushClip(const Rect& rect) override;
  void PopClip() override;

 private:
  // The one layout of this paint, set up for `utf8` in `font`.
  PangoLayout* Layout(std::string_view utf8, FontId font);

  cairo_t* cr_;
  const FontSet& fonts_;
  PangoLayout* layout_ = nullptr;
  int clips_ = 0;
};

}  // namespace gui::gtk
