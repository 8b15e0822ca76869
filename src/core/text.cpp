/*
 * Text utilities built on one UTF-8 decoder: decodeRune turns each malformed byte into runeError
 * with length 1, so every rune loop here (trimming, splitting, case mapping, folding, quoting,
 * control stripping) advances and never stalls. Case mapping and folding use binary search over
 * sorted tables from unicode_tables. Float formatting gets digits from std::to_chars, normalizes
 * them into Digits, then lays them out as %e or %f. The number, duration and time parsers build
 * error text that quotes the input with quote or timeQuote, and number errors wrap errSyntax or
 * errRange. RFC 3339 times convert through day counts since 1970.
 */
#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <system_error>

#include "core/unicode_tables.h"

namespace talmyr::core::text {

namespace {

// Runes below this are single ASCII bytes; every byte at or above it belongs to a multi-byte
// sequence or is invalid.
constexpr char32_t runeSelf = 0x80;
constexpr char32_t maxRune = 0x10FFFF;
constexpr char lowerHex[] = "0123456789abcdef";
constexpr char upperHex[] = "0123456789ABCDEF";

// A Unicode scalar value: at most U+10FFFF and not a UTF-16 surrogate; only these can be encoded
// by appendRune.
bool validRune(char32_t r) { return r <= maxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// utf8.DecodeLastRuneInString.
DecodedRune decodeLastRune(std::string_view s) {
  size_t end = s.size();
  if (end == 0) return {runeError, 0};
  size_t start = end - 1;
  auto last = static_cast<unsigned char>(s[start]);
  if (last < runeSelf) return {last, 1};
  // A UTF-8 sequence has at most four bytes, so the backward search for its leading byte goes no
  // further than four bytes before the end, or the start of the string.
  size_t lim = end >= 4 ? end - 4 : 0;
  // Look back for the byte that starts the final sequence.
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  DecodedRune d = decodeRune(s.substr(start, end - start));
  // The sequence found must end exactly at the end of the string; otherwise the final byte is a
  // stray continuation byte and is reported on its own as invalid, with length 1.
  if (start + d.len != end) return {runeError, 1};
  return d;
}

template <class Pred>
std::string_view trimLeftFunc(std::string_view s, Pred pred) {
  while (!s.empty()) {
    // Invalid bytes reach the predicate as runeError with length 1, so the loop always moves
    // forward by at least one byte.
    DecodedRune d = decodeRune(s);
    if (!pred(d.rune)) break;
    s.remove_prefix(d.len);
  }
  return s;
}

template <class Pred>
std::string_view trimRightFunc(std::string_view s, Pred pred) {
  while (!s.empty()) {
    // decodeLastRune's lengths keep each cut on a sequence boundary; an invalid final byte is
    // judged and removed alone.
    DecodedRune d = decodeLastRune(s);
    if (!pred(d.rune)) break;
    s.remove_suffix(d.len);
  }
  return s;
}

// strings.ContainsRune; runeError matches any invalid byte as well as U+FFFD itself.
bool containsRune(std::string_view s, char32_t r) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    if (d.rune == r) return true;
    i += d.len;
  }
  return false;
}

char32_t mapRune(std::span<const unicode::CaseRun> runs, char32_t r) {
  // runs is sorted by lo; upper_bound finds the first run that starts above r, so the run just
  // before it is the only one that can hold r.
  auto it = std::upper_bound(runs.begin(), runs.end(), r,
                             [](char32_t v, const unicode::CaseRun& run) { return v < run.lo; });
  if (it == runs.begin()) return r;
  const unicode::CaseRun& run = *(it - 1);
  // Within a run only every stride-th rune from lo is mapped. Example: for a run with lo 0x100,
  // stride 2 and delta 1, rune 0x102 maps to 0x103 while 0x101 is left as it is.
  if (r > run.hi || (r - run.lo) % run.stride != 0) return r;
  return static_cast<char32_t>(static_cast<int32_t>(r) + run.delta);
}

char32_t toLowerRune(char32_t r) {
  // ASCII needs no table: 'A'..'Z' and 'a'..'z' are exactly 32 apart.
  if (r < runeSelf) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return mapRune(unicode::toLowerRuns, r);
}

char32_t toUpperRune(char32_t r) {
  if (r < runeSelf) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return mapRune(unicode::toUpperRuns, r);
}

// unicode.SimpleFold: the next rune in r's simple case-folding class, wrapping around.
char32_t simpleFold(char32_t r) {
  // A rune with an orbit entry gets its successor in that orbit. Otherwise its class is treated as
  // a pair: the lower case when that differs, else the upper case, which is r itself when r has no
  // other case.
  if (r > maxRune) return r;
  auto orbit = unicode::foldOrbit;
  // Binary search, so foldOrbit must be sorted by from.
  auto it = std::lower_bound(orbit.begin(), orbit.end(), r,
                             [](const unicode::RunePair& p, char32_t v) { return p.from < v; });
  if (it != orbit.end() && it->from == r) return it->to;
  char32_t l = toLowerRune(r);
  if (l != r) return l;
  return toUpperRune(r);
}

template <class F>
std::string mapRunes(std::string_view s, F mapping) {
  std::string out;
  // A first guess only: each invalid byte decodes as runeError and is written as its three-byte
  // encoding, so the output can be longer than the input.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    appendRune(out, mapping(d.rune));
    i += d.len;
  }
  return out;
}

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < runeSelf; });
}

Error numError(std::string_view fn, std::string_view s, const Error& cause) {
  // Gives messages of the form strconv.<fn>: parsing "<input>": <cause> and keeps cause as the
  // wrapped error, so callers can test for errSyntax or errRange with is().
  return Error::wrapping("strconv." + std::string(fn) + ": parsing " + quote(s) + ": " + cause.text(),
                         {cause});
}

// The time package's own quoting: every byte outside printable ASCII becomes \xNN.
std::string timeQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    // Control bytes below space are escaped too, and every byte of a multi-byte or invalid
    // sequence is escaped on its own, so a two-byte sequence yields two \xNN escapes.
    if (d.rune >= runeSelf || d.rune < ' ') {
      for (size_t j = 0; j < d.len; ++j) {
        auto b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out += lowerHex[b >> 4];
        out += lowerHex[b & 0xF];
      }
    } else {
      if (d.rune == '"' || d.rune == '\\') out += '\\';
      out += static_cast<char>(d.rune);
    }
    i += d.len;
  }
  out += '"';
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// UTF-8

