// The Windows canvas: shapes anti-aliased through GDI+ when it started,
// plain GDI otherwise; text always through GDI with the window's fonts.
// One canvas lives for one paint of one memory device context.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "gui/canvas.h"

namespace gui::win {

// The eight fonts of the window at one DPI; made once, rebuilt when the DPI
// changes.
class FontSet {
 public:
  FontSet() = default;
  ~FontSet() { Reset(); }
  FontSet(const FontSet&) = delete;
  FontSet& operator=(const FontSet&) = delete;
  void Build(int dpi);
  void Reset();
  HFONT Get(FontId id) const { return fonts_[static_cast<int>(id)]; }

 private:
  HFONT fonts_[kFontCount] = {};
};

// GDI+ for the process: started once, or not at all when it fails.
void gdipInit();
void gdipShutdown();
bool gdipStarted();

class GdiCanvas : public Canvas {
 public:
  // `use_gdiplus` false forces the GDI fallback.
  GdiCanvas(HDC dc, const FontSet& fonts, bool use_gdiplus);
  ~GdiCanvas() override;
  GdiCanvas(const GdiCanvas&) = delete;
  GdiCanvas& operator=(const GdiCanvas&) = delete;

  bool HasGdiplus() const { return g_ != nullptr; }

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
  const std::wstring& Wide(std::string_view utf8);

  HDC dc_;
  const FontSet& fonts_;
  void* g_ = nullptr;  // GpGraphics*
  std::wstring wide_;
  int clips_ = 0;
};

// UTF-8 and UTF-16 conversions of the shell.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

}  // namespace gui::win
