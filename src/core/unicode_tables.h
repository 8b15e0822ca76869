// Unicode data tables behind core/text.h (generated into unicode_tables.cpp by
// scripts/gen_unicode_tables.py). Internal to core; read-only, safe from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace talmyr::core::text::unicode {

struct RuneRange {
  char32_t lo, hi;
};

// Every stride-th code point from lo to hi maps to itself plus delta.
struct CaseRun {
  char32_t lo, hi;
  uint8_t stride;
  int32_t delta;
};

struct RunePair {
  char32_t from, to;
};

// Sorted by lo / from; no overlaps.
extern const std::span<const RuneRange> printable;  // categories L, M, N, P, S
extern const std::span<const RuneRange> letter;     // category L
extern const std::span<const RuneRange> digit;      // category Nd
extern const std::span<const CaseRun> toLowerRuns;  // simple lowercase mapping
extern const std::span<const CaseRun> toUpperRuns;  // simple uppercase mapping
// Next member of a simple case-folding class where that is not toLower(r) != r ? toLower(r)
// : toUpper(r).
extern const std::span<const RunePair> foldOrbit;

}  // namespace talmyr::core::text::unicode
