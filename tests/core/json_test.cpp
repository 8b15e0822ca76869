/*
 * Checks the JSON layer end to end: number and string text, the chained Writer in compact and
 * indented form, parse errors and the nesting limit, and decoding into records through
 * decodeObject field tables with Go-style error texts. Writer calls must pair each begin with its
 * end and put key() before a value inside an object. A failure is kept in error() and is not
 * thrown. Decoding goes parse, then decodeInto or unmarshal, and reports the first error while
 * later fields still land. recordValue turns a record's toJson calls into a Value, so writer
 * output and Value encoding can be compared byte for byte.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace talmyr::core;
using namespace talmyr::core::json;

// Each double gets the shortest text that reads back to the same value. Plain decimal runs from
// 1e-6 up to below 1e21, and exponent form is used outside that range. A negative exponent has no
// '+' and no exponent has a leading zero. 9007199254740993.0 cannot be held in a double and
// already rounds to ...992 in the literal, so the expected text shows the stored value.
TEST(JsonNumbers, CanonicalDoubleText) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {12.5, "12.5"},
      {1, "1"},
      {100, "100"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {1.5e-10, "1.5e-10"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.49999999999999994, "0.49999999999999994"},
      {-2.5e-9, "-2.5e-9"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numberText(c.v), c.want) << c.want;
  }
}

TEST(JsonNumbers, Float32UsesSingleShortestForm) {
  std::string out;
  Writer w(out);
  // float32() picks the shortest text for the float itself, so 0.1f prints 0.1 and not the long
  // digits of its widened double; 16777216 stays plain decimal.
  w.beginArray().float32(0.1f).float32(1e-7f).float32(3.4028235e38f).float32(16777216.0f).endArray();
  EXPECT_EQ(out, "[0.1,1e-7,3.4028235e+38,16777216]");
}

// NaN and both infinities have no JSON form. The writer records an error instead of emitting text,
// and the message starts with a fixed prefix that callers can match.
TEST(JsonNumbers, NonFiniteIsAnError) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string out;
    Writer w(out);
    w.beginObject().field("x", v).endObject();
    ASSERT_TRUE(w.error());
    EXPECT_TRUE(w.error()->text().starts_with("json: unsupported value: "));
  }
}

TEST(JsonStrings, Escaping) {
  struct Case {
    std::string in;
    bool html;
    const char* want;
  } cases[] = {
      {"a<b>&c", true, R"("a\u003cb\u003e\u0026c")"},
      {"a<b>&c", false, R"("a<b>&c")"},
      {"q\"\\/", true, R"("q\"\\/")"},
      {"\b\f\n\r\t\x01\x1f\x7f", true, "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", false, R"("\u2028|\u2029")"},
      {"ok\xff\xfe!", true, R"("ok\ufffd\ufffd!")"},
      {"\xe2\x82", true, R"("\ufffd\ufffd")"},           // truncated sequence: one per byte
      {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", true, R"("\ufffd\ufffd")"},            // overlong
      {"h\xc3\xa9 \xf0\x9f\x98\x80", true, "\"h\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendString(out, c.in, c.html);
    EXPECT_EQ(out, c.want);
  }
}

// Object keys come out sorted bytewise, so "Beta" precedes "alpha" because uppercase sorts first,
// and the nested object is sorted too. The uint64 maximum keeps its exact digits instead of
// passing through a double. bytes() writes padded base64 text: 5 bytes give 8 characters ending in
// '='.
TEST(JsonWriter, RecordsMapsBytesAndIndent) {
  Object meta{{"zeta", 1}, {"alpha", "x"}, {"Beta", true}, {"n", nullptr}, {"list", Array{}},
              {"nested", Object{{"b", 2.5}, {"a", Value(uint64_t{18446744073709551615ull})}}}};
  std::string out;
  Writer w(out);
  std::vector<uint8_t> bytes{0xde, 0xad, 0xbe, 0xef, 0x01};
  // The field value "j<1>" is escaped in HTML form, which shows a default Writer escapes HTML
  // characters.
  w.beginObject().field("job_id", "j<1>").key("data").bytes(bytes).field("meta", Value(meta)).endObject();
  EXPECT_EQ(out,
            R"({"job_id":"j\u003c1\u003e","data":"3q2+7wE=","meta":{"Beta":true,"alpha":"x","list":[],"n":null,"nested":{"a":18446744073709551615,"b":2.5},"zeta":1}})");

  std::string ind;
  // With an indent, each member sits on its own line indented by depth times the indent string, ":
  // " separates key and value, and empty containers stay as [] and {} on one line.
  Writer wi(ind, {.indent = "  "});
  wi.beginObject().field("a", 1).field("empty", Array{}).field("obj", Object{}).key("list").beginArray().integer(1).integer(2).endArray().endObject();
  EXPECT_EQ(ind, "{\n  \"a\": 1,\n  \"empty\": [],\n  \"obj\": {},\n  \"list\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonWriter, RawIsValidatedCompactedAndIndented) {
  std::string out;
  Writer w(out);
  w.beginArray().raw(" { \"b\" : [1 , 2.50], \"a\":\"<x>\" } ").endArray();
  EXPECT_EQ(out, R"([{"b":[1,2.50],"a":"\u003cx\u003e"}])");

  std::string bad;
  Writer wb(bad);
  wb.raw("{\"a\":");
  ASSERT_TRUE(wb.error());

  std::string ind;
  Writer wi(ind, {.indent = "  "});
  // In indent mode raw text is laid out again at the surrounding depth; the comma inside the
  // string "v, w" is not taken as a separator.
  wi.beginObject().key("r").raw(R"({"z":{},"a":[1,{"k":"v, w"}]})").endObject();
  EXPECT_EQ(ind, "{\n  \"r\": {\n    \"z\": {},\n    \"a\": [\n      1,\n      {\n        \"k\": \"v, w\"\n      }\n    ]\n  }\n}");
}

// fieldOmitEmpty skips an empty string, zero, false, an empty vector, an empty optional and a null
// Value; 0.5 is not empty, so it is written.
TEST(JsonWriter, OmitEmpty) {
  std::string out;
  Writer w(out);
  std::optional<int> none;
  w.beginObject()
      .fieldOmitEmpty("s", std::string())
      .fieldOmitEmpty("i", 0)
      .fieldOmitEmpty("b", false)
      .fieldOmitEmpty("v", std::vector<int>{})
      .fieldOmitEmpty("o", none)
      .fieldOmitEmpty("n", Value())
      .fieldOmitEmpty("kept", 0.5)
      .endObject();
  EXPECT_EQ(out, R"({"kept":0.5})");
}

// parse takes exactly one value with only whitespace after it, and the texts follow Go's
// encoding/json. "01" fails after the 0 because a number may not have a leading zero, and "1.e5"
// needs a digit after the point.
TEST(JsonParse, ErrorsAndFirstValue) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":1} x", "invalid character 'x' after top-level value"},
      {"tru", "unexpected end of JSON input"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"01", "invalid character '1' after top-level value"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"-", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' in numeric literal"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.err) << c.in;
  }
  // parseFirst stops after the first complete value and ignores what follows, garbage included. It
  // reports "EOF" for blank input and "unexpected EOF" for a cut-off value, not parse's messages.
  auto first = parseFirst("{\"a\":1}\n{\"b\":2} garbage");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->members.size(), 1u);
  EXPECT_EQ(parseFirst("   ").error().text(), "EOF");
  EXPECT_EQ(parseFirst("{\"a\":").error().text(), "unexpected EOF");

  // 20000 open brackets are refused for depth, not for early end of input, so the depth check
  // fires first; 900 balanced levels stay under the limit.
  std::string deep(20000, '[');
  EXPECT_EQ(parse(deep).error().text(), "exceeded max depth");
  std::string fine = std::string(900, '[') + std::string(900, ']');
  EXPECT_TRUE(parse(fine));
}

// The nesting cap: 1000 containers (objects and arrays mixed) parse, convert and re-encode;
// one more is refused before the recursion goes deeper. The sanitizer builds run this too,
// where every frame is larger.
TEST(JsonParse, DeepestAllowedNestingRoundTrips) {
  // Alternates levels: an even i opens {"a": and an odd i opens [, and the closers run in reverse
  // so each matches its opener. nested(2) gives {"a":[1]}.
  auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += (i % 2) ? "[" : "{\"a\":";
    s += "1";
    for (int i = levels - 1; i >= 0; --i) s += (i % 2) ? "]" : "}";
    return s;
  };
  std::string deepest = nested(1000);
  auto r = parse(deepest);
  ASSERT_TRUE(r) << r.error().text();
  // toValue, and decodeInto a Value, must both survive the full depth and re-encode to identical
  // text. Each object has a single key, so key sorting changes nothing.
  EXPECT_EQ(encode(toValue(*r)), deepest);
  Value v;
  DecodeState st;
  decodeInto(*r, v, st);
  EXPECT_FALSE(st.error());
  EXPECT_EQ(encode(v), deepest);

  auto over = parse(nested(1001));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "exceeded max depth");
}

TEST(JsonParse, StringDecoding) {
  // The surrogate pair combines into one 4-byte UTF-8 character, the lone high surrogate before x
  // becomes the replacement character, and \/ decodes to '/'.
  auto r = parse(R"("\u00e9\ud83d\ude00\ud800x\/\"")");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx/\"");
  // An invalid raw byte inside a string literal is not a parse error; it is replaced by the
  // replacement character.
  auto bad = parse("\"a\xff\"");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->text, "a\xef\xbf\xbd");
}

namespace {
// fromJson is the decoding hook: decodeObject gets a table from key to member pointer, and that
// table drives both key matching and type checks.
struct Inner {
  std::string name;
  static void fromJson(const Node& n, Inner& r, DecodeState& st) { decodeObject(n, {{"name", &r.name}}, st); }
};
struct Record {
  std::string jobId;
  int64_t units = 0;
  uint32_t small = 0;
  double price = 0;
  bool flag = false;
  std::optional<std::string> maybe;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
  Value any;
  // Holds the value's exact source text; the test at the end shows the inner spaces survive.
  RawMessage spec;
  Inner inner;
  static void fromJson(const Node& n, Record& r, DecodeState& st) {
    decodeObject(n,
                 {{"job_id", &r.jobId},
                  {"units", &r.units},
                  {"small", &r.small},
                  {"price", &r.price},
                  {"flag", &r.flag},
                  {"maybe", &r.maybe},
                  {"tags", &r.tags},
                  {"labels", &r.labels},
                  {"any", &r.any},
                  {"spec", &r.spec},
                  {"inner", &r.inner}},
                 st);
  }
};
}  // namespace

// Keys match exactly or ignoring case, and every match is applied in input order, so the last of
// the three spellings wins. Unknown keys are ignored. "small" takes the uint32 maximum exactly,
// and 1e2 is a valid double. The Value field keeps 12345678901 as an integer.
TEST(JsonDecode, GoRules) {
  Record r;
  // Both are set beforehand so the test can tell a null that leaves a field alone from one that
  // clears it.
  r.flag = true;
  r.maybe = "keep?";
  auto err = unmarshal(R"({"JOB_ID":"a","job_id":"b","Job_Id":"c","units":-7,"small":4294967295,"price":1e2,
    "flag":null,"maybe":null,"tags":["x","y"],"labels":{"k":"v"},"any":{"n":12345678901,"l":[1,"s",null]},
    "spec":{"task": "v7" },"inner":{"NAME":"n"},"unknown":[1,2,3]})",
                       r, "Record");
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(r.jobId, "c");  // exact and case-insensitive matches all land; the last wins
  EXPECT_EQ(r.units, -7);
  EXPECT_EQ(r.small, 4294967295u);
  EXPECT_EQ(r.price, 100);
  EXPECT_TRUE(r.flag);          // null leaves a plain field as it is
  EXPECT_FALSE(r.maybe);        // and resets an optional one
  EXPECT_EQ(r.tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.labels.at("k"), "v");
  EXPECT_EQ(encode(r.any), R"({"l":[1,"s",null],"n":12345678901})");
  EXPECT_EQ(r.spec.text, R"({"task": "v7" })");
  EXPECT_EQ(r.inner.name, "n");
}

// Integer fields refuse fractions, exponent forms even when the value is whole (1e3), and values
// out of range. The number's text appears in the message only for these numeric failures, not for
// a wrong kind. Element errors name the element type, string and not []string. 1e999 overflows a
// float64 and is refused.
TEST(JsonDecode, WrongTypesAreErrors) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {R"({"units":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Record.units of type int64"},
      {R"({"units":1e3})", "json: cannot unmarshal number 1e3 into Go struct field Record.units of type int64"},
      {R"({"units":9223372036854775808})", "json: cannot unmarshal number 9223372036854775808 into Go struct field Record.units of type int64"},
      {R"({"small":-1})", "json: cannot unmarshal number -1 into Go struct field Record.small of type uint32"},
      {R"({"small":4294967296})", "json: cannot unmarshal number 4294967296 into Go struct field Record.small of type uint32"},
      {R"({"job_id":5})", "json: cannot unmarshal number into Go struct field Record.job_id of type string"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into Go struct field Record.flag of type bool"},
      {R"({"price":1e999})", "json: cannot unmarshal number 1e999 into Go struct field Record.price of type float64"},
      {R"({"tags":"x"})", "json: cannot unmarshal string into Go struct field Record.tags of type []string"},
      {R"({"tags":["x",5]})", "json: cannot unmarshal number into Go struct field Record.tags of type string"},
      {R"({"labels":[]})", "json: cannot unmarshal array into Go struct field Record.labels of type map[string]string"},
      {R"({"labels":{"k":true}})", "json: cannot unmarshal bool into Go struct field Record.labels of type string"},
      {R"({"any":{"n":[1,-1e400]}})", "json: cannot unmarshal number -1e400 into Go struct field Record.any of type float64"},
      {R"([1])", "json: cannot unmarshal array into Go value of type Record"},
  };
  for (const auto& c : cases) {
    Record r;
    auto err = unmarshal(c.in, r, "Record");
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err->text(), c.err);
  }
  // Decoding continues after a type error: later fields are still set.
  Record r;
  auto err = unmarshal(R"({"units":"x","job_id":"kept"})", r, "Record");
  ASSERT_TRUE(err);
  EXPECT_EQ(r.jobId, "kept");
  // Tiny numbers underflow to zero without an error, as a float64 parse does.
  Record t;
  EXPECT_FALSE(unmarshal(R"({"price":1e-400})", t, "Record"));
  EXPECT_EQ(t.price, 0);
}

namespace {
// A record whose field types differ from what the C++ types would name, and one nested in a
// list and in a field of a named record.
struct Size {
  int64_t width = 0;
  std::vector<int64_t> steps;
  std::map<std::string, int64_t> limits;
  // kTypeName is the full name used when the mismatch is at the top level. The third item of a
  // field entry replaces the C++ type in messages, so int64_t fields read as int.
  static constexpr std::string_view kTypeName = "main.Size";
  static void fromJson(const Node& n, Size& r, DecodeState& st) {
    decodeObject(n, {{"width", &r.width, "int"}, {"steps", &r.steps, "[]int"}, {"limits", &r.limits, "map[string]int"}},
                 st);
  }
};
struct Job {
  std::string name;
  Size size;
  std::vector<Size> more;
  static constexpr std::string_view kTypeName = "runner.Job";
  static void fromJson(const Node& n, Job& r, DecodeState& st) {
    decodeObject(n, {{"name", &r.name}, {"size", &r.size}, {"more", &r.more}}, st);
  }
};
}  // namespace

TEST(JsonDecode, ErrorTextsNameTheDeclaredTypes) {
  // The record by its bare name and the keys leading to the value; the type as declared; the
  // record's full name only where no field is involved.
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {R"({"width":512.5})", "json: cannot unmarshal number 512.5 into Go struct field Size.width of type int"},
      {R"({"width":"wide"})", "json: cannot unmarshal string into Go struct field Size.width of type int"},
      {R"({"steps":{}})", "json: cannot unmarshal object into Go struct field Size.steps of type []int"},
      {R"({"steps":[1,2.5]})", "json: cannot unmarshal number 2.5 into Go struct field Size.steps of type int"},
      {R"({"limits":{"a":1e3}})", "json: cannot unmarshal number 1e3 into Go struct field Size.limits of type int"},
      {R"([])", "json: cannot unmarshal array into Go value of type main.Size"},
      {R"("x")", "json: cannot unmarshal string into Go value of type main.Size"},
  };
  for (const auto& c : cases) {
    Size r;
    auto err = unmarshal(c.in, r);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err->text(), c.err);
  }
  // Inside a nested record the message uses the innermost record's bare name plus the full key
  // path from the top, so a width under Job.size reads Size.size.width. A wrong kind for the Size
  // field itself names Job and main.Size. When several fields fail, the first in input order is
  // reported.
  const Case nested[] = {
      {R"({"size":{"width":1.5}})", "json: cannot unmarshal number 1.5 into Go struct field Size.size.width of type int"},
      {R"({"more":[{"steps":"x"}]})", "json: cannot unmarshal string into Go struct field Size.more.steps of type []int"},
      {R"({"size":7})", "json: cannot unmarshal number into Go struct field Job.size of type main.Size"},
      {R"({"name":1,"size":{"width":1.5}})", "json: cannot unmarshal number into Go struct field Job.name of type string"},
  };
  for (const auto& c : nested) {
    Job r;
    auto err = unmarshal(c.in, r);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err->text(), c.err);
  }
  // A field after an error is still decoded, and the declared names do not leak into it.
  Job j;
  auto err = unmarshal(R"({"size":{"width":1.5},"name":"kept","more":[{"width":2}]})", j);
  ASSERT_TRUE(err);
  EXPECT_EQ(j.name, "kept");
  EXPECT_EQ(j.more.at(0).width, 2);
}

TEST(JsonDecode, NumbersBeyondADoubleAreRefusedEverywhere) {
  // Dynamic values included: such a number never becomes an infinity that no writer takes.
  struct Case {
    const char* in;
    const char* err;  // empty: decodes
  } cases[] = {
      {R"({"x":1e400})", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {R"({"x":{"y":[0,-1E+309]}})", "json: cannot unmarshal number -1E+309 into Go value of type float64"},
      {R"({"x":1.7976931348623157e308,"y":1e-400})", ""},
  };
  for (const auto& c : cases) {
    Object o;
    auto err = unmarshal(c.in, o);
    // An empty err marks a case that must decode cleanly: the largest double is accepted, and
    // 1e-400 underflows to zero.
    if (*c.err == '\0') {
      ASSERT_FALSE(err) << c.in << ": " << err->text();
      EXPECT_TRUE(tryEncode(Value(o))) << c.in;
    } else {
      ASSERT_TRUE(err) << c.in;
      EXPECT_EQ(err->text(), c.err);
      // Even after a refused number the partly filled Object must still encode, so no infinity was
      // stored in it.
      EXPECT_TRUE(tryEncode(Value(o))) << "what was decoded stays writable: " << c.in;
    }
  }
  // A bare top-level number decoded into a Value is checked the same way, and the message names
  // float64.
  Value top;
  auto err = unmarshal("1e999", top);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "json: cannot unmarshal number 1e999 into Go value of type float64");
}

// Value keeps int64, uint64, double and float32 apart: 3.0 prints 3, the float prints its own
// shortest 0.1, and a raw value is compacted. Value(int64 3) and Value(uint64 3) compare unequal
// though their text matches. tryEncode fails on a NaN nested in an Object instead of writing it.
TEST(JsonValue, RoundTripKeepsKindsApart) {
  Value v(Object{{"i", int64_t{-3}}, {"u", uint64_t{3}}, {"d", 3.0}, {"f", 0.1f}, {"s", "3"}, {"raw", Value::raw("[1, 2]")}});
  EXPECT_EQ(encode(v), R"({"d":3,"f":0.1,"i":-3,"raw":[1,2],"s":"3","u":3})");
  EXPECT_EQ(v.find("i")->kind(), Value::Kind::Int);
  EXPECT_EQ(v.find("u")->kind(), Value::Kind::Uint);
  EXPECT_NE(Value(int64_t{3}), Value(uint64_t{3}));
  EXPECT_FALSE(tryEncode(Value(Object{{"x", std::nan("")}})));
}

namespace {
// Keys already in sorted order, so the record's text and its value's encoding can be compared.
struct ValueModeRecord {
  std::vector<uint8_t> bytes{0xde, 0xad, 0xbe, 0xef, 0x01};
  float f = 0.1f;
  std::vector<std::vector<int64_t>> grid{{1, 2}, {}, {3}};
  double half = 0.5;
  uint64_t huge = 18446744073709551615ull;
  std::string omitted;
  std::string text = "<x>";
  // Uses every kind of Writer call a record might make: bytes, float32, nested containers, raw,
  // null, and an empty field that is omitted.
  void toJson(Writer& w) const {
    w.beginObject().key("a_bytes").bytes(bytes).field("b_float", f).field("c_grid", grid);
    w.key("d_nested").beginObject().field("half", half).key("raw").raw(R"({"k": [1, 2.50]})").key("z").null().endObject();
    w.field("e_huge", huge).fieldOmitEmpty("f_omitted", omitted).field("g_text", text).endObject();
  }
};
}  // namespace

// recordValue runs toJson so that it builds a Value and not text. Encoding that Value must
// reproduce the text exactly, which needs the keys already sorted because Value objects print
// sorted. Number kinds follow the writer call used, the raw 2.50 keeps its text, and
// fieldOmitEmpty leaves no key at all.
TEST(JsonWriter, ValueModeBuildsWhatTheTextSays) {
  ValueModeRecord r;
  std::string text;
  Writer w(text);
  r.toJson(w);
  Value v = recordValue(r);
  EXPECT_EQ(encode(v), text);
  // Number kinds are the record's: the map holds what the JSON would.
  EXPECT_EQ(v.find("e_huge")->kind(), Value::Kind::Uint);
  EXPECT_EQ(v.find("b_float")->kind(), Value::Kind::Float32);
  EXPECT_EQ(v.find("c_grid")->asArray().at(2).asArray().at(0).kind(), Value::Kind::Int);
  EXPECT_EQ(v.find("f_omitted"), nullptr);

  // A non-finite number stays in the value; encoding it fails as encoding the record does.
  struct Bad {
    void toJson(Writer& w) const { w.beginObject().field("x", std::numeric_limits<double>::infinity()).endObject(); }
  };
  EXPECT_FALSE(tryEncode(recordValue(Bad{})));
}
