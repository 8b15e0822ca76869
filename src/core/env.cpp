#include "core/env.h"

#include <cstdlib>

#include "core/text.h"

namespace talmyr::core {

std::optional<std::string> osGetenv(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Getenv orProcessEnv(const Getenv& getenv) { return getenv ? getenv : Getenv(osGetenv); }

Getenv mapGetenv(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view key) -> std::optional<std::string> {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

std::string envTrimmed(const Getenv& getenv, std::string_view key) {
  if (!getenv) return {};
  auto v = getenv(key);
  if (!v) return {};
  return std::string(text::trimSpace(*v));
}

bool switchOn(std::string_view value) {
  auto v = text::toLower(text::trimSpace(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool switchOff(std::string_view value) {
  auto v = text::toLower(text::trimSpace(value));
  return v == "0" || v == "no" || v == "off" || v == "false";
}

bool switchExactlyOne(std::string_view value) { return text::trimSpace(value) == "1"; }

}  // namespace talmyr::core