DecodedRune decodeRune(std::string_view s, size_t pos) {
  // A position at or past the end yields length 0; the loops here test i < size before calling, so
  // none of them spins on it.
  if (pos >= s.size()) return {runeError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t n = s.size() - pos;
  unsigned char b0 = p[0];
  if (b0 < runeSelf) return {b0, 1};
  // Every kind of malformed input is reported as runeError with length 1, so a caller skips
  // exactly one byte and resynchronizes at the next.
  constexpr DecodedRune bad{runeError, 1};
  size_t len;
  // Only the second byte gets a narrowed range; later continuation bytes accept the full
  // 0x80..0xBF.
  unsigned char lo = 0x80, hi = 0xBF;  // accepted range of the second byte
  char32_t r;
  // 0xC0 and 0xC1 are left out because they could only start overlong encodings of ASCII; 0xF5 and
  // above fall to the invalid branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return bad;
  }
  if (n < len) {
    // Too short: still invalid, whatever the bytes present are.
    return bad;
  }
  if (p[1] < lo || p[1] > hi) return bad;
  // Each continuation byte adds its low six bits. Example: 0xC3 0xA9 gives (0x03 << 6) | 0x29 =
  // 0xE9.
  r = (r << 6) | (p[1] & 0x3F);
  for (size_t i = 2; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return bad;
    r = (r << 6) | (p[i] & 0x3F);
  }
  return {r, len};
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    // runeError with length 1 marks a malformed byte; a correctly encoded U+FFFD decodes with
    // length 3 and is accepted.
    if (d.len == 1 && d.rune == runeError) return false;
    i += d.len;
  }
  return true;
}

void appendRune(std::string& out, char32_t r) {
  // Surrogates and values above U+10FFFF are written as runeError's encoding instead.
  if (!validRune(r)) r = runeError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // Example: U+00E9 is written as 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t runeCount(std::string_view s) {
  size_t count = 0;
  // Each invalid byte counts as one rune, since it decodes with length 1.
  for (size_t i = 0; i < s.size(); ++count) i += decodeRune(s, i).len;
  return count;
}

std::string_view truncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  // Keeps the first n runes, each invalid byte counting as one; n = 0 gives an empty view, and n
  // at or above the rune count the whole string.
  for (size_t count = 0; i < s.size() && count < n; ++count) i += decodeRune(s, i).len;
  return s.substr(0, i);
}

std::string_view truncateBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // The start of the sequence the cut falls in: at most three continuation bytes back.
  size_t start = n;
  while (start > 0 && n - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  // Example: for the bytes 61 C3 A9 and n = 2, start backs up to 1; the sequence there has length
  // 2 and ends at 3, past n, so the cut moves to 1 and keeps only 61. An invalid sequence decodes
  // with length 1 and leaves the cut at n.
  const DecodedRune d = decodeRune(s, start);
  return s.substr(0, d.len > 1 && start + d.len > n ? start : n);
}

std::string stripControls(std::string_view s, size_t maxRunes) {
  std::string out;
  out.reserve(s.size());
  size_t kept = 0;
  // maxRunes counts kept runes only: dropped controls do not use up the budget, and reading stops
  // once maxRunes runes are kept.
  for (size_t i = 0; i < s.size() && kept < maxRunes;) {
    auto d = decodeRune(s, i);
    i += d.len;
    // isControl covers tab, line feed and carriage return too, so those are dropped as well.
    if (isControl(d.rune)) continue;
    if (d.rune < 0x80) {
      out.push_back(static_cast<char>(d.rune));
    } else {
      // Invalid bytes arrive here as runeError and are written as its encoding, so no malformed
      // byte is copied to the output.
      appendRune(out, d.rune);
    }
    ++kept;
  }
  return out;
}

std::string cleanControls(std::string_view s, size_t maxRunes) {
  // Trimming first keeps leading blanks from using up maxRunes; trimming again afterwards removes
  // blanks that the cut at maxRunes or a removed control leaves at either end.
  return std::string(trimSpace(stripControls(trimSpace(s), maxRunes)));
}

// ---------------------------------------------------------------------------------------------
// Classes, trimming, splitting

bool isSpace(char32_t r) {
  // The Unicode White_Space set: the ASCII blanks, 0x85, 0xA0, the listed wider spaces, and the
  // range U+2000..U+200A in the default branch.
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

bool inRanges(std::span<const unicode::RuneRange> ranges, char32_t r) {
  // ranges must be sorted by lo and must not overlap; r lies inside when the last range starting
  // at or below r reaches up to it.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), r,
                             [](char32_t v, const unicode::RuneRange& rr) { return v < rr.lo; });
  return it != ranges.begin() && r <= (it - 1)->hi;
}

}  // namespace

// Space is accepted outright; every other rune must lie in the printable table.
bool isPrint(char32_t r) { return r == ' ' || inRanges(unicode::printable, r); }

bool isLetter(char32_t r) {
  // OR-ing 0x20 folds 'A'..'Z' onto 'a'..'z', so one range test covers both cases, and no other
  // ASCII byte lands in that range.
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return inRanges(unicode::letter, r);
}

bool isDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return inRanges(unicode::digit, r);
}

// C0 controls 0x00..0x1F, DEL 0x7F and the C1 range 0x80..0x9F; runeError itself is not a control.
bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

std::string_view trimSpace(std::string_view s) {
  return trimRightFunc(trimLeftFunc(s, isSpace), isSpace);
}

std::string_view trimLeft(std::string_view s, std::string_view cutset) {
  // An empty cutset removes nothing, so the per-rune scan is skipped.
  if (s.empty() || cutset.empty()) return s;
  return trimLeftFunc(s, [cutset](char32_t r) { return containsRune(cutset, r); });
}

std::string_view trimRight(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  return trimRightFunc(s, [cutset](char32_t r) { return containsRune(cutset, r); });
}

