#include "crypto/hash.h"

#include <gtest/gtest.h>

namespace {

// FIPS 180-2 "abc" and RFC 4231 test case 2.
TEST(Hash, KnownAnswers) {
  EXPECT_EQ(base::HexEncode(crypto::Sha256(base::AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base::HexEncode(crypto::Sha256({base::AsBytes("a"), base::AsBytes("bc")})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base::HexEncode(crypto::HmacSha256(base::AsBytes("Jefe"), base::AsBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
