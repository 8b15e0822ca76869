// Small statistics over measured samples: nearest-rank percentiles.
//
// percentileInt64 / percentileFloat64 (values, p) sort a copy of the values in ascending order
// (the caller's list keeps its order) and answer the value of rank k = ceil(p / 100 * n), the
// division done first in double precision:
//   - an empty list gives 0;
//   - p at or below 0 gives the smallest value, p at or above 100 the largest;
//   - a rank below 1 gives the smallest, a rank above n the largest.
// So p50 of n values is the ceil(n / 2)-th smallest, and p95 is the largest for n up to 19 and
// the 19th smallest for n = 20 (0.95 * 20 is exactly 19 in double precision).
// Not-a-number values sort before every other value. Nothing is rounded.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace talmyr::core {

int64_t percentileInt64(std::span<const int64_t> values, double p);
double percentileFloat64(std::span<const double> values, double p);

}  // namespace talmyr::core
