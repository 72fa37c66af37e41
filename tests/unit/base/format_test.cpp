/*
 * Checks the printf-like formatter by comparing finished strings with the expected ones.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(Format, Verbs) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Zero padding counts the sign in the width, so -42 under %08d becomes "-0000042", eight
  // characters. A missing or mistyped argument does not fail: the mistake shows in the text, as
  // "%!d(MISSING)" or "%!d(x)". The uint64 maximum must not turn negative.
  const Case cases[] = {
      {base::Format("%s=%d", "a", 42), "a=42"},
      {base::Format("%d", std::int64_t{-7}), "-7"},
      {base::Format("%d", std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {base::Format("%02x", 10), "0a"},
      {base::Format("%02x", 255), "ff"},
      {base::Format("%08d", 4321), "00004321"},
      {base::Format("%08d", -42), "-0000042"},
      {base::Format("%q", "a\"b\\c\n"), R"("a\"b\\c\n")"},
      {base::Format("%q", char32_t{' '}), "' '"},
      {base::Format("%q", char32_t{'\t'}), R"('\t')"},
      {base::Format("%q", char32_t{'\''}), R"('\'')"},
      {base::Format("%v", true), "true"},
      {base::Format("100%%"), "100%"},
      {base::Format("%d"), "%!d(MISSING)"},
      {base::Format("%d", "x"), "%!d(x)"},
      {base::Format("%5s|%-3s|", "ab", "c"), "   ab|c  |"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
