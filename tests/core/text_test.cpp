/*
 * Exercises the UTF-8, character-class, trimming, splitting, case, quoting, number, duration,
 * time, URL-escaping and header-key helpers through table-driven gtest cases. Most tests build a
 * local array of inputs and expected outputs and loop over it, and many attach quote() of the
 * input to failures so that invalid bytes print escaped. Error paths are checked in two ways: by
 * exact message text through errorText, and by category through is() with errSyntax or errRange.
 * Several tests round-trip a value: formatted floats, durations and times are parsed back and must
 * equal the original. The time tests switch the process's TZ with the LocalZone guard, which
 * restores it when its scope ends.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

using namespace talmyr::core;
using namespace talmyr::core::text;
using namespace std::chrono_literals;

namespace {

// Turns a Result into text that can be compared with an expected message. A successful result
// gives the placeholder "<no error>", so a case that wrongly succeeds fails as a visible string
// mismatch.
template <class T>
std::string errorText(const Result<T>& r) {
  return r ? std::string("<no error>") : r.error().text();
}

using Strings = std::vector<std::string>;

// --- UTF-8 -----------------------------------------------------------------------------------

TEST(TextUtf8, DecodeRuneAcceptsOnlyShortestValidForms) {
  // One decode expectation: the code point decodeRune should report and the number of bytes it
  // consumes.
  struct Case {
    std::string_view in;
    char32_t rune;
    size_t len;
  };
  // Valid forms consume their full length. Every invalid start consumes exactly one byte and
  // yields runeError, whether it is overlong, a surrogate, out of range, truncated or has a bad
  // continuation byte. A caller stepping by len therefore moves past a bad byte. The empty input
  // is the only case with len 0.
  const Case cases[] = {
      {"", runeError, 0},
      {"a", 'a', 1},
      {"\xc2\xa9", 0xA9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // a real U+FFFD is three bytes long
      // Invalid: one byte each.
      {"\x80", runeError, 1},
      {"\xc0\x80", runeError, 1},          // overlong NUL
      {"\xc1\xbf", runeError, 1},          // overlong
      {"\xe0\x80\x80", runeError, 1},      // overlong
      {"\xed\xa0\x80", runeError, 1},      // surrogate
      {"\xf4\x90\x80\x80", runeError, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", runeError, 1},
      {"\xe2\x82", runeError, 1},          // truncated
      {"\xf0\x9f\x98", runeError, 1},
      {"\xe2\x28\xa1", runeError, 1},      // bad continuation
  };
  for (const auto& c : cases) {
    DecodedRune d = decodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << quote(c.in);
    EXPECT_EQ(d.len, c.len) << quote(c.in);
  }
  // The second argument is a byte offset: starting at 1 skips 'a' and decodes the three-byte euro
  // sign.
  DecodedRune mid = decodeRune("a\xe2\x82\xac", 1);
  EXPECT_EQ(mid.rune, 0x20ACu);
  EXPECT_EQ(mid.len, 3u);
  // An offset equal to the length is the end of input, reported as len 0 like the empty string.
  EXPECT_EQ(decodeRune("ab", 2).len, 0u);
}

TEST(TextUtf8, ValidCountAndAppend) {
  // validUtf8 rejects encoded surrogates and overlong forms, matching decodeRune.
  EXPECT_TRUE(validUtf8(""));
  EXPECT_TRUE(validUtf8("h\xc3\xa9llo \xef\xbf\xbd"));
  EXPECT_FALSE(validUtf8("abc\xff"));
  EXPECT_FALSE(validUtf8("\xed\xa0\x80"));
  EXPECT_FALSE(validUtf8("\xc0\x80"));

  EXPECT_EQ(runeCount("h\xc3\xa9llo"), 5u);
  // "\xe2\x82" is a three-byte lead followed by one continuation, which is not a complete
  // sequence. Each byte therefore counts as one rune, giving 2.
  EXPECT_EQ(runeCount("\xe2\x82"), 2u);  // each stray byte is one rune
  EXPECT_EQ(runeCount(""), 0u);

  std::string out;
  // The surrogate 0xD800 and 0x110000, past the last code point, cannot be encoded. appendRune
  // writes the three-byte U+FFFD for each, so the expected string ends with two such sequences.
  for (char32_t r : {char32_t{'A'}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}, char32_t{0xD800},
                     char32_t{0x110000}}) {
    appendRune(out, r);
  }
  EXPECT_EQ(out, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd");
}

// --- Classes, trimming, splitting ------------------------------------------------------------

TEST(TextClasses, IsSpaceAndIsPrint) {
  // Whitespace covers tab through carriage return and space, plus the Unicode space separators,
  // line and paragraph separators, NBSP U+00A0 and NEL U+0085.
  for (char32_t r : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au,
                     0x2028u, 0x2029u, 0x202Fu, 0x205Fu, 0x3000u}) {
    EXPECT_TRUE(isSpace(r)) << std::hex << uint32_t{r};
  }
  // NUL, 0x1C, U+180E, zero-width space, zero-width non-joiner and U+FEFF are all outside isSpace.
  for (char32_t r : {0x00u, 0x1Cu, 0x41u, 0x180Eu, 0x200Bu, 0xFEFFu, 0x200Cu}) {
    EXPECT_FALSE(isSpace(r)) << std::hex << uint32_t{r};
  }
  // Printable runs include combining marks, U+FFFD and supplementary-plane characters.
  for (char32_t r : {0x20u, 0x41u, 0x7Eu, 0xA1u, 0x300u /* combining */, 0x263Au, 0xFFFDu, 0x1F600u,
                     0x20000u /* CJK ext B */}) {
    EXPECT_TRUE(isPrint(r)) << std::hex << uint32_t{r};
  }
  // Excluded: controls, NBSP, soft hyphen, unassigned U+0378, separators, private use, U+FEFF, tag
  // characters and anything past U+10FFFF. Every space other than U+0020 therefore fails isPrint.
  for (char32_t r : {0x00u, 0x09u, 0x7Fu, 0x85u, 0xA0u, 0xADu, 0x378u /* unassigned */, 0x2028u, 0x3000u,
                     0xE000u /* private use */, 0xFEFFu, 0xE0001u, 0x110000u}) {
    EXPECT_FALSE(isPrint(r)) << std::hex << uint32_t{r};
  }
}

