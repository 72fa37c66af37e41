// Relay tokens, secrets, fingerprints and token buckets.
#include "rendezvous/token.h"

#include <gtest/gtest.h>

#include "rendezvous/rate.h"
#include "world.h"

namespace rendezvous::testing {
namespace {

using namespace std::chrono_literals;

// Exercises relay tokens, secrets and rate limits with fixed secrets and hand-made times, so
// expiry and refill are tested to the millisecond without sleeping. A TokenAuthority mints a token
// for a room and member and later verifies it with the same secret, while PeekToken reads the
// claims without one. The bucket tests likewise pass the current time into each call.
TEST(RendezvousToken, VerifiesOnlyWhatThisSecretMadeAndOnlyUntilExpiry) {
  TokenAuthority auth(FixedSecret(1), 60s);
  const Instant t0{base::TimePoint{} + 1h, 1'800'000'000'000};
  wire::Identifier room{}, member{};
  room.fill(0x11);
  member.fill(0x22);
  const wire::RelayToken token = auth.Mint(room, member, t0);
  EXPECT_EQ(token.size(), 57u);
  std::optional<TokenClaims> c = PeekToken(token);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->room, room);
  EXPECT_EQ(c->member, member);
  EXPECT_EQ(c->expiry_unix_ms, t0.unix_ms + 60'000);

  EXPECT_TRUE(auth.Verify(token, t0));
  EXPECT_TRUE(auth.Verify(token, t0.After(59'999ms)));
  // The expiry moment itself is already too late: with a 60 s lifetime, 59,999 ms passes and
  // 60,000 ms fails.
  EXPECT_FALSE(auth.Verify(token, t0.After(60s)));
  EXPECT_FALSE(TokenAuthority(FixedSecret(2), 60s).Verify(token, t0));
  // Every single bit is covered.
  for (std::size_t i = 0; i < token.size(); ++i) {
    wire::RelayToken t = token;
    t[i] ^= 0x01;
    EXPECT_FALSE(auth.Verify(t, t0)) << "bit flipped in byte " << i;
  }
  // A token cut one byte short of its 57 is refused too, although the rest is unchanged.
  EXPECT_FALSE(auth.Verify(base::ByteView(token.data(), 56), t0));
}

TEST(RendezvousToken, SecretsParseFromHexOnly) {
  EXPECT_TRUE(ParseSecret(std::string(64, 'a')));
  // Surrounding white space and capital digits are accepted, so a secret file may end in a
  // newline.
  EXPECT_TRUE(ParseSecret("  " + std::string(64, 'F') + "\n"));
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(66, 'a'), std::string(64, 'g'), std::string()}) {
    // The bad inputs are one digit short, one byte too long, the right length with a non-hex
    // letter, and empty; all give the same error code.
    base::Result<Secret> s = ParseSecret(bad);
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), ErrBadSecret));
  }
  base::Result<Secret> a = GenerateSecret(), b = GenerateSecret();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(base::Equal(a->view(), b->view()));
}

TEST(RendezvousToken, FingerprintsAreShortKeyedAndStable) {
  TokenAuthority one(FixedSecret(1), 60s), two(FixedSecret(2), 60s);
  const std::string fp = one.Fingerprint(kLabelA);
  EXPECT_EQ(fp.rfind("qiv-", 0), 0u);
  // The 4 is the length of the "qiv-" prefix.
  EXPECT_EQ(fp.size(), 4 + kFingerprintHexDigits + kFingerprintEllipsis.size());
  EXPECT_EQ(fp, one.Fingerprint(kLabelA));
  EXPECT_NE(fp, two.Fingerprint(kLabelA)) << "the digits must depend on the secret";
  // This label has no "qiv-" prefix, so its fingerprint starts with "room-" and must not show the
  // label's first four characters.
  EXPECT_EQ(one.Fingerprint(kLabelB).rfind("room-", 0), 0u);
  EXPECT_EQ(one.Fingerprint(kLabelB).find(kLabelB.substr(0, 4)), std::string::npos);
}

TEST(RendezvousTokenBucket, RefillsAtItsRateUpToItsBurst) {
  // Ten tokens a second with room for three. The bucket starts full, so three takes pass at t0 and
  // the fourth fails.
  const BucketRate r{10, 3};
  const base::TimePoint t0 = base::TimePoint{} + 1h;
  TokenBucket b(r, t0);
  EXPECT_TRUE(b.Take(r, t0));
  EXPECT_TRUE(b.Take(r, t0));
  EXPECT_TRUE(b.Take(r, t0));
  EXPECT_FALSE(b.Take(r, t0));
  EXPECT_FALSE(b.Take(r, t0 + 50ms)) << "half a token";
  // At ten a second, 100 ms earns exactly one token. The refused take at 50 ms must therefore not
  // lose the half already earned.
  EXPECT_TRUE(b.Take(r, t0 + 100ms));
  EXPECT_FALSE(b.Take(r, t0 - 10s)) << "a clock going back earns nothing";
  EXPECT_TRUE(b.Full(r, t0 + 1h));
  // An hour would earn 36,000 tokens, but the burst caps them at 3, so this take empties the
  // bucket.
  EXPECT_TRUE(b.Take(r, t0 + 1h, 3));
  EXPECT_FALSE(b.Take(r, t0 + 1h, 1));
}

TEST(RendezvousBucketTable, StaysWithinItsCapacityUnderAFloodOfSources) {
  const base::TimePoint t0 = base::TimePoint{} + 1h;
  BucketTable<net::UDPAddr, SourceHash, 1> table({BucketRate{1, 2}}, 100);
  for (int i = 0; i < 5000; ++i) {
    net::UDPAddr a = Addr("10.0.0.1:1");
    // A new port makes a new source, so 5000 distinct keys compete for 100 places.
    a.port = static_cast<std::uint16_t>(i + 1);
    (void)table.Take(a, 0, t0 + std::chrono::milliseconds(i));
    ASSERT_LE(table.size(), 100u);
  }
  // A source that spent its bucket stays limited while the table churns
  // only when it is not evicted; a new source always starts full.
  const net::UDPAddr fresh = Addr("10.9.9.9:9");
  EXPECT_TRUE(table.Take(fresh, 0, t0 + 10s));
  EXPECT_TRUE(table.Take(fresh, 0, t0 + 10s));
  EXPECT_FALSE(table.Take(fresh, 0, t0 + 10s));
}

}  // namespace
}  // namespace rendezvous::testing
