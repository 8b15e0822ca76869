// Text helpers with the exact behaviour of Go's standard library (strings, unicode, utf8,
// strconv, time, net/url, net/textproto): the node's messages, logs and wire texts were
// defined in those terms, so edge cases, spellings and error texts match Go byte for byte.
// Strings are UTF-8 byte strings; an invalid byte decodes as U+FFFD with length 1, as in Go.
// Everything here is a pure function of its arguments (formatRFC3339* with utc = false also
// reads the local time zone) and is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace talmyr::core::text {

// Causes inside number parsing errors (strconv.ErrSyntax / strconv.ErrRange); test with is().
inline const Error errSyntax{"invalid syntax"};
inline const Error errRange{"value out of range"};

inline constexpr char32_t runeError = 0xFFFD;

// --- UTF-8 (unicode/utf8) ---
struct DecodedRune {
  char32_t rune;
  size_t len;  // 0 at the end of s; 1 for an invalid byte (rune is then runeError)
};
DecodedRune decodeRune(std::string_view s, size_t pos = 0);
bool validUtf8(std::string_view s);
// Appends r encoded; surrogates and values above U+10FFFF append U+FFFD.
void appendRune(std::string& out, char32_t r);
size_t runeCount(std::string_view s);  // an invalid byte counts as one rune
// The first n runes of s (an invalid byte counts as one), as a view into s.
std::string_view truncateRunes(std::string_view s, size_t n);
// The longest prefix of s of at most n bytes that does not end inside a UTF-8 sequence (an
// invalid byte counts as a whole rune), as a view into s.
std::string_view truncateBytes(std::string_view s, size_t n);
// The runes of s other than controls (isControl), at most maxRunes of them (counted over the
// kept ones), each invalid byte written as U+FFFD.
std::string stripControls(std::string_view s, size_t maxRunes);
// s trimmed, then stripControls, then trimmed again: one line of at most maxRunes runes.
std::string cleanControls(std::string_view s, size_t maxRunes);

// --- Classes and trimming (unicode, strings) ---
bool isSpace(char32_t r);  // unicode.IsSpace
bool isPrint(char32_t r);  // unicode.IsPrint: letters, marks, numbers, punctuation, symbols, ' '
bool isLetter(char32_t r);   // unicode.IsLetter: general category L
bool isDigit(char32_t r);    // unicode.IsDigit: general category Nd
bool isControl(char32_t r);  // unicode.IsControl: U+0000-U+001F and U+007F-U+009F
// The trims return views into s (keep s alive).
std::string_view trimSpace(std::string_view s);
std::string_view trim(std::string_view s, std::string_view cutset);  // cutset: a set of runes
std::string_view trimLeft(std::string_view s, std::string_view cutset);
std::string_view trimRight(std::string_view s, std::string_view cutset);
std::string_view trimPrefix(std::string_view s, std::string_view prefix);
std::string_view trimSuffix(std::string_view s, std::string_view suffix);
// strings.SplitN: n > 0 at most n parts (the last is the rest), n == 0 none, n < 0 all;
// an empty sep splits after each UTF-8 sequence.
std::vector<std::string> splitN(std::string_view s, std::string_view sep, int n);
std::vector<std::string> fields(std::string_view s);  // split around runs of isSpace
// The first value that is not blank, trimmed; empty when all are blank.
std::string firstNonBlank(std::initializer_list<std::string_view> values);

// --- Case (simple one-to-one Unicode mappings) ---
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // equal under simple case folding
// Equal when A-Z and a-z are taken for one another and nothing else: any other byte, one of a
// multi-byte sequence included, matches only itself. For protocol tokens and host names, which
// are ASCII and compared without Unicode folding.
bool equalFoldASCII(std::string_view a, std::string_view b);

// strconv.Quote: a double-quoted Go string literal.
std::string quote(std::string_view s);

// --- Numbers (strconv) ---
// fmt: 'e', 'E', 'f', 'g' or 'G' (anything else gives "%" + fmt); prec -1 = the fewest digits
// that read back to the same value; bitSize 32 rounds v to float first, anything else is 64.
std::string formatFloat(double v, char fmt, int prec, int bitSize = 64);
std::string formatG(double v);                 // %v of a float64
std::string formatFixed(double v, int prec);   // %.<prec>f
std::string formatG17(double v);               // %.17g

// Base 10 with an optional sign; bitSize 0 means 64. Errors read like
// `strconv.ParseInt: parsing "x": invalid syntax` and wrap errSyntax or errRange.
Result<int64_t> parseInt(std::string_view s, int bitSize = 64);
// strconv.ParseInt with a base (2 to 36, or 0: the prefixes 0b, 0o, 0x or a leading 0 for
// octal, and underscores between digits, as Go's integer literals).
Result<int64_t> parseIntBase(std::string_view s, int base, int bitSize = 64);
Result<uint64_t> parseUint(std::string_view s, int bitSize = 64);
// Go's float syntax (underscores between digits, hex floats, inf/infinity/nan). Values too
// large fail with errRange; values too small read as zero.
Result<double> parseFloat(std::string_view s);
Result<bool> parseBool(std::string_view s);  // 1 t T TRUE true True / 0 f F FALSE false False

// --- Durations and times (time) ---
Result<Duration> parseDuration(std::string_view s);  // "1h30m", "1.5s", "-2m", "0"
std::string formatDuration(Duration d);              // "1h30m0s", "250ms", "0s"
// "2006-01-02T15:04:05.999999999Z07:00": fraction without trailing zeros; "Z" for a zero
// offset, else the local offset ("+02:00") unless utc.
std::string formatRFC3339Nano(WallTime t, bool utc);
std::string formatRFC3339(WallTime t, bool utc);  // whole seconds
// time.Parse(time.RFC3339, s); a fraction of a second is accepted.
Result<WallTime> parseRFC3339(std::string_view s);

// --- URLs and headers (net/url, net/textproto) ---
std::string pathEscape(std::string_view s);   // one path segment: "/" -> %2F, " " -> %20
std::string queryEscape(std::string_view s);  // " " -> "+"
Result<std::string> pathUnescape(std::string_view s);
Result<std::string> queryUnescape(std::string_view s);  // "+" -> " "
// "x-node-token" -> "X-Node-Token"; a key with a byte outside the token set is unchanged.
std::string canonicalHeaderKey(std::string_view s);

}  // namespace talmyr::core::text