TEST(TextClasses, LetterDigitControl) {
  // Letters of several scripts, and characters that look like letters or digits but are not.
  for (char32_t r : {U'a', U'Z', U'\u00e9', U'\u00aa', U'\u03a9', U'\u0416', U'\u05d0', U'\u4e2d', U'\u02b0',
                     U'\U00020000'}) {
    EXPECT_TRUE(isLetter(r)) << std::hex << uint32_t{r};
  }
  // Digits, punctuation, superscript two, a combining mark, a Roman numeral, an emoji and an
  // unassigned code point are not letters.
  for (char32_t r : {U'0', U'_', U'-', U' ', U'\u00b2', U'\u0300', U'\u2160', U'\U0001F600', U'\u0378'}) {
    EXPECT_FALSE(isLetter(r)) << std::hex << uint32_t{r};
  }
  // Decimal digits only: superscripts and Roman numerals are numbers but not digits.
  for (char32_t r : {U'0', U'9', U'\u0660', U'\u0966', U'\uff10', U'\U0001D7CE'}) {
    EXPECT_TRUE(isDigit(r)) << std::hex << uint32_t{r};
  }
  for (char32_t r : {U'a', U'\u00b2', U'\u2160', U'\u00bd'}) {
    EXPECT_FALSE(isDigit(r)) << std::hex << uint32_t{r};
  }
  // Controls are C0 0x00–0x1F, DEL and C1 0x80–0x9F. Space, NBSP and zero-width space are not
  // controls.
  for (char32_t r : {0x00u, 0x1Fu, 0x7Fu, 0x85u, 0x9Fu}) EXPECT_TRUE(isControl(r)) << std::hex << uint32_t{r};
  for (char32_t r : {0x20u, 0x7Eu, 0xA0u, 0x200Bu}) EXPECT_FALSE(isControl(r)) << std::hex << uint32_t{r};
}

