/*
 * Turns JSON text into a Node tree, turns values back into JSON text whose numbers, escapes and
 * error texts follow Go's encoding/json, and decodes Node trees into typed fields. Parser is a
 * single forward pass over a borrowed string_view; it recurses once per nesting level up to
 * kMaxDepth and records each value's exact source span in rawText. Writer runs in one of two
 * modes: it streams text into a caller's string, with separator and indent state kept on stack_,
 * or, given a Value, builds a tree through a stack of open containers. Decoding threads a
 * DecodeState through decodeObject and the decodeInto overloads; it carries the current field path
 * and declared type, and typeError keeps only the first error.
 */
#include "core/json.h"

#include "core/text.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

namespace talmyr::core::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i] (its rune in r), or 0 for an invalid byte.
size_t utf8Len(std::string_view s, size_t i, char32_t& r) {
  auto d = text::decodeRune(s, i);
  r = d.rune;
  // Only runeError with a length of one marks an invalid byte; a runeError result of any other
  // length is passed on as a valid sequence of that length.
  if (d.rune == text::runeError && d.len == 1) return 0;
  return d.len;
}

// Formats digits/exponent of the shortest representation into Go's encoding/json form.
// sci is std::to_chars scientific output, e.g. "1.2345e+02", "-5e-324".
void appendCanonical(std::string& out, std::string_view sci, double absValue, bool isFloat32) {
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  auto epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp10 = 0;
  // from_chars does not accept a leading '+', so that sign is skipped, while a '-' is parsed with
  // the digits; "1.2345e+02" gives exp10 = 2 and "-5e-324" gives -324.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  char digitBuf[32];
  size_t nd = 0;
  // The significant digits without the point, e.g. "12345"; a shortest double has at most 17 of
  // them, well within the buffer.
  for (char c : mant) {
    if (c != '.' && nd < sizeof digitBuf) digitBuf[nd++] = c;
  }
  std::string_view digits(digitBuf, nd);
  bool expForm;
  // Zero always takes fixed notation: "0e+00" yields digits "0" and exp10 0, so the point is 1 and
  // the output is "0" (or "-0").
  if (absValue == 0) {
    expForm = false;
  } else if (isFloat32) {
    // For a float32 the thresholds are compared in float precision, so the switch to exponent form
    // follows float32 rounding and not that of the widened double.
    auto f = static_cast<float>(absValue);
    expForm = f < 1e-6f || f >= 1e21f;
  } else {
    expForm = absValue < 1e-6 || absValue >= 1e21;
  }
  if (neg) out.push_back('-');
  // E.g. 1.5e-7 arrives as "1.5e-07": the output is "1.5e-7", because a negative exponent gets no
  // padding zero here.
  if (expForm) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    int e = exp10 < 0 ? -exp10 : exp10;
    // Go writes at least two exponent digits, then encoding/json drops the zero of "e-0X";
    // "e+0X" keeps it ("1e+21" has two digits anyway since 1e21 is the smallest).
    if (e < 10 && exp10 >= 0) out.push_back('0');
    out.append(std::to_string(e));
    return;
  }
  // Fixed notation: digits d1 d2 ... with the decimal point after position exp10+1.
  int point = exp10 + 1;  // number of digits before the decimal point
  // The value is below one, e.g. "1.23e-03": point = -2, giving "0." then two zeros then "123",
  // which is "0.00123".
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits);
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out.append(digits);
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits.substr(0, static_cast<size_t>(point)));
    out.push_back('.');
    out.append(digits.substr(static_cast<size_t>(point)));
  }
}

// JSON's four insignificant white space bytes only; other blanks such as a form feed are errors.
bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Quotes one byte for an error text: a printable ASCII byte between single quotes (the single
// quote itself escaped), any other byte as '\x' with two lowercase hex digits, e.g. a tab gives
// '\x09'.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  static constexpr char hex[] = "0123456789abcdef";
  std::string s = "'\\x";
  s.push_back(hex[u >> 4]);
  s.push_back(hex[u & 0xF]);
  s.push_back('\'');
  return s;
}

// ---------------------------------------------------------------------------------------
// Parser

// Nesting deeper than this is refused: the parser and the tree recurse once per level, and
// no message of the node's peers nests anywhere near it.
constexpr int kMaxDepth = 1000;

