/*
 * Draws the window's shapes and text on a borrowed device context. Each canvas decides once, in
 * its constructor, whether it gets a GDI+ graphics object; the shape methods with two paths test
 * g_ and use plain GDI when it is null. With GDI+, rounded shapes and rings become filled paths, a
 * ring being two figures whose shared area stays empty. Text is widened into the canvas's one
 * buffer, then drawn or measured with a font from the FontSet, which has to outlive the canvas.
 */
#include "gui/canvas_windows.h"

// clang-format off
#include <objidl.h>
#include <gdiplus.h>
// clang-format on

#include <algorithm>
#include <cmath>

namespace gui::win {
namespace {

using namespace Gdiplus::DllExports;  // NOLINT(google-build-using-namespace): the flat interface
using Gdiplus::GpBrush;
using Gdiplus::GpGraphics;
using Gdiplus::GpPath;
using Gdiplus::GpPoint;
using Gdiplus::GpSolidFill;

// The token is non-zero exactly while gdip_started is true; shutdown needs it back.
ULONG_PTR gdip_token = 0;
bool gdip_started = false;

GpGraphics* G(void* g) { return static_cast<GpGraphics*>(g); }

// Converts into `out`, which keeps its capacity; a failed conversion leaves
// it empty.
void widenInto(std::string_view utf8, std::wstring* out) {
  // The first call only counts UTF-16 units and the second writes them. Empty text skips both,
  // because the function treats a zero length as an error. The byte length is explicit, so no
  // terminator is counted.
  const int n = utf8.empty()
                    ? 0
                    : MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  out->resize(static_cast<std::size_t>(std::max(n, 0)));
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out->data(), n);
}

// One figure of a rounded rectangle as eight cubic Bézier segments; the
// straight edges carry their end points as control points.
void addRoundRectFigure(GpPath* path, const Rect& r, int radius) {
  const int w = r.Width();
  const int h = r.Height();
  if (w < 1 || h < 1) return;
  // The radius is held to half the shorter side, or the corners would overlap: 20 by 10 with
  // radius 8 gives min(10, 5, 8) = 5, and k is 2.76 rounded to 3. A negative radius becomes 0,
  // which gives square corners.
  const int rad = std::min({w / 2, h / 2, std::max(radius, 0)});
  const int k = static_cast<int>(std::lround(rad * 0.55228475));
  const INT L = r.Left, T = r.Top, R = r.Right, B = r.Bottom;
  // One start point and three points for each of the eight segments make 25; the count passed to
  // GdipAddPathBeziersI has to match.
  const GpPoint points[25] = {
      {L + rad, T},                                      // start
      {L + rad, T},     {R - rad, T},     {R - rad, T},  // top edge
      {R - rad + k, T}, {R, T + rad - k}, {R, T + rad},  // top-right corner
      {R, T + rad},     {R, B - rad},     {R, B - rad},  // right edge
      {R, B - rad + k}, {R - rad + k, B}, {R - rad, B},  // bottom-right corner
      {R - rad, B},     {L + rad, B},     {L + rad, B},  // bottom edge
      {L + rad - k, B}, {L, B - rad + k}, {L, B - rad},  // bottom-left corner
      {L, B - rad},     {L, T + rad},     {L, T + rad},  // left edge
      {L, T + rad - k}, {L + rad - k, T}, {L + rad, T},  // top-left corner
  };
  GdipStartPathFigure(path);
  GdipAddPathBeziersI(path, points, 25);
  GdipClosePathFigure(path);
}

// The GDI+ operations: each makes its path and brush and deletes them on
// every way out.
void fillPath(GpGraphics* g, GpPath* path, Colour colour, std::uint8_t alpha = 0xFF) {
  GpSolidFill* brush = nullptr;
  // Alpha goes above the colour's 24 bits: 0x80 with 0x102030 gives 0x80102030. A colour with bits
  // in its top byte would change the alpha.
  if (GdipCreateSolidFill((static_cast<Gdiplus::ARGB>(alpha) << 24) | colour, &brush) != Gdiplus::Ok) return;
  GdipFillPath(g, reinterpret_cast<GpBrush*>(brush), path);
  GdipDeleteBrush(reinterpret_cast<GpBrush*>(brush));
}

void fillRoundRect(GpGraphics* g, const Rect& r, int radius, Colour colour) {
  if (r.Left >= r.Right || r.Top >= r.Bottom) return;
  GpPath* path = nullptr;
  if (GdipCreatePath(Gdiplus::FillModeWinding, &path) != Gdiplus::Ok) return;
  addRoundRectFigure(path, r, radius);
  fillPath(g, path, colour);
  GdipDeletePath(path);
}

// Fills the space between an outer and an inner figure: the alternate mode leaves empty what both
// of them cover. The inner radius shrinks by the width to keep the ring even round the corners, so
// radius 8 and width 2 give 6. A width that leaves no room for the inner figure draws nothing.
void strokeRoundRect(GpGraphics* g, const Rect& r, int radius, int width, Colour colour) {
  if (width <= 0 || 2 * width >= r.Width() || 2 * width >= r.Height()) return;
  GpPath* path = nullptr;
  if (GdipCreatePath(Gdiplus::FillModeAlternate, &path) != Gdiplus::Ok) return;
  addRoundRectFigure(path, r, radius);
  addRoundRectFigure(path, {r.Left + width, r.Top + width, r.Right - width, r.Bottom - width},
                     std::max(radius - width, 0));
  fillPath(g, path, colour);
  GdipDeletePath(path);
}

void fillCircle(GpGraphics* g, int cx, int cy, int r, Colour colour) {
  if (r <= 0) return;
  GpSolidFill* brush = nullptr;
  if (GdipCreateSolidFill(argbRGB(colour), &brush) != Gdiplus::Ok) return;
  GdipFillEllipseI(g, reinterpret_cast<GpBrush*>(brush), cx - r, cy - r, 2 * r, 2 * r);
  GdipDeleteBrush(reinterpret_cast<GpBrush*>(brush));
}

// The ring lies inside the radius: radius 10 and width 3 fill between 10 and 7. A width equal to
// the radius or more draws nothing, not a disc.
void strokeCircle(GpGraphics* g, int cx, int cy, int r, int width, Colour colour) {
  if (width <= 0 || width >= r) return;
  GpPath* path = nullptr;
  if (GdipCreatePath(Gdiplus::FillModeAlternate, &path) != Gdiplus::Ok) return;
  GdipAddPathEllipseI(path, cx - r, cy - r, 2 * r, 2 * r);
  const int inner = r - width;
  GdipAddPathEllipseI(path, cx - inner, cy - inner, 2 * inner, 2 * inner);
  fillPath(g, path, colour);
  GdipDeletePath(path);
}

}  // namespace

