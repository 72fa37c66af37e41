#include "voice/jitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace voice {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

base::TimePoint At(double ms) {
  return base::TimePoint{} + std::chrono::hours(1) + microseconds(static_cast<long long>(ms * 1000));
}

// A queued frame names itself: its first sample holds its sequence number
// and the rest a steady level. A concealed frame fades that level away.
constexpr std::int16_t kBody = 20000;
Frame Tagged(std::uint16_t seq) {
  Frame f;
  f.fill(kBody);
  f[0] = static_cast<std::int16_t>(seq);
  return f;
}
std::string Describe(const std::optional<Frame>& f) {
  if (!f) return "-";
  if (std::all_of(f->begin() + 1, f->end(), [](std::int16_t s) { return s == kBody; })) {
    return std::to_string(static_cast<std::uint16_t>((*f)[0]));
  }
  return "c";
}

// A script of pushes "+seq@ms" and pops "?@ms"; returns what the pops gave.
std::string RunScript(jitterBuffer& jb, const std::string& script) {
  std::istringstream in(script);
  std::string word, out;
  while (in >> word) {
    const std::size_t at = word.find('@');
    const double ms = std::stod(word.substr(at + 1));
    if (word[0] == '+') {
      const auto seq = static_cast<std::uint16_t>(std::stoi(word.substr(1, at - 1)));
      jb.Push(seq, Tagged(seq), At(ms));
    } else {
      if (!out.empty()) out += ' ';
      out += Describe(jb.Pop(At(ms)));
    }
  }
  return out;
}

TEST(JitterBuffer, Scenarios) {
  const struct {
    const char* name;
    const char* script;
    const char* pops;
  } cases[] = {
      {"in order", "+1@0 +2@20 ?@25 +3@40 ?@45 +4@60 ?@65 +5@80 ?@85", "1 2 3 4"},
      {"waits for a second frame", "+1@0 ?@5 +2@20 ?@25 ?@45", "- 1 2"},
      {"a lone frame plays after 60 ms", "+1@0 ?@20 ?@40 ?@59.999 ?@60", "- - - 1"},
      {"nothing pushed", "?@0 ?@20 ?@1000", "- - -"},
      {"reordered across the wrap", "+65535@0 +65534@1 +1@2 +0@3 ?@20 ?@40 ?@60 ?@80", "65534 65535 0 1"},
      {"late frames are dropped", "+1@0 +2@20 ?@25 ?@45 +1@50 +2@51 +3@60 ?@65", "1 2 3"},
      {"duplicates are dropped", "+1@0 +2@20 +2@21 +1@22 ?@25 ?@45 ?@65 ?@85 ?@105", "1 2 c c -"},
      {"a loss is concealed", "+1@0 +2@20 ?@25 ?@45 +4@60 ?@65 +5@80 ?@85 ?@105", "1 2 c 4 5"},
      {"a loss of three is bridged", "+1@0 +2@20 ?@25 ?@45 +6@100 +7@120 ?@105 ?@125 ?@145 ?@165 ?@185",
       "1 2 c c c 6 7"},
      {"talk-spurt end goes idle", "+1@0 +2@20 ?@25 ?@45 ?@65 ?@85 ?@105 ?@125", "1 2 c c - -"},
      {"a new spurt after idle starts afresh",
       "+1@0 +2@20 ?@25 ?@45 ?@65 ?@85 ?@105 +3@2000 +4@2020 ?@2025 ?@2045", "1 2 c c - 3 4"},
      {"a new spurt's lone first frame waits its own 60 ms",
       "+1@0 +2@20 ?@25 ?@45 ?@65 ?@85 ?@105 +3@2000 ?@2020 ?@2040 ?@2059.999 ?@2060", "1 2 c c - - - - 3"},
      {"catch-up after a burst", "+1@0 +2@20 ?@20 +3@40 +4@60 +5@80 +6@100 +7@120 ?@120 ?@140 ?@160",
       "1 5 6 7"},
      {"an 11th frame before playout",
       "+1@0 +2@20 +3@40 +4@60 +5@80 +6@100 +7@120 +8@140 +9@160 +10@180 +11@200 ?@200 ?@220 ?@240 ?@260",
       "9 10 11 c"},
      {"an 11th frame while playing",
       "+1@0 +2@20 ?@20 +3@40 +4@60 +5@80 +6@100 +7@120 +8@140 +9@160 +10@180 +11@200 +12@220 ?@220 ?@240 "
       "?@260",
       "1 10 11 12"},
  };
  for (const auto& c : cases) {
    jitterBuffer jb = newJitterBuffer();
    EXPECT_EQ(RunScript(jb, c.script), c.pops) << c.name;
  }
}

