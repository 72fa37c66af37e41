// Known answers for the primitives under the handshake (X25519,
// ChaCha20-Poly1305, BLAKE2s-256, HMAC-BLAKE2s) and checks of the things our
// wrappers add: cached AEAD contexts, the HMAC construction, our HKDF.
#include "crypto/internal/primitives.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string>

#include "crypto/internal/symmetric.h"
#include "support/vectors.h"

namespace crypto::internal {
namespace {

using support::LoadVectors;

std::string Hex(base::ByteView b) { return base::HexEncode(b); }

// Deterministic filler: byte i is seed + 7 * i modulo 256, so Pattern(3, 1) is 01, 08, 0F. As 7 is
// odd, values repeat only after 256 bytes, and swapped or shifted blocks show up in a comparison.
base::Bytes Pattern(std::size_t n, std::uint8_t seed = 0) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// Does a whole exchange in one call. TRY_ASSIGN and TRY hand an error back to the caller, so the
// result is either the hex of the shared secret or the first failure.
base::Result<std::string> X25519Hex(base::ByteView scalar, base::ByteView u) {
  TRY_ASSIGN(auto key, X25519Key::FromPrivate(scalar));
  base::Secret<kKeySize> out;
  TRY(key->DH(u, out));
  return Hex(out.view());
}

TEST(X25519, KnownAnswers) {
  // The file mixes three kinds of vector, told apart by their fields: an iterated run, a single
  // scalar and point, and a full exchange between two parties.
  for (const auto& v : LoadVectors("crypto/x25519_rfc7748.txt")) {
    SCOPED_TRACE(v.name);
    if (v.Has("iterations")) {
      // k = X25519(k, u), u = old k, from k = u = 9.
      base::Bytes k(kKeySize, 0);
      k[0] = 9;
      base::Bytes u = k;
      const int n = std::stoi(v.Text("iterations"));
      for (int i = 0; i < n; ++i) {
        // The scalar changes in each round, so a new key object is needed each time.
        auto key = X25519Key::FromPrivate(k);
        ASSERT_TRUE(key.has_value());
        base::Secret<kKeySize> out;
        // DH returns an error value that tests as false on success.
        ASSERT_FALSE((*key)->DH(u, out));
        // The old k has to be saved in u before it is overwritten with the output; the other way
        // round both would hold the new value.
        u = k;
        k = base::ToBytes(out.view());
      }
      EXPECT_EQ(Hex(k), v.Text("out"));
    } else if (v.Has("scalar")) {
      auto out = X25519Hex(v.Bytes("scalar"), v.Bytes("u"));
      ASSERT_TRUE(out.has_value()) << out.error().Text();
      EXPECT_EQ(*out, v.Text("out"));
    } else {
      auto alice = X25519Key::FromPrivate(v.Bytes("alice_private"));
      auto bob = X25519Key::FromPrivate(v.Bytes("bob_private"));
      ASSERT_TRUE(alice.has_value() && bob.has_value());
      EXPECT_EQ(Hex((*alice)->Public()), v.Text("alice_public"));
      EXPECT_EQ(Hex((*bob)->Public()), v.Text("bob_public"));
      // Each side combines its own private key with the other's public key, and both must reach
      // the same secret. A failed exchange becomes an empty string, which then differs from the
      // expected hex.
      EXPECT_EQ(X25519Hex(v.Bytes("alice_private"), v.Bytes("bob_public")).value_or(""), v.Text("shared"));
      EXPECT_EQ(X25519Hex(v.Bytes("bob_private"), v.Bytes("alice_public")).value_or(""), v.Text("shared"));
    }
  }
}

// Points of small order give an all-zero secret, which must be refused: a
// peer could otherwise force a known shared key.
TEST(X25519, RejectsLowOrderPoints) {
  base::Bytes one(kKeySize, 0);
  one[0] = 1;
  const base::Bytes scalar = Pattern(kKeySize, 3);
  // The points u = 0 and u = 1, in little-endian form.
  for (const base::Bytes& point : {base::Bytes(kKeySize, 0), one}) {
    SCOPED_TRACE(Hex(point));
    auto key = X25519Key::FromPrivate(scalar);
    ASSERT_TRUE(key.has_value());
    base::Secret<kKeySize> out;
    // A nonzero byte beforehand, so that the all-zero check below proves the output was cleared
    // and not merely left untouched.
    out[0] = 0xEE;
    base::Error err = (*key)->DH(point, out);
    EXPECT_TRUE(base::Is(err, ErrLowOrderPoint)) << err.Text();
    // 64 hex digits for the 32 bytes of the secret.
    EXPECT_EQ(Hex(out.view()), std::string(64, '0')) << "a failed exchange leaves no output";
  }
}

TEST(X25519, RejectsWrongSizes) {
  EXPECT_TRUE(base::Is(X25519Key::FromPrivate(Pattern(31)).err(), ErrPrivateKeySize));
  EXPECT_TRUE(base::Is(X25519Key::FromPrivate({}).err(), ErrPrivateKeySize));
  auto key = X25519Key::FromPrivate(Pattern(32));
  ASSERT_TRUE(key.has_value());
  base::Secret<kKeySize> out;
  EXPECT_TRUE(base::Is((*key)->DH(Pattern(33), out), ErrPublicKeySize));
  // Matches is given private key bytes here: the ones the key was made from, then a pattern that
  // differs in every byte.
  EXPECT_TRUE((*key)->Matches(Pattern(32)));
  EXPECT_FALSE((*key)->Matches(Pattern(32, 1)));
}

TEST(ChaCha20Poly1305, KnownAnswers) {
  for (const auto& v : LoadVectors("crypto/chacha20poly1305_rfc8439.txt")) {
    SCOPED_TRACE(v.name);
    const base::Bytes plaintext = v.Bytes("plaintext");
    base::Bytes expected = v.Bytes("ciphertext");
    const base::Bytes tag = v.Bytes("tag");
    // The vector stores ciphertext and tag apart, while Seal writes the tag directly behind the
    // ciphertext.
    expected.insert(expected.end(), tag.begin(), tag.end());
    const base::Bytes nonce = v.Bytes("nonce");
    ASSERT_EQ(nonce.size(), kNonceSize);

    aeadBox box;
    ASSERT_FALSE(box.SetKey(v.Bytes("key")));
    base::Bytes sealed(plaintext.size() + kTagSize);
    ASSERT_FALSE(box.Seal(nonce.data(), v.Bytes("aad"), plaintext, sealed.data()));
    EXPECT_EQ(Hex(sealed), Hex(expected));

    // Open returns as many bytes as the input has without its tag.
    base::Bytes opened(expected.size() - kTagSize);
    base::Error err = box.Open(nonce.data(), v.Bytes("aad"), expected, opened.data());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(base::AsText(opened), base::AsText(plaintext));
  }
}

// The box keeps one OpenSSL context per key and only changes the nonce and
// direction per call. Whatever sequence of calls came before, each result
// must equal that of a fresh context.
TEST(ChaCha20Poly1305, CachedContextMatchesFreshContext) {
  const base::Bytes key1 = Pattern(32, 1);
  const base::Bytes key2 = Pattern(32, 2);
  aeadBox cached;
  ASSERT_FALSE(cached.SetKey(key1));
  // One seal and open in the sequence. Keys are pointers, so that the loop can tell by address
  // whether the key changes.
  struct Step {
    const base::Bytes* key;
    std::uint64_t counter;
    std::size_t ad_size;
    std::size_t size;
  };
  // The order matters more than the values: an empty message, a large one, associated data
  // appearing, the same call twice in a row, a change of key, a counter above 32 bits, and a
  // return to the first key. Leftover state from one step would spoil the next.
  const Step steps[] = {
      {&key1, 0, 0, 0},   {&key1, 1, 0, 1400},        {&key1, 7, 32, 64}, {&key1, 7, 32, 64},
      {&key2, 0, 0, 200}, {&key2, 1ull << 40, 0, 17}, {&key1, 3, 5, 1},
  };
  const base::Bytes* current = &key1;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "counter " << s.counter << " size " << s.size);
    // SetKey is skipped while the key stays the same; calling it for each step would set the
    // cached context up again and hide a stale one.
    if (s.key != current) {
      ASSERT_FALSE(cached.SetKey(*s.key));
      current = s.key;
    }
    const auto nonce = CounterNonce(s.counter);
    const base::Bytes ad = Pattern(s.ad_size, 9);
    // The cast keeps the low byte of the counter, so 1 << 40 gives seed 0.
    const base::Bytes plaintext = Pattern(s.size, static_cast<std::uint8_t>(s.counter));