std::string_view trim(std::string_view s, std::string_view cutset) {
  return trimLeft(trimRight(s, cutset), cutset);
}

std::string_view trimPrefix(std::string_view s, std::string_view prefix) {
  // Removes one occurrence only: trimPrefix("aab", "a") gives "ab".
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view trimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::vector<std::string> splitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  // n counts pieces: 0 gives none, a negative n sets no limit, and a positive n gives at most n
  // pieces, the last holding the unsplit rest.
  if (n == 0) return out;
  if (sep.empty()) {
    // One element per UTF-8 sequence; the last takes the rest when n runs out.
    size_t limit = runeCount(s);
    // Example: s "abc" with n 2 gives limit 2, so one loop pass emits "a" and the rest "bc"
    // becomes the last piece. An empty s gives limit 0 and no pieces.
    if (n > 0 && static_cast<size_t>(n) < limit) limit = static_cast<size_t>(n);
    for (size_t i = 0; i + 1 < limit; ++i) {
      size_t len = decodeRune(s).len;
      out.emplace_back(s.substr(0, len));
      s.remove_prefix(len);
    }
    if (limit > 0) out.emplace_back(s);
    return out;
  }
  // SIZE_MAX stands for no limit; each separator found uses up one piece.
  size_t remaining = n < 0 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(n);
  while (remaining > 1) {
    size_t m = s.find(sep);
    if (m == std::string_view::npos) break;
    out.emplace_back(s.substr(0, m));
    s.remove_prefix(m + sep.size());
    --remaining;
  }
  // The rest is always appended, so an empty s or one without sep gives one piece, and
  // splitN("a,b,", ",", -1) gives "a", "b" and "".
  out.emplace_back(s);
  return out;
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  // npos means the scan is between fields; otherwise start is the byte index where the current
  // field began.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    if (isSpace(d.rune)) {
      if (start != std::string_view::npos) {
        out.emplace_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.len;
  }
  // A field that runs to the end has no following space to close it.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = trimSpace(v);
    // Returns the trimmed value, not the original; if every value is blank or there are none, the
    // result is an empty string.
    if (!t.empty()) return std::string(t);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Case

std::string toLower(std::string_view s) {
  // ASCII text is copied byte by byte and keeps its length; other text goes rune by rune, where
  // each invalid byte becomes runeError's encoding.
  if (isAscii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  return mapRunes(s, toLowerRune);
}

std::string toUpper(std::string_view s) {
  if (isAscii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
  }
  return mapRunes(s, toUpperRune);
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only A-Z are folded; bytes at or above 0x80 must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool equalFold(std::string_view s, std::string_view t) {
  size_t i = 0, j = 0;
  while (i < s.size()) {
    if (j >= t.size()) return false;
    // Malformed bytes decode as runeError, so two different invalid bytes compare equal here.
    DecodedRune ds = decodeRune(s, i);
    DecodedRune dt = decodeRune(t, j);
    i += ds.len;
    j += dt.len;
    char32_t sr = ds.rune, tr = dt.rune;
    if (sr == tr) continue;
    // Ordering the pair so that sr < tr lets the orbit walk below climb upward from the smaller
    // rune.
    if (tr < sr) std::swap(sr, tr);
    if (tr < runeSelf) {
      // ASCII only: A-Z and a-z are the only pairs.
      if (sr >= 'A' && sr <= 'Z' && tr == sr + 'a' - 'A') continue;
      return false;
    }
    // General case: walk sr's folding orbit up to tr.
    char32_t r = simpleFold(sr);
    while (r != sr && r < tr) r = simpleFold(r);
    // simpleFold climbs through an orbit and wraps to its smallest member, so the walk ends within
    // one cycle: at tr, past it, or back at sr.
    if (r == tr) continue;
    return false;
  }
  // Both strings must run out together; a t with runes left over fails here.
  return j == t.size();
}

// ---------------------------------------------------------------------------------------------
// Quoting

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    // A malformed byte is shown as \xNN of the byte itself, not as U+FFFD; a correctly encoded
    // U+FFFD has length 3 and is handled as a rune below.
    if (d.len == 1 && d.rune == runeError) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += lowerHex[b >> 4];
      out += lowerHex[b & 0xF];
      i += 1;
      continue;
    }
    i += d.len;
    char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    // Printable runes, multi-byte ones included, are copied as UTF-8 rather than escaped.
    if (isPrint(r)) {
      appendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          out += lowerHex[(r >> 4) & 0xF];
          out += lowerHex[r & 0xF];
        } else if (r < 0x10000) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += lowerHex[(r >> shift) & 0xF];
        } else {
          out += "\\U";
          for (int shift = 28; shift >= 0; shift -= 4) out += lowerHex[(r >> shift) & 0xF];
        }
    }
  }
  out += '"';
  return out;
}

// ---------------------------------------------------------------------------------------------
// Float formatting