TEST(JitterBuffer, AnyArrivalOrderAcrossTheWrapPlaysInSequence) {
  std::vector<std::uint16_t> seqs{65534, 65535, 0, 1};
  std::sort(seqs.begin(), seqs.end());
  do {
    jitterBuffer jb;
    for (std::size_t i = 0; i < seqs.size(); ++i)
      jb.Push(seqs[i], Tagged(seqs[i]), At(static_cast<double>(i)));
    std::string got;
    for (int k = 0; k < 4; ++k) got += Describe(jb.Pop(At(20.0 + 20 * k))) + " ";
    EXPECT_EQ(got, "65534 65535 0 1 ") << seqs[0] << "," << seqs[1] << "," << seqs[2] << "," << seqs[3];
  } while (std::next_permutation(seqs.begin(), seqs.end()));
}

// A steady talk spurt that runs through 65535 -> 0 while playing, one push
// and one pop per 20 ms: every frame plays, in order, none is taken for a
// late one (which a plain comparison of the numbers would do at the wrap).
TEST(JitterBuffer, PlaysFrameByFrameAcrossTheWrap) {
  jitterBuffer jb;
  constexpr std::uint16_t kFirst = 65520;
  constexpr int kFrames = 40;
  std::string got, want;
  for (int i = 0; i < kFrames; ++i) {
    const auto seq = static_cast<std::uint16_t>(kFirst + i);
    jb.Push(seq, Tagged(seq), At(20.0 * i));
    const std::optional<Frame> f = jb.Pop(At(20.0 * i + 5));
    if (i == 0) {
      EXPECT_FALSE(f);  // priming: the second frame starts playout
      continue;
    }
    got += Describe(f) + " ";
    want += std::to_string(static_cast<std::uint16_t>(kFirst + i - 1)) + " ";
  }
  EXPECT_EQ(got, want);
}

TEST(JitterBuffer, HoldsAtMostTenFrames) {
  jitterBuffer jb;
  for (std::uint16_t s = 1; s <= 11; ++s) {
    jb.Push(s, Tagged(s), At(20.0 * s));
    EXPECT_LE(jb.size(), kJitterMaxFrames);
  }
  EXPECT_EQ(jb.size(), kJitterMaxFrames);
  // The frame pushed out is the oldest, even when it arrives last.
  jitterBuffer late;
  for (std::uint16_t s = 2; s <= 11; ++s) late.Push(s, Tagged(s), At(20.0 * s));
  late.Push(1, Tagged(1), At(240));
  EXPECT_EQ(late.size(), kJitterMaxFrames);
  std::string got;
  while (std::optional<Frame> f = late.Pop(At(300))) {
    got += Describe(f) + " ";
    if (got.size() > 200) break;
  }
  EXPECT_EQ(got, "9 10 11 c c ");
}

TEST(JitterBuffer, ConcealmentFadesTheLastFrame) {
  jitterBuffer jb;
  Frame loud;
  loud.fill(10000);
  jb.Push(1, loud, At(0));
  jb.Push(2, loud, At(20));
  ASSERT_TRUE(jb.Pop(At(20)));
  ASSERT_TRUE(jb.Pop(At(40)));
  const std::optional<Frame> first = jb.Pop(At(60));
  const std::optional<Frame> second = jb.Pop(At(80));
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)[0], 10000);
  EXPECT_EQ((*first)[160], 7500);
  EXPECT_EQ((*first)[319], 5000);
  EXPECT_EQ((*second)[0], 5000);
  EXPECT_EQ((*second)[160], 2500);
  EXPECT_EQ((*second)[319], 0);
  for (std::size_t i = 1; i < kFrameSamples; ++i) {
    ASSERT_LE((*first)[i], (*first)[i - 1]);
    ASSERT_LE((*second)[i], (*second)[i - 1]);
  }
  EXPECT_FALSE(jb.Pop(At(100)));
  EXPECT_FALSE(jb.started());
  EXPECT_FALSE(jb.primed());
}

TEST(JitterBuffer, SteadyArrivalsKeepTheMinimumDepth) {
  jitterBuffer jb;
  std::uint16_t seq = 65500;  // crosses the wrap
  for (int i = 0; i < 100; ++i, ++seq) {
    jb.Push(seq, Tagged(seq), At(20.0 * i));
    ASSERT_EQ(jb.jitterMs(), 0.0) << i;
    ASSERT_EQ(jb.target(), 2) << i;
    (void)jb.Pop(At(20.0 * i + 10));
  }
}

