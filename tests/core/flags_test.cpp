/*
 * Tests the command-line flag set: how an int flag reads integer text, how usage text lists flags,
 * and how parsing stops at "--". Each test builds a FlagSet, binds flags to local variables, and
 * parses argument lists, writing messages to a string stream. parse() returns an outcome, the
 * error text and the unparsed rest.
 */
#include "core/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace talmyr::core::flags {
namespace {

// Integer values as Go's strconv.ParseInt(s, 0, 64) reads them for an int flag.
TEST(Flags, IntegerSyntax) {
  const struct {
    std::string value;
    int64_t want;   // when why is empty
    std::string why;  // the reason at the end of the message
  } cases[] = {
      {"42", 42, ""},
      {"-0x10", -16, ""},
      {"0o17", 15, ""},
      {"017", 15, ""},
      {"0b101", 5, ""},
      {"1_000", 1000, ""},
      {"0x_ff", 255, ""},
      {"0_7", 7, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"99999999999999999999x", 0, "value out of range"},  // the overflow is seen first
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"08", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"12a", 0, "parse error"},
  };
  // A fresh set per case, so a failed parse cannot leave a value behind for the next case.
  for (const auto& c : cases) {
    // -1 is no case's wanted value, so a successful parse that never stored its result is caught.
    int64_t n = -1;
    FlagSet set("t");
    set.intFlag("n", &n, "a number");
    std::ostringstream err;
    auto r = set.parse({"-n=" + c.value}, err);
    if (c.why.empty()) {
      EXPECT_EQ(r.outcome, FlagSet::Outcome::Parsed) << c.value << ": " << err.str();
      EXPECT_EQ(n, c.want) << c.value;
    } else {
      EXPECT_EQ(r.outcome, FlagSet::Outcome::Error) << c.value;
      // The message quotes the value exactly as given and ends with either a range or a syntax
      // reason.
      EXPECT_EQ(r.error, "invalid value \"" + c.value + "\" for flag -n: " + c.why);
    }
  }
}

TEST(Flags, UsageShowsTypesAndOnlyDefaultsThatAreNotZero) {
  bool v = false, on = true;
  int64_t zero = 0, big = 7;
  double f = 0;
  std::string empty, word = "0";
  FlagSet set("tool");
  set.stringFlag("word", &word, "a word");
  set.stringFlag("empty", &empty, "nothing");
  set.intFlag("zero", &zero, "zero");
  set.intFlag("big", &big, "seven");
  set.floatFlag("f", &f, "a float");
  set.boolFlag("v", &v, "one letter");
  set.boolFlag("on", &on, "on by default");
  // Flags are listed sorted by name, with type names shown for all but bools. A one-letter bool
  // keeps its text on the same line after a tab. Defaults appear only when not the type's zero
  // value, so the string "0" is shown quoted while 0, 0.0, false and "" are not.
  EXPECT_EQ(set.usage(),
            "Usage of tool:\n"
            "  -big int\n    \tseven (default 7)\n"
            "  -empty string\n    \tnothing\n"
            "  -f float\n    \ta float\n"
            "  -on\n    \ton by default (default true)\n"
            "  -v\tone letter\n"
            "  -word string\n    \ta word (default \"0\")\n"
            "  -zero int\n    \tzero\n");
}

TEST(Flags, RestAndQuotedValues) {
  std::string s;
  FlagSet set("t");
  set.stringFlag("s", &s, "");
  std::ostringstream err;
  // "--" ends flag parsing; the arguments after it go to rest untouched, even one that looks like
  // a flag.
  auto r = set.parse({"-s", "x", "--", "-s", "y"}, err);
  EXPECT_EQ(r.outcome, FlagSet::Outcome::Parsed);
  EXPECT_EQ(s, "x");
  EXPECT_EQ(r.rest, (std::vector<std::string>{"-s", "y"}));

  bool b = false;
  FlagSet bools("t");
  bools.boolFlag("b", &b, "");
  auto bad = bools.parse({"-b=\"\n"}, err);
  // Bool errors use their own wording, and the bad value is quoted with its quote mark and newline
  // escaped.
  EXPECT_EQ(bad.error, "invalid boolean value \"\\\"\\n\" for -b: parse error");
}

}  // namespace
}  // namespace talmyr::core::flags