namespace {

// Decimal digits of a value: 0.d[0]d[1]... x 10^dp, without trailing zeros; empty for zero.
struct Digits {
  // Significant digits as ASCII characters, most significant first.
  std::string d;
  // Example: 123.45 is d "12345" with dp 3, and 0.05 is d "5" with dp -1.
  int dp = 0;
  int nd() const { return static_cast<int>(d.size()); }
};

void trimTrailingZeros(Digits& digs) {
  while (!digs.d.empty() && digs.d.back() == '0') digs.d.pop_back();
  // Zero has no digits, and its dp is fixed at 0 so zero has a single representation.
  if (digs.d.empty()) digs.dp = 0;
}

// Reads "d.ddde±xx" as printed by std::to_chars in scientific form.
Digits fromScientific(std::string_view text) {
  Digits digs;
  size_t e = text.find('e');
  for (char c : text.substr(0, e))
    if (c != '.') digs.d += c;
  int exp = 0;
  std::string_view es = text.substr(e + 1);
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // to_chars puts one digit before the point while Digits puts the point before the first digit,
  // hence exp + 1. Example: "1.25e+02" gives d "125" and dp 3.
  digs.dp = exp + 1;
  // A zero value prints as digits that are all 0; clearing them yields the empty zero.
  if (digs.d.find_first_not_of('0') == std::string::npos) digs.d.clear();
  trimTrailingZeros(digs);
  return digs;
}

// Reads "iii.fff" as printed by std::to_chars in fixed form.
Digits fromFixed(std::string_view text) {
  Digits digs;
  size_t dot = text.find('.');
  // Without a dot every character is an integer digit. Example: "0.050" gives dp 1 and d "0050";
  // removing two leading zeros gives d "50", dp -1, and trimming leaves d "5".
  digs.dp = static_cast<int>(dot == std::string_view::npos ? text.size() : dot);
  for (char c : text)
    if (c != '.') digs.d += c;
  size_t lead = digs.d.find_first_not_of('0');
  // All zeros: return the empty zero with dp 0.
  if (lead == std::string::npos) return {};
  digs.d.erase(0, lead);
  digs.dp -= static_cast<int>(lead);
  trimTrailingZeros(digs);
  return digs;
}

template <class F>
Digits scientificDigits(F v, int precision) {
  // A negative precision asks for the shortest digits that read back to the same value; the 64
  // extra bytes hold the leading digit, point, sign and exponent.
  std::string buf(static_cast<size_t>(std::max(precision, 0)) + 64, '\0');
  std::to_chars_result res = precision < 0
      ? std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific)
      : std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific, precision);
  return fromScientific(std::string_view(buf.data(), static_cast<size_t>(res.ptr - buf.data())));
}

Digits fixedDigits(double v, int precision) {
  // Fixed notation of a large double can need over 300 integer digits, hence 400 bytes beyond the
  // requested precision.
  std::string buf(static_cast<size_t>(precision) + 400, '\0');
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, precision);
  return fromFixed(std::string_view(buf.data(), static_cast<size_t>(res.ptr - buf.data())));
}

void fmtE(std::string& out, bool neg, const Digits& digs, int prec, char fmt) {
  if (neg) out += '-';
  // Zero has no digits and prints its leading digit as 0.
  out += digs.nd() != 0 ? digs.d[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    // Copies at most prec digits after the first, then pads with zeros: d "125" with prec 4 gives
    // 1.2500.
    int m = std::min(digs.nd(), prec + 1);
    if (i < m) {
      out.append(digs.d, static_cast<size_t>(i), static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
  // The exponent is dp - 1 because Digits puts the point before the first digit, and at least two
  // exponent digits are printed. Example: d "125", dp 3, prec 2 gives 1.25e+02.
  int exp = digs.nd() == 0 ? 0 : digs.dp - 1;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else if (exp < 100) {
    out += static_cast<char>('0' + exp / 10);
    out += static_cast<char>('0' + exp % 10);
  } else {
    out += static_cast<char>('0' + exp / 100);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  }
}

void fmtF(std::string& out, bool neg, const Digits& digs, int prec) {
  if (neg) out += '-';
  if (digs.dp > 0) {
    // The integer part is the first dp digits, padded with zeros when d is shorter: d "5" with dp
    // 3 gives 500.
    int m = std::min(digs.nd(), digs.dp);
    out.append(digs.d, 0, static_cast<size_t>(m));
    out.append(static_cast<size_t>(digs.dp - m), '0');
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // Fraction digit i sits at index dp + i - 1 of d, and indices outside d are zeros. Example:
      // d "5", dp -1, prec 3 gives j = -1, 0, 1, so the fraction is .050.
      int j = digs.dp + i - 1;
      out += (j >= 0 && j < digs.nd()) ? digs.d[static_cast<size_t>(j)] : '0';
    }
  }
}

}  // namespace

std::string formatFloat(double v, char fmt, int prec, int bitSize) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  // For 32-bit output the value is rounded to float first; a finite double beyond float's range
  // becomes an infinity here.
  const bool f32 = bitSize == 32;
  if (f32) {
    auto f = static_cast<float>(v);
    if (std::isinf(f)) return f < 0 ? "-Inf" : "+Inf";
    v = f;
  }
  // signbit keeps the sign of -0.0, so it prints with a minus sign.
  const bool neg = std::signbit(v);
  const double a = std::fabs(v);
  const bool shortest = prec < 0;

  Digits digs;
  if (shortest) {
    // Shortest mode gets the fewest digits that read back as the same double, or the same float
    // when bitSize is 32.
    digs = f32 ? scientificDigits(static_cast<float>(a), -1) : scientificDigits(a, -1);
    switch (fmt) {
      // The precision is then chosen to show exactly those digits. Example: for 'f', 0.05 has d
      // "5" and dp -1, so prec = 1 - (-1) = 2 and the output is 0.05.
      case 'e': case 'E': prec = std::max(digs.nd() - 1, 0); break;
      case 'f': prec = std::max(digs.nd() - digs.dp, 0); break;
      case 'g': case 'G': prec = digs.nd(); break;
      default: break;
    }
  } else {
    switch (fmt) {
      case 'e': case 'E': digs = scientificDigits(a, prec); break;
      case 'f': digs = fixedDigits(a, prec); break;
      case 'g': case 'G':
        // For 'g', prec counts significant digits, so 0 is treated as 1 and to_chars is asked for
        // prec - 1 digits after the first.
        if (prec == 0) prec = 1;
        digs = scientificDigits(a, prec - 1);
        break;
      default: break;
    }
  }

  std::string out;
  switch (fmt) {
    case 'e': case 'E':
      fmtE(out, neg, digs, prec, fmt);
      return out;
    case 'f':
      fmtF(out, neg, digs, prec);
      return out;
    case 'g': case 'G': {
      int eprec = prec;
      // When fewer digits exist than prec and the value has no trailing integer zeros (nd >= dp),
      // the threshold for the exponent form drops to nd.
      if (eprec > digs.nd() && digs.nd() >= digs.dp) eprec = digs.nd();
      // Shortest output switches to an exponent the way %e would at precision 6.
      if (shortest) eprec = 6;
      int exp = digs.dp - 1;
      // Example in shortest mode: 1234567 has exp 6 >= 6 and prints as 1.234567e+06, while 0.0001
      // has exp -4 and stays fixed as 0.0001.
      if (exp < -4 || exp >= eprec) {
        if (prec > digs.nd()) prec = digs.nd();
        fmtE(out, neg, digs, prec - 1, fmt == 'g' ? 'e' : 'E');
        return out;
      }
      // Example: 100 with prec 3 has d "1" and dp 3; prec is not above dp, so fmtF gets 0 fraction
      // digits and prints 100.
      if (prec > digs.dp) prec = digs.nd();
      fmtF(out, neg, digs, std::max(prec - digs.dp, 0));
      return out;
    }
    default:
      // An unknown format character gives "%" followed by that character, with no number.
      return std::string("%") + fmt;
  }
}