TEST(JitterBuffer, TargetFollowsJitter) {
  jitterBuffer jb;
  std::uint16_t seq = 1;
  double t = 0;
  auto push = [&](double delay) {
    jb.Push(seq, Tagged(seq), At(t + delay));
    ++seq;
    t += 20;
  };
  // Every other frame 50 ms late: each interarrival is 50 ms off.
  for (int i = 0; i < 200; ++i) push(i % 2 == 1 ? 50 : 0);
  EXPECT_NEAR(jb.jitterMs(), 50.0, 1.0);
  EXPECT_EQ(jb.target(), 5);

  // Then a clean network: one step down per frame at most, never up.
  int last = jb.target();
  std::vector<int> steps;
  for (int i = 0; i < 200; ++i) {
    push(0);
    ASSERT_LE(jb.target(), last);
    ASSERT_GE(jb.target(), last - 1);
    if (jb.target() != last) steps.push_back(i);
    last = jb.target();
  }
  // A smoothed estimate never reaches exactly 0, so one frame of margin stays.
  EXPECT_EQ(last, 3);
  EXPECT_EQ(steps.size(), 2u);
}

TEST(JitterBuffer, TargetJumpsAtOnceOnALateFrame) {
  jitterBuffer jb;
  jb.Push(1, Tagged(1), At(0));
  jb.Push(2, Tagged(2), At(20));
  jb.Push(3, Tagged(3), At(40 + 700));
  EXPECT_EQ(jb.target(), 5);
  EXPECT_NEAR(jb.jitterMs(), 700.0 / 16, 1e-9);
}

TEST(JitterBuffer, JitterIgnoresLargeSequenceGaps) {
  jitterBuffer jb;
  jb.Push(1, Tagged(1), At(0));
  jb.Push(2, Tagged(2), At(20));
  (void)jb.Pop(At(20));
  jb.Push(60, Tagged(60), At(5000));  // 58 steps: not sampled
  EXPECT_EQ(jb.jitterMs(), 0.0);
  jb.Push(61, Tagged(61), At(5000 + 20));
  EXPECT_EQ(jb.jitterMs(), 0.0);
}

TEST(JitterBuffer, PauseBetweenTalkSpurtsIsNotJitter) {
  // The sender's sequence only counts frames it sends, so a new spurt
  // continues the numbers after seconds of silence.
  jitterBuffer jb;
  EXPECT_EQ(RunScript(jb, "+1@0 +2@20 ?@20 +3@40 ?@40 ?@60 ?@80 ?@100 ?@120"), "1 2 3 c c -");
  ASSERT_FALSE(jb.started());
  EXPECT_EQ(RunScript(jb, "+4@3000 ?@3010 +5@3020 ?@3030 +6@3040 ?@3050"), "- 4 5");
  EXPECT_EQ(jb.jitterMs(), 0.0);
  EXPECT_EQ(jb.target(), 2);
}

// With frames every 20 ms and no jitter, the first frame leaves the buffer
// at the first tick at or after the second frame arrives, and the buffer
// never holds more than two frames. The tick phase is the offset of the
// playout timer against the arrivals; at phase 0 either may come first.
TEST(JitterBuffer, StartDelayWithoutJitter) {
  const struct {
    double phase_ms;
    bool pop_first;  // at equal times, the tick runs before the arrival
    double first_audio_ms;
  } cases[] = {{0, false, 20}, {0, true, 40}, {1, false, 21}, {10, false, 30}, {19.999, false, 39.999}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "phase " << c.phase_ms << (c.pop_first ? " pop first" : ""));
    jitterBuffer jb;
    double first_audio = -1;
    std::uint16_t next_expected = 1;
    std::size_t max_held = 0;
    for (int k = 0; k < 100; ++k) {
      const double arrive = 20.0 * k, tick = 20.0 * k + c.phase_ms;
      auto pop = [&] {
        const std::optional<Frame> f = jb.Pop(At(tick));
        if (!f) {
          ASSERT_LT(first_audio, 0) << "gap at tick " << tick;
          return;
        }
        if (first_audio < 0) first_audio = tick;
        ASSERT_EQ(Describe(f), std::to_string(next_expected));
        ++next_expected;
      };
      if (c.pop_first) pop();
      jb.Push(static_cast<std::uint16_t>(k + 1), Tagged(static_cast<std::uint16_t>(k + 1)), At(arrive));
      max_held = std::max(max_held, jb.size());
      if (!c.pop_first) pop();
    }
    EXPECT_NEAR(first_audio, c.first_audio_ms, 1e-6);
    EXPECT_LE(max_held, 2u);
    EXPECT_GE(next_expected, 98);
  }
}

// What the buffer did, as the engine reports it per session.
TEST(JitterBuffer, CountsPlayedConcealedAndDropped) {
  jitterBuffer jb;
  // 3 is lost, 2 comes twice, 0 arrives after playout passed it; then the
  // speaker stops: two fading frames and idle.
  EXPECT_EQ(RunScript(jb, "+1@0 +2@20 ?@20 +2@25 +4@60 ?@40 +0@45 ?@60 ?@80 ?@100 ?@120 ?@140"),
            "1 2 c 4 c c -");
  EXPECT_EQ(jb.counts().played, 3U);
  EXPECT_EQ(jb.counts().concealed, 3U);
  EXPECT_EQ(jb.counts().dropped, 2U);
}

}  // namespace
}  // namespace voice
