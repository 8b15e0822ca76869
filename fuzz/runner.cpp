// A work capsule's repository seen from outside: the package.json reader, and the path rules
// of the architecture contract matched against changed file names (both come from the job or
// the repository it names).
//
// The input's first line is package.json text up to a NUL byte; after it, one line per changed
// file, and a line "--" starts the rules. Property: a path matches itself as a plain rule and
// lies under its own "/**".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "runner/repo_profile.h"
#include "runner/work_risk.h"

namespace runner = talmyr::runner;
using talmyr::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nul = in.find('\0');
  std::string_view pkg = in.substr(0, nul);
  std::string_view rest = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  auto profile = runner::decodePackageJSON(pkg);
  for (const auto& [name, script] : profile.Scripts) (void)runner::packageScriptCommand("pnpm", name);

  std::vector<std::string> files, rules;
  bool inRules = false;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string line(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line == "--") {
      inRules = true;
      continue;
    }
    (inRules ? rules : files).push_back(line);
  }

  for (const auto& f : files) {
    std::string norm = runner::normalizeRepoPath(f);
    // (A path that normalises further a second time, such as "//a", is left out.)
    if (!norm.empty() && norm.find('*') == std::string::npos && runner::normalizeRepoPath(norm) == norm) {
      check(runner::pathRuleMatches(f, f), "a path does not match itself", f);
      check(runner::pathRuleMatches(f, norm + "/**"), "a path is not under its own /**", f);
    }
    for (const auto& r : rules) {
      (void)runner::pathRuleMatches(f, r);
      (void)runner::wildcardMatch(f, r);
    }
  }

  (void)runner::detectPackageManager(files);
  (void)runner::suggestedForbiddenPathRules(files);
  (void)runner::changedHighRiskPaths(files);
  (void)runner::changedAreas(files);
  (void)runner::cleanRules(rules);
  runner::architectureContract contract;
  contract.AllowedPaths = rules;
  contract.ForbiddenPaths = files;
  contract.RequiredChecks = rules;
  std::vector<runner::executedCommand> ran;
  for (const auto& r : rules) ran.push_back({"check", r});
  auto verdict = runner::evaluateArchitectureImpact(files, ran, contract);
  std::string out;
  talmyr::core::json::Writer w(out);
  verdict.toJson(w);
  check(!w.error(), "the verdict does not encode", in);
  return 0;
}
