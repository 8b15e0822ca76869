// The operator preferences file ("config.json"): the input is the file. It is read from
// memory (a memfd under /proc/self/fd), then saved for real into a private folder and read
// back.
//
// Properties: a file that reads gives a record that the writer saves and the reader reads
// back as the same record (the "was the key there" flags aside: the saved file always has the
// opt-in and has the opt-out exactly when it is true), and saving that again writes the same
// bytes; the start-up resolvers, with nothing in the environment, take the opt-in and the
// country from the record by their rules.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.h"
#include "support.h"
#include "core/env.h"
#include "core/text.h"
#include "preferences/preferences.h"

namespace prefs = talmyr::preferences;
namespace text = talmyr::core::text;
using talmyr::fuzz::check;
using talmyr::fuzz::memoryFile;
using talmyr::fuzz::readFile;

namespace {


const std::string& savedPath() {
  static const std::string path = talmyr::fuzz::privateDir("fuzz_preferences_") + "/config.json";
  return path;
}


void usePath(const std::string& path) {
  prefs::setOperatorConfigPathFunc([path]() -> talmyr::core::Result<std::string> { return path; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  usePath(memoryFile(input));
  auto loaded = prefs::loadOperatorPreferences();
  if (!loaded) return 0;
  const prefs::OperatorPreferences p = *loaded;

  usePath(savedPath());
  auto saved = prefs::saveOperatorPreferences(p);
  check(saved.has_value(), "a record that was read cannot be saved", input);
  const std::string first = readFile(savedPath());
  auto back = prefs::loadOperatorPreferences();
  check(back.has_value(), "a saved file does not read back", input);
  prefs::OperatorPreferences want = p;
  want.PublicAIOptInSet = true;
  want.PublicAIOptOutSet = p.PublicAIOptOut;
  check(*back == want, "a saved file reads back as another record", input);
  check(prefs::saveOperatorPreferences(*back).has_value() && readFile(savedPath()) == first,
        "saving the record again writes other bytes", input);

  const auto noEnv = talmyr::core::mapGetenv({});
  const prefs::PreferencesLoader load = [&]() -> talmyr::core::Result<prefs::OperatorPreferences> { return p; };
  auto optIn = prefs::resolveInitialPublicAIOptIn(noEnv, load);
  check(optIn && *optIn == (p.PublicAIOptIn || !p.PublicAIOptOut), "the opt-in resolves otherwise", input);
  auto country = prefs::resolveInitialDeclaredCountry("", noEnv, load);
  check(country && *country == text::toUpper(text::trimSpace(p.DeclaredCountry)), "the country resolves otherwise",
        input);
  return 0;
}
