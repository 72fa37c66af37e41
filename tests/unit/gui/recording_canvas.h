// A canvas that draws nothing: it records the texts drawn, measures text
// with a fixed advance per character and counts wrapped-height measurements,
// so tests can check what a screen shows and what it measured.
#pragma once

#include <string>
#include <vector>

#include "base/text.h"
#include "gui/canvas.h"
#include "gui/layout.h"

namespace gui::testing {

class RecordingCanvas : public Canvas {
 public:
  struct DrawnText {
    std::string text;
    Rect rect;
    FontId font;
    Colour colour;
  };
  explicit RecordingCanvas(int dpi = 96) : dpi_(dpi) {}

  void FillSolid(const Rect&, Colour) override {}
  void FillOverlay(const Rect&) override { ++overlays; }
  void RoundRect(const Rect&, int, Colour, Colour, bool) override {}
  void Circle(int, int, int, Colour, Colour, int) override {}
  void StrokeRoundRect(const Rect& rect, int, int width, Colour) override { rings.push_back({rect, width}); }
  void Text(std::string_view utf8, const Rect& rect, FontId font, Colour colour, std::uint32_t) override {
    texts.push_back({std::string(utf8), rect, font, colour});
  }
  int MeasureWidth(std::string_view utf8, FontId) override {
    return static_cast<int>(base::RuneCount(utf8)) * Scale(7, dpi_);
  }
  // Empty texts are counted too, before the early return. At 96 dpi a width of 70 holds 10
  // characters, so 25 take 3 lines, or 48 pixels. The lower bound of 1 avoids dividing by zero
  // when the width is under one character.
  int MeasureWrappedHeight(std::string_view utf8, int width, FontId) override {
    ++wrap_measures;
    measured.emplace_back(utf8);
    if (utf8.empty()) return 0;
    const int per_line = std::max(1, width / Scale(7, dpi_));
    const int chars = static_cast<int>(base::RuneCount(utf8));
    return ((chars + per_line - 1) / per_line) * Scale(16, dpi_);
  }
  void PushClip(const Rect&) override { ++clip_depth; }
  void PopClip() override { --clip_depth; }

  // Matches the whole text and gives the first one drawn. The pointer goes into texts, so the next
  // Text or Clear can invalidate it.
  const DrawnText* Find(std::string_view text) const {
    for (const auto& t : texts) {
      if (t.text == text) return &t;
    }
    return nullptr;
  }
  // The counters and the measured texts stay, so they add up over several paints.
  void Clear() {
    texts.clear();
    rings.clear();
  }

  std::vector<DrawnText> texts;
  struct Ring {
    Rect rect;
    int width;
  };
  std::vector<Ring> rings;
  int wrap_measures = 0;
  std::vector<std::string> measured;
  int overlays = 0;
  int clip_depth = 0;

 private:
  int dpi_;
};

}  // namespace gui::testing
