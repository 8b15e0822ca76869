#include "runner/shared.h"

#include "core/text.h"
#include "platform/platform.h"

namespace talmyr::runner {

namespace text = core::text;

std::string tailBytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(s.size() - n));
}

std::string resolveWorkBase(std::string_view /*os*/, const core::Getenv& getenv) {
  const core::Getenv env = core::orProcessEnv(getenv);
  auto dir = core::envTrimmed(env, "TLM_WORK_DIR");
  if (!dir.empty()) return dir;
  auto data = platform::programDataDir(env);
  if (!data.empty() && data.back() != '/') data.push_back('/');
  return data + "work";
}

std::string resolveGPUFlag(std::string_view selection, const core::Getenv& getenv) {
  auto v = text::toLower(text::trimSpace(selection));
  if (v.empty() || v == "none" || v == "off") return {};
  if (v == "auto") {
    const core::Getenv env = core::orProcessEnv(getenv);
    return core::process::lookPath("nvidia-smi", env) ? "all" : "";
  }
  return v;
}

}  // namespace talmyr::runner