TEST(TextRunes, TruncateAndStripControls) {
  // truncateRunes counts runes, not bytes: a limit of 2 keeps "h" and the two-byte é.
  EXPECT_EQ(truncateRunes("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(truncateRunes("h\u00e9llo", 0), "");
  EXPECT_EQ(truncateRunes("ab", 5), "ab");
  EXPECT_EQ(truncateRunes("a\xff" "b", 2), "a\xff");  // an invalid byte is one rune, kept as it is

  // A byte limit never ends inside a character: a sequence that does not fit goes whole.
  struct Cut {
    const char* name;
    std::string_view s;
    size_t n;
    std::string_view want;
  };
  const Cut cuts[] = {
      {"fits", "ab", 5, "ab"},
      {"at a boundary", "a\u20acb", 4, "a\u20ac"},
      {"inside a three-byte character", "a\u20acb", 3, "a"},
      {"inside a four-byte character", "\U0001F600x", 3, ""},
      {"after its first byte", "a\u20ac", 2, "a"},
      {"invalid bytes are whole runes", "ab\x80\x80", 3, "ab\x80"},
      {"a lead byte cut short is invalid", "a\xe2\x82", 2, "a\xe2"},
      {"zero", "\u00e9", 0, ""},
  };
  // truncateBytes keeps the longest prefix within n bytes that ends on a sequence boundary. For
  // "a€b" with n=3, 'a' uses one byte and the euro sign needs three more, four in total, so only
  // "a" remains.
  for (const auto& c : cuts) EXPECT_EQ(truncateBytes(c.s, c.n), c.want) << c.name;

  // Controls (C0, DEL, C1) are dropped before counting; invalid bytes become U+FFFD.
  EXPECT_EQ(stripControls("a\tb\x7f\u0085c", 10), "abc");
  // The limit counts runes kept after controls are removed: \x01 and \x02 vanish, then two runes
  // of "abc" survive.
  EXPECT_EQ(stripControls("\x01\x02" "abc", 2), "ab");
  // A stray byte becomes the three-byte U+FFFD, so the output can be longer in bytes than the
  // input.
  EXPECT_EQ(stripControls("x\xffy", 10), "x\ufffdy");
  EXPECT_EQ(stripControls("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
  EXPECT_EQ(stripControls("abc", 0), "");

  // Trimmed before the count and after the cut, so a blank cut off the end of the kept runes goes.
  EXPECT_EQ(cleanControls("  a\nb  c ", 3), "ab");
  // In the case above, "  a\nb  c " trims to "a\nb  c" and strips to "ab  c". Three runes, "ab ",
  // are kept, and the final trim drops the blank, giving "ab". Here, blanks and a control leave
  // nothing.
  EXPECT_EQ(cleanControls(" \t\x01 ", 8), "");
  EXPECT_EQ(cleanControls("x\xff", 8), "x\ufffd");
  EXPECT_EQ(cleanControls("abc", 0), "");
}

TEST(TextTrim, TrimSpace) {
  // trimSpace removes isSpace runes from both ends. A zero-width space, a stray byte or a
  // truncated sequence is not space and stops the trimming.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\r\n ", ""},
      {" \t hello world \n", "hello world"},
      {"\xe3\x80\x80x\xe2\x80\xa8\xc2\x85", "x"},       // U+3000, U+2028, U+0085
      {"\xc2\xa0x\xc2\xa0", "x"},                       // NBSP is space
      {"\xe2\x80\x8b x", "\xe2\x80\x8b x"},             // zero-width space is not
      {"\xff x \xff", "\xff x \xff"},                   // stray bytes are not space
      {" a\xe2\x80 ", "a\xe2\x80"},                     // truncated sequence at the end stays
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << quote(in);
}

TEST(TextTrim, CutsetsAndAffixes) {
  // Each case gives the results of trim, trimLeft and trimRight for the same cutset.
  struct Case {
    std::string_view s, cutset, both, left, right;
  };
  // The cutset is a set of runes, not a prefix: "abba" with cutset "ab" trims to nothing, and an
  // empty cutset removes nothing. Stray bytes decode as U+FFFD, so they match only when U+FFFD is
  // in the cutset.
  const Case cases[] = {
      {"  abc  ", " ", "abc", "abc  ", "  abc"},
      {"abba", "ab", "", "", ""},
      {"xabcx", "", "xabcx", "xabcx", "xabcx"},
      {"\xe2\x98\xba" "abc\xe2\x98\xbb", "\xe2\x98\xbb\xe2\x98\xba", "abc", "abc\xe2\x98\xbb", "\xe2\x98\xba" "abc"},
      // A U+FFFD in the cutset also removes stray bytes, which decode as U+FFFD.
      {"\xff" "abc\xef\xbf\xbd", "\xef\xbf\xbd", "abc", "abc\xef\xbf\xbd", "\xff" "abc"},
      {"\xff" "abc", "a", "\xff" "abc", "\xff" "abc", "\xff" "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.s, c.cutset), c.both) << quote(c.s) << " " << quote(c.cutset);
    EXPECT_EQ(trimLeft(c.s, c.cutset), c.left) << quote(c.s) << " " << quote(c.cutset);
    EXPECT_EQ(trimRight(c.s, c.cutset), c.right) << quote(c.s) << " " << quote(c.cutset);
  }
  // trimPrefix and trimSuffix remove the affix at most once and return the input unchanged when it
  // does not match. "gz" is shorter than ".gz", so it stays.
  EXPECT_EQ(trimPrefix("v1.2.3", "v"), "1.2.3");
  EXPECT_EQ(trimPrefix("1.2.3", "v"), "1.2.3");
  EXPECT_EQ(trimPrefix("vv", "vv"), "");
  EXPECT_EQ(trimSuffix("file.tar.gz", ".gz"), "file.tar");
  EXPECT_EQ(trimSuffix("file.gz.gz", ".gz"), "file.gz");  // only once
  EXPECT_EQ(trimSuffix("gz", ".gz"), "gz");
}

TEST(TextSplit, SplitN) {
  struct Case {
    std::string_view s, sep;
    // Negative n means all parts and zero gives no parts. A positive n caps the count, with the
    // last part holding the rest unsplit.
    int n;
    Strings want;
  };
  // Empty fields are kept, including a trailing one after the final comma. An empty input yields
  // one empty part unless the separator is also empty. For "aa" in "aaa", the first match covers
  // bytes 0–1, leaving "" before it and "a" after.
  const Case cases[] = {
      {"a,b,c", ",", -1, {"a", "b", "c"}},
      {"a,b,c", ",", 2, {"a", "b,c"}},
      {"a,b,c", ",", 1, {"a,b,c"}},
      {"a,b,c", ",", 0, {}},
      {"a,b,c", ",", 10, {"a", "b", "c"}},
      {"a,,b,", ",", -1, {"a", "", "b", ""}},
      {"", ",", -1, {""}},
      {"a::b::c", "::", -1, {"a", "b", "c"}},
      {"aaa", "aa", -1, {"", "a"}},  // non-overlapping, left to right
      // Empty separator: one part per UTF-8 sequence, stray bytes on their own.
      {"a\xe2\x98\xba\xff", "", -1, {"a", "\xe2\x98\xba", "\xff"}},
      {"a\xe2\x98\xba\xff", "", 2, {"a", "\xe2\x98\xba\xff"}},
      {"", "", -1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitN(c.s, c.sep, c.n), c.want) << quote(c.s) << " n=" << c.n;
}

TEST(TextSplit, FieldsAndFirstNonBlank) {
  // fields splits on runs of isSpace runes and drops empty fields. In the last case, U+2000 and
  // NBSP separate fields, while \xff is not space and stays attached to "3".
  EXPECT_EQ(fields("  foo bar\t\tbaz \n"), (Strings{"foo", "bar", "baz"}));
  EXPECT_EQ(fields(""), Strings{});
  EXPECT_EQ(fields(" \xe2\x80\x80\xe3\x80\x80 "), Strings{});
  EXPECT_EQ(fields("1\xe2\x80\x80" "2\xc2\xa0\xff" "3"), (Strings{"1", "2", "\xff" "3"}));

  // firstNonBlank returns the first element that is non-empty after trimming, in trimmed form. "
  // \t" is skipped and " x y " yields "x y". With only blank candidates, or none, the result is
  // "".
  EXPECT_EQ(firstNonBlank({"", "  \t", " x y ", "z"}), "x y");
  EXPECT_EQ(firstNonBlank({" ", "\n"}), "");
  EXPECT_EQ(firstNonBlank({}), "");
}

// --- Case ------------------------------------------------------------------------------------

TEST(TextCase, SimpleMappingsPerRune) {
  // toLower maps each rune by its own simple lower-case mapping, without context. Capital sigma
  // becomes σ, never final ς. İ becomes plain i, so two bytes shrink to one. Stray bytes become
  // U+FFFD.
  const std::pair<std::string_view, std::string_view> lower[] = {
      {"HeLLo 123_", "hello 123_"},
      {"\xc3\x80\xc3\x89\xc3\x8e", "\xc3\xa0\xc3\xa9\xc3\xae"},                  // ÀÉÎ
      {"\xce\x91\xce\xa3", "\xce\xb1\xcf\x83"},                                  // ΑΣ -> ασ, no final sigma
      {"\xc4\xb0\xc4\xb0", "ii"},                                                // İ shrinks to i
      {"\xc7\x85", "\xc7\x86"},                                                  // ǅ -> ǆ
      {"\xe2\x84\xaa", "k"},                                                     // Kelvin sign
      {"A\xc2\x80\xf4\x8f\xbf\xbf", "a\xc2\x80\xf4\x8f\xbf\xbf"},
      {"AB\xff" "C", "ab\xef\xbf\xbd" "c"},                                       // stray byte -> U+FFFD
  };
  for (const auto& [in, want] : lower) EXPECT_EQ(toLower(in), want) << quote(in);

  // toUpper works the same way. A result can grow in bytes: two-byte ɐ becomes three-byte Ɐ. Runes
  // whose upper case needs several runes, such as ß and the ligature, are left as they are. An
  // encoded surrogate is three invalid bytes, each replaced by U+FFFD.
  const std::pair<std::string_view, std::string_view> upper[] = {
      {"hello 123_", "HELLO 123_"},
      {"\xc9\x90\xc9\x90", "\xe2\xb1\xaf\xe2\xb1\xaf"},  // ɐ grows to Ɐ
      {"\xc3\x9f", "\xc3\x9f"},                          // ß has no single-rune upper case
      {"\xc4\xb1", "I"},                                 // dotless ı
      {"\xc5\xbf", "S"},                                 // long s
      {"\xc7\x85", "\xc7\x84"},                          // ǅ -> Ǆ
      {"\xe1\xbe\xb3", "\xe1\xbe\xbc"},                  // ᾳ -> ᾼ (simple, not ΑΙ)
      {"\xef\xac\x80", "\xef\xac\x80"},                  // ﬀ ligature unchanged
      {"\xea\xad\xb0", "\xe1\x8e\xa0"},                  // Cherokee small letter -> capital
      {"a\xed\xa0\x80", "A\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& [in, want] : upper) EXPECT_EQ(toUpper(in), want) << quote(in);
}

TEST(TextCase, EqualFoldFollowsFoldingOrbits) {
  // Each pair is checked in both orders, so equalFold must be symmetric.
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // Equality is by simple case folding, rune by rune, so strings of different byte lengths can
  // match: "abcdefghijk" is 11 bytes and its Kelvin-sign twin is 13. İ and ı have no simple fold
  // partner, and ß does not expand to "ss". Any two invalid bytes compare equal because both
  // decode to U+FFFD.
  const Case cases[] = {
      {"", "", true},
      {"Go", "GO", true},
      {"123abc", "123ABC", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"[", "{", false},  // 0x5B / 0x7B differ by 0x20 but are not letters
      {"\xce\xb1\xce\xb2\xce\xb4", "\xce\x91\xce\x92\xce\x94", true},  // αβδ / ΑΒΔ
      {"abcdefghijk", "abcdefghij\xe2\x84\xaa", true},                 // Kelvin sign
      {"abcdefghijK", "abcdefghij\xe2\x84\xaa", true},
      {"abcdefghijkz", "abcdefghij\xe2\x84\xaay", false},
      {"s", "\xc5\xbf", true},                                         // long s
      {"\xc3\x9f", "\xe1\xba\x9e", true},                              // ß / ẞ
      {"\xcf\x83", "\xcf\x82", true},                                  // σ / ς
      {"\xce\xa3", "\xcf\x82", true},                                  // Σ / ς
      {"\xc7\x84", "\xc7\x85", true},                                  // Ǆ / ǅ
      {"\xc3\xa5", "\xe2\x84\xab", true},                              // å / Angstrom sign
      {"\xea\xad\xb0", "\xe1\x8e\xa0", true},                          // Cherokee
      {"\xc4\xb0", "i", false},                                        // İ has no simple folding
      {"\xc4\xb1", "I", false},                                        // nor ı
      {"ss", "\xc3\x9f", false},                                       // no full folding
      {"\xff", "\xfe", true},                                          // both decode to U+FFFD
      {"\xff", "\xef\xbf\xbd", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.want) << quote(c.a) << " " << quote(c.b);
    EXPECT_EQ(equalFold(c.b, c.a), c.want) << quote(c.b) << " " << quote(c.a);
  }
}

// --- Quote -----------------------------------------------------------------------------------

TEST(TextQuote, MatchesGoStringLiterals) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {std::string_view("\x00\xff\xe2\x98\xba\xe2\x80\xa8", 8), R"("\x00\xff☺\u2028")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\"\\'", R"("\"\\'")"},
      {"\x1b\x7f", R"("\x1b\x7f")"},
      {"\xc2\xa0\xc2\xad", R"("\u00a0\u00ad")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf0\x9f\x98\x80 \xcc\x80 \xef\xbf\xbd", "\"\xf0\x9f\x98\x80 \xcc\x80 \xef\xbf\xbd\""},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want);
}

// --- Floats ----------------------------------------------------------------------------------

TEST(TextFloat, FormatFloatGoldenVectors) {
  // A prec of -1 asks for the fewest digits that identify the value. An unknown format letter
  // comes back as '%' followed by that letter.
  struct Case {
    double v;
    char fmt;
    int prec;
    std::string_view want;
  };
  // In shortest 'g', e-form appears here when the decimal exponent is below -4 or at least 6:
  // 100000 stays fixed, 1e6 switches, 0.0001 stays and 0.00001 switches. Exponents have at least
  // two digits. 1e23 is not exactly representable, yet shortest 'f' prints a 1 followed by zeros.
  const Case cases[] = {
      // Shortest.
      {1e-7, 'g', -1, "1e-07"},
      {1e21, 'g', -1, "1e+21"},
      {12.5, 'g', -1, "12.5"},
      {0, 'g', -1, "0"},
      {-0.0, 'g', -1, "-0"},
      {5e-324, 'g', -1, "5e-324"},
      {123456789, 'g', -1, "1.23456789e+08"},
      {100000, 'g', -1, "100000"},
      {1e6, 'g', -1, "1e+06"},
      {0.0001, 'g', -1, "0.0001"},
      {0.00001, 'g', -1, "1e-05"},
      {0.1, 'g', -1, "0.1"},
      {1.0 / 3.0, 'g', -1, "0.3333333333333333"},
      {1e23, 'g', -1, "1e+23"},
      {1e23, 'e', -1, "1e+23"},
      {1e23, 'f', -1, "100000000000000000000000"},
      {1e100, 'e', -1, "1e+100"},
      {1e-300, 'G', -1, "1E-300"},
      {std::numeric_limits<double>::max(), 'g', -1, "1.7976931348623157e+308"},
      {383260575764816448.0, 'g', -1, "3.8326057576481645e+17"},
      {1e-7, 'f', -1, "0.0000001"},
      {12.5, 'e', -1, "1.25e+01"},
      {0, 'e', -1, "0e+00"},
      // Fixed precision.
      {1, 'e', 5, "1.00000e+00"},
      {1, 'f', 5, "1.00000"},
      {1, 'g', 5, "1"},
      {0, 'e', 5, "0.00000e+00"},
      {0, 'f', 5, "0.00000"},
      {-1, 'e', 5, "-1.00000e+00"},
      {123456789, 'e', 5, "1.23457e+08"},
      {123456789, 'f', 5, "123456789.00000"},
      {123456789, 'g', 5, "1.2346e+08"},
      {1e23, 'e', 17, "9.99999999999999916e+22"},
      {1e23, 'f', 17, "99999999999999991611392.00000000000000000"},
      {1e23, 'g', 17, "9.9999999999999992e+22"},
      {32, 'g', 0, "3e+01"},
      {400, 'g', 2, "4e+02"},
      {40, 'g', 2, "40"},
      {0.0004, 'g', 2, "0.0004"},
      {0.00004, 'g', 2, "4e-05"},
      {1234, 'G', 3, "1.23E+03"},
      // Exact ties round to even; the rest rounds the exact binary value.
      {0.5, 'f', 0, "0"},
      {1.5, 'f', 0, "2"},
      {2.5, 'f', 0, "2"},
      {0.125, 'f', 2, "0.12"},
      {0.375, 'f', 2, "0.38"},
      {2.5, 'e', 0, "2e+00"},
      {1.005, 'f', 2, "1.00"},  // 1.00499999999999989...
      {0.0009, 'f', 2, "0.00"},
      {-0.0001, 'f', 2, "-0.00"},
      {0.009, 'f', 2, "0.01"},
      // Many digits come out exact.
      {0.1, 'f', 30, "0.100000000000000005551115123126"},
      {0.1, 'e', 25, "1.0000000000000000555111512e-01"},
      // Special values and unknown formats.
      {std::nan(""), 'g', -1, "NaN"},
      {std::numeric_limits<double>::infinity(), 'f', 2, "+Inf"},
      {-std::numeric_limits<double>::infinity(), 'e', -1, "-Inf"},
      {1, 'z', -1, "%z"},
  };
  for (const auto& c : cases) {
    // formatG17 in the failure message identifies the value that was formatted.
    EXPECT_EQ(formatFloat(c.v, c.fmt, c.prec), c.want) << formatG17(c.v) << " '" << c.fmt << "' " << c.prec;
  }
}

// The fourth argument is the bit size. At 32 the value is rounded to float first, and shortest
// means shortest for a float, so 0.1 prints "0.1". The same float widened and formatted at 64 bits
// shows its full value.
TEST(TextFloat, Float32RoundsFirst) {
  EXPECT_EQ(formatFloat(0.1, 'g', -1, 32), "0.1");
  EXPECT_EQ(formatFloat(static_cast<double>(0.1f), 'g', -1, 64), "0.10000000149011612");
  // 16777217 is 2^24+1, which a float cannot hold, so it becomes 16777216.
  EXPECT_EQ(formatFloat(16777217.0, 'g', -1, 32), "1.6777216e+07");
  EXPECT_EQ(formatFloat(0.1, 'e', 10, 32), "1.0000000149e-01");
  // Values beyond the float range overflow to +Inf, and values below its smallest subnormal become
  // 0.
  EXPECT_EQ(formatFloat(1e39, 'g', -1, 32), "+Inf");
  EXPECT_EQ(formatFloat(1e-46, 'g', -1, 32), "0");
  EXPECT_EQ(formatFloat(3.4028234663852886e38, 'g', -1, 32), "3.4028235e+38");
}

TEST(TextFloat, Conveniences) {
  // The cases fit formatG as shortest 'g' and formatFixed as 'f' with the given precision.
  // formatG17 gives 17 significant digits with trailing zeros dropped, so 0.1 shows its
  // representation error while 1 and 100 print bare.
  EXPECT_EQ(formatG(0.30000000000000004), "0.30000000000000004");
  EXPECT_EQ(formatG(2e9), "2e+09");
  EXPECT_EQ(formatFixed(3.14159, 2), "3.14");
  EXPECT_EQ(formatFixed(-2.0, 0), "-2");
  EXPECT_EQ(formatG17(0.1), "0.10000000000000001");
  EXPECT_EQ(formatG17(1), "1");
  EXPECT_EQ(formatG17(100), "100");
  EXPECT_EQ(formatG17(1e20), "1e+20");
  EXPECT_EQ(formatG17(123456789), "123456789");
  EXPECT_EQ(formatG17(1e-5), "1.0000000000000001e-05");
}

TEST(TextFloat, ShortestReadsBack) {
  // Round trip through parseFloat for values spread over the whole range.
  double v = 5e-324;
  // v starts at the smallest positive subnormal and grows by a factor of 1234.5678 per pass until
  // it reaches 1e308. The loop therefore visits subnormals, normal values and values near the top
  // of the range. Each pass also tries a negative value and a non-round multiple.
  while (v < 1e308) {
    for (double x : {v, -v * 1.7, v * 3.3333333333333}) {
      auto back = parseFloat(formatG(x));
      ASSERT_TRUE(back) << formatG(x);
      // The doubles are compared exactly, so the printed digits must identify the value bit for
      // bit.
      EXPECT_EQ(*back, x) << formatG(x);
    }
    v *= 1234.5678;
  }
}

// --- Number parsing --------------------------------------------------------------------------

TEST(TextParse, IntegersAndTheirErrors) {
  // bits is the target width. want is empty when an error is expected, and err then holds the
  // exact message.
  struct Case {
    std::string_view in;
    int bits;
    std::optional<int64_t> want;
    std::string_view err;
  };
  // Width 0 is accepted and parses 12. "99999999999999999999x" reports a range error even though a
  // bad byte follows. Leading spaces, underscores, a 0x prefix and doubled signs are syntax errors
  // for parseInt. A width above 64 gets its own message.
  const Case cases[] = {
      {"0", 64, 0, ""},
      {"-0", 64, 0, ""},
      {"+42", 64, 42, ""},
      {"-42", 64, -42, ""},
      {"007", 64, 7, ""},
      {"9223372036854775807", 64, std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", 64, std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", 64, {}, R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 64, {}, R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999x", 64, {}, R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      {"127", 8, 127, ""},
      {"-128", 8, -128, ""},
      {"128", 8, {}, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"-2147483649", 32, {}, R"(strconv.ParseInt: parsing "-2147483649": value out of range)"},
      {"12", 0, 12, ""},
      {"", 64, {}, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", 64, {}, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"+-1", 64, {}, R"(strconv.ParseInt: parsing "+-1": invalid syntax)"},
      {"1_000", 64, {}, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {" 1", 64, {}, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"0x10", 64, {}, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"1\xff", 64, {}, R"(strconv.ParseInt: parsing "1\xff": invalid syntax)"},
      {"1", 65, {}, R"(strconv.ParseInt: parsing "1": invalid bit size 65)"},
  };
  for (const auto& c : cases) {
    auto r = parseInt(c.in, c.bits);
    if (c.want) {
      ASSERT_TRUE(r) << c.in << ": " << errorText(r);
      EXPECT_EQ(*r, *c.want) << c.in;
    } else {
      EXPECT_EQ(errorText(r), c.err);
    }
  }
  // is() checks the error category independently of the message text.
  EXPECT_TRUE(is(parseInt("x").error(), errSyntax));
  EXPECT_TRUE(is(parseInt("99999999999999999999").error(), errRange));

  // Other bases; base 0 reads Go's prefixes and underscores (the full table runs through the
  // flag parser's tests).
  EXPECT_EQ(parseIntBase("-0x_1F", 0).value(), -31);
  // In base 36, "zz" is 35·36+35 = 1295, one less than 36². The line above shows base 0 reading
  // the 0x prefix and an underscore after it, giving -31.
  EXPECT_EQ(parseIntBase("zz", 36).value(), 36 * 36 - 1);
  // The width limit applies in any base: "ff" is 255, above the 127 an 8-bit signed value allows.
  EXPECT_EQ(parseIntBase("ff", 16, 8).error().text(), R"(strconv.ParseInt: parsing "ff": value out of range)");
  // Underscores are accepted only in base 0, and even there never doubled.
  EXPECT_EQ(parseIntBase("1_0", 10).error().text(), R"(strconv.ParseInt: parsing "1_0": invalid syntax)");
  EXPECT_EQ(parseIntBase("0x1__0", 0).error().text(), R"(strconv.ParseInt: parsing "0x1__0": invalid syntax)");
  EXPECT_EQ(parseIntBase("1", 37).error().text(), R"(strconv.ParseInt: parsing "1": invalid base 37)");
}

TEST(TextParse, UnsignedIntegers) {
  // The default width covers the full uint64 range, while width 8 stops at 255. Any sign,
  // including '+', is a syntax error.
  EXPECT_EQ(parseUint("18446744073709551615").value(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(parseUint("255", 8).value(), 255u);
  EXPECT_EQ(errorText(parseUint("256", 8)), R"(strconv.ParseUint: parsing "256": value out of range)");
  EXPECT_EQ(errorText(parseUint("18446744073709551616")),
            R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
  EXPECT_EQ(errorText(parseUint("-1")), R"(strconv.ParseUint: parsing "-1": invalid syntax)");
  EXPECT_EQ(errorText(parseUint("+1")), R"(strconv.ParseUint: parsing "+1": invalid syntax)");
  EXPECT_EQ(errorText(parseUint("")), R"(strconv.ParseUint: parsing "": invalid syntax)");
}

TEST(TextParse, FloatsFollowGoSyntax) {
  // Accepted forms: an optional sign, leading zeros, missing digits on either side of the point,
  // underscores between digits, hex mantissas with a required p exponent, and inf or infinity in
  // any case. In "1_23.50_0_0e+1_2" the underscores drop out, giving 123.5 × 10^12 = 1.235e14.
  const std::pair<std::string_view, double> ok[] = {
      {"1", 1},
      {"+1", 1},
      {"-1.5", -1.5},
      {"1e23", 1e23},
      {"1E23", 1e23},
      {"1.5e-3", 1.5e-3},
      {".5", 0.5},
      {"5.", 5},
      {"007.50", 7.5},
      {"1_23.50_0_0e+1_2", 1.235e14},
      {"1e1_0", 1e10},
      {"0_1", 1},
      {"0x1p-2", 0.25},
      {"0X1.8P+1", 3},
      {"-0x_1_2.3_4_5p+1_2", -74565},
      {"1e308", 1e308},
      {"2.2250738585072012e-308", 2.2250738585072014e-308},
      {"9007199254740993", 9007199254740992.0},  // halfway: to even
      {"5e-324", 5e-324},
      {"2.5e-324", 5e-324},
      {"1e-400", 0},
      {"0x1p-1080", 0},
      {"0e99999999999", 0},
      {"inf", std::numeric_limits<double>::infinity()},
      {"+Inf", std::numeric_limits<double>::infinity()},
      {"-INFINITY", -std::numeric_limits<double>::infinity()},
  };
  for (const auto& [in, want] : ok) {
    auto r = parseFloat(in);
    ASSERT_TRUE(r) << in << ": " << errorText(r);
    EXPECT_EQ(*r, want) << in;
  }
  // NaN is accepted in these two case forms, but the rejected list below shows it never takes a
  // sign.
  EXPECT_TRUE(std::isnan(parseFloat("NaN").value()));
  EXPECT_TRUE(std::isnan(parseFloat("nan").value()));
  // Underflow keeps the sign, so "-1e-400" gives negative zero.
  EXPECT_TRUE(std::signbit(parseFloat("-1e-400").value()));
  EXPECT_TRUE(std::signbit(parseFloat("-0").value()));

  // Every rejected input gets the same syntax message with the input quoted. Underscores must sit
  // between digits or right after a base prefix, hex forms need the p exponent, and surrounding
  // spaces are not trimmed.
  for (std::string_view bad : {"", "abc", "1e", "1e+", "1x", "0x1", "0x1.8", "0x", ".", "+.", "-", "1__2", "_1",
                               "1_", "1_.5", "123.5e_+12", "+nan", "-nan", "infx", "infin", "1.5.5", " 1", "1 ",
                               "1,5", "0x1g0p1"}) {
    auto r = parseFloat(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_EQ(r.error().text(), "strconv.ParseFloat: parsing " + quote(bad) + ": invalid syntax");
      EXPECT_TRUE(is(r.error(), errSyntax));
    }
  }
  // Overflow is an error, unlike underflow. 1.7976931348623159e308 lies past the rounding point
  // above the largest double, while the ...157e308 form checked below parses to exactly the
  // maximum. The range message is built here with literal quote marks because none of these inputs
  // need escapes.
  for (std::string_view big : {"1e309", "-1e309", "1.7976931348623159e308", "0x1p1024", "1e99999999999"}) {
    auto r = parseFloat(big);
    EXPECT_FALSE(r) << big;
    if (!r) {
      EXPECT_EQ(r.error().text(), "strconv.ParseFloat: parsing \"" + std::string(big) + "\": value out of range");
      EXPECT_TRUE(is(r.error(), errRange));
    }
  }
  EXPECT_EQ(parseFloat("1.7976931348623157e308").value(), std::numeric_limits<double>::max());
}

TEST(TextParse, Bools) {
  // Only these spellings parse. Mixed case such as "tRUE", words like "yes" and any surrounding
  // space are syntax errors.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(parseBool(t).value()) << t;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(parseBool(f).value()) << f;
  for (std::string_view bad : {"", "yes", "tRUE", " true", "2"}) {
    EXPECT_EQ(errorText(parseBool(bad)), "strconv.ParseBool: parsing " + quote(bad) + ": invalid syntax");
  }
}

// --- Durations -------------------------------------------------------------------------------

TEST(TextDuration, ParseAcceptsGoSyntax) {
  constexpr int64_t maxNs = std::numeric_limits<int64_t>::max();
  constexpr int64_t minNs = std::numeric_limits<int64_t>::min();
  // A duration is an optional sign followed by one or more number-unit pairs, summed in any order.
  // Each number may have a fraction, with digits optional on either side of the point, and both
  // the micro sign and Greek mu mean microseconds. The int64 maximum is reached whether written in
  // ns, as a fractional µs count or split across units.
  const std::pair<std::string_view, Duration> cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"1h30m", 90min},
      {"250ms", 250ms},
      {"1.5s", 1500ms},
      {"-2m", -2min},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.0040s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\xc2\xb5s", 12us},  // micro sign
      {"12\xce\xbcs", 12us},  // Greek mu
      {"13ms", 13ms},
      {"16h", 16h},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", Duration((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", Duration(maxNs)},
      {"9223372036854775.807us", Duration(maxNs)},
      {"9223372036s854ms775us807ns", Duration(maxNs)},
      {"-9223372036854775808ns", Duration(minNs)},
      {"-9223372036s854ms775us808ns", Duration(minNs)},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const auto& [in, want] : cases) {
    auto r = parseDuration(in);
    ASSERT_TRUE(r) << in << ": " << errorText(r);
    // Comparing raw counts makes a mismatch print two integers.
    EXPECT_EQ(r->count(), want.count()) << in;
  }
}

TEST(TextDuration, ParseErrors) {
  // A bare sign, unit or point has no number. A number without a unit, even after earlier pairs,
  // reports a missing unit. The unit runs up to the next digit or point, so "1 s" names " s", and
  // µ alone is unknown. Any value beyond the int64 range, in one pair, with a fraction or in the
  // sum, is an invalid duration.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"0.0", R"(time: missing unit in duration "0.0")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"3\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "3\xc2\xb5")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"\xef\xbf\xbd", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(errorText(parseDuration(in)), want) << quote(in);
}

TEST(TextDuration, Format) {
  // Below one second the output uses the largest fitting unit of ns, µs and ms, with a trimmed
  // fraction. From one second on, it prints hours, minutes and seconds, omitting leading zero
  // units but keeping seconds, so 90min gives "1h30m0s". The minimum ends in 808 where the maximum
  // ends in 807, since the negative range is one nanosecond longer.
  const std::pair<Duration, std::string_view> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {90min, "1h30m0s"},
      {-2min, "-2m0s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1500us, "-1.5ms"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(formatDuration(d), want);
    // What we print reads back.
    EXPECT_EQ(parseDuration(formatDuration(d)).value(), d) << want;
  }
}

// --- Times -----------------------------------------------------------------------------------

WallTime unixTime(int64_t secs, int64_t nanos = 0) {
  // Builds an instant from seconds and nanoseconds since the Unix epoch. Positive nanoseconds move
  // forward from negative seconds, so (-1, 500000000) is half a second before the epoch.
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(secs) +
                                                                 std::chrono::nanoseconds(nanos)));
}

// Switches the process's local zone for one test.
class LocalZone {
 public:
  // The old TZ is copied into a string because the pointer getenv returns may not stay valid once
  // setenv runs. tzset makes the C library reread TZ, so local-time conversions see the new zone.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Restores the saved TZ, or removes it if none was set, then calls tzset again so later tests
  // see the original zone.
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was unset at construction. A TZ that was set but empty is stored as an empty
  // string and restored as such.
  std::optional<std::string> old_;
};

TEST(TextTime, FormatRFC3339Utc) {
  const int64_t t = 1136214245;  // 2006-01-02T15:04:05Z
  // With true, the time is formatted in UTC with a Z suffix. The fraction keeps nanosecond
  // precision with trailing zeros dropped, so 120000000 ns prints .12 and 100 ns prints .0000001.
  // A zero fraction is omitted.
  const std::pair<WallTime, std::string_view> cases[] = {
      {unixTime(0), "1970-01-01T00:00:00Z"},
      {unixTime(t), "2006-01-02T15:04:05Z"},
      {unixTime(t, 120000000), "2006-01-02T15:04:05.12Z"},
      {unixTime(t, 123000000), "2006-01-02T15:04:05.123Z"},
      {unixTime(t, 123456789), "2006-01-02T15:04:05.123456789Z"},
      {unixTime(t, 100), "2006-01-02T15:04:05.0000001Z"},
      {unixTime(-1, 500000000), "1969-12-31T23:59:59.5Z"},
      {unixTime(951782400), "2000-02-29T00:00:00Z"},
      {unixTime(-2208988800), "1900-01-01T00:00:00Z"},
  };
  for (const auto& [when, want] : cases) EXPECT_EQ(formatRFC3339Nano(when, true), want);
  // formatRFC3339 drops the fraction by truncation, so 999999999 ns still prints :05.
  EXPECT_EQ(formatRFC3339(unixTime(t, 999999999), true), "2006-01-02T15:04:05Z");
}

TEST(TextTime, FormatRFC3339LocalOffsets) {
  const WallTime when = unixTime(1136214245, 500000000);
  {
    // POSIX TZ strings give the offset west of UTC, so "EET-2" is two hours east and prints
    // +02:00. With true, the same call ignores the zone.
    LocalZone zone("EET-2");
    EXPECT_EQ(formatRFC3339Nano(when, false), "2006-01-02T17:04:05.5+02:00");
    EXPECT_EQ(formatRFC3339(when, false), "2006-01-02T17:04:05+02:00");
    EXPECT_EQ(formatRFC3339Nano(when, true), "2006-01-02T15:04:05.5Z");
  }
  {
    // "XST5:30" is five and a half hours west and prints -05:30, which checks minutes in the
    // offset.
    LocalZone zone("XST5:30");
    EXPECT_EQ(formatRFC3339(when, false), "2006-01-02T09:34:05-05:30");
  }
  {
    LocalZone zone("UTC0");  // a zero offset prints as Z even in local time
    EXPECT_EQ(formatRFC3339(when, false), "2006-01-02T15:04:05Z");
  }
}

TEST(TextTime, ParseRFC3339) {
  const int64_t t = 1136214245;
  // Offsets are subtracted to reach UTC: 15:04 at +07:00 is seven hours before 15:04Z. Fraction
  // digits past the ninth are dropped, not rounded. A comma works as the decimal separator, the
  // hour may be one digit, and a +24:00 offset is accepted.
  const std::pair<std::string_view, WallTime> cases[] = {
      {"2006-01-02T15:04:05Z", unixTime(t)},
      {"2006-01-02T15:04:05+07:00", unixTime(t - 7 * 3600)},
      {"2006-01-02T15:04:05-07:30", unixTime(t + 7 * 3600 + 1800)},
      {"2006-01-02T15:04:05.123Z", unixTime(t, 123000000)},
      {"2006-01-02T15:04:05.123456789+00:00", unixTime(t, 123456789)},
      {"2006-01-02T15:04:05.1234567891Z", unixTime(t, 123456789)},  // past nanoseconds: dropped
      {"2006-01-02T15:04:05,5Z", unixTime(t, 500000000)},
      {"2006-01-02T5:04:05Z", unixTime(t - 10 * 3600)},  // one-digit hour
      {"2006-01-02T15:04:05+24:00", unixTime(t - 24 * 3600)},
      {"1969-12-31T23:59:59.5Z", unixTime(-1, 500000000)},
      {"2004-02-29T00:00:00Z", unixTime(1078012800)},
  };
  for (const auto& [in, want] : cases) {
    auto r = parseRFC3339(in);
    ASSERT_TRUE(r) << in << ": " << errorText(r);
    EXPECT_EQ(*r, want) << in;
  }
  // What we format reads back.
  for (int64_t ns : {0, 1, 123000000, 999999999}) {
    // Each value is formatted in UTC and in a +02:00 local zone, and both must parse back to the
    // same instant.
    WallTime w = unixTime(t, ns);
    EXPECT_EQ(parseRFC3339(formatRFC3339Nano(w, true)).value(), w);
    LocalZone zone("EET-2");
    EXPECT_EQ(parseRFC3339(formatRFC3339Nano(w, false)).value(), w);
  }
}

TEST(TextTime, ParseRFC3339Errors) {
  // The shared middle of layout-mismatch messages, which then name the unparsed remainder and the
  // layout element expected there.
  const std::string layoutPart = R"( as "2006-01-02T15:04:05Z07:00": )";
  // Shape errors name the remaining text; value errors name only the field out of range. February
  // 29 is rejected in 2006, a non-leap year. Hour 24 fails although a +24:00 offset parses. For
  // "+25:xx" the offset hour is checked before the minutes are read, and text after a valid zone
  // is reported as extra.
  const std::pair<std::string_view, std::string> cases[] = {
      {"x", R"(parsing time "x")" + layoutPart + R"(cannot parse "x" as "2006")"},
      {"", R"(parsing time "")" + layoutPart + R"(cannot parse "" as "2006")"},
      {"2006-1-02T15:04:05Z", R"(parsing time "2006-1-02T15:04:05Z")" + layoutPart +
                                  R"(cannot parse "1-02T15:04:05Z" as "01")"},
      {"2006-01-02 15:04:05Z", R"(parsing time "2006-01-02 15:04:05Z")" + layoutPart +
                                   R"(cannot parse " 15:04:05Z" as "T")"},
      {"2006-01-02T15:04:05", R"(parsing time "2006-01-02T15:04:05")" + layoutPart +
                                  R"(cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700", R"(parsing time "2006-01-02T15:04:05+0700")" + layoutPart +
                                       R"(cannot parse "+0700" as "Z07:00")"},
      {"2006-01-02T15:04:05.Z", R"(parsing time "2006-01-02T15:04:05.Z")" + layoutPart +
                                    R"(cannot parse ".Z" as "Z07:00")"},
      {"2006-01-02T15:04:05z", R"(parsing time "2006-01-02T15:04:05z")" + layoutPart +
                                   R"(cannot parse "z" as "Z07:00")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-02-29T15:04:05Z", R"(parsing time "2006-02-29T15:04:05Z": day out of range)"},
      {"2006-01-00T15:04:05Z", R"(parsing time "2006-01-00T15:04:05Z": day out of range)"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T15:60:00Z", R"(parsing time "2006-01-02T15:60:00Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05+25:00",
       R"(parsing time "2006-01-02T15:04:05+25:00": time zone offset hour out of range)"},
      {"2006-01-02T15:04:05+01:61",
       R"(parsing time "2006-01-02T15:04:05+01:61": time zone offset minute out of range)"},
      {"2006-01-02T15:04:05+25:xx",
       R"(parsing time "2006-01-02T15:04:05+25:xx": time zone offset hour out of range)"},
      {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-01-02T15:04:05\xc3\xa9", R"(parsing time "2006-01-02T15:04:05\xc3\xa9")" + layoutPart +
                                          R"(cannot parse "\xc3\xa9" as "Z07:00")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(errorText(parseRFC3339(in)), want) << quote(in);
}

// --- URLs and headers ------------------------------------------------------------------------

TEST(TextUrl, Escaping) {
  // One input shows what each escaper leaves alone. pathEscape keeps & = + : @ $ and encodes slash
  // and space as %2F and %20. queryEscape encodes all of those and turns space into '+'. Both keep
  // - _ . ~ and percent-encode each byte of a multi-byte rune with upper-case hex.
  const std::string_view awkward = " ?&=#+%!<>#\"{}|\\^[]`\xe2\x98\xba\t:/@$'()*,;";
  EXPECT_EQ(pathEscape(awkward),
            "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%3B");
  EXPECT_EQ(queryEscape(awkward),
            "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%29%2A%2C%3B");
  EXPECT_EQ(pathEscape("a/b c-d_e.f~g"), "a%2Fb%20c-d_e.f~g");
  EXPECT_EQ(queryEscape("a/b c-d_e.f~g"), "a%2Fb+c-d_e.f~g");
  EXPECT_EQ(pathEscape(""), "");
  // The round trip must restore any bytes, including NUL and an invalid 0xff. The explicit length
  // keeps the NUL.
  for (std::string_view s : {std::string_view(awkward), std::string_view("plain"), std::string_view("\xff\x00", 2)}) {
    EXPECT_EQ(pathUnescape(pathEscape(s)).value(), s);
    EXPECT_EQ(queryUnescape(queryEscape(s)).value(), s);
  }
}

TEST(TextUrl, Unescaping) {
  // Hex digits are case-insensitive. '+' decodes to a space only in queryUnescape, and %2F decodes
  // to a literal slash in paths.
  EXPECT_EQ(queryUnescape("1%41%42%43").value(), "1ABC");
  EXPECT_EQ(queryUnescape("%4a%6F").value(), "Jo");
  EXPECT_EQ(queryUnescape("a+b%20c").value(), "a b c");
  EXPECT_EQ(pathUnescape("a+b%20c").value(), "a+b c");
  EXPECT_EQ(pathUnescape("%2F%25").value(), "/%");
  // The error quotes '%' and up to two following bytes, fewer at the end of input: "%zzzzz"
  // reports "%zz" and "123%45%6" reports "%6". Both unescapers give the same message.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"%", R"(invalid URL escape "%")"},
      {"%a", R"(invalid URL escape "%a")"},
      {"123%45%6", R"(invalid URL escape "%6")"},
      {"%zzzzz", R"(invalid URL escape "%zz")"},
      {"%\xff\xff", R"(invalid URL escape "%\xff\xff")"},
  };
  for (const auto& [in, want] : bad) {
    EXPECT_EQ(errorText(queryUnescape(in)), want);
    EXPECT_EQ(errorText(pathUnescape(in)), want);
  }
}

TEST(TextHeader, CanonicalHeaderKey) {
  // Each hyphen-separated word gets an upper-case first letter and a lower-case rest. Underscore,
  // '$' and '~' do not start a new word, and after leading hyphens the next letter is capitalised.
  // If any byte is outside the token set, such as a space, colon or non-ASCII byte, the key is
  // returned unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"x-node-token", "X-Node-Token"},
      {"a-b-c", "A-B-C"},
      {"a-1-c", "A-1-C"},
      {"uSER-aGENT", "User-Agent"},
      {"USER-AGENT", "User-Agent"},
      {"User-Agent", "User-Agent"},
      {"foo-bar_baz", "Foo-Bar_baz"},
      {"foo-bar$baz", "Foo-Bar$baz"},
      {"foo-bar~baz", "Foo-Bar~baz"},
      {"--a", "--A"},
      {"", ""},
      // A byte outside the token set leaves the key alone.
      {"\xc3\xbcser-agenT", "\xc3\xbcser-agenT"},
      {"a B", "a B"},
      {"C Ontent-Transfer-Encoding", "C Ontent-Transfer-Encoding"},
      {"foo:bar", "foo:bar"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalHeaderKey(in), want) << quote(in);
}

}  // namespace
