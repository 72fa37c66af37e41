// The token bucket behind the members' chat and voice limits.
#include "base/rate.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(TokenBucketTest, ABurstThenTheRateAndNoCreditFromAClockThatGoesBack) {
  const base::Rate rate{100ms, 3};
  base::TokenBucket bucket;
  base::TimePoint t{1h};
  EXPECT_TRUE(bucket.Full(t));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Take(rate, t)) << i;
  EXPECT_FALSE(bucket.Take(rate, t));
  EXPECT_FALSE(bucket.Full(t));
  EXPECT_FALSE(bucket.Take(rate, t + 99ms));
  EXPECT_TRUE(bucket.Take(rate, t + 100ms));
  EXPECT_FALSE(bucket.Take(rate, t + 100ms));
  // An earlier time than one already seen gives nothing back.
  EXPECT_FALSE(bucket.Take(rate, t));
  // Quiet for as long as the whole burst takes to earn: full again, and no
  // fuller than that.
  EXPECT_FALSE(bucket.Full(t + 399ms));
  EXPECT_TRUE(bucket.Full(t + 400ms));
  int taken = 0;
  for (int i = 0; i < 10; ++i) taken += bucket.Take(rate, t + 10s) ? 1 : 0;
  EXPECT_EQ(taken, 3);
}

}  // namespace