std::string formatG(double v) { return formatFloat(v, 'g', -1, 64); }
std::string formatFixed(double v, int prec) { return formatFloat(v, 'f', prec, 64); }
// 17 significant digits are always enough to read a double back unchanged.
std::string formatG17(double v) { return formatFloat(v, 'g', 17, 64); }

// ---------------------------------------------------------------------------------------------
// Number parsing

namespace {

Error bitSizeError(std::string_view fn, std::string_view s, int bitSize) {
  return Error("strconv." + std::string(fn) + ": parsing " + quote(s) + ": invalid bit size " +
               std::to_string(bitSize));
}

int lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or base prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lowerAscii(s[1]) == 'b' || lowerAscii(s[1]) == 'o' || lowerAscii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // An underscore must follow a digit or a base prefix: "_1" and "1__2" fail.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Any other character right after an underscore fails, as in "1_.5".
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore fails: "1_" gives false.
  return saw != '_';
}

// ParseUint's loop; on overflow reports errRange even if later bytes are not digits. Base 0
// reads Go's prefixes (0b, 0o, 0x, a leading 0 for octal) and underscores between digits.
Result<uint64_t> parseUintAs(std::string_view fn, std::string_view s, std::string_view shown, int base,
                             int bitSize) {
  if (s.empty()) return fail(numError(fn, shown, errSyntax));
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // The prefix counts only with at least one character after it; "0x" alone takes the octal
      // branch, where 'x' then fails as a digit.
      const int p = s.size() >= 3 ? lowerAscii(s[1]) : 0;
      if (p == 'b' || p == 'o' || p == 'x') {
        base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return fail(Error("strconv." + std::string(fn) + ": parsing " + quote(shown) + ": invalid base " +
                      std::to_string(base)));
  }
  if (bitSize == 0) bitSize = 64;
  if (bitSize < 0 || bitSize > 64) return fail(bitSizeError(fn, shown, bitSize));
  const auto ubase = static_cast<uint64_t>(base);
  // cutoff is the smallest n for which n * base exceeds 64 bits, so checking it before multiplying
  // keeps the product in range.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / ubase + 1;
  // bitSize limits the result: bitSize 8 gives a maximum of 255.
  const uint64_t maxVal = bitSize == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bitSize) - 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    uint64_t d;
    // Underscores are skipped here and checked once at the end, over the whole text including sign
    // and prefix.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (lowerAscii(c) >= 'a' && lowerAscii(c) <= 'z') {
      d = static_cast<uint64_t>(lowerAscii(c) - 'a' + 10);
    } else {
      return fail(numError(fn, shown, errSyntax));
    }
    // A digit must be below the base: '9' in base 8 or 'g' in base 16 is a syntax error.
    if (d >= ubase) return fail(numError(fn, shown, errSyntax));
    if (n >= cutoff) return fail(numError(fn, shown, errRange));
    n *= ubase;
    uint64_t n1 = n + d;
    // n1 < n catches wrap-around in the addition; n1 > maxVal enforces the bit size.
    if (n1 < n || n1 > maxVal) return fail(numError(fn, shown, errRange));
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return fail(numError(fn, shown, errSyntax));
  return n;
}

struct FloatSyntax {
  bool ok = false;
  bool neg = false;
  bool hex = false;
  bool nonZero = false;
  int dp = 0;     // decimal (or, for hex, binary) point position after the exponent
  size_t end = 0;  // bytes consumed
};

// strconv's readFloat: the syntax of a decimal or hex float, without computing its value.
FloatSyntax readFloat(std::string_view s) {
  FloatSyntax r;
  size_t i = 0;
  bool underscores = false;
  if (i >= s.size()) return r;
  if (s[i] == '+') {
    ++i;
  } else if (s[i] == '-') {
    r.neg = true;
    ++i;
  }
  char expChar = 'e';
  // The hex prefix counts only when something follows it, so "0x" alone is read as the digit 0
  // followed by a stray 'x'.
  if (i + 2 < s.size() && s[i] == '0' && lowerAscii(s[i + 1]) == 'x') {
    i += 2;
    expChar = 'p';
    r.hex = true;
  }
  bool sawDot = false, sawDigits = false;
  int nd = 0, dp = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawDot) break;
      sawDot = true;
      dp = nd;
      continue;
    }
    if (c >= '0' && c <= '9') {
      sawDigits = true;
      // Zeros before the first nonzero digit are not counted; after the point each one lowers dp,
      // while before the point the later dp = nd overrides them. Example: "0.05" ends with nd 1
      // and dp -1.
      if (c == '0' && nd == 0) {  // leading zeros
        --dp;
        continue;
      }
      ++nd;
      r.nonZero = r.nonZero || c != '0';
      continue;
    }
    if (r.hex && lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f') {
      sawDigits = true;
      ++nd;
      r.nonZero = true;
      continue;
    }
    break;
  }
  if (!sawDigits) return r;
  if (!sawDot) dp = nd;
  // Each hex digit holds four bits, so the point position is turned into bits before the binary p
  // exponent is added.
  if (r.hex) dp *= 4;
  if (i < s.size() && lowerAscii(s[i]) == expChar) {
    ++i;
    if (i >= s.size()) return r;
    int esign = 1;
    if (s[i] == '+') {
      ++i;
    } else if (s[i] == '-') {
      ++i;
      esign = -1;
    }
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return r;
    int e = 0;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      // Exponent digits are added only while the value is below 10000, so a huge exponent
      // saturates instead of overflowing int, and its other digits are still consumed.
      if (e < 10000) e = e * 10 + (s[i] - '0');
    }
    dp += e * esign;
  } else if (r.hex) {
    return r;  // a hex float needs its exponent
  }
  // As in integer parsing, underscores are judged over the whole consumed text, sign and prefix
  // included.
  if (underscores && !underscoreOK(s.substr(0, i))) return r;
  r.ok = true;
  r.dp = dp;
  r.end = i;
  return r;
}