// Has to run before the canvases that should use GDI+ are made. After a failure the flag stays
// false, so a later call tries again.
void gdipInit() {
  if (gdip_started) return;
  Gdiplus::GdiplusStartupInput input;  // version 1, no callback, nothing suppressed
  ULONG_PTR token = 0;
  if (Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok && token != 0) {
    gdip_token = token;
    gdip_started = true;
  }
}

// Canvases holding a GDI+ graphics object have to be destroyed first, since their destructors
// still call GDI+.
void gdipShutdown() {
  if (!gdip_started) return;
  Gdiplus::GdiplusShutdown(gdip_token);
  gdip_token = 0;
  gdip_started = false;
}

bool gdipStarted() { return gdip_started; }

std::wstring Widen(std::string_view utf8) {
  std::wstring out;
  widenInto(utf8, &out);
  return out;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                        nullptr);
  }
  return out;
}

// Drops the old fonts first, so that a rebuild doesn't leak their handles. The order of kFonts has
// to match FontId, whose value Get uses as the index.
void FontSet::Build(int dpi) {
  Reset();
  for (int i = 0; i < kFontCount; ++i) {
    const FontSpec& f = kFonts[i];
    const std::wstring face = Widen(f.face);
    fonts_[i] =
        CreateFontW(FontHeight(f.points, dpi), 0, 0, 0, f.weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                    OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, face.c_str());
  }
}

// Each slot is nulled after its deletion, so a second Reset, or the destructor after one, finds
// nothing to delete.
void FontSet::Reset() {
  for (HFONT& f : fonts_) {
    if (f != nullptr) DeleteObject(f);
    f = nullptr;
  }
}

