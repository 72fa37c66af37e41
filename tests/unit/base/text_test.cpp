/*
 * Checks the text helpers on ASCII, Cyrillic, Unicode spaces and broken UTF-8. The recurring rule
 * is that an invalid byte is neither dropped nor allowed to spoil its neighbours.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, QuoteFollowsTheEscapingRules) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The case with a NUL gives its length, 5, because a plain literal would end at the NUL.
  // Printable letters stay as they are, while invisible ones and invalid bytes are escaped.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"tab\there", R"("tab\there")"},
      {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},              // invalid UTF-8 byte
      {"Привет", "\"Привет\""},           // printable Cyrillic kept
      {"a\u00a0b", R"("a\u00a0b")"},      // no-break space escaped
      {"\u200b", R"("\u200b")"},          // zero-width space
      {"\U000F0000", R"("\U000f0000")"},  // private use, astral
  };
  for (const Case& c : cases) EXPECT_EQ(base::Quote(c.in), c.want) << c.in;
}

TEST(Text, TrimSpaceRemovesUnicodeSpace) {
  EXPECT_EQ(base::TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(base::TrimSpace("\u00a0x\u3000"), "x");
  EXPECT_EQ(base::TrimSpace(" \u2003 "), "");
  // The invalid byte is not a space, so it stays and only the blank after it goes.
  EXPECT_EQ(base::TrimSpace("\xff "), "\xff");
}

TEST(Text, NeedsQuoting) {
  // Unquoted, an empty value could not be seen in a line of text.
  EXPECT_TRUE(base::NeedsQuoting(""));
  EXPECT_TRUE(base::NeedsQuoting("a b"));
  EXPECT_TRUE(base::NeedsQuoting("a=b"));
  EXPECT_TRUE(base::NeedsQuoting("a\"b"));
  EXPECT_TRUE(base::NeedsQuoting("a\u00a0b"));
  EXPECT_TRUE(base::NeedsQuoting("a\nb"));
  EXPECT_FALSE(base::NeedsQuoting("10.0.0.1:27015"));
  EXPECT_FALSE(base::NeedsQuoting("комната"));
}

TEST(Text, RuneCountCountsInvalidBytesOnce) {
  EXPECT_EQ(base::RuneCount("абв"), 3u);
  EXPECT_EQ(base::RuneCount("a\xff\xfe"), 3u);
  // The first two bytes of a three-byte sequence: each counts as one, giving 2.
  EXPECT_EQ(base::RuneCount("\xe2\x82"), 2u);  // truncated sequence
}

TEST(Text, CaseFolding) {
  EXPECT_EQ(base::AsciiLower("InItIaToR"), "initiator");
  // Only A to Z change; other letters need UnicodeLower.
  EXPECT_EQ(base::AsciiLower("ПРИВЕТ"), "ПРИВЕТ");
  EXPECT_EQ(base::UnicodeLower("ОТКАЗАНО В ДОСТУПЕ Ёж"), "отказано в доступе ёж");
  EXPECT_EQ(base::UnicodeLower("Access DENIED"), "access denied");
}

TEST(Text, ParseInt64) {
  std::int64_t v = 0;
  // The smallest value has a magnitude one above the largest, so the sign must be taken into
  // account before the overflow check. The same digits without the minus fail below.
  EXPECT_TRUE(base::ParseInt64("-9223372036854775808", &v));
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_TRUE(base::ParseInt64("+12", &v));
  EXPECT_EQ(v, 12);
  EXPECT_FALSE(base::ParseInt64("9223372036854775808", &v));
  EXPECT_FALSE(base::ParseInt64("", &v));
  EXPECT_FALSE(base::ParseInt64("-", &v));
  EXPECT_FALSE(base::ParseInt64("1 2", &v));
  EXPECT_FALSE(base::ParseInt64("0x10", &v));
}

TEST(Text, SplitKeepsEmptyItems) {
  EXPECT_EQ(base::Split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  // Empty text still gives one empty item, so the count is the number of separators plus one.
  EXPECT_EQ(base::Split("", ','), (std::vector<std::string>{""}));
}

}  // namespace
