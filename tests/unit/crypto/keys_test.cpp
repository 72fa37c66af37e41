/*
 * Tests X25519 key pairs: generating them, deriving the public half and completing a partly filled
 * pair. Expected values come from the RFC 7748 vectors, which AliceBob loads and Fixed can feed
 * into GenerateKey as if they were random. Failures are checked by exact text, and complete
 * returns an error that is false on success.
 */
#include "crypto/keys.h"

#include <gtest/gtest.h>

#include "support/vectors.h"

namespace crypto {
namespace {

// The RFC 7748 section 6.1 key pairs, reached through the public API.
const support::Vector& AliceBob() {
  // Static storage loads the vectors once and keeps the returned reference valid for the rest of
  // the run.
  static const auto vectors = support::LoadVectors("crypto/x25519_rfc7748.txt");
  for (const auto& v : vectors) {
    if (v.Has("alice_private")) return v;
  }
  static const support::Vector none;
  ADD_FAILURE() << "no Alice/Bob record";
  return none;
}

// Copies the bytes into the closure, so a temporary may be passed. Output longer than the input
// repeats it from the start; the input must not be empty, because the index is taken modulo its
// size.
base::RandomSource Fixed(const base::Bytes& bytes) {
  return [bytes](base::MutableByteView out) -> base::Error {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = bytes[i % bytes.size()];
    return {};
  };
}

TEST(KeyPairs, GenerateFromRandomSource) {
  const auto& v = AliceBob();
  auto pair = GenerateKey(Fixed(v.Bytes("alice_private")));
  ASSERT_TRUE(pair.has_value()) << pair.error().Text();
  EXPECT_EQ(base::HexEncode(pair->Private.view()), v.Text("alice_private"));
  EXPECT_EQ(base::HexEncode(pair->Public), v.Text("alice_public"));
  EXPECT_FALSE(pair->complete());
}

TEST(KeyPairs, GenerateFromSystemSource) {
  auto a = GenerateKey();
  // A null source must fall back to the system one, just like the omitted argument above.
  auto b = GenerateKey(nullptr);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->Private.size(), 32u);
  EXPECT_EQ(a->Public.size(), 32u);
  EXPECT_FALSE(base::Equal(a->Private.view(), b->Private.view()));
  EXPECT_EQ(base::HexEncode(PublicFromPrivate(a->Private.view()).value_or(base::Bytes{})),
            base::HexEncode(a->Public));
}

TEST(KeyPairs, GenerateReportsRandomFailure) {
  base::RandomSource broken = [](base::MutableByteView) -> base::Error { return base::ErrRandom; };
  auto pair = GenerateKey(broken);
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error().Text(), "crypto: generate key: base: random source failed");
  EXPECT_TRUE(base::Is(pair.error(), base::ErrRandom));
}

TEST(KeyPairs, PublicFromPrivate) {
  const auto& v = AliceBob();
  EXPECT_EQ(base::HexEncode(PublicFromPrivate(v.Bytes("bob_private")).value_or(base::Bytes{})),
            v.Text("bob_public"));
  // Covers an empty key and the lengths one below and one above the required 32.
  for (std::size_t n : {0, 31, 33}) {
    auto pub = PublicFromPrivate(base::Bytes(n, 1));
    ASSERT_FALSE(pub.has_value());
    EXPECT_EQ(pub.error().Text(), "crypto: private key must be 32 bytes");
  }
}

TEST(KeyPairs, Complete) {
  const auto& v = AliceBob();
  const base::Bytes priv = v.Bytes("alice_private");
  const base::Bytes pub = v.Bytes("alice_public");
  base::Bytes wrong = pub;
  // Flipping one bit keeps the length at 32, so the mismatch check is reached instead of the
  // length check.
  wrong[5] ^= 1;
  struct Case {
    const char* name;
    base::Bytes priv;
    base::Bytes pub;
    const char* err;  // empty: success
  };
  const Case cases[] = {
      {"public derived when empty", priv, {}, ""},
      {"matching public accepted", priv, pub, ""},
      {"mismatched public", priv, wrong, "crypto: public key does not match private key"},
      {"short public", priv, base::Bytes(pub.begin(), pub.end() - 1), "crypto: public key must be 32 bytes"},
      {"empty private", {}, pub, "crypto: private key must be 32 bytes"},
      {"long private", base::Bytes(33, 1), {}, "crypto: private key must be 32 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyPair pair(base::SecretBytes(c.priv), c.pub);
    base::Error err = pair.complete();
    EXPECT_EQ(std::string(err.Text()), c.err);
    if (!err) {
      EXPECT_EQ(base::HexEncode(pair.Public), v.Text("alice_public"));
    }
  }
}

// A completed pair remembers its checked key object; a copy whose private
// key is then replaced must be checked against the new key, not the old one.
TEST(KeyPairs, CompleteAfterPrivateKeyChanges) {
  const auto& v = AliceBob();
  auto generated = GenerateKey();
  ASSERT_TRUE(generated.has_value());
  KeyPair copy = *generated;
  copy.Private = base::SecretBytes(v.Bytes("bob_private"));
  EXPECT_EQ(copy.complete().Text(), "crypto: public key does not match private key");
  // An empty public key asks complete to derive it, so the same copy now succeeds and takes Bob's
  // public key.
  copy.Public.clear();
  ASSERT_FALSE(copy.complete());
  EXPECT_EQ(base::HexEncode(copy.Public), v.Text("bob_public"));
  EXPECT_FALSE(generated->complete()) << "the original is unaffected";
}

}  // namespace
}  // namespace crypto
