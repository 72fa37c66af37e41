// The Cairo and Pango canvas on an image: where text lands for each format
// the screens use, that nothing is drawn outside a text's box, that wrapped
// text grows downwards, the rounded boxes with their one-pixel border and
// the blended overlay.
#include "gui/canvas_cairo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

// Fontconfig and Pango keep what they load for the life of the process; the
// leak checker of the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "leak:libfontconfig.so\nleak:libpango\nleak:libharfbuzz.so\n";
}

namespace {

constexpr int kW = 400;
constexpr int kH = 200;
constexpr gui::Colour kBack = 0x000000;
constexpr gui::Colour kInk = 0xFFFFFF;

struct Ink {
  int left = kW, top = kH, right = -1, bottom = -1;  // inclusive bounds of lit pixels
  bool any() const { return right >= 0; }
};

class CanvasImage {
 public:
  CanvasImage()
      : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, kW, kH)), cr_(cairo_create(surface_)) {
    fonts_.Build(96);
  }
  ~CanvasImage() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  CanvasImage(const CanvasImage&) = delete;
  CanvasImage& operator=(const CanvasImage&) = delete;

  // A fresh black image, `draw` on it through a canvas.
  template <typename F>
  void Paint(F draw) {
    {
      gui::gtk::CairoCanvas canvas(cr_, fonts_);
      canvas.FillSolid({0, 0, kW, kH}, kBack);
      draw(canvas);
    }
    cairo_surface_flush(surface_);
  }
  std::uint32_t At(int x, int y) const {
    const unsigned char* row =
        cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
    std::uint32_t v = 0;
    std::memcpy(&v, row + 4 * x, 4);
    return v & 0xFFFFFF;
  }
  Ink Lit() const {
    Ink ink;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        if (At(x, y) == kBack) continue;
        ink.left = std::min(ink.left, x);
        ink.right = std::max(ink.right, x);
        ink.top = std::min(ink.top, y);
        ink.bottom = std::max(ink.bottom, y);
      }
    }
    return ink;
  }
  gui::gtk::CairoCanvas Canvas() { return gui::gtk::CairoCanvas(cr_, fonts_); }
  gui::gtk::FontSet& fonts() { return fonts_; }
  cairo_t* cr() { return cr_; }

 private:
  cairo_surface_t* surface_;
  cairo_t* cr_;
  gui::gtk::FontSet fonts_;
};

TEST(CairoCanvas, TextLandsWhereItsFormatPutsIt) {
  CanvasImage image;
  const gui::Rect box{40, 50, 360, 90};
  struct Case {
    std::uint32_t format;
    const char* where;
  };
  const Case cases[] = {{gui::kTextLeft, "left"}, {gui::kTextCentre, "centre"}, {gui::kTextRight, "right"}};
  for (const Case& c : cases) {
    image.Paint(
        [&](gui::Canvas& canvas) { canvas.Text("Подключиться", box, gui::FontId::Body, kInk, c.format); });
    const Ink ink = image.Lit();
    ASSERT_TRUE(ink.any()) << c.where;
    // Inside the box, and centred vertically in it (single lines).
    EXPECT_GE(ink.left, box.Left) << c.where;
    EXPECT_LT(ink.right, box.Right) << c.where;
    EXPECT_NEAR((ink.top + ink.bottom) / 2.0, (box.Top + box.Bottom) / 2.0, 4) << c.where;
    const std::string where = c.where;
    if (where == "left") {
      EXPECT_LE(ink.left, box.Left + 3);
    } else if (where == "right") {
      EXPECT_GE(ink.right, box.Right - 4);
    } else {
      EXPECT_NEAR((ink.left + ink.right) / 2.0, (box.Left + box.Right) / 2.0, 3);
    }
  }
}

