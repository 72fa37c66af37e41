/*
 * Checks how log records become console lines, which levels the console takes, how tests capture
 * records and how repeated messages are limited.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace std::chrono_literals;

TEST(Log, ConsoleLineFormat) {
  base::log::Record r;
  r.time = std::chrono::system_clock::now();
  r.level = base::log::Level::kWarn;
  r.message = "room session open";
  // Covers the quoting rule: a space, an empty value or "=" brings quotes, while Cyrillic letters
  // and an address with a port do not.
  r.attrs = {
      {"via", "1.2.3.4:27015"}, {"room", "my room"}, {"empty", ""}, {"eq", "a=b"}, {"n", 3}, {"ok", true},
      {"rtt", 1500us},          {"name", "Вася"}};
  const std::string line = base::log::FormatConsoleLine(r);
  // The time is matched by its shape only, because the record carries the current clock.
  // Attributes must keep their given order.
  const std::regex want(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} WARN room session open via=1\.2\.3\.4:27015 )"
                        R"(room="my room" empty="" eq="a=b" n=3 ok=true rtt=1\.5ms name=Вася$)");
  EXPECT_TRUE(std::regex_match(line, want)) << line;
}

TEST(Log, ConsoleSinkDropsDebug) {
  base::log::ConsoleSink sink(stderr);
  EXPECT_FALSE(sink.Enabled(base::log::Level::kDebug));
  EXPECT_TRUE(sink.Enabled(base::log::Level::kInfo));
}

TEST(Log, CaptureSeesRecordsInOrder) {
  // Has to exist before the messages are logged, or it would miss them.
  base::log::ScopedCapture cap;
  base::log::Info("one", {{"k", "v"}});
  base::log::Warn("two", {{"err", base::Error::New("boom")}});
  auto records = cap->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "one");
  EXPECT_EQ(records[1].Get("err"), "boom");
  EXPECT_EQ(records[1].level, base::log::Level::kWarn);
  // With no time to wait, this passes only if records that already arrived are searched too.
  EXPECT_TRUE(cap->WaitFor("two", 0s));
}

TEST(Log, RateLimiterCountsWhatItHeldBack) {
  // An hour is far longer than the test, so a second pass for the same key cannot come from time
  // running out.
  base::log::RateLimiter limiter(1h);
  // Starts at 99 so that the zero below proves the limiter wrote it.
  std::uint64_t held = 99;
  EXPECT_TRUE(limiter.Allow("k", &held));
  EXPECT_EQ(held, 0u);
  EXPECT_FALSE(limiter.Allow("k"));
  EXPECT_FALSE(limiter.Allow("k"));
  EXPECT_TRUE(limiter.Allow("other"));
  // A zero interval holds nothing back.
  base::log::RateLimiter fast(0s);
  EXPECT_TRUE(fast.Allow("k"));
  EXPECT_TRUE(fast.Allow("k"));
}

}  // namespace
