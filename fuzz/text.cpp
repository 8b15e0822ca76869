// The text parsers every other decoder leans on: numbers, booleans, durations, RFC 3339 times,
// URL unescaping, UTF-8 decoding, splitting and trimming.
//
// The first byte picks the bit size and split count; the rest is the text. Properties checked:
// whatever parses comes back unchanged through the matching formatter, escapes undo, and the
// UTF-8 helpers agree with each other.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "core/text.h"

namespace text = talmyr::core::text;
using talmyr::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t knob = data[0];
  std::string_view s(reinterpret_cast<const char*>(data + 1), size - 1);
  static constexpr int kBits[] = {0, 8, 16, 32, 64, 7, 63, 65};
  const int bits = kBits[knob & 7];

  if (auto i = text::parseInt(s, bits)) {
    auto back = text::parseInt(std::to_string(*i), bits);
    check(back && *back == *i, "parseInt does not read its own output back", s);
  }
  if (auto u = text::parseUint(s, bits)) {
    auto back = text::parseUint(std::to_string(*u), bits);
    check(back && *back == *u, "parseUint does not read its own output back", s);
  }
  if (auto f = text::parseFloat(s); f && std::isfinite(*f)) {
    auto back = text::parseFloat(text::formatFloat(*f, 'g', -1));
    check(back && (*back == *f || (std::isnan(*back) && std::isnan(*f))), "parseFloat round trip", s);
    (void)text::formatFloat(*f, 'e', knob % 40);
    (void)text::formatFixed(*f, knob % 30);
    (void)text::formatG17(*f);
  }
  (void)text::parseBool(s);
  if (auto d = text::parseDuration(s)) {
    auto back = text::parseDuration(text::formatDuration(*d));
    check(back && *back == *d, "parseDuration does not read formatDuration back", s);
  }
  if (auto t = text::parseRFC3339(s)) {
    std::string formatted = text::formatRFC3339Nano(*t, true);
    // Years outside 0000-9999 (an offset can carry the time across) have no RFC 3339 form.
    if (formatted.size() > 4 && formatted[4] == '-' && formatted[0] != '-') {
      auto back = text::parseRFC3339(formatted);
      check(back && *back == *t, "parseRFC3339 does not read its own output back", s);
    }
  }

  if (auto p = text::pathUnescape(s)) (void)text::pathEscape(*p);
  if (auto q = text::queryUnescape(s)) (void)text::queryEscape(*q);
  {
    auto p = text::pathUnescape(text::pathEscape(s));
    check(p && *p == s, "pathUnescape(pathEscape(s)) != s", s);
    auto q = text::queryUnescape(text::queryEscape(s));
    check(q && *q == s, "queryUnescape(queryEscape(s)) != s", s);
  }
  (void)text::canonicalHeaderKey(s);
  (void)text::quote(s);

  // UTF-8: decodeRune walks the text in runeCount steps; validUtf8 agrees with the walk.
  size_t runes = 0;
  bool valid = true;
  for (size_t pos = 0; pos < s.size();) {
    auto r = text::decodeRune(s, pos);
    check(r.len >= 1 && pos + r.len <= s.size(), "decodeRune length out of range", s);
    if (r.rune == text::runeError && r.len == 1) valid = false;
    pos += r.len;
    ++runes;
  }
  check(runes == text::runeCount(s), "runeCount disagrees with decodeRune", s);
  check(valid == text::validUtf8(s), "validUtf8 disagrees with decodeRune", s);

  auto trimmed = text::trimSpace(s);
  check(trimmed.size() <= s.size(), "trimSpace grew the text", s);
  (void)text::fields(s);
  (void)text::splitN(s, ",", static_cast<int>(knob % 5) - 1);
  (void)text::splitN(s, "", static_cast<int>(knob % 5) - 1);
  (void)text::trim(s, "\t ,;");
  std::string lower = text::toLower(s), upper = text::toUpper(s);
  check(text::equalFold(s, s), "equalFold is not reflexive", s);
  (void)text::equalFold(lower, upper);
  return 0;
}