TEST(CairoCanvas, LongTextStaysInsideItsBox) {
  CanvasImage image;
  const std::string long_text = "Очень длинное название комнаты, которое не помещается в строку";
  const gui::Rect box{20, 20, 140, 44};
  for (std::uint32_t format : {gui::kTextLeftEllipsis, gui::kTextLeft, gui::kTextCentreEllipsis}) {
    image.Paint([&](gui::Canvas& canvas) { canvas.Text(long_text, box, gui::FontId::Body, kInk, format); });
    const Ink ink = image.Lit();
    ASSERT_TRUE(ink.any()) << format;
    EXPECT_GE(ink.left, box.Left);
    EXPECT_LT(ink.right, box.Right);
    EXPECT_GE(ink.top, box.Top);
    EXPECT_LT(ink.bottom, box.Bottom);
  }
  auto canvas = image.Canvas();
  EXPECT_GT(canvas.MeasureWidth(long_text, gui::FontId::Body), box.Width());
}

TEST(CairoCanvas, WrappedTextGrowsDownwards) {
  CanvasImage image;
  const std::string text = "Привет! Играем в Zero Hour на карте Tournament Desert? Заходите через минуту 🎮";
  {
    auto canvas = image.Canvas();
    const int one_line = canvas.MeasureWrappedHeight("Привет", 300, gui::FontId::Body);
    const int wide = canvas.MeasureWrappedHeight(text, 390, gui::FontId::Body);
    const int narrow = canvas.MeasureWrappedHeight(text, 120, gui::FontId::Body);
    EXPECT_GT(one_line, 0);
    EXPECT_GE(wide, one_line);
    EXPECT_GE(narrow, 3 * one_line);
    EXPECT_GT(canvas.MeasureWidth("🎮", gui::FontId::Body), 0);
  }
  const gui::Rect box{10, 10, 130, 190};
  image.Paint([&](gui::Canvas& canvas) { canvas.Text(text, box, gui::FontId::Body, kInk, gui::kTextWrap); });
  const Ink ink = image.Lit();
  ASSERT_TRUE(ink.any());
  EXPECT_LT(ink.right, box.Right);
  EXPECT_GT(ink.bottom - ink.top, 40);  // several lines, from the top of the box
  EXPECT_LE(ink.top, box.Top + 6);
}

TEST(CairoCanvas, ShapesAndTheOverlay) {
  CanvasImage image;
  const gui::Rect box{100, 50, 300, 150};
  image.Paint([&](gui::Canvas& canvas) { canvas.RoundRect(box, 12, 0x17191C, 0x2A2E36, true); });
  EXPECT_EQ(image.At(box.Left, box.Top), kBack);     // the corner is cut
  EXPECT_EQ(image.At(200, box.Top), 0x2A2E36u);      // a one-pixel border
  EXPECT_EQ(image.At(200, box.Top + 1), 0x17191Cu);  // then the fill
  EXPECT_EQ(image.At(200, box.Bottom - 1), 0x2A2E36u);
  EXPECT_EQ(image.At(200, box.Bottom), kBack);  // Bottom is exclusive

  // The focus ring: `width` pixels inside the edge, nothing inside it.
  image.Paint([&](gui::Canvas& canvas) { canvas.StrokeRoundRect(box, 12, 2, 0xE8EAED); });
  EXPECT_EQ(image.At(200, box.Top), 0xE8EAEDu);
  EXPECT_EQ(image.At(200, box.Top + 1), 0xE8EAEDu);
  EXPECT_EQ(image.At(200, box.Top + 2), kBack);
  EXPECT_EQ(image.At(200, 100), kBack);
  EXPECT_EQ(image.At(box.Right - 1, 100), 0xE8EAEDu);
  EXPECT_EQ(image.At(box.Right, 100), kBack);

  image.Paint([&](gui::Canvas& canvas) {
    canvas.FillSolid({0, 0, kW, kH}, 0xFFFFFF);
    canvas.FillOverlay({0, 0, kW / 2, kH});
  });
  // colOverlay at alpha 185 over white.
  const auto blend = [](int over, int under) { return (over * 185 + under * 70 + 127) / 255; };
  const std::uint32_t want = (blend(0x06, 0xFF) << 16) | (blend(0x07, 0xFF) << 8) | blend(0x08, 0xFF);
  const std::uint32_t got = image.At(10, 10);
  for (int shift : {0, 8, 16}) EXPECT_NEAR((got >> shift) & 0xFF, (want >> shift) & 0xFF, 1);
  EXPECT_EQ(image.At(kW - 10, 10), 0xFFFFFFu);
}

}  // namespace
