/*
 * Checks SHA-256 and HMAC-SHA256 against published answers, passing messages whole and in pieces
 * and reusing one keyed object, since all of these routes must give the same digest.
 */
#include "crypto/hash.h"

#include <gtest/gtest.h>

#include "support/vectors.h"

namespace {

// FIPS 180-2 "abc" and RFC 4231 test case 2.
TEST(Hash, KnownAnswers) {
  EXPECT_EQ(base::HexEncode(crypto::Sha256(base::AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base::HexEncode(crypto::Sha256({base::AsBytes("a"), base::AsBytes("bc")})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base::HexEncode(
                crypto::HmacSha256(base::AsBytes("Jefe"), base::AsBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hash, HmacSha256Rfc4231) {
  for (const auto& v : support::LoadVectors("crypto/hmac_sha256_rfc4231.txt")) {
    SCOPED_TRACE(v.name);
    const base::Bytes data = v.Bytes("data");
    EXPECT_EQ(base::HexEncode(crypto::HmacSha256(v.Bytes("key"), data)), v.Text("mac"));
    // The same message given in pieces.
    const base::ByteView all = data;
    // Splitting off the first byte requires every vector to have a nonempty message, as first(1)
    // on an empty view is out of range.
    EXPECT_EQ(base::HexEncode(crypto::HmacSha256(v.Bytes("key"), {all.first(1), all.subspan(1)})),
              v.Text("mac"));
    // Keyed once (RFC 4231 has keys longer than a block too), used twice.
    const crypto::HmacSha256Key keyed(v.Bytes("key"));
    EXPECT_EQ(base::HexEncode(keyed.Sum(data)), v.Text("mac"));
    // The second Sum on the same key shows that the first left no state behind, and the empty
    // middle piece must not alter the result.
    EXPECT_EQ(base::HexEncode(keyed.Sum({all.first(1), base::ByteView(), all.subspan(1)})), v.Text("mac"));
  }
}

}  // namespace
