/*
 * Checks the window's pixel arithmetic: scaling from 96 dpi, the columns and bars for a window
 * size, the banner, the places of the text edits and the slider's percentage. The expected values
 * are mostly written out as pixels, so changing a size in the layout means changing the numbers
 * here too. The tests share no state, and a few compare one helper's result with another's, such
 * as an edit with the card it sits in.
 */
#include "gui/layout.h"

#include <gtest/gtest.h>

namespace gui {
namespace {

TEST(ScaleTest, RoundsAndTruncatesLikeTheWindow) {
  // Sizes are given at 96 dpi and round to the nearest pixel, halves up: 7 at 120 dpi is 8.75 and
  // gives 9, 1 at 144 is 1.5 and gives 2.
  struct Case {
    int n, dpi, want;
  } cases[] = {{940, 96, 940},   {940, 120, 1175}, {940, 144, 1410}, {620, 144, 930},
               {820, 144, 1230}, {540, 144, 810},  {7, 120, 9},      {60, 144, 90},
               {1, 144, 2},      {3, 120, 4},      {940, 192, 1880}};
  for (const auto& c : cases) EXPECT_EQ(Scale(c.n, c.dpi), c.want) << c.n << " at " << c.dpi;
}

// Both ends, 96 and 384, are accepted. A value outside falls back to 96 instead of moving to the
// nearer end, so 385 gives 96, not 384.
TEST(ScaleTest, UsableDPIKeepsOnlyTheSupportedRange) {
  EXPECT_EQ(UsableDPI(384), 384);
  EXPECT_EQ(UsableDPI(96), 96);
  EXPECT_EQ(UsableDPI(95), 96);
  EXPECT_EQ(UsableDPI(385), 96);
  EXPECT_EQ(UsableDPI(0), 96);
}

// One window size and the edges expected for it, in pixels. The steps between neighbouring areas
// stay one pixel at every scale: at 192 dpi the sidebar is 440 wide and the centre starts at 441.
// The form card is centred between centerLeft and the window's right edge, over the players
// column: at 96 dpi 221 + (719 - 420) / 2 = 370. In the 500 pixel row playersLeft (290) lies left
// of centerRight (421), so code must not count on their order.
struct LayoutCase {
  int dpi, W, H;
  std::int32_t sidebarWidth, centerLeft, centerRight, playersLeft, headerHeight, footerTop, composerTop;
  Rect formCard;
};

TEST(LayoutTest, StartSizeAtEveryScaleAndSmallWindows) {
  const LayoutCase cases[] = {
      {96, 940, 620, 220, 221, 729, 730, 52, 556, 564, {370, 124, 790, 496}},
      {120, 1175, 775, 275, 276, 911, 912, 65, 695, 705, {463, 155, 988, 620}},
      {144, 1410, 930, 330, 331, 1094, 1095, 78, 834, 846, {555, 186, 1185, 744}},
      {192, 1880, 1240, 440, 441, 1459, 1460, 104, 1112, 1128, {740, 248, 1580, 992}},
      // Near the minimum window size at 96 dpi.
      {96, 800, 500, 220, 221, 589, 590, 52, 436, 444, {300, 64, 720, 436}},
      // Narrower than the minimum: the centre keeps 200 pixels and the card
      // shrinks; a short window keeps the card 16 pixels from the top.
      {96, 500, 300, 220, 221, 421, 290, 52, 236, 244, {245, 16, 476, 388}},
  };
  for (const auto& c : cases) {
    // The checks below are the same for every row, so a failure needs the scale and size to tell
    // which row it came from.
    SCOPED_TRACE(testing::Message() << c.dpi << " dpi " << c.W << "x" << c.H);
    const Layout l = computeLayout(c.W, c.H, c.dpi, false);
    EXPECT_EQ(l.sidebarWidth, c.sidebarWidth);
    EXPECT_EQ(l.centerLeft, c.centerLeft);
    EXPECT_EQ(l.centerRight, c.centerRight);
    EXPECT_EQ(l.playersLeft, c.playersLeft);
    EXPECT_EQ(l.headerHeight, c.headerHeight);
    EXPECT_EQ(l.sidebarFooterTop, c.footerTop);
    EXPECT_EQ(l.composerTop, c.composerTop);
    EXPECT_EQ(l.contentTop, c.headerHeight + 1);
    EXPECT_EQ(l.formCard, c.formCard);
    EXPECT_FALSE(l.hasBanner);
    EXPECT_EQ(l.banner, Rect{});
  }
}

// At 96 dpi the banner is 24 pixels in from both centre edges, starts 12 below the header's end at
// 53 and is 32 high; the content follows 4 lower, 97 + 4 = 101.
TEST(LayoutTest, BannerAndComposerAt96And144) {
  const Layout l96 = computeLayout(940, 620, 96, true);
  EXPECT_TRUE(l96.hasBanner);
  EXPECT_EQ(l96.contentTop, 101);
  // The extra parentheses keep the macro from taking the commas inside the braces as argument
  // separators.
  EXPECT_EQ(l96.banner, (Rect{245, 65, 705, 97}));
  EXPECT_EQ(l96.sendButton, (Rect{609, 574, 705, 610}));
  EXPECT_EQ(l96.inputFrame, (Rect{245, 574, 601, 610}));

  // A sentence of three lines (48 pixels) grows the banner; one past four
  // lines' worth is cut to them.
  const Layout grown = computeLayout(940, 620, 96, true, 48);
  // The banner is the text height plus 12, so 48 gives 60. It is held between 32 and 80: a text of
  // 10 would need 22 and leaves the banner at its usual size.
  EXPECT_EQ(grown.banner, (Rect{245, 65, 705, 65 + 60}));
  EXPECT_EQ(grown.contentTop, 65 + 60 + 4);
  EXPECT_EQ(computeLayout(940, 620, 96, true, 400).banner.Bottom, 65 + 80);
  EXPECT_EQ(computeLayout(940, 620, 96, true, 10).banner, l96.banner);
  EXPECT_EQ(bannerTextRect(l96.banner, 96), (Rect{271, 65, 693, 97}));

  const Layout l144 = computeLayout(1410, 930, 144, true);
  EXPECT_EQ(l144.contentTop, 78 + 1 + 66 + 6);
  EXPECT_EQ(l144.banner, (Rect{331 + 36, 78 + 1 + 18, 1094 - 36, 78 + 1 + 66}));
  // The input row is centred in the composer: the bar starts at 846 and is 84 high, the row is 54,
  // so 15 pixels stay above it and it starts at 861.
  const std::int32_t input_top = 930 - 84 + (84 - 54) / 2;
  EXPECT_EQ(l144.sendButton, (Rect{1094 - 36 - 144, input_top, 1094 - 36, input_top + 54}));
  EXPECT_EQ(l144.inputFrame, (Rect{331 + 36, input_top, 1094 - 36 - 144 - 12, input_top + 54}));
}

TEST(LayoutTest, EditsSitInsideTheirFrames) {
  // Room form at 96 dpi: 12 pixels into the frames the form paints.
  const EditPlacement form = placeEdits(940, 620, 96, Screen::viewRoomForm, false, false, false);
  EXPECT_TRUE(form.Shown(EditId::RoomName));
  EXPECT_TRUE(form.Shown(EditId::Password));
  EXPECT_FALSE(form.Shown(EditId::ChatInput));
  EXPECT_FALSE(form.Shown(EditId::Nick));
  EXPECT_EQ(form.At(EditId::RoomName), (Rect{410, 262, 410 + 266, 284}));
  EXPECT_EQ(form.At(EditId::Password), (Rect{410, 334, 410 + 250, 356}));

  const EditPlacement room = placeEdits(940, 620, 96, Screen::viewRoom, false, false, false);
  EXPECT_TRUE(room.Shown(EditId::ChatInput));
  EXPECT_FALSE(room.Shown(EditId::RoomName));
  // The chat edit is 12 pixels in from the sides of the input frame and 8 from its top and bottom:
  // 245 + 12 = 257 and 601 - 12 = 589.
  EXPECT_EQ(room.At(EditId::ChatInput), (Rect{257, 582, 257 + 332, 602}));

  const EditPlacement dialog = placeEdits(940, 620, 144, Screen::viewRoom, false, true, false);
  EXPECT_TRUE(dialog.Shown(EditId::Nick));
  EXPECT_FALSE(dialog.Shown(EditId::ChatInput));
  const Rect card = nickModalRect(940, 620, 144);
  EXPECT_EQ(dialog.At(EditId::Nick).Left, card.Left + 36 + 18);
  EXPECT_EQ(dialog.At(EditId::Nick).Top, card.Top + Scale(79, 144));

  // The nickname dialog's flag is set here as well; the last flag wins and hides its edit too.
  const EditPlacement panel = placeEdits(940, 620, 96, Screen::viewRoom, false, true, true);
  for (int i = 0; i < kEditCount; ++i) EXPECT_FALSE(panel.shown[i]);
}

// The inset scales with the dpi while the rectangle does not. At 144 dpi it is 11 pixels, so the
// track runs 111..203: 110 is still 0, and 157 is 46 of 92, or 50.
TEST(LayoutTest, SliderFollowsTheInsetTrack) {
  const Rect r{100, 0, 214, 20};  // track 107..207 at 96 dpi
  struct Case {
    int x, dpi, want;
  } cases[] = {{0, 96, 0},     {107, 96, 0},   {157, 96, 50}, {206, 96, 99}, {207, 96, 100},
               {900, 96, 100}, {-5000, 96, 0}, {110, 144, 0}, {157, 144, 50}};
  for (const auto& c : cases) EXPECT_EQ(sliderPctFromX(r, c.x, c.dpi), c.want) << c.x << " at " << c.dpi;
  EXPECT_EQ(sliderPctFromX(Rect{0, 0, 14, 10}, 7, 96), 0);  // nothing left after the inset
}

}  // namespace
}  // namespace gui
