// Shared by the fuzz targets: stop with a readable message when a property the callers rely
// on does not hold (libFuzzer then keeps the input as a crash).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace talmyr::fuzz {

[[noreturn]] inline void violated(const char* what, std::string_view input) {
  std::fprintf(stderr, "property violated: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
               static_cast<int>(input.size() > 2000 ? 2000 : input.size()), input.data());
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view input) {
  if (!ok) violated(what, input);
}

}  // namespace talmyr::fuzz