    aeadBox fresh;
    ASSERT_FALSE(fresh.SetKey(*s.key));
    base::Bytes want(s.size + kTagSize);
    ASSERT_FALSE(fresh.Seal(nonce.data(), ad, plaintext, want.data()));
    base::Bytes got(s.size + kTagSize);
    ASSERT_FALSE(cached.Seal(nonce.data(), ad, plaintext, got.data()));
    EXPECT_EQ(Hex(got), Hex(want));

    // Opening in between switches the cached context to decryption.
    base::Bytes opened(s.size);
    // Opens what the fresh box sealed, so the two boxes are also checked against each other.
    ASSERT_FALSE(cached.Open(nonce.data(), ad, want, opened.data()));
    EXPECT_EQ(Hex(opened), Hex(plaintext));
  }
}

TEST(ChaCha20Poly1305, RejectsForgeries) {
  aeadBox box;
  ASSERT_FALSE(box.SetKey(Pattern(32)));
  const auto nonce = CounterNonce(5);
  const base::Bytes ad = base::ToBytes("ad");
  const base::Bytes plaintext = Pattern(40);
  base::Bytes sealed(plaintext.size() + kTagSize);
  ASSERT_FALSE(box.Seal(nonce.data(), ad, plaintext, sealed.data()));

  // Each row changes one thing about a genuine call: a byte, the nonce, the associated data or the
  // length.
  struct Case {
    const char* name;
    std::size_t flip;  // byte to flip, or npos
    std::uint64_t counter;
    base::Bytes ad;
    std::size_t length;
  };
  const std::size_t npos = static_cast<std::size_t>(-1);
  // The sealed input is 40 + 16 = 56 bytes: index 3 is ciphertext, index 55 the last byte of the
  // tag. Cut to 55 bytes, its last 16 are taken as a tag that no longer fits; 15 bytes cannot hold
  // a tag at all.
  const Case cases[] = {
      {"ciphertext bit", 3, 5, ad, sealed.size()},
      {"tag bit", sealed.size() - 1, 5, ad, sealed.size()},
      {"other nonce", npos, 6, ad, sealed.size()},
      {"other associated data", npos, 5, base::ToBytes("aD"), sealed.size()},
      {"truncated", npos, 5, ad, sealed.size() - 1},
      {"shorter than a tag", npos, 5, ad, kTagSize - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes input(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(c.length));
    if (c.flip != npos) input[c.flip] ^= 0x01;
    const auto n = CounterNonce(c.counter);
    // For input shorter than a tag the subtraction would wrap to a huge size, so the output is
    // empty then. Otherwise 0xAB marks bytes that Open has not touched, and the loop below finds
    // them.
    base::Bytes out(input.size() >= kTagSize ? input.size() - kTagSize : 0, 0xAB);
    base::Error err = box.Open(n.data(), c.ad, input, out.data());
    EXPECT_TRUE(base::Is(err, ErrAuthFailed)) << err.Text();
    for (std::uint8_t b : out) ASSERT_EQ(b, 0) << "unauthenticated plaintext must be wiped";
  }
  base::Bytes out(plaintext.size());
  // The same box is used after all the failures, which shows that a refused input does not spoil
  // the key or the context.
  EXPECT_FALSE(box.Open(nonce.data(), ad, sealed, out.data())) << "the genuine input still opens";
}

TEST(Blake2s, KnownAnswers) {
  for (const char* file : {"crypto/blake2s_rfc7693.txt", "crypto/blake2s_derived.txt"}) {
    for (const auto& v : LoadVectors(file)) {
      SCOPED_TRACE(v.name);
      std::uint8_t out[kHashSize];
      const base::Bytes msg = v.Bytes("msg");
      Blake2s({msg}, out);
      EXPECT_EQ(Hex(out), v.Text("digest"));
      // Split input hashes the same as one piece.
      const base::ByteView all = msg;
      const std::size_t half = msg.size() / 2;
      // The pieces are hashed as if joined. A 3-byte message becomes 1, 0 and 2 bytes, and the
      // empty piece in the middle must change nothing.
      Blake2s({all.first(half), {}, all.subspan(half)}, out);
      EXPECT_EQ(Hex(out), v.Text("digest"));
    }
  }
}

TEST(HmacBlake2s, KnownAnswers) {
  for (const auto& v : LoadVectors("crypto/hmac_blake2s_derived.txt")) {
    SCOPED_TRACE(v.name);
    std::uint8_t out[kHashSize];
    HmacBlake2s(v.Bytes("key"), {v.Bytes("data")}, out);
    EXPECT_EQ(Hex(out), v.Text("mac"));
  }
}

// RFC 2104 built by hand from the hash: H((K' ^ opad) || H((K' ^ ipad) || m)),
// K' the key hashed when longer than the block, then zero-padded to 64.
std::string HandBuiltHmac(base::ByteView key, base::ByteView msg) {
  // Starts as zeros, which is the padding that K' needs behind a short key or a digest.
  std::uint8_t block[kHashBlockSize] = {};
  // Strictly longer: a 64-byte key fills the block as it is, a 65-byte key is replaced by its
  // hash.
  if (key.size() > kHashBlockSize) {
    // The digest takes the first 32 bytes of the block and leaves the rest zero.
    Blake2s({key}, block);
  } else {
    for (std::size_t i = 0; i < key.size(); ++i) block[i] = key[i];
  }
  std::uint8_t ipad[kHashBlockSize];
  std::uint8_t opad[kHashBlockSize];
  for (std::size_t i = 0; i < kHashBlockSize; ++i) {
    ipad[i] = block[i] ^ 0x36;
    opad[i] = block[i] ^ 0x5c;
  }
  std::uint8_t inner[kHashSize];
  Blake2s({ipad, msg}, inner);
  std::uint8_t outer[kHashSize];
  Blake2s({opad, inner}, outer);
  return Hex(outer);
}

TEST(HmacBlake2s, MatchesRfc2104Construction) {
  // The key sizes surround the 64-byte block, where the construction switches from padding to
  // hashing; the message sizes do the same for the hash's own blocks.
  for (std::size_t key_size : {0, 1, 32, 63, 64, 65, 131}) {
    for (std::size_t msg_size : {0, 1, 64, 65, 300}) {
      SCOPED_TRACE(testing::Message() << "key " << key_size << " message " << msg_size);
      const base::Bytes key = Pattern(key_size, 11);
      const base::Bytes msg = Pattern(msg_size, 29);
      std::uint8_t out[kHashSize];
      HmacBlake2s(key, {msg}, out);
      EXPECT_EQ(Hex(out), HandBuiltHmac(key, msg));
    }
  }
}

// The framework's HKDF is RFC 5869 HKDF with the chaining key as salt, the
// input as key material and empty info; OpenSSL's own HKDF is an independent
// implementation of that to compare ours with.
std::string OpenSSLHkdf(base::ByteView salt, base::ByteView ikm, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // An array and not a literal, because the parameter takes a writable char pointer. The size 0
  // passed with it makes OpenSSL measure the string.
  char digest[] = "BLAKE2S-256";
  // An empty view may have a null data pointer. This gives OpenSSL a real address to go with the
  // length 0.
  static std::uint8_t empty = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_KEY, ikm.empty() ? &empty : const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_end(),
  };
  base::Bytes out(length);
  // EVP_KDF_derive returns 1 on success. The result is kept so that the context and the KDF are
  // released on both outcomes.
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  // The failure text can never equal hex output, so a failed derivation fails the caller's
  // comparison.
  return ok == 1 ? Hex(out) : "derive failed";
}

