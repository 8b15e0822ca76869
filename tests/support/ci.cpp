/*
 * Reports whether the CI environment variable, trimmed of spaces and lowercased, equals "true".
 */
#include "support/ci.h"

#include <cstdlib>

#include "core/text.h"

namespace talmyr::testsupport {

bool runningUnderCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && core::text::toLower(core::text::trimSpace(ci)) == "true";
}

}  // namespace talmyr::testsupport
