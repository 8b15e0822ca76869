/*
 * Tests the nearest-rank percentile helpers for integer and double lists. It covers the rank taken
 * for each list size, clamping of out-of-range percentiles, and 0 for an empty list. It also
 * checks that the caller's list is left in its order and that doubles are returned unrounded, with
 * NaN sorting first.
 */
#include "core/stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace talmyr;

namespace {

// 1..n in a shuffled order, so the function has to sort.
std::vector<int64_t> shuffled(int n) {
  std::vector<int64_t> v;
  // i*7 mod n reaches each of 0..n-1 exactly once only when n shares no factor with 7, which holds
  // for every size in the table below.
  for (int i = 0; i < n; ++i) v.push_back((i * 7) % n + 1);
  return v;
}

}  // namespace

TEST(Stats, NearestRankTable) {
  // Ranks (1 = smallest) of p50 and p95 for the list sizes in use.
  struct Case {
    int n;
    int64_t p50;
    int64_t p95;
  };
  // Rank is ceil(p/100 × n): for n = 20, p95 gives ceil(19) = 19; for n = 19 it gives ceil(18.05)
  // = 19; for n = 2, p50 gives ceil(1) = 1.
  const Case cases[] = {{1, 1, 1}, {2, 1, 2}, {3, 2, 3}, {4, 2, 4}, {5, 3, 5}, {10, 5, 10}, {19, 10, 19}, {20, 10, 19}};
  for (const auto& c : cases) {
    auto v = shuffled(c.n);
    ASSERT_EQ(v.size(), size_t(c.n));
    EXPECT_EQ(core::percentileInt64(v, 50), c.p50) << c.n;
    EXPECT_EQ(core::percentileInt64(v, 95), c.p95) << c.n;
    std::vector<double> d(v.begin(), v.end());
    EXPECT_EQ(core::percentileFloat64(d, 50), double(c.p50)) << c.n;
    EXPECT_EQ(core::percentileFloat64(d, 95), double(c.p95)) << c.n;
  }
}

TEST(Stats, BoundsAndEmptyList) {
  const std::vector<int64_t> v = {30, 10, 20};
  // Zero and below clamp to the smallest, above 100 to the largest, and any small positive p still
  // takes rank ceil(0.001/100 × 3) = 1.
  EXPECT_EQ(core::percentileInt64(v, 0), 10);
  EXPECT_EQ(core::percentileInt64(v, -5), 10);
  EXPECT_EQ(core::percentileInt64(v, 0.001), 10);
  EXPECT_EQ(core::percentileInt64(v, 100), 30);
  EXPECT_EQ(core::percentileInt64(v, 250), 30);
  EXPECT_EQ(v, (std::vector<int64_t>{30, 10, 20}));  // the caller's order is kept
  EXPECT_EQ(core::percentileInt64({}, 50), 0);
  EXPECT_EQ(core::percentileFloat64({}, 95), 0.0);
}

TEST(Stats, FloatsAreNotRoundedAndNaNSortsFirst) {
  const std::vector<double> rates = {30.25, 10.125, 20.0625};
  EXPECT_EQ(core::percentileFloat64(rates, 50), 20.0625);
  EXPECT_EQ(core::percentileFloat64(rates, 95), 30.25);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> withNaN = {3, nan, 1, 2};
  EXPECT_TRUE(std::isnan(core::percentileFloat64(withNaN, 0)));
  // Sorted as NaN, 1, 2, 3, so p50 takes rank ceil(0.5 × 4) = 2, which is 1.
  EXPECT_EQ(core::percentileFloat64(withNaN, 50), 1.0);
  EXPECT_EQ(core::percentileFloat64(withNaN, 100), 3.0);
}