TEST(Hkdf, MatchesRfc5869) {
  for (std::size_t ikm_size : {0, 32, 100}) {
    SCOPED_TRACE(ikm_size);
    const base::Bytes ck = Pattern(kHashSize, 5);
    const base::Bytes ikm = Pattern(ikm_size, 77);
    base::Secret<kHashSize> o1, o2, o3;
    Hkdf(ck, ikm, &o1, &o2, &o3);
    // HKDF output is one stream cut into 32-byte blocks, so the three outputs joined must equal a
    // single request for 96 bytes.
    EXPECT_EQ(Hex(o1.view()) + Hex(o2.view()) + Hex(o3.view()), OpenSSLHkdf(ck, ikm, 3 * kHashSize));

    // Writing the first output over the chaining key, as MixKey does.
    base::Secret<kHashSize> chain(ck);
    base::Secret<kHashSize> k;
    // Input and first output are the same memory here, so Hkdf must be finished with the chaining
    // key before it writes there. A null third output asks for two only.
    Hkdf(chain.view(), ikm, &chain, &k, nullptr);
    // The expected value is computed from `ck`, since `chain` no longer holds the original key.
    EXPECT_EQ(Hex(chain.view()) + Hex(k.view()), OpenSSLHkdf(ck, ikm, 2 * kHashSize));
  }
}

}  // namespace
}  // namespace crypto::internal
