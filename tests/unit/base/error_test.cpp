/*
 * Checks errors as values: an empty one means success, codes match by identity, and wrapping keeps
 * the causes findable. The small functions near the end chain results through the TRY macros to
 * show which error comes out.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/result.h"

namespace {

// Two codes with equal text, so a comparison by text would confuse them and fail the identity
// test.
inline constexpr base::ErrorCode ErrA{"pkg: a"};
inline constexpr base::ErrorCode ErrSameText{"pkg: a"};

TEST(Error, EmptyMeansSuccess) {
  base::Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Text(), "");
}

TEST(Error, CodesCompareByIdentityNotText) {
  base::Error a = ErrA;
  EXPECT_TRUE(base::Is(a, ErrA));
  EXPECT_FALSE(base::Is(a, ErrSameText));
  EXPECT_EQ(a.Text(), "pkg: a");
}

TEST(Error, WrapKeepsEveryCauseReachable) {
  base::Error inner = base::Errorf("%w: short datagram", ErrA);
  base::Error outer = base::Errorf("nat: read %s: %w", "x", inner);
  EXPECT_EQ(outer.Text(), "nat: read x: pkg: a: short datagram");
  EXPECT_TRUE(base::Is(outer, inner));
  EXPECT_TRUE(base::Is(outer, ErrA));
  // Matching goes from the wrapper to its causes only; an inner error does not contain the outer
  // one.
  EXPECT_FALSE(base::Is(inner, outer));
}

TEST(Error, VerbVDoesNotWrap) {
  base::Error e = base::Errorf("x: %v", base::Error(ErrA));
  EXPECT_EQ(e.Text(), "x: pkg: a");
  EXPECT_FALSE(base::Is(e, ErrA));
}

TEST(Error, NewHasItsOwnIdentity) {
  base::Error a = base::Error::New("same");
  base::Error b = base::Error::New("same");
  base::Error copy = a;
  EXPECT_TRUE(base::Is(copy, a));
  EXPECT_FALSE(base::Is(b, a));
}

base::Result<int> Half(int v) {
  if (v % 2 != 0) return base::Errorf("odd %d", v);
  return v / 2;
}

// 12 halves to 6 and then 3. 6 halves to 3, and the second step fails with "odd 3".
base::Result<int> Quarter(int v) {
  TRY_ASSIGN(int h, Half(v));
  TRY_ASSIGN(h, Half(h));
  return h;
}

base::Error CheckQuarter(int v) {
  // TRY also takes a Result: the value is dropped and only an error returns early.
  TRY(Quarter(v));
  return {};
}

TEST(Result, TryPropagatesTheFirstError) {
  EXPECT_EQ(*Quarter(12), 3);
  EXPECT_EQ(Quarter(6).error().Text(), "odd 3");
  EXPECT_EQ(CheckQuarter(5).Text(), "odd 5");
  EXPECT_FALSE(CheckQuarter(4));
}

}  // namespace
