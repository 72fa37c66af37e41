/*
 * Checks how mixFrames blends voice sources into one frame. Constant-valued input makes the
 * expected output constant too, so a single number in a table row stands for the whole frame. The
 * first test covers weights, muting, deafening, rounding and limiting, the second a source that
 * ends early, and the third the optional unity source, which is added outside the master volume.
 */
#include "voice/mixer.h"

#include <gtest/gtest.h>

#include <vector>

namespace voice {
namespace {

Frame Level(std::int16_t v) {
  Frame f;
  f.fill(v);
  return f;
}

TEST(Mixer, WeightsAndSilence) {
  const Frame a = Level(1000), b = Level(-400), big = Level(20000), three = Level(3), minus3 = Level(-3);
  // Percentages multiply: 1000 at member 50 and master 50 gives 1000 * 0.5 * 0.5 = 250. Each is
  // capped at 100, or the 150/150 row would give 2250. Sums of 40000 and 60000 are squeezed to
  // 32554 and 32766 instead of wrapping in 16 bits, while 600 passes unchanged.
  const struct {
    const char* name;
    std::vector<mixSource> sources;
    int master;
    bool deafened;
    std::int16_t want;
  } cases[] = {
      {"one at full volume", {{a, 100, false}}, 100, false, 1000},
      {"member volume", {{a, 50, false}}, 100, false, 500},
      {"member and master", {{a, 50, false}}, 50, false, 250},
      {"over 100 counts as 100", {{a, 150, false}}, 150, false, 1000},
      {"two summed", {{a, 100, false}, {b, 100, false}}, 100, false, 600},
      {"muted member", {{a, 100, true}, {b, 100, false}}, 100, false, -400},
      {"member at volume 0", {{a, 0, false}, {b, 100, false}}, 100, false, -400},
      {"negative member volume", {{a, -10, false}}, 100, false, 0},
      {"deafened", {{a, 100, false}}, 100, true, 0},
      {"master 0", {{a, 100, false}}, 0, false, 0},
      {"negative master", {{a, 100, false}}, -5, false, 0},
      {"no sources", {}, 100, false, 0},
      {"soft limit of the sum", {{big, 100, false}, {big, 100, false}}, 100, false, 32554},
      {"limit holds for many voices",
       {{big, 100, false}, {big, 100, false}, {big, 100, false}},
       100,
       false,
       32766},
      {"halves round away from zero", {{three, 50, false}}, 100, false, 2},
      {"negative halves too", {{minus3, 50, false}}, 100, false, -2},
  };
  for (const auto& c : cases) {
    const Frame out = mixFrames(c.sources, c.master, c.deafened);
    EXPECT_EQ(out, Level(c.want)) << c.name << ": got " << out[0];
  }
}

TEST(Mixer, ShortSourceLeavesTheRestSilent) {
  // The source supplies samples 0 to 99 only, so index 100 is the first one the mixer has to leave
  // at zero.
  const std::vector<std::int16_t> pcm(100, 700);
  const std::vector<mixSource> sources{{pcm, 100, false}};
  const Frame out = mixFrames(sources, 100, false);
  EXPECT_EQ(out[99], 700);
  EXPECT_EQ(out[100], 0);
  EXPECT_EQ(out[319], 0);
}

// The user's own monitored microphone rides in the mix at unity gain: the
// master volume does not touch it, deafen silences it.
TEST(Mixer, UnitySourceIgnoresMasterButNotDeafen) {
  const Frame a = Level(1000), own = Level(300), big = Level(20000);
  // At master 50 the expected 800 is 1000 * 0.5 + 300; scaling the unity source as well would give
  // 650. The limiter sees the full sum, so 20000 + 20000 gives 32554 just as two ordinary sources
  // do.
  const struct {
    const char* name;
    std::vector<mixSource> sources;
    const Frame* unity;
    int master;
    bool deafened;
    std::int16_t want;
  } cases[] = {
      {"alone", {}, &own, 100, false, 300},
      {"master does not scale it", {{a, 100, false}}, &own, 50, false, 800},
      {"master 0 leaves only it", {{a, 100, false}}, &own, 0, false, 300},
      {"deafened", {{a, 100, false}}, &own, 100, true, 0},
      {"limited together", {{big, 100, false}}, &big, 100, false, 32554},
      {"empty adds nothing", {{a, 100, false}}, nullptr, 100, false, 1000},
  };
  for (const auto& c : cases) {
    // A null pointer in the table becomes an empty span, which stands for no unity source.
    const std::span<const std::int16_t> unity =
        c.unity ? std::span<const std::int16_t>(*c.unity) : std::span<const std::int16_t>();
    const Frame out = mixFrames(c.sources, c.master, c.deafened, unity);
    EXPECT_EQ(out, Level(c.want)) << c.name << ": got " << out[0];
  }
}

}  // namespace
}  // namespace voice