// Every early return leaves g_ null, which is what selects the GDI path later.
GdiCanvas::GdiCanvas(HDC dc, const FontSet& fonts, bool use_gdiplus) : dc_(dc), fonts_(fonts) {
  wide_.reserve(256);
  if (!use_gdiplus || !gdip_started) return;
  GpGraphics* g = nullptr;
  if (GdipCreateFromHDC(dc, &g) != Gdiplus::Ok || g == nullptr) return;
  GdipSetSmoothingMode(g, Gdiplus::SmoothingModeAntiAlias);
  // This mode shifts pixel centres by half a pixel, so whole-number edges fall between pixels and
  // straight sides stay sharp.
  GdipSetPixelOffsetMode(g, Gdiplus::PixelOffsetModeHighQuality);
  GdipSetCompositingQuality(g, Gdiplus::CompositingQualityHighQuality);
  g_ = g;
}

// The device context belongs to the caller and would keep a clip left pushed, so those are undone
// here.
GdiCanvas::~GdiCanvas() {
  while (clips_ > 0) PopClip();
  if (g_ != nullptr) GdipDeleteGraphics(G(g_));
}

// The result refers to wide_ itself and holds only until the next call; each text method converts
// once and finishes with it before returning.
const std::wstring& GdiCanvas::Wide(std::string_view utf8) {
  // The buffer keeps its capacity, so steady paints convert without
  // allocating.
  widenInto(utf8, &wide_);
  return wide_;
}

void GdiCanvas::FillSolid(const Rect& r, Colour colour) {
  HBRUSH brush = CreateSolidBrush(ToColorRef(colour));
  const RECT rc{r.Left, r.Top, r.Right, r.Bottom};
  FillRect(dc_, &rc, brush);
  DeleteObject(brush);
}

// FillRect can't blend, so without GDI+ the overlay is a solid colour that hides what lies
// beneath.
void GdiCanvas::FillOverlay(const Rect& r) {
  if (g_ == nullptr) {
    FillSolid(r, colOverlayOpaque);
    return;
  }
  if (r.Width() <= 0 || r.Height() <= 0) return;
  GpSolidFill* brush = nullptr;
  if (GdipCreateSolidFill((static_cast<Gdiplus::ARGB>(kOverlayAlpha) << 24) | colOverlay, &brush) !=
      Gdiplus::Ok) {
    return;
  }
  GdipFillRectangleI(G(g_), reinterpret_cast<GpBrush*>(brush), r.Left, r.Top, r.Width(), r.Height());
  GdipDeleteBrush(reinterpret_cast<GpBrush*>(brush));
}

void GdiCanvas::RoundRect(const Rect& r, int radius, Colour fill, Colour border, bool has_border) {
  if (g_ != nullptr) {
    fillRoundRect(G(g_), r, radius, fill);
    // Drawn after the fill, so the border covers the outermost pixel of the shape.
    if (has_border) strokeRoundRect(G(g_), r, radius, 1, border);
    return;
  }
  HBRUSH brush = CreateSolidBrush(ToColorRef(fill));
  // GDI outlines with whatever pen is selected, so a shape without a border needs a null pen. The
  // call below takes the corner ellipse's full width and height: radius 6 is passed as 12.
  HPEN pen = has_border ? CreatePen(PS_SOLID, 1, ToColorRef(border)) : CreatePen(PS_NULL, 0, 0);
  HGDIOBJ old_brush = SelectObject(dc_, brush);
  HGDIOBJ old_pen = SelectObject(dc_, pen);
  ::RoundRect(dc_, r.Left, r.Top, r.Right, r.Bottom, 2 * radius, 2 * radius);
  // The old objects go back first, because GDI won't delete a pen or brush that is still selected.
  SelectObject(dc_, old_pen);
  SelectObject(dc_, old_brush);
  DeleteObject(pen);
  DeleteObject(brush);
}

