/*
 * Checks the byte helpers with round trips, fixed vectors and inputs that must be refused. Each
 * test builds its own data, so none depends on another having run. Decoders are read through their
 * result on good input and through its error on bad input.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

namespace {

TEST(Bytes, HexRoundTripAndErrors) {
  const base::Bytes b = {0x00, 0x9b, 0xff};
  EXPECT_EQ(base::HexEncode(b), "009bff");
  EXPECT_EQ(*base::HexDecode("009BfF"), b);
  // "abc" fails for its odd length and "zz" for its digits, yet both must give the same code.
  EXPECT_TRUE(base::Is(base::HexDecode("abc").error(), base::ErrBadHex));
  EXPECT_TRUE(base::Is(base::HexDecode("zz").error(), base::ErrBadHex));
}

TEST(Bytes, Base64MatchesTheStandardAlphabet) {
  // RFC 4648 section 10 test vectors.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, enc] : cases) {
    EXPECT_EQ(base::Base64Encode(base::AsBytes(plain)), enc);
    EXPECT_EQ(base::AsText(*base::Base64Decode(enc)), plain);
  }
  // In turn: padding one short, a single symbol that holds only 6 bits, data after padding, a
  // character outside the alphabet, and padding first.
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=Zm9"}) {
    EXPECT_FALSE(base::Base64Decode(bad).has_value()) << bad;
  }
}

TEST(Bytes, Endianness) {
  std::uint8_t b[8];
  base::PutU64LE(b, 0x0102030405060708ULL);
  EXPECT_EQ(b[0], 0x08);
  EXPECT_EQ(base::U64LE(b), 0x0102030405060708ULL);
  base::PutU16BE(b, 0xABCD);
  EXPECT_EQ(b[0], 0xAB);
  EXPECT_EQ(base::U16BE(b), 0xABCD);
}

TEST(Bytes, SecretWipesOnClear) {
  base::Secret<4> s(base::Bytes{1, 2, 3, 4});
  EXPECT_EQ(s[3], 4);
  s.Clear();
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i], 0);
}

TEST(Bytes, RandomBelowStaysInRangeAndFailsWithTheSource) {
  for (int i = 0; i < 1000; ++i) {
    auto v = base::RandomBelow(90000000);
    ASSERT_TRUE(v.has_value());
    EXPECT_LT(*v, 90000000u);
  }
  // Injecting a failing source shows that its error is passed on instead of a number being made
  // up.
  base::RandomSource broken = [](base::MutableByteView) -> base::Error { return base::ErrRandom; };
  EXPECT_TRUE(base::Is(base::RandomBelow(10, broken).error(), base::ErrRandom));
}

TEST(Bytes, ConstantTimeEqual) {
  EXPECT_TRUE(base::ConstantTimeEqual(base::AsBytes("abc"), base::AsBytes("abc")));
  EXPECT_FALSE(base::ConstantTimeEqual(base::AsBytes("abc"), base::AsBytes("abd")));
  // "ab" is a prefix of "abc", so comparing only the common length would wrongly pass.
  EXPECT_FALSE(base::ConstantTimeEqual(base::AsBytes("abc"), base::AsBytes("ab")));
}

}  // namespace