// special() of strconv: inf, infinity (signed, any case) and nan (unsigned, any case).
bool parseSpecial(std::string_view s, double& out) {
  auto equalsIgnoreCase = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
  };
  double sign = 1;
  std::string_view rest = s;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    if (rest[0] == '-') sign = -1;
    rest.remove_prefix(1);
  } else if (equalsIgnoreCase(rest, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (equalsIgnoreCase(rest, "inf") || equalsIgnoreCase(rest, "infinity")) {
    out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

}  // namespace

Result<uint64_t> parseUint(std::string_view s, int bitSize) {
  return parseUintAs("ParseUint", s, s, 10, bitSize);
}

Result<int64_t> parseInt(std::string_view s, int bitSize) { return parseIntBase(s, 10, bitSize); }

Result<int64_t> parseIntBase(std::string_view s, int base, int bitSize) {
  constexpr std::string_view fn = "ParseInt";
  if (s.empty()) return fail(numError(fn, s, errSyntax));
  std::string_view digits = s;
  bool neg = false;
  if (s[0] == '+') {
    digits.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    digits.remove_prefix(1);
  }
  if (bitSize == 0) bitSize = 64;
  auto un = parseUintAs(fn, digits, s, base, bitSize);
  if (!un) {
    // Range errors are rebuilt so the returned error wraps errRange itself.
    if (!is(un.error(), errRange)) return fail(un.error());
    return fail(numError(fn, s, errRange));
  }
  // cutoff = 2^(bitSize - 1): positive values must stay below it, negative ones may reach it, so
  // bitSize 8 allows 127 and -128.
  const uint64_t cutoff = uint64_t{1} << (bitSize - 1);
  if (!neg && *un >= cutoff) return fail(numError(fn, s, errRange));
  if (neg && *un > cutoff) return fail(numError(fn, s, errRange));
  // 0 - *un in unsigned arithmetic gives the two's-complement bits of the negative value; for 2^63
  // the result is the smallest int64.
  if (neg) return static_cast<int64_t>(0 - *un);
  return static_cast<int64_t>(*un);
}

Result<double> parseFloat(std::string_view s) {
  constexpr std::string_view fn = "ParseFloat";
  double special;
  if (parseSpecial(s, special)) return special;
  FloatSyntax syn = readFloat(s);
  // The syntax check must consume the whole input, so trailing text such as "1.5x" is a syntax
  // error.
  if (!syn.ok || syn.end != s.size()) return fail(numError(fn, s, errSyntax));

  // Hand std::from_chars the number without sign, base prefix and underscores.
  std::string body;
  body.reserve(s.size());
  std::string_view rest = s;
  // rest is not empty here, because readFloat requires at least one digit.
  if (rest[0] == '+' || rest[0] == '-') rest.remove_prefix(1);
  if (syn.hex) rest.remove_prefix(2);
  for (char c : rest)
    if (c != '_') body += c;
  double value = 0;
  // from_chars takes no leading '+', no 0x prefix and no underscores, which is why body drops
  // them; the sign is applied at the end.
  auto res = std::from_chars(body.data(), body.data() + body.size(), value,
                             syn.hex ? std::chars_format::hex : std::chars_format::general);
  if (res.ptr != body.data() + body.size() && res.ec == std::errc()) {
    return fail(numError(fn, s, errSyntax));
  }
  // out_of_range covers both overflow and underflow: a nonzero mantissa with a positive point
  // position counts as too large ("1e400"), anything else as too small and gives 0 ("1e-400").
  if (res.ec == std::errc::result_out_of_range) {
    if (syn.nonZero && syn.dp > 0) {
      return fail(numError(fn, s, errRange));
    }
    value = 0;  // too small: rounds to zero
  } else if (res.ec != std::errc()) {
    return fail(numError(fn, s, errSyntax));
  }
  return syn.neg ? -value : value;
}

Result<bool> parseBool(std::string_view s) {
  // Only these exact spellings are accepted; mixed case such as "tRUE" is a syntax error.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return fail(numError("ParseBool", s, errSyntax));
}

// ---------------------------------------------------------------------------------------------
// Durations

Result<Duration> parseDuration(std::string_view orig) {
  // 2^63 is one past the largest int64 but is the magnitude of the smallest, so totals may reach
  // it; only a non-negative total is held to limit - 1 at the end.
  constexpr uint64_t limit = uint64_t{1} << 63;
  auto invalid = [&] { return fail(Error("time: invalid duration " + timeQuote(orig))); };
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", signed or not, needs no unit; every other number does.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checking before and after the multiply-add keeps v within 64 bits.
      if (v > limit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > limit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t k = 0;
      for (; k < s.size() && isDigit(s[k]); ++k) {
        if (overflow) continue;
        // Once another digit would overflow, fraction digits are read but ignored, and scale stays
        // at the power of ten for the digits kept.
        if (f > (limit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[k] - '0');
        if (y > limit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    // A number needs digits before or after the point: "." and ".s" are invalid, while "1.s" and
    // ".5s" pass this check.
    if (!pre && !post) return invalid();
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return fail(Error("time: missing unit in duration " + timeQuote(orig)));
    // The unit runs up to the next digit or point, so "1h30m" reads unit "h" and the loop then
    // starts on "30m".
    std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unitName == "ns") {
      unit = 1;
    } else if (unitName == "us" || unitName == "\xC2\xB5s" || unitName == "\xCE\xBCs") {
      unit = 1000;
    } else if (unitName == "ms") {
      unit = 1000000;
    } else if (unitName == "s") {
      unit = 1000000000;
    } else if (unitName == "m") {
      unit = 60000000000;
    } else if (unitName == "h") {
      unit = 3600000000000;
    } else {
      return fail(Error("time: unknown unit " + timeQuote(unitName) + " in duration " + timeQuote(orig)));
    }
    // v * unit must stay within 2^63 nanoseconds, about 292 years.
    if (v > limit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double is exact enough here: f * unit / scale is at most 3.6e12 (one hour in ns).
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > limit) return invalid();
    }
    d += v;
    if (d > limit) return invalid();
  }
  // A negative total may reach 2^63, which unsigned negation turns into the smallest int64.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > limit - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

std::string formatDuration(Duration dur) {
  int64_t d = dur.count();
  uint64_t u = static_cast<uint64_t>(d);
  const bool neg = d < 0;
  // Unsigned negation makes the magnitude of the smallest int64, 2^63, representable.
  if (neg) u = 0 - u;
  // Characters are written backwards from the end of buf, and w marks the first one written.
  char buf[32];
  size_t w = sizeof(buf);
  // Writes v / 10^prec's fraction (without trailing zeros or a lone dot); returns the quotient.
  auto frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      auto digit = static_cast<char>(v % 10);
      // Trailing zeros are skipped until the first nonzero digit. Example: 1500000 ns with prec 6
      // writes .5 and returns 1, giving "1.5ms".
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto integer = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  if (u < 1000000000) {
    // Under a second: the largest unit that fits, like "1.2ms".
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = frac(u, prec);
    integer(u);
  } else {
    buf[--w] = 's';
    // From one second up, the nine nanosecond digits form the fraction of the seconds, then whole
    // seconds, minutes and hours follow. Example: 5400 s prints as 1h30m0s.
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

// ---------------------------------------------------------------------------------------------
// Times

namespace {

// The layout named in parse error messages.
constexpr std::string_view rfc3339Layout = "2006-01-02T15:04:05Z07:00";

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Shifts the year to start in March, so the leap day falls at its end; January and February
  // count as months of the previous year.
  y -= m <= 2;
  // An era is a 400-year cycle of 146097 days; subtracting 399 makes the division round down for
  // negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The offset makes 1970-01-01 map to 0: that date gives era 4 and doe 135080, and 4 * 146097 +
  // 135080 = 719468.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Year of the era from the day of the era, taking out the leap days that fall every 4, 100 and
  // 400 years.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Months 1 and 2 come from the end of the shifted year, so they belong to the next calendar
  // year, hence + (m <= 2).
  return {yoe + era * 400 + (m <= 2), m, d};
}

int daysIn(int month, int64_t year) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap years: divisible by 4, except centuries not divisible by 400, so February 1900
  // has 28 days and February 2000 has 29.
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return days[month - 1];
}

// The minus sign goes before the zero padding: -5 at width 4 gives -0005.
void appendPadded(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<size_t>(width) - digits.size(), '0');
  out += digits;
}

std::string formatRFC3339With(WallTime t, bool utc, bool nanos) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  // Division truncates toward zero, so a negative remainder is moved into [0, 1e9) by borrowing
  // one second.
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  int64_t offset = 0;
  if (!utc) {
    auto tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    // tm_gmtoff is the local offset east of UTC in seconds at that instant; if localtime_r fails
    // the offset stays 0 and the time is written as UTC with Z.
    if (localtime_r(&tt, &tm) != nullptr) offset = tm.tm_gmtoff;
  }
  const int64_t local = secs + offset;
  int64_t days = local / 86400;
  // The same borrowing as for nanoseconds keeps the second of the day in [0, 86400) for times
  // before 1970.
  int64_t sod = local % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  const Civil c = civilFromDays(days);
  std::string out;
  out.reserve(36);
  appendPadded(out, c.year, 4);
  out += '-';
  appendPadded(out, c.month, 2);
  out += '-';
  appendPadded(out, c.day, 2);
  out += 'T';
  appendPadded(out, sod / 3600, 2);
  out += ':';
  appendPadded(out, sod / 60 % 60, 2);
  out += ':';
  appendPadded(out, sod % 60, 2);
  if (nanos && frac != 0) {
    std::string f = std::to_string(frac);
    // The fraction is padded to nine digits and then loses its trailing zeros: 5000000 ns becomes
    // .005.
    f.insert(0, 9 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  // Any zero offset is written as Z, whether utc was asked for or the local zone is at UTC.
  if (offset == 0) {
    out += 'Z';
  } else {
    int64_t zone = offset / 60;  // minutes; seconds of an offset are not shown
    if (zone < 0) {
      out += '-';
      zone = -zone;
    } else {
      out += '+';
    }
    appendPadded(out, zone / 60, 2);
    out += ':';
    appendPadded(out, zone % 60, 2);
  }
  return out;
}

bool isDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// getnum of the time package: one or two digits (exactly two when fixed).
bool getNum(std::string_view& s, bool fixed, int& out) {
  if (!isDigitAt(s, 0)) return false;
  if (!isDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

}  // namespace

std::string formatRFC3339Nano(WallTime t, bool utc) { return formatRFC3339With(t, utc, true); }
std::string formatRFC3339(WallTime t, bool utc) { return formatRFC3339With(t, utc, false); }

Result<WallTime> parseRFC3339(std::string_view input) {
  // "cannot parse" errors name the layout element and the text left at that point.
  auto cannotParse = [&](std::string_view valueElem, std::string_view layoutElem) {
    return fail(Error("parsing time " + timeQuote(input) + " as " + timeQuote(rfc3339Layout) +
                      ": cannot parse " + timeQuote(valueElem) + " as " + timeQuote(layoutElem)));
  };
  auto outOfRange = [&](std::string_view what) {
    return fail(Error("parsing time " + timeQuote(input) + ": " + std::string(what) + " out of range"));
  };
  std::string_view v = input;
  auto skip = [&](char c) {
    if (v.empty() || v[0] != c) return false;
    v.remove_prefix(1);
    return true;
  };

  // Year: four characters, all digits.
  if (v.size() < 4 || !isDigitAt(v, 0)) return cannotParse(v, "2006");
  int64_t year = 0;
  // A non-digit among the four characters reports the whole remaining text against 2006.
  for (size_t i = 0; i < 4; ++i) {
    if (!isDigitAt(v, i)) return cannotParse(v, "2006");
    year = year * 10 + (v[i] - '0');
  }
  v.remove_prefix(4);

  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!skip('-')) return cannotParse(v, "-");
  std::string_view hold = v;
  // hold keeps the text from before getNum consumed any of it, so the error shows the field that
  // failed.
  if (!getNum(v, true, month)) return cannotParse(hold, "01");
  // The month is range-checked at once, but the day only after the zone, once month and year are
  // known to daysIn.
  if (month <= 0 || month > 12) return outOfRange("month");
  if (!skip('-')) return cannotParse(v, "-");
  hold = v;
  if (!getNum(v, true, day)) return cannotParse(hold, "02");
  if (!skip('T')) return cannotParse(v, "T");
  hold = v;
  // Only the hour may have a single digit (fixed is false), so "T9:00:00" reads hour 9.
  if (!getNum(v, false, hour)) return cannotParse(hold, "15");
  if (hour >= 24) return outOfRange("hour");
  if (!skip(':')) return cannotParse(v, ":");
  hold = v;
  if (!getNum(v, true, minute)) return cannotParse(hold, "04");
  if (minute >= 60) return outOfRange("minute");
  if (!skip(':')) return cannotParse(v, ":");
  hold = v;
  if (!getNum(v, true, second)) return cannotParse(hold, "05");
  if (second >= 60) return outOfRange("second");

  // A fraction of a second ("." or ","), digits past the ninth ignored.
  int64_t nsec = 0;
  // A separator with no digit after it is not a fraction; it is left for the zone check, which
  // then fails.
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && isDigitAt(v, 1)) {
    size_t n = 2;
    while (isDigitAt(v, n)) ++n;
    // n is one past the last digit; used stops the read after nine fraction digits, and the second
    // loop scales a shorter fraction up. Example: ".5" gives n 2, one digit read, then eight
    // multiplications by 10, so 500000000 ns.
    size_t used = std::min<size_t>(n, 10);
    for (size_t i = 1; i < used; ++i) nsec = nsec * 10 + (v[i] - '0');
    for (size_t i = used; i < 10; ++i) nsec *= 10;
    v.remove_prefix(n);
  }

  // Zone: "Z" or ±hh:mm.
  int64_t zoneOffset = 0;
  hold = v;
  if (!v.empty() && v[0] == 'Z') {
    v.remove_prefix(1);
  } else {
    // A numeric zone is exactly six characters: sign, two hour digits, colon, two minute digits.
    if (v.size() < 6 || v[3] != ':') return cannotParse(hold, "Z07:00");
    std::string_view hh = v.substr(1, 2), mm = v.substr(4, 2);
    int zh = 0, zm = 0;
    // zh and zm stay 0 when their getNum fails, so the range checks below see only parsed values.
    bool ok = getNum(hh, true, zh) && getNum(mm, true, zm);
    char sign = v[0];
    v.remove_prefix(6);
    // Range first: "+25:xx" reports the hour even when the minutes are not digits.
    if (zm > 60) return outOfRange("time zone offset minute");
    if (zh > 24) return outOfRange("time zone offset hour");
    if (!ok || (sign != '+' && sign != '-')) return cannotParse(hold, "Z07:00");
    // Example: +05:30 gives (5 * 60 + 30) * 60 = 19800 seconds, subtracted below to get UTC.
    zoneOffset = (zh * 60 + zm) * 60;
    if (sign == '-') zoneOffset = -zoneOffset;
  }
  if (!v.empty()) {
    return fail(Error("parsing time " + timeQuote(input) + ": extra text: " + timeQuote(v)));
  }
  // Checked last, after the syntax: day 30 of February fails here as out of range, and the 29th
  // passes only in leap years.
  if (day < 1 || day > daysIn(month, year)) return outOfRange("day");

  // Local seconds minus the zone offset give seconds since the epoch in UTC.
  const int64_t secs = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - zoneOffset;
  int64_t ns = 0;
  // Checked arithmetic: int64 nanoseconds reach only about 292 years from 1970, and anything
  // beyond is reported as time out of range.
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &ns) || __builtin_add_overflow(ns, nsec, &ns)) {
    return outOfRange("time");
  }
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns)));
}