void GdiCanvas::Circle(int cx, int cy, int radius, Colour fill, Colour stroke, int stroke_width) {
  if (g_ != nullptr) {
    fillCircle(G(g_), cx, cy, radius, fill);
    if (stroke_width > 0) strokeCircle(G(g_), cx, cy, radius, stroke_width, stroke);
    return;
  }
  HBRUSH brush = CreateSolidBrush(ToColorRef(fill));
  HPEN pen =
      stroke_width >= 1 ? CreatePen(PS_SOLID, stroke_width, ToColorRef(stroke)) : CreatePen(PS_NULL, 0, 0);
  HGDIOBJ old_brush = SelectObject(dc_, brush);
  HGDIOBJ old_pen = SelectObject(dc_, pen);
  // Ellipse takes the corners of the bounding box: centre 10 and radius 4 run from 6 to 14.
  Ellipse(dc_, cx - radius, cy - radius, cx + radius, cy + radius);
  SelectObject(dc_, old_pen);
  SelectObject(dc_, old_brush);
  DeleteObject(pen);
  DeleteObject(brush);
}

void GdiCanvas::StrokeRoundRect(const Rect& r, int radius, int width, Colour colour) {
  if (g_ != nullptr) {
    strokeRoundRect(G(g_), r, radius, width, colour);
    return;
  }
  // The same test as in strokeRoundRect, so both paths skip the same sizes.
  if (width <= 0 || 2 * width >= r.Width() || 2 * width >= r.Height()) return;
  // GDI centres a pen on the outline: inset by half the width, so the ring
  // lies inside the rectangle as GDI+'s does.
  HPEN pen = CreatePen(PS_SOLID | PS_INSIDEFRAME, width, ToColorRef(colour));
  // The hollow brush leaves the inside as it was; being a stock object, it needs no deletion.
  HGDIOBJ old_brush = SelectObject(dc_, GetStockObject(NULL_BRUSH));
  HGDIOBJ old_pen = SelectObject(dc_, pen);
  ::RoundRect(dc_, r.Left, r.Top, r.Right, r.Bottom, 2 * radius, 2 * radius);
  SelectObject(dc_, old_pen);
  SelectObject(dc_, old_brush);
  DeleteObject(pen);
}

void GdiCanvas::Text(std::string_view utf8, const Rect& r, FontId font, Colour colour, std::uint32_t format) {
  if (utf8.empty()) return;
  const std::wstring& text = Wide(utf8);
  HGDIOBJ old = SelectObject(dc_, fonts_.Get(font));
  // Keeps the shapes already drawn visible between the glyphs.
  SetBkMode(dc_, TRANSPARENT);
  SetTextColor(dc_, ToColorRef(colour));
  RECT rc{r.Left, r.Top, r.Right, r.Bottom};
  // The format goes through unchanged, so callers pass DrawTextW's own DT_ flags.
  DrawTextW(dc_, text.c_str(), static_cast<int>(text.size()), &rc, format);
  SelectObject(dc_, old);
}

int GdiCanvas::MeasureWidth(std::string_view utf8, FontId font) {
  if (utf8.empty()) return 0;
  const std::wstring& text = Wide(utf8);
  HGDIOBJ old = SelectObject(dc_, fonts_.Get(font));
  // Starts at zero, so a failed measurement reports a width of 0.
  SIZE size{};
  GetTextExtentPoint32W(dc_, text.c_str(), static_cast<int>(text.size()), &size);
  SelectObject(dc_, old);
  return size.cx;
}

int GdiCanvas::MeasureWrappedHeight(std::string_view utf8, int width, FontId font) {
  if (utf8.empty()) return 0;
  const std::wstring& text = Wide(utf8);
  HGDIOBJ old = SelectObject(dc_, fonts_.Get(font));
  RECT rc{0, 0, width, 0};
  // DT_CALCRECT draws nothing and moves rc.bottom down to fit the wrapped lines. The height fits
  // Text only when the caller draws with the same width and font and with DT_WORDBREAK.
  DrawTextW(dc_, text.c_str(), static_cast<int>(text.size()), &rc, DT_CALCRECT | DT_WORDBREAK);
  SelectObject(dc_, old);
  return rc.bottom - rc.top;
}

void GdiCanvas::PushClip(const Rect& r) {
  HRGN region = CreateRectRgn(r.Left, r.Top, r.Right, r.Bottom);
  // The context takes a copy of the region, so this one can be deleted at once.
  SelectClipRgn(dc_, region);
  DeleteObject(region);
  ++clips_;
}

void GdiCanvas::PopClip() {
  // An extra pop does nothing, and the count can't fall below zero.
  if (clips_ == 0) return;
  SelectClipRgn(dc_, nullptr);
  --clips_;
}

}  // namespace gui::win
