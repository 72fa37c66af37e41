#include "gui/canvas_cairo.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace gui::gtk {
namespace {

// The text format bits the screens use, with their DrawText meaning.
constexpr std::uint32_t kCentre = 0x1;
constexpr std::uint32_t kRight = 0x2;
constexpr std::uint32_t kVCentre = 0x4;
constexpr std::uint32_t kBottom = 0x8;
constexpr std::uint32_t kWordBreak = 0x10;
constexpr std::uint32_t kSingleLine = 0x20;
constexpr std::uint32_t kEndEllipsis = 0x8000;

void SetColour(cairo_t* cr, Colour c, double alpha = 1.0) {
  cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0, alpha);
}

// A rounded rectangle as one closed sub-path; the radius is cut to half the
// shorter side.
void RoundRectPath(cairo_t* cr, double l, double t, double r, double b, double radius) {
  const double rad = std::clamp(radius, 0.0, std::min((r - l) / 2, (b - t) / 2));
  constexpr double kQuarter = std::numbers::pi / 2;
  cairo_new_sub_path(cr);
  cairo_arc(cr, r - rad, t + rad, rad, -kQuarter, 0);
  cairo_arc(cr, r - rad, b - rad, rad, 0, kQuarter);
  cairo_arc(cr, l + rad, b - rad, rad, kQuarter, 2 * kQuarter);
  cairo_arc(cr, l + rad, t + rad, rad, 2 * kQuarter, 3 * kQuarter);
  cairo_close_path(cr);
}

int PangoPixels(int units) { return (units + PANGO_SCALE / 2) / PANGO_SCALE; }

}  // namespace

double FontPixels(int points, int dpi) { return static_cast<double>(points) * dpi / 72.0; }

void FontSet::Build(int dpi) {
  Reset();
  for (int i = 0; i < kFontCount; ++i) {
    const FontSpec& f = kFonts[i];
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, kFontFamilies);
    pango_font_description_set_weight(d, static_cast<PangoWeight>(f.weight));
    pango_font_description_set_absolute_size(d, FontPixels(f.points, dpi) * PANGO_SCALE);
    fonts_[i] = d;
  }
  dpi_ = dpi;
}

void FontSet::Reset() {
  for (PangoFontDescription*& f : fonts_) {
    if (f != nullptr) pango_font_description_free(f);
    f = nullptr;
  }
  dpi_ = 0;
}

CairoCanvas::CairoCanvas(cairo_t* cr, const FontSet& fonts) : cr_(cr), fonts_(fonts) {
  cairo_save(cr_);
  layout_ = pango_cairo_create_layout(cr_);
}

CairoCanvas::~CairoCanvas() {
  while (clips_ > 0) PopClip();
  if (layout_ != nullptr) g_object_unref(layout_);
  cairo_restore(cr_);
}

void CairoCanvas::FillSolid(const Rect& r, Colour colour) {
  if (r.Width() <= 0 || r.Height() <= 0) return;
  cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
  SetColour(cr_, colour);
  cairo_rectangle(cr_, r.Left, r.Top, r.Width(), r.Height());
  cairo_fill(cr_);
  cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
}

void CairoCanvas::FillOverlay(const Rect& r) {
  if (r.Width() <= 0 || r.Height() <= 0) return;
  SetColour(cr_, colOverlay, kOverlayAlpha / 255.0);
  cairo_rectangle(cr_, r.Left, r.Top, r.Width(), r.Height());
  cairo_fill(cr_);
}

void CairoCanvas::RoundRect(const Rect& r, int radius, Colour fill, Colour border, bool has_border) {
  if (r.Width() < 1 || r.Height() < 1) return;
  RoundRectPath(cr_, r.Left, r.Top, r.Right, r.Bottom, radius);
  SetColour(cr_, fill);
  cairo_fill(cr_);
  // The border is a one-pixel ring inside the shape, like the Windows
  // canvas draws it, so a bordered box covers exactly the same pixels.
  if (!has_border || 2 >= r.Width() || 2 >= r.Height()) return;
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
  RoundRectPath(cr_, r.Left, r.Top, r.Right, r.Bottom, radius);
  RoundRectPath(cr_, r.Left + 1, r.Top + 1, r.Right - 1, r.Bottom - 1, std::max(radius - 1, 0));
  SetColour(cr_, border);
  cairo_fill(cr_);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
}

void CairoCanvas::StrokeRoundRect(const Rect& r, int radius, int width, Colour colour) {
  if (width <= 0 || 2 * width >= r.Width() || 2 * width >= r.Height()) return;
  // The ring between the outline and the same shape `width` inside it, as
  // the border of RoundRect, so it lies where the Windows canvas draws it.
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
  RoundRectPath(cr_, r.Left, r.Top, r.Right, r.Bottom, radius);
  RoundRectPath(cr_, r.Left + width, r.Top + width, r.Right - width, r.Bottom - width,
                std::max(radius - width, 0));
  SetColour(cr_, colour);
  cairo_fill(cr_);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
}