// A recursive-descent JSON parser; pos_ only moves forward, and after an error it rests at the
// offending byte or at the end. Every error from running out of input passes through endError,
// which sets truncated_ so that parseFirst can tell a cut-off document from a malformed one.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  // first picks the text reported for input that is empty or all white space: "EOF" when reading
  // the first value of a stream, else the truncation text.
  Result<Node> value(bool first) {
    skipSpace();
    // This case does not go through endError, so truncated_ stays false and parseFirst reports
    // plain "EOF".
    if (pos_ >= in_.size()) {
      return fail(Error(first ? "EOF" : "unexpected end of JSON input"));
    }
    Node n;
    if (auto e = parseValue(n, 0)) return fail(*e);
    return n;
  }

  // Only white space may follow the top-level value; e.g. "1 2" fails on the '2'.
  std::optional<Error> trailing() {
    skipSpace();
    if (pos_ < in_.size()) {
      return Error("invalid character " + quoteChar(in_[pos_]) + " after top-level value");
    }
    return std::nullopt;
  }

  bool truncated() const { return truncated_; }

 private:
  void skipSpace() {
    while (pos_ < in_.size() && isSpaceByte(in_[pos_])) ++pos_;
  }

  Error endError() {
    truncated_ = true;
    return Error("unexpected end of JSON input");
  }

  // parseValue, parseObject and parseArray recurse once per nesting level: they keep their
  // frames small (scalars and error texts are made in functions of their own), so the deepest
  // document allowed fits a thread's stack with room to spare, instrumented builds included.
  std::optional<Error> parseValue(Node& n, int depth) {
    // The top-level value is at depth 0, so up to 1001 nested containers are accepted; any value
    // at depth 1001, a scalar included, is refused.
    if (depth > kMaxDepth) return Error("exceeded max depth");
    skipSpace();
    if (pos_ >= in_.size()) return endError();
    size_t start = pos_;
    std::optional<Error> err;
    switch (in_[pos_]) {
      case '{':
        err = parseObject(n, depth);
        break;
      case '[':
        err = parseArray(n, depth);
        break;
      default:
        err = parseScalar(n);
    }
    // rawText is set only on success and spans the value exactly: leading white space was skipped
    // before start, and every kind of value ends on its own last byte.
    if (!err) n.rawText = in_.substr(start, pos_ - start);
    return err;
  }

  [[gnu::noinline]] std::optional<Error> parseScalar(Node& n) {
    // The first byte picks the kind, which is set before the scan, so on failure n has a kind but
    // no rawText.
    char c = in_[pos_];
    switch (c) {
      case '"':
        n.kind = Node::Kind::String;
        return parseString(n.text);
      case 't':
        n.kind = Node::Kind::Bool;
        n.boolean = true;
        return literal("true");
      case 'f':
        n.kind = Node::Kind::Bool;
        return literal("false");
      case 'n':
        n.kind = Node::Kind::Null;
        return literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          n.kind = Node::Kind::Number;
          return parseNumber(n.text);
        }
        return badChar(c, " looking for beginning of value");
    }
  }

  // "invalid character 'x'" and what follows.
  [[gnu::noinline]] static Error badChar(char c, std::string_view after) {
    return Error("invalid character " + quoteChar(c) + std::string(after));
  }

  // Matches the word byte by byte; on a mismatch pos_ stops at the offending byte, e.g. "trux"
  // gives "invalid character 'x' in literal true (expecting 'e')", while "tru" at the end of the
  // input is a truncation.
  std::optional<Error> literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k) {
      if (pos_ + k >= in_.size()) {
        pos_ += k;
        return endError();
      }
      if (in_[pos_ + k] != word[k]) {
        char got = in_[pos_ + k];
        pos_ += k;
        return Error("invalid character " + quoteChar(got) + " in literal " + std::string(word) +
                     " (expecting " + quoteChar(word[k]) + ")");
      }
    }
    pos_ += word.size();
    return std::nullopt;
  }

  // Follows the JSON number grammar and keeps the literal as text; conversion happens only when
  // the number is decoded. A leading 0 takes just that digit, so in "012" the '1' is left for the
  // caller to reject.
  std::optional<Error> parseNumber(std::string& out) {
    size_t start = pos_;
    auto digit = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
    auto bad = [&]() -> Error {
      // Running out mid-number, as in "1." or "1e", counts as truncation; any other byte is named
      // in the error.
      if (pos_ >= in_.size()) return endError();
      return Error("invalid character " + quoteChar(in_[pos_]) + " in numeric literal");
    };
    if (in_[pos_] == '-') ++pos_;
    if (!digit()) return bad();
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!digit()) return bad();
      while (digit()) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digit()) return bad();
      while (digit()) ++pos_;
    }
    out.assign(in_.substr(start, pos_ - start));
    return std::nullopt;
  }

  static int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads 4 hex digits at pos_; -1 when they are not there.
  int hex4(size_t at) const {
    if (at + 4 > in_.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = hexVal(in_[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  std::optional<Error> parseString(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    for (;;) {
      if (pos_ >= in_.size()) return endError();
      auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return std::nullopt;
      }
      if (c < 0x20) return Error("invalid character " + quoteChar(static_cast<char>(c)) + " in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= in_.size()) return endError();
        char e = in_[pos_];
        switch (e) {
          case '"': out.push_back('"'); ++pos_; break;
          case '\\': out.push_back('\\'); ++pos_; break;
          case '/': out.push_back('/'); ++pos_; break;
          case 'b': out.push_back('\b'); ++pos_; break;
          case 'f': out.push_back('\f'); ++pos_; break;
          case 'n': out.push_back('\n'); ++pos_; break;
          case 'r': out.push_back('\r'); ++pos_; break;
          case 't': out.push_back('\t'); ++pos_; break;
          case 'u': {
            ++pos_;
            // Each digit is checked first, so the error names the first bad byte and pos_ stops on
            // it; after this loop hex4 cannot fail.
            for (size_t k = 0; k < 4; ++k) {
              if (pos_ + k >= in_.size()) {
                pos_ += k;
                return endError();
              }
              if (hexVal(in_[pos_ + k]) < 0) {
                pos_ += k;
                return Error("invalid character " + quoteChar(in_[pos_]) + " in \\u hexadecimal character escape");
              }
            }
            char32_t r = static_cast<char32_t>(hex4(pos_));
            pos_ += 4;
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate: combine with a following \u low surrogate, else U+FFFD.
              if (pos_ + 6 <= in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
                int lo = hex4(pos_ + 2);
                if (lo >= 0xDC00 && lo < 0xE000) {
                  r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                  pos_ += 6;
                } else {
                  r = 0xFFFD;
                }
              } else {
                r = 0xFFFD;
              }
            } else if (r >= 0xDC00 && r < 0xE000) {
              r = 0xFFFD;
            }
            text::appendRune(out, r);
            break;
          }
          default:
            return Error("invalid character " + quoteChar(e) + " in string escape code");
        }
        continue;
      }
      // Control bytes were refused above, so this copies printable ASCII and DEL.
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      char32_t r;
      size_t len = utf8Len(in_, pos_, r);
      // Each invalid byte is replaced and skipped on its own, so three bad bytes give three
      // replacements, while a valid multi-byte sequence is copied unchanged.
      if (len == 0) {
        out.append("\xEF\xBF\xBD");
        ++pos_;
      } else {
        out.append(in_.substr(pos_, len));
        pos_ += len;
      }
    }
  }

  // Members are kept in the order sent, duplicates included; Node::find and lookup then choose
  // among them. After a comma a key string is required, so "{\"a\":1,}" fails "looking for
  // beginning of object key string".
  std::optional<Error> parseObject(Node& n, int depth) {
    n.kind = Node::Kind::Object;
    ++pos_;
    skipSpace();
    if (pos_ >= in_.size()) return endError();
    if (in_[pos_] == '}') {
      ++pos_;
      return std::nullopt;
    }
    for (;;) {
      skipSpace();
      if (pos_ >= in_.size()) return endError();
      if (in_[pos_] != '"') {
        return badChar(in_[pos_], " looking for beginning of object key string");
      }
      Member m;
      if (auto e = parseString(m.name)) return e;
      skipSpace();
      if (pos_ >= in_.size()) return endError();
      if (in_[pos_] != ':') return badChar(in_[pos_], " after object key");
      ++pos_;
      if (auto e = parseValue(m.value, depth + 1)) return e;
      n.members.push_back(std::move(m));
      skipSpace();
      if (pos_ >= in_.size()) return endError();
      if (in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (in_[pos_] == '}') {
        ++pos_;
        return std::nullopt;
      }
      return badChar(in_[pos_], " after object key:value pair");
    }
  }

  // After a comma another value is required, so "[1,]" fails with "invalid character ']' looking
  // for beginning of value".
  std::optional<Error> parseArray(Node& n, int depth) {
    n.kind = Node::Kind::Array;
    ++pos_;
    skipSpace();
    if (pos_ >= in_.size()) return endError();
    if (in_[pos_] == ']') {
      ++pos_;
      return std::nullopt;
    }
    for (;;) {
      Node item;
      if (auto e = parseValue(item, depth + 1)) return e;
      n.items.push_back(std::move(item));
      skipSpace();
      if (pos_ >= in_.size()) return endError();
      if (in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (in_[pos_] == ']') {
        ++pos_;
        return std::nullopt;
      }
      return badChar(in_[pos_], " after array element");
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  bool truncated_ = false;
};

// Copies valid JSON text without insignificant white space; with escapeHTML, <, >, & and
// U+2028/U+2029 inside strings are written as escapes.
void compactInto(std::string& out, std::string_view raw, bool escapeHTML) {
  // The input must be valid JSON, as Writer::raw checks before calling this. inString makes white
  // space inside strings survive, and a backslash copies the byte after it, so an escaped quote
  // does not end the string.
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (inString) {
      if (c == '\\') {
        out.push_back(c);
        if (i + 1 < raw.size()) out.push_back(raw[++i]);
        continue;
      }
      // The closing quote still falls through to the checks below and is copied by the push at the
      // end.
      if (c == '"') inString = false;
      if (escapeHTML && (c == '<' || c == '>' || c == '&')) {
        out.append("\\u00");
        out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
        out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
        continue;
      }
      // These are the UTF-8 bytes of U+2028 and U+2029; they are escaped here only with
      // escapeHTML, unlike appendString, which escapes them always.
      if (escapeHTML && c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
          (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
        out.append(raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
        i += 2;
        continue;
      }
      out.push_back(c);
      continue;
    }
    if (isSpaceByte(c)) continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
}

// Lays compact JSON out one member per line, as if it sat at nesting depth `depth`;
// string tokens are copied as they are.
void indentInto(std::string& out, std::string_view compact, std::string_view indent, size_t depth) {
  // E.g. {"a":[1,2]} with indent "  " at depth 0 becomes "{", then "  \"a\": [" and "    1," and "
  // 2" and "  ]" and "}", each on a line of its own. An empty container stays on one line as {} or
  // [].
  auto newline = [&](size_t d) {
    out.push_back('\n');
    for (size_t k = 0; k < d; ++k) out.append(indent);
  };
  bool inString = false;
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
        } else {
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        // The closing bracket first drops a level, so it lines up with the line that opened the
        // container.
        newline(--depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
}

locale_t cLocale() {
  // Created once, on first use, and never freed; strtod_l then reads '.' as the decimal point
  // whatever the process locale is.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Go's strconv.ParseFloat for a JSON number literal: false on overflow.
bool parseDoubleLiteral(const std::string& lit, double& out) {
  // A literal from parseNumber never carries a '+' sign, so from_chars accepts every valid one;
  // the check on p also refuses a partial read.
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  if (ec == std::errc()) return p == lit.data() + lit.size();
  // from_chars reports underflow and overflow alike; strtod_l separates them: an underflow gives a
  // tiny or zero double and is accepted, an overflow gives an infinity and is refused, e.g.
  // "1e-400" passes while "1e400" fails.
  if (ec == std::errc::result_out_of_range) {
    errno = 0;
    out = strtod_l(lit.c_str(), nullptr, cLocale());
    return !std::isinf(out);
  }
  return false;
}

// The standard base64 alphabet; Writer::bytes pads with '='.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// ---------------------------------------------------------------------------------------
// Encoders

void appendString(std::string& out, std::string_view s, bool escapeHTML) {
  // Runs of bytes that need no escape are copied in one append, from start up to the byte being
  // escaped.
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool safe = b >= 0x20 && b != '"' && b != '\\' && !(escapeHTML && (b == '<' || b == '>' || b == '&'));
      if (safe) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\': out.append("\\\\"); break;
        case '"': out.append("\\\""); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    char32_t r;
    size_t len = utf8Len(s, i, r);
    if (len == 0) {
      out.append(s.substr(start, i - start));
      out.append("\\ufffd");
      ++i;
      start = i;
      continue;
    }
    // U+2028 and U+2029 are escaped whatever escapeHTML says.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

bool appendNumber(std::string& out, double v) {
  // A NaN or infinity appends nothing and returns false; callers write null and record the error.
  if (!std::isfinite(v)) return false;
  char buf[64];
  // Without a precision, scientific to_chars gives the shortest text that reads back to the same
  // value, e.g. 100 becomes "1e+02" and then "100".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  appendCanonical(out, std::string_view(buf, static_cast<size_t>(res.ptr - buf)), std::fabs(v), false);
  return true;
}

bool appendFloat32(std::string& out, float v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  // The float overload gives the shortest text for the float itself, so 0.1f prints as "0.1" and
  // not as the digits of its widened double.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  appendCanonical(out, std::string_view(buf, static_cast<size_t>(res.ptr - buf)), std::fabs(static_cast<double>(v)), true);
  return true;
}

// A non-finite value yields an empty string.
std::string numberText(double v) {
  std::string s;
  appendNumber(s, v);
  return s;
}

// ---------------------------------------------------------------------------------------
// Writer

Writer::Writer(std::string& out, WriterOptions opts) : out_(out), opts_(opts) {}
// In tree mode out_ is bound to the writer's own scratch_, so it always refers to a live string; a
// non-null target_ is what every method checks to pick tree mode.
Writer::Writer(Value& target) : out_(scratch_), target_(&target) {}

Value* Writer::put(Value v) {
  // With no container open, the value replaces the whole target, so a second top-level value
  // overwrites the first.
  if (containers_.empty()) {
    *target_ = std::move(v);
    return target_;
  }
  Value& top = *containers_.back();
  if (top.isObject()) {
    // The pending key is used up by the exchange; a repeated key replaces the earlier value in the
    // object.
    Value& slot = top.asObject()[std::exchange(pendingKey_, {})];
    slot = std::move(v);
    return &slot;
  }
  // Pointers to open containers stay valid: an array grows only while it is the innermost one.
  return &top.asArray().emplace_back(std::move(v));
}

void Writer::beforeValue() {
  // A value right after its key goes on the same line as ": ", with no comma and no newline.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  auto& top = stack_.back();
  // Every element but the first of a container is preceded by a comma; e.g. the second member of
  // an object with indent "\t" at one level gets ",\n\t".
  if (top.count++ > 0) out_.push_back(',');
  if (!opts_.indent.empty()) {
    out_.push_back('\n');
    for (size_t i = 0; i < stack_.size(); ++i) out_.append(opts_.indent);
  }
}

Writer& Writer::beginObject() {
  if (target_) {
    containers_.push_back(put(Value(Object{})));
    return *this;
  }
  beforeValue();
  out_.push_back('{');
  stack_.push_back({true, 0});
  return *this;
}

// Each end must match an earlier begin of the same writer. The closing brace goes on a line of its
// own only when the object had members, so an empty one stays "{}".
Writer& Writer::endObject() {
  if (target_) {
    containers_.pop_back();
    return *this;
  }
  auto top = stack_.back();
  stack_.pop_back();
  if (top.count > 0 && !opts_.indent.empty()) {
    out_.push_back('\n');
    for (size_t i = 0; i < stack_.size(); ++i) out_.append(opts_.indent);
  }
  out_.push_back('}');
  return *this;
}

Writer& Writer::beginArray() {
  if (target_) {
    containers_.push_back(put(Value(Array{})));
    return *this;
  }
  beforeValue();
  out_.push_back('[');
  stack_.push_back({false, 0});
  return *this;
}

Writer& Writer::endArray() {
  if (target_) {
    containers_.pop_back();
    return *this;
  }
  auto top = stack_.back();
  stack_.pop_back();
  if (top.count > 0 && !opts_.indent.empty()) {
    out_.push_back('\n');
    for (size_t i = 0; i < stack_.size(); ++i) out_.append(opts_.indent);
  }
  out_.push_back(']');
  return *this;
}

// In tree mode the key is only held until the next value; in text mode it is escaped like any
// string, and afterKey_ makes the next beforeValue skip the separator.
Writer& Writer::key(std::string_view k) {
  if (target_) {
    pendingKey_ = std::string(k);
    return *this;
  }
  beforeValue();
  appendString(out_, k, opts_.escapeHTML);
  out_.append(opts_.indent.empty() ? ":" : ": ");
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  if (target_) {
    put(Value(std::string(s)));
    return *this;
  }
  beforeValue();
  appendString(out_, s, opts_.escapeHTML);
  return *this;
}

Writer& Writer::bytes(std::span<const uint8_t> b) {
  if (target_) {
    // Tree mode encodes through a temporary text writer and stores the base64 string without its
    // quotes.
    std::string text;
    Writer(text).bytes(b);
    put(Value(text.substr(1, text.size() - 2)));
    return *this;
  }
  beforeValue();
  out_.push_back('"');
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    out_.push_back(kB64[(v >> 18) & 63]);
    out_.push_back(kB64[(v >> 12) & 63]);
    out_.push_back(kB64[(v >> 6) & 63]);
    out_.push_back(kB64[v & 63]);
  }
  // The last one or two bytes are padded, e.g. the single byte 0x01 gives "AQ==".
  if (b.size() - i == 1) {
    uint32_t v = uint32_t(b[i]) << 16;
    out_.push_back(kB64[(v >> 18) & 63]);
    out_.push_back(kB64[(v >> 12) & 63]);
    out_.append("==");
  } else if (b.size() - i == 2) {
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8);
    out_.push_back(kB64[(v >> 18) & 63]);
    out_.push_back(kB64[(v >> 12) & 63]);
    out_.push_back(kB64[(v >> 6) & 63]);
    out_.push_back('=');
  }
  out_.push_back('"');
  return *this;
}

namespace {
// Names a non-finite value for the error text, in the words Go's encoder uses.
std::string goFloatText(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}
}  // namespace

Writer& Writer::number(double v) {
  if (target_) {
    put(Value(v));
    return *this;
  }
  beforeValue();
  // A non-finite number records an error and is written as null, so the text stays well formed.
  if (!appendNumber(out_, v)) {
    setError(Error("json: unsupported value: " + goFloatText(v)));
    out_.append("null");
  }
  return *this;
}

Writer& Writer::float32(float v) {
  if (target_) {
    put(Value(v));
    return *this;
  }
  beforeValue();
  if (!appendFloat32(out_, v)) {
    setError(Error("json: unsupported value: " + goFloatText(v)));
    out_.append("null");
  }
  return *this;
}

Writer& Writer::integer(int64_t v) {
  if (target_) {
    put(Value(v));
    return *this;
  }
  beforeValue();
  // Twenty characters are the most an int64 or uint64 takes, which the 24-byte buffer holds.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::uinteger(uint64_t v) {
  if (target_) {
    put(Value(v));
    return *this;
  }
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::boolean(bool v) {
  if (target_) {
    put(Value(v));
    return *this;
  }
  beforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

Writer& Writer::null() {
  if (target_) {
    put(Value());
    return *this;
  }
  beforeValue();
  out_.append("null");
  return *this;
}

// In tree mode the text is stored unchecked as a Raw value and is checked when that tree is
// written as text. In text mode it must be exactly one value with only white space after it, else
// null is written and the error is recorded.
Writer& Writer::raw(std::string_view json) {
  if (target_) {
    put(Value::raw(std::string(json)));
    return *this;
  }
  beforeValue();
  Parser p(json);
  auto n = p.value(false);
  std::optional<Error> err = n ? p.trailing() : std::optional<Error>(n.error());
  if (err) {
    setError(Error("json: error calling MarshalJSON for type json.RawMessage: " + err->text()));
    out_.append("null");
    return *this;
  }
  if (opts_.indent.empty()) {
    compactInto(out_, json, opts_.escapeHTML);
  } else {
    std::string compact;
    compactInto(compact, json, opts_.escapeHTML);
    // Raw text is first compacted and then laid out at the writer's current depth, so it lines up
    // with the values around it.
    indentInto(out_, compact, opts_.indent, stack_.size());
  }
  return *this;
}

Writer& Writer::value(const Value& v) {
  if (target_) {
    put(v);
    return *this;
  }
  switch (v.kind()) {
    case Value::Kind::Null: return null();
    case Value::Kind::Bool: return boolean(v.asBool());
    case Value::Kind::Int: return integer(v.asInt());
    case Value::Kind::Uint: return uinteger(v.asUint());
    case Value::Kind::Double: return number(v.asDouble());
    // A Float32 value is read back as a double and narrowed again, so it prints in float32 form.
    case Value::Kind::Float32: return float32(static_cast<float>(v.asDouble()));
    case Value::Kind::String: return string(v.asString());
    case Value::Kind::Raw: return raw(v.asString());
    case Value::Kind::Array:
      beginArray();
      for (const auto& x : v.asArray()) value(x);
      return endArray();
    case Value::Kind::Object:
      beginObject();
      for (const auto& [k, x] : v.asObject()) {
        key(k);
        value(x);
      }
      return endObject();
  }
  return *this;
}

// ---------------------------------------------------------------------------------------
// Value

Value Value::raw(std::string json) {
  Value v;
  v.kind_ = Kind::Raw;
  v.v_ = std::move(json);
  return v;
}

bool Value::isNumber() const {
  return kind_ == Kind::Int || kind_ == Kind::Uint || kind_ == Kind::Double || kind_ == Kind::Float32;
}

// Int and Uint are widened, so integers beyond 2^53 may round; any other kind is read as the
// stored double, and std::get throws when none is stored.
double Value::asDouble() const {
  switch (kind_) {
    case Kind::Int: return static_cast<double>(std::get<int64_t>(v_));
    case Kind::Uint: return static_cast<double>(std::get<uint64_t>(v_));
    default: return std::get<double>(v_);
  }
}

// nullptr for a kind other than Object, as for a missing key.
const Value* Value::find(std::string_view k) const {
  if (kind_ != Kind::Object) return nullptr;
  const auto& o = std::get<Object>(v_);
  auto it = o.find(k);
  return it == o.end() ? nullptr : &it->second;
}

// The kinds must match as well, so Int 1 is not equal to Double 1.0, and a Raw value is not equal
// to a String with the same text.
bool operator==(const Value& a, const Value& b) { return a.kind_ == b.kind_ && a.v_ == b.v_; }

// Errors are dropped: a non-finite number or invalid raw text is simply written as null. tryEncode
// returns the error instead.
std::string encode(const Value& v, WriterOptions opts) {
  std::string out;
  Writer w(out, opts);
  w.value(v);
  return out;
}

Result<std::string> tryEncode(const Value& v, WriterOptions opts) {
  std::string out;
  Writer w(out, opts);
  w.value(v);
  if (w.error()) return fail(*w.error());
  return out;
}

// ---------------------------------------------------------------------------------------
// Reader

const Node* Node::find(std::string_view k) const {
  const Node* hit = nullptr;
  for (const auto& m : members) {
    if (m.name == k) hit = &m.value;
  }
  return hit;
}

// An exact match is preferred, but a case-variant member after it overrides it: in {"a":1,"A":2},
// lookup("a") finds 2, while in {"A":2,"a":1} it finds 1. With no exact match, the last member
// that matches regardless of case wins.
const Node* Node::lookup(std::string_view k) const {
  if (const Node* exact = find(k)) {
    // A later case-variant of the key also lands in the same field; the last one wins.
    const Node* hit = exact;
    bool afterExact = false;
    for (const auto& m : members) {
      if (&m.value == exact) afterExact = true;
      else if (afterExact && text::equalFold(m.name, k)) hit = &m.value;
    }
    return hit;
  }
  const Node* hit = nullptr;
  for (const auto& m : members) {
    if (text::equalFold(m.name, k)) hit = &m.value;
  }
  return hit;
}

std::string_view Node::kindName() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "";
}

// The whole input must be one value with only white space around it.
Result<Node> parse(std::string_view input) {
  Parser p(input);
  auto n = p.value(false);
  if (!n) return n;
  if (auto e = p.trailing()) return fail(*e);
  return n;
}

// Reads only the first value, and whatever follows it is ignored; a cut-off document reports
// "unexpected EOF" and an empty one "EOF".
Result<Node> parseFirst(std::string_view input) {
  Parser p(input);
  auto n = p.value(true);
  if (!n && p.truncated()) return fail(Error("unexpected EOF"));
  return n;
}

// Every number becomes a double, so integers beyond 2^53 lose precision; with duplicate keys the
// last member wins.
Value toValue(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return Value();
    case Node::Kind::Bool: return Value(n.boolean);
    case Node::Kind::Number: {
      double d = 0;
      parseDoubleLiteral(n.text, d);
      return Value(d);
    }
    case Node::Kind::String: return Value(n.text);
    case Node::Kind::Array: {
      Array a;
      a.reserve(n.items.size());
      for (const auto& x : n.items) a.push_back(toValue(x));
      return Value(std::move(a));
    }
    case Node::Kind::Object: {
      Object o;
      for (const auto& m : n.members) o[m.name] = toValue(m.value);
      return Value(std::move(o));
    }
  }
  return Value();
}

void DecodeState::typeError(const Node& got, std::string_view field, std::string_view goType, bool numericTarget) {
  // Only the first error is kept; the field's declared type, when set, replaces the Go type the
  // caller names.
  if (err_) return;
  if (!declared_.empty()) goType = declared_;
  std::string what(got.kindName());
  if (got.kind == Node::Kind::Number && numericTarget) what = "number " + got.text;
  // E.g. type "pkg.Peer", field "addr.port", declared "uint16" and the number 70000 give "json:
  // cannot unmarshal number 70000 into Go struct field Peer.addr.port of type uint16".
  std::string text = "json: cannot unmarshal " + what;
  if (!type_.empty() && !field.empty()) {
    // The record by its bare name, then the keys that lead to the value.
    std::string_view record = type_;
    if (auto dot = record.rfind('.'); dot != std::string_view::npos) record.remove_prefix(dot + 1);
    text += " into Go struct field " + std::string(record) + "." + std::string(field) + " of type " + std::string(goType);
  } else {
    text += " into Go value of type " + std::string(goType);
  }
  err_ = Error(std::move(text));
}

void decodeObject(const Node& n, std::initializer_list<Binding> fields, DecodeState& st) {
  // A JSON null leaves every field as it was.
  if (n.kind == Node::Kind::Null) return;
  if (n.kind != Node::Kind::Object) {
    st.typeError(n, st.field(), st.typeName().empty() ? std::string_view("struct") : st.typeName());
    return;
  }
  // The outer path is copied because setField replaces it for each member; both it and the
  // declared type are restored when the loop ends.
  const std::string outerField(st.field());
  const std::string_view outerDeclared = st.declaredType();
  for (const auto& m : n.members) {
    const Binding* target = nullptr;
    // An exact name match wins over a case-insensitive one; members that match no binding are
    // skipped, and duplicates are applied in order, so the last one wins.
    for (const auto& b : fields) {
      if (b.name() == m.name) {
        target = &b;
        break;
      }
    }
    if (!target) {
      for (const auto& b : fields) {
        if (text::equalFold(b.name(), m.name)) {
          target = &b;
          break;
        }
      }
    }
    if (!target) continue;
    st.setField(outerField.empty() ? std::string(target->name()) : outerField + "." + std::string(target->name()));
    st.setDeclaredType(target->goType());
    target->apply(m.value, st);
  }
  st.setField(outerField);
  st.setDeclaredType(outerDeclared);
}

std::optional<Error> decodeObject(const Node& n, std::string_view typeName, std::initializer_list<Binding> fields) {
  DecodeState st(typeName);
  decodeObject(n, fields, st);
  return st.error();
}

void decodeInto(const Node& n, std::string& out, DecodeState& st) {
  // Like every overload here, a null leaves out unchanged.
  if (n.kind == Node::Kind::Null) return;
  if (n.kind != Node::Kind::String) {
    st.typeError(n, st.field(), "string");
    return;
  }
  out = n.text;
}

void decodeInto(const Node& n, bool& out, DecodeState& st) {
  if (n.kind == Node::Kind::Null) return;
  if (n.kind != Node::Kind::Bool) {
    st.typeError(n, st.field(), "bool");
    return;
  }
  out = n.boolean;
}

void decodeInto(const Node& n, double& out, DecodeState& st) {
  if (n.kind == Node::Kind::Null) return;
  double d = 0;
  // A number beyond a double's range fails here too, e.g. "1e400" reports "number 1e400" against
  // float64.
  if (n.kind != Node::Kind::Number || !parseDoubleLiteral(n.text, d)) {
    st.typeError(n, st.field(), "float64", true);
    return;
  }
  out = d;
}

void decodeInto(const Node& n, float& out, DecodeState& st) {
  if (n.kind == Node::Kind::Null) return;
  float f = 0;
  if (n.kind == Node::Kind::Number) {
    // Read directly as a float, so there is only one rounding; "1e39" overflows and is a type
    // error, while "1e-50" underflows and becomes zero.
    auto [p, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), f);
    if (ec == std::errc() && p == n.text.data() + n.text.size()) {
      out = f;
      return;
    }
    if (ec == std::errc::result_out_of_range) {
      double d = strtod_l(n.text.c_str(), nullptr, cLocale());
      if (std::fabs(d) < 1.0) {  // underflow: Go rounds toward zero
        out = static_cast<float>(d);
        return;
      }
    }
  }
  st.typeError(n, st.field(), "float32", true);
}

namespace {

// A dynamic value with every number checked: one beyond the range of a double is a type
// error (the number's own type is float64, whatever the field declared) and reads as null,
// and decoding goes on.
Value decodeDynamic(const Node& n, DecodeState& st) {
  switch (n.kind) {
    case Node::Kind::Number: {
      double d = 0;
      if (!parseDoubleLiteral(n.text, d)) {
        // The declared type is cleared so that the error names float64, then restored for the
        // members that follow.
        const std::string_view declared = st.declaredType();
        st.setDeclaredType({});
        st.typeError(n, st.field(), "float64", true);
        st.setDeclaredType(declared);
        return Value();
      }
      return Value(d);
    }
    case Node::Kind::Array: {
      Array a;
      a.reserve(n.items.size());
      for (const auto& x : n.items) a.push_back(decodeDynamic(x, st));
      return Value(std::move(a));
    }
    case Node::Kind::Object: {
      Object o;
      for (const auto& m : n.members) o[m.name] = decodeDynamic(m.value, st);
      return Value(std::move(o));
    }
    default: return toValue(n);
  }
}

}  // namespace

void decodeInto(const Node& n, Value& out, DecodeState& st) { out = decodeDynamic(n, st); }

// The whole subtree is copied.
void decodeInto(const Node& n, Node& out, DecodeState&) { out = n; }

// Takes the value's exact source text, without the white space around it.
void decodeInto(const Node& n, RawMessage& out, DecodeState&) { out.text.assign(n.rawText); }

namespace detail {

// Accepts only an optional '-' followed by digits, so a fraction or exponent fails; so does any
// '-' for an unsigned type, "-0" included, and any value outside the range of the given bit width.
bool parseIntegerLiteral(std::string_view lit, bool isSigned, int bits, int64_t& s, uint64_t& u) {
  bool neg = !lit.empty() && lit[0] == '-';
  std::string_view digits = neg ? lit.substr(1) : lit;
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  if (neg && !isSigned) return false;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  if (ec != std::errc() || p != digits.data() + digits.size()) return false;
  if (isSigned) {
    uint64_t limit = (uint64_t{1} << (bits - 1));  // |min|
    if (neg) {
      if (mag > limit) return false;
      // The minimum is built by shifting instead of negating mag, which for 64 bits would be 2^63;
      // e.g. with bits 8 the shift gives -128, while 128 with no sign is refused below.
      s = mag == limit ? std::numeric_limits<int64_t>::min() >> (64 - bits) : -static_cast<int64_t>(mag);
    } else {
      if (mag > limit - 1) return false;
      s = static_cast<int64_t>(mag);
    }
    return true;
  }
  // The mask is skipped at 64 bits, where from_chars has already bounded the value.
  if (bits < 64 && mag > ((uint64_t{1} << bits) - 1)) return false;
  u = mag;
  return true;
}

// E.g. (false, 16) gives "uint16".
std::string goIntName(bool isSigned, int bits) {
  return std::string(isSigned ? "int" : "uint") + std::to_string(bits);
}

// Strips prefix from a declared type name, e.g. "[]int8" with "[]" gives "int8"; empty when the
// prefix is absent.
std::string_view declaredElement(std::string_view declared, std::string_view prefix) {
  if (!declared.starts_with(prefix)) return {};
  return declared.substr(prefix.size());
}

}  // namespace detail

}  // namespace talmyr::core::json
