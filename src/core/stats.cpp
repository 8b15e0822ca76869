/*
 * Both percentile functions share nearestRank, which sorts a copy with the given order and reads
 * the element at rank ceil(p / 100 * n), clamped to the first and last element.
 */
#include "core/stats.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace talmyr::core {

namespace {

template <class T, class Less>
T nearestRank(std::span<const T> values, double p, Less less) {
  if (values.empty()) return T{};
  std::vector<T> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end(), less);
  const size_t n = sorted.size();
  if (p <= 0) return sorted.front();
  if (p >= 100) return sorted.back();
  // Example: with n = 10 and p = 95, 9.5 rounds up to rank 10, the largest value; p = 50 gives
  // rank 5, the fifth smallest.
  const double rank = std::ceil(p / 100 * static_cast<double>(n));
  if (rank <= 0) return sorted.front();
  if (rank > static_cast<double>(n)) return sorted.back();
  return sorted[static_cast<size_t>(rank) - 1];
}

}  // namespace

int64_t percentileInt64(std::span<const int64_t> values, double p) {
  return nearestRank(values, p, std::less<int64_t>());
}

double percentileFloat64(std::span<const double> values, double p) {
  // A total order: not-a-number first, then ascending.
  return nearestRank(values, p, [](double a, double b) { return a < b || (std::isnan(a) && !std::isnan(b)); });
}

}  // namespace talmyr::core