void CairoCanvas::Circle(int cx, int cy, int radius, Colour fill, Colour stroke, int stroke_width) {
  if (radius <= 0) return;
  cairo_new_path(cr_);
  cairo_arc(cr_, cx, cy, radius, 0, 2 * std::numbers::pi);
  SetColour(cr_, fill);
  cairo_fill(cr_);
  if (stroke_width <= 0 || stroke_width >= radius) return;
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_new_path(cr_);
  cairo_arc(cr_, cx, cy, radius, 0, 2 * std::numbers::pi);
  cairo_new_sub_path(cr_);
  cairo_arc(cr_, cx, cy, radius - stroke_width, 0, 2 * std::numbers::pi);
  SetColour(cr_, stroke);
  cairo_fill(cr_);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
}

PangoLayout* CairoCanvas::Layout(std::string_view utf8, FontId font) {
  pango_layout_set_font_description(layout_, fonts_.Get(font));
  pango_layout_set_text(layout_, utf8.data(), static_cast<int>(utf8.size()));
  return layout_;
}

void CairoCanvas::Text(std::string_view utf8, const Rect& r, FontId font, Colour colour,
                       std::uint32_t format) {
  if (utf8.empty() || r.Width() <= 0 || r.Height() <= 0) return;
  PangoLayout* layout = Layout(utf8, font);
  const bool single = (format & kSingleLine) != 0;
  pango_layout_set_single_paragraph_mode(layout, single ? TRUE : FALSE);
  pango_layout_set_width(layout, r.Width() * PANGO_SCALE);
  if (single) {
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
    pango_layout_set_ellipsize(layout,
                               (format & kEndEllipsis) != 0 ? PANGO_ELLIPSIZE_END : PANGO_ELLIPSIZE_NONE);
    // A single line that does not fit is cut at the box, not wrapped.
    if ((format & kEndEllipsis) == 0) pango_layout_set_width(layout, -1);
  } else {
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
    pango_layout_set_wrap(layout, (format & kWordBreak) != 0 ? PANGO_WRAP_WORD_CHAR : PANGO_WRAP_WORD);
    if ((format & kWordBreak) == 0) pango_layout_set_width(layout, -1);
  }
  PangoAlignment align = PANGO_ALIGN_LEFT;
  if ((format & kCentre) != 0) align = PANGO_ALIGN_CENTER;
  if ((format & kRight) != 0) align = PANGO_ALIGN_RIGHT;
  pango_layout_set_alignment(layout, align);

  PangoRectangle logical{};
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  double x = r.Left;
  // Without a width Pango does not align: place the line in the box itself.
  if (pango_layout_get_width(layout) < 0) {
    if (align == PANGO_ALIGN_CENTER) x = r.Left + (r.Width() - logical.width) / 2.0;
    if (align == PANGO_ALIGN_RIGHT) x = r.Right - logical.width;
  }
  double y = r.Top;
  // As with DrawText, vertical placement applies to single lines only.
  if (single && (format & kVCentre) != 0) y = r.Top + (r.Height() - logical.height) / 2.0;
  if (single && (format & kBottom) != 0) y = r.Bottom - logical.height;

  cairo_save(cr_);
  cairo_rectangle(cr_, r.Left, r.Top, r.Width(), r.Height());
  cairo_clip(cr_);
  SetColour(cr_, colour);
  cairo_move_to(cr_, std::round(x), std::round(y));
  pango_cairo_show_layout(cr_, layout);
  cairo_restore(cr_);
}

int CairoCanvas::MeasureWidth(std::string_view utf8, FontId font) {
  if (utf8.empty()) return 0;
  PangoLayout* layout = Layout(utf8, font);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
  pango_layout_set_width(layout, -1);
  int width = 0;
  pango_layout_get_size(layout, &width, nullptr);
  return PangoPixels(width);
}

int CairoCanvas::MeasureWrappedHeight(std::string_view utf8, int width, FontId font) {
  if (utf8.empty()) return 0;
  PangoLayout* layout = Layout(utf8, font);
  pango_layout_set_single_paragraph_mode(layout, FALSE);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_width(layout, std::max(width, 1) * PANGO_SCALE);
  int height = 0;
  pango_layout_get_size(layout, nullptr, &height);
  return PangoPixels(height);
}

void CairoCanvas::PushClip(const Rect& r) {
  cairo_save(cr_);
  cairo_rectangle(cr_, r.Left, r.Top, std::max(r.Width(), 0), std::max(r.Height(), 0));
  cairo_clip(cr_);
  ++clips_;
}

void CairoCanvas::PopClip() {
  if (clips_ == 0) return;
  cairo_restore(cr_);
  --clips_;
}

}  // namespace gui::gtk