// ---------------------------------------------------------------------------------------------
// URLs and headers

namespace {

enum class Escape { pathSegment, queryComponent };

// Unreserved characters are never escaped. Of the reserved ones, a path segment escapes only /, ;,
// , and ?, while a query component escapes them all; every other byte, non-ASCII ones included, is
// escaped.
bool shouldEscape(unsigned char c, Escape mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      if (mode == Escape::pathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

std::string escape(std::string_view s, Escape mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // In a query a space becomes +; in a path it falls through to %20.
    if (c == ' ' && mode == Escape::queryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      out += '%';
      out += upperHex[c >> 4];
      // Each byte gets upper-case hex: a byte 0xE9 becomes %E9.
      out += upperHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s, Escape mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // A percent needs two hex digits after it; the error quotes up to three bytes starting at
      // the percent.
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        return fail(Error("invalid URL escape " + quote(s.substr(i, 3))));
      }
      // The decoded byte may have any value, including bytes that are not valid UTF-8.
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 3;
    } else if (s[i] == '+' && mode == Escape::queryComponent) {
      out += ' ';
      ++i;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// A token character of an HTTP header name.
bool validHeaderFieldByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Token characters other than letters and digits; any other byte, such as a space or a colon,
  // makes canonicalHeaderKey return the key unchanged.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string pathEscape(std::string_view s) { return escape(s, Escape::pathSegment); }
std::string queryEscape(std::string_view s) { return escape(s, Escape::queryComponent); }
Result<std::string> pathUnescape(std::string_view s) { return unescape(s, Escape::pathSegment); }
Result<std::string> queryUnescape(std::string_view s) { return unescape(s, Escape::queryComponent); }

std::string canonicalHeaderKey(std::string_view s) {
  // A key with any byte outside the token set is returned exactly as given.
  for (char c : s)
    if (!validHeaderFieldByte(static_cast<unsigned char>(c))) return std::string(s);
  std::string out(s);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
    // The first letter and each letter after a hyphen become upper case and all others lower case,
    // so "content-TYPE" becomes "Content-Type".
    upper = c == '-';
  }
  return out;
}

}  // namespace talmyr::core::text
