// JSON: the canonical writer, a value type for dynamic maps, and a strict reader.
//
// Writer   Every byte that is hashed, signed or sent goes through it: fields in the order the
//          caller writes them, map keys sorted bytewise, "<", ">", "&" as \u003c \u003e \u0026
//          (switchable for log lines), U+2028/U+2029 escaped, each invalid UTF-8 byte as
//          \ufffd, byte strings as standard base64, numbers in the shortest form that reads
//          back (fixed notation from 1e-6 up to below 1e21, exponent form "1e-7", "1e+21"
//          outside), whole doubles without ".0". An optional indent gives the indented form
//          (one member per line, ": ", "[]" and "{}" for empty, no trailing newline).
//          A non-finite number or invalid raw JSON makes error() report the first failure.
// Value    Receipt metadata and other maps whose shape is dynamic: null, bool, signed and
//          unsigned integers, doubles, single-precision floats, strings, raw JSON, arrays and
//          objects (keys sorted bytewise) are kept apart.
// Reader   parse() builds a Node tree (members in document order, numbers kept as their
//          literal text); decode helpers bind an object's members to fields: a key matches its
//          field exactly first, otherwise ignoring letter case (later duplicates win); unknown
//          keys are ignored; null leaves a field as it is (and resets optional/list/map
//          fields); a value of the wrong type (a fraction, a negative or an overflow for an
//          integer field, a number beyond the range of a double anywhere, dynamic values
//          included) is a decode error, reported after the other fields were decoded.
//          Error texts name the target the way the reference decoder does: "json: cannot
//          unmarshal number 512.5 into Go struct field Size.width of type int" (the bare
//          record name, the path of keys, the field's declared type) and "... into Go value of
//          type pkg.Size" outside any field. Declared types follow from the C++ type
//          (goTypeName), or from the binding when the two differ.
//
// All functions are reentrant; a Writer, Value or Node is not shared between threads while
// being modified.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

namespace talmyr::core::json {

class Value;
class Writer;

// ---------------------------------------------------------------------------------------
// Low-level encoders (append to a string).

// A JSON string literal with quotes. escapeHTML writes <, >, & as \u003c, \u003e, \u0026.
void appendString(std::string& out, std::string_view s, bool escapeHTML = true);
// The canonical number text of a double or a float; false (and nothing appended) when the
// value is not finite.
bool appendNumber(std::string& out, double v);
bool appendFloat32(std::string& out, float v);
// Canonical number text, or "" for a non-finite value (signed fields use this).
std::string numberText(double v);

// ---------------------------------------------------------------------------------------
// Writer

struct WriterOptions {
  bool escapeHTML = true;
  std::string_view indent;  // "" = compact; "  " = two blanks a level
};

// Writes JSON text into a string, or (built on a Value) builds the same value as a tree, so a
// record's one toJson serves both its text and a Value made from it (see recordValue()). In the
// value mode a non-finite number is kept as it is: encoding the Value reports it.
class Writer {
 public:
  explicit Writer(std::string& out, WriterOptions opts = {});
  explicit Writer(Value& target);

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);

  Writer& string(std::string_view s);
  Writer& bytes(std::span<const uint8_t> b);  // standard base64
  Writer& number(double v);
  Writer& float32(float v);
  Writer& integer(int64_t v);
  Writer& uinteger(uint64_t v);
  Writer& boolean(bool v);
  Writer& null();
  // Already-encoded JSON: validated and compacted (with the writer's HTML escaping).
  Writer& raw(std::string_view json);
  Writer& value(const Value& v);

  // key(k) then the value, chosen by type (see write() below).
  template <class T>
  Writer& field(std::string_view k, const T& v);
  // Omits the member when the value is empty/zero/false/absent (Go's omitempty).
  template <class T>
  Writer& fieldOmitEmpty(std::string_view k, const T& v);

  const std::optional<Error>& error() const { return err_; }
  void setError(const Error& e) {
    if (!err_) err_ = e;
  }

 private:
  void beforeValue();
  // Value mode: puts v where the next value goes; a container is entered by begin*().
  Value* put(Value v);
  struct Level {
    bool object;
    size_t count;
  };
  std::string scratch_;  // the text sink of the value mode (unused)
  std::string& out_;
  Value* target_ = nullptr;        // set in the value mode
  std::vector<Value*> containers_;  // value mode: the open objects and arrays
  std::string pendingKey_;
  WriterOptions opts_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
  std::optional<Error> err_;
};

// ---------------------------------------------------------------------------------------
// Value

class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Double, Float32, String, Raw, Array, Object };
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  Value() = default;
  Value(std::nullptr_t) {}
  template <class T>
    requires std::is_same_v<T, bool>
  Value(T b) : kind_(Kind::Bool), v_(b) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Value(T i) : kind_(Kind::Int), v_(static_cast<int64_t>(i)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Value(T u) : kind_(Kind::Uint), v_(static_cast<uint64_t>(u)) {}
  Value(double d) : kind_(Kind::Double), v_(d) {}
  Value(float f) : kind_(Kind::Float32), v_(static_cast<double>(f)) {}
  Value(std::string s) : kind_(Kind::String), v_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::String), v_(std::string(s)) {}
  Value(const char* s) : kind_(Kind::String), v_(std::string(s)) {}
  Value(Array a) : kind_(Kind::Array), v_(std::move(a)) {}
  Value(Object o) : kind_(Kind::Object), v_(std::move(o)) {}
  // Raw JSON text, written as it is (after validation and compaction).
  static Value raw(std::string json);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isString() const { return kind_ == Kind::String; }
  bool isObject() const { return kind_ == Kind::Object; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isNumber() const;

  bool asBool() const { return std::get<bool>(v_); }
  int64_t asInt() const { return std::get<int64_t>(v_); }
  uint64_t asUint() const { return std::get<uint64_t>(v_); }
  // Any number kind as a double.
  double asDouble() const;
  const std::string& asString() const { return std::get<std::string>(v_); }  // String or Raw
  const Array& asArray() const { return std::get<Array>(v_); }
  Array& asArray() { return std::get<Array>(v_); }
  const Object& asObject() const { return std::get<Object>(v_); }
  Object& asObject() { return std::get<Object>(v_); }

  // Object member or nullptr (also when not an object).
  const Value* find(std::string_view k) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::Null;
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Object> v_;
};

using Object = Value::Object;
using Array = Value::Array;

// The value a record's toJson writes, built directly (no text): a metadata map made from the
// record then holds exactly the keys and number kinds of its JSON, from one field list.
template <class T>
Value recordValue(const T& record) {
  Value v;
  Writer w(v);
  record.toJson(w);
  return v;
}

// Canonical compact text of a value (indent optional).
std::string encode(const Value& v, WriterOptions opts = {});
// Encoding that can fail (non-finite numbers, invalid raw).
Result<std::string> tryEncode(const Value& v, WriterOptions opts = {});

// ---------------------------------------------------------------------------------------
// Reader

struct Node;
struct Member;

struct Node {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;              // string value, or the number's literal text
  std::vector<Node> items;       // array elements
  std::vector<Member> members;   // object members in document order (duplicates kept)
  std::string_view rawText;      // the value's bytes in the parsed input (valid while it lives)

  // The last member named exactly k (nullptr when none / not an object).
  const Node* find(std::string_view k) const;
  // Go-style lookup: exact match first, else case-insensitive; the last such member wins.
  const Node* lookup(std::string_view k) const;
  // Name of the kind as Go's decoder says it: "string", "number", "object", "array", "bool".
  std::string_view kindName() const;
};

struct Member {
  std::string name;
  Node value;
};

// The whole input must be one JSON value (white space around it allowed).
Result<Node> parse(std::string_view input);
// Reads only the first JSON value of the input; what follows it is ignored.
Result<Node> parseFirst(std::string_view input);

// Converts a parsed value to a Value; numbers become doubles (an integer field is read with
// decode() instead). A number beyond the range of a double becomes an infinity here, which no
// writer accepts: JSON from outside is read with decodeInto/unmarshal into a Value, which
// refuses it.
Value toValue(const Node& n);

// ---- binding members to fields

class DecodeState;

// Decoders for one target type. Specialise decodeInto for own records by giving the record a
// static `fromJson(const Node&, T&, DecodeState&)` or a free `decodeJson(const Node&, T&,
// DecodeState&)` found by ADL. A record may name itself for error texts with
// `static constexpr std::string_view kTypeName = "pkg.Size";`.
class DecodeState {
 public:
  explicit DecodeState(std::string_view typeName = {}) : type_(typeName) {}
  // Records the first type error (Go reports the first one after decoding everything).
  // field is the path of keys to the value (field()), goType the target's type name; a type
  // the binding declared for the value replaces goType. numericTarget: the target is a
  // number type, so a number that does not fit is reported with its literal ("number 1.5");
  // otherwise a number is just "number".
  void typeError(const Node& got, std::string_view field, std::string_view goType, bool numericTarget = false);
  void fail(const Error& e) {
    if (!err_) err_ = e;
  }
  const std::optional<Error>& error() const { return err_; }
  // The record being decoded, as its type is named ("pkg.Size"); field errors use the part
  // after the last ".".
  std::string_view typeName() const { return type_; }
  void setTypeName(std::string_view t) { type_ = t; }
  // The keys from the record down to the value being decoded, joined with ".".
  std::string_view field() const { return path_; }
  void setField(std::string_view f) { path_.assign(f); }
  // The type the binding declared for the value being decoded (empty: derived from C++).
  std::string_view declaredType() const { return declared_; }
  void setDeclaredType(std::string_view t) { declared_ = t; }

 private:
  std::string_view type_;
  std::string path_;
  std::string_view declared_;
  std::optional<Error> err_;
};

// A binding of one JSON key to one field. goType names the field's declared type when the
// C++ type does not ("int" for a machine-word integer held in an int64_t).
class Binding {
 public:
  template <class T>
  Binding(std::string_view name, T* target, std::string_view goType = {})
      : name_(name), goType_(goType), target_(target), fn_([](const Node& n, void* t, DecodeState& st) {
          decodeInto(n, *static_cast<T*>(t), st);
        }) {}

  std::string_view name() const { return name_; }
  std::string_view goType() const { return goType_; }
  void apply(const Node& n, DecodeState& st) const { fn_(n, target_, st); }

 private:
  std::string_view name_;
  std::string_view goType_;
  void* target_;
  void (*fn_)(const Node&, void*, DecodeState&);
};

// Binds the object's members to the fields (Go semantics as described at the top). A value
// that is not an object (and not null) is a type error.
void decodeObject(const Node& n, std::initializer_list<Binding> fields, DecodeState& st);
// Convenience: fresh state, returns the first error.
std::optional<Error> decodeObject(const Node& n, std::string_view typeName,
                                  std::initializer_list<Binding> fields);

// Scalars and containers.
void decodeInto(const Node& n, std::string& out, DecodeState& st);
void decodeInto(const Node& n, bool& out, DecodeState& st);
void decodeInto(const Node& n, double& out, DecodeState& st);
void decodeInto(const Node& n, float& out, DecodeState& st);
void decodeInto(const Node& n, Value& out, DecodeState& st);
void decodeInto(const Node& n, Node& out, DecodeState& st);
// Raw JSON of a value (Go's json.RawMessage): the value's exact bytes.
struct RawMessage {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};
void decodeInto(const Node& n, RawMessage& out, DecodeState& st);

namespace detail {
bool parseIntegerLiteral(std::string_view lit, bool isSigned, int bits, int64_t& s, uint64_t& u);
std::string goIntName(bool isSigned, int bits);
// The element type of a declared list ("[]T") or map ("map[string]T"); empty for anything else.
std::string_view declaredElement(std::string_view declared, std::string_view prefix);
}  // namespace detail

template <class T>
struct isVector : std::false_type {};
template <class T>
struct isVector<std::vector<T>> : std::true_type {};
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isStringMap : std::false_type {};
template <class T, class C>
struct isStringMap<std::map<std::string, T, C>> : std::true_type {};

// The name of a decode target's type as error texts give it: "string", "bool", "float64",
// "int64", "uint32", "[]string", "map[string]string", "interface {}", "json.RawMessage", a
// record's kTypeName ("struct" when it declares none). An optional names its value's type.
template <class T>
std::string goTypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_integral_v<T>) {
    return detail::goIntName(std::is_signed_v<T>, sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, Value>) {
    return "interface {}";
  } else if constexpr (std::is_same_v<T, RawMessage> || std::is_same_v<T, Node>) {
    return "json.RawMessage";
  } else if constexpr (isOptional<T>::value) {
    return goTypeName<typename T::value_type>();
  } else if constexpr (isVector<T>::value) {
    return "[]" + goTypeName<typename T::value_type>();
  } else if constexpr (isStringMap<T>::value) {
    return "map[string]" + goTypeName<typename T::mapped_type>();
  } else if constexpr (requires { T::kTypeName; }) {
    return std::string(T::kTypeName);
  } else {
    return "struct";
  }
}

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void decodeInto(const Node& n, T& out, DecodeState& st) {
  if (n.kind == Node::Kind::Null) return;
  constexpr bool s = std::is_signed_v<T>;
  constexpr int bits = sizeof(T) * 8;
  if (n.kind != Node::Kind::Number) {
    st.typeError(n, st.field(), detail::goIntName(s, bits));
    return;
  }
  int64_t sv = 0;
  uint64_t uv = 0;
  if (!detail::parseIntegerLiteral(n.text, s, bits, sv, uv)) {
    st.typeError(n, st.field(), detail::goIntName(s, bits), true);
    return;
  }
  if constexpr (s) {
    out = static_cast<T>(sv);
  } else {
    out = static_cast<T>(uv);
  }
}

template <class T>
void decodeInto(const Node& n, std::optional<T>& out, DecodeState& st) {
  if (n.kind == Node::Kind::Null) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  decodeInto(n, *out, st);
}

template <class T>
void decodeInto(const Node& n, std::vector<T>& out, DecodeState& st) {
  if (n.kind == Node::Kind::Null) {
    out.clear();
    return;
  }
  if (n.kind != Node::Kind::Array) {
    st.typeError(n, st.field(), goTypeName<std::vector<T>>());
    return;
  }
  const std::string_view declared = st.declaredType();
  st.setDeclaredType(detail::declaredElement(declared, "[]"));
  out.clear();
  out.reserve(n.items.size());
  for (const auto& item : n.items) {
    out.emplace_back();
    decodeInto(item, out.back(), st);
  }
  st.setDeclaredType(declared);
}

template <class T, class C>
void decodeInto(const Node& n, std::map<std::string, T, C>& out, DecodeState& st) {
  if (n.kind == Node::Kind::Null) {
    out.clear();
    return;
  }
  if (n.kind != Node::Kind::Object) {
    st.typeError(n, st.field(), goTypeName<std::map<std::string, T, C>>());
    return;
  }
  const std::string_view declared = st.declaredType();
  st.setDeclaredType(detail::declaredElement(declared, "map[string]"));
  // Go decodes into an existing map, adding and replacing keys.
  for (const auto& m : n.members) {
    T v{};
    decodeInto(m.value, v, st);
    out[m.name] = std::move(v);
  }
  st.setDeclaredType(declared);
}

// Records: a record type R provides `static void fromJson(const Node&, R&, DecodeState&)`.
// A record that names its type is the record that field errors inside it name.
template <class R>
  requires requires(const Node& n, R& r, DecodeState& st) { R::fromJson(n, r, st); }
void decodeInto(const Node& n, R& out, DecodeState& st) {
  if constexpr (requires { R::kTypeName; }) {
    if (n.kind != Node::Kind::Object && n.kind != Node::Kind::Null) {
      st.typeError(n, st.field(), R::kTypeName);
      return;
    }
    // The path of keys goes on from the outer record; the record named is the inner one.
    const std::string_view outer = st.typeName();
    const std::string_view declared = st.declaredType();
    st.setTypeName(R::kTypeName);
    st.setDeclaredType({});
    R::fromJson(n, out, st);
    st.setTypeName(outer);
    st.setDeclaredType(declared);
  } else {
    R::fromJson(n, out, st);
  }
}

// Parses the input (whole, or only its first value) and decodes it into out.
template <class T>
std::optional<Error> unmarshal(std::string_view input, T& out, std::string_view typeName = {}) {
  auto node = parse(input);
  if (!node) return node.error();
  DecodeState st(typeName);
  decodeInto(*node, out, st);
  return st.error();
}
template <class T>
std::optional<Error> decodeFirst(std::string_view input, T& out, std::string_view typeName = {}) {
  auto node = parseFirst(input);
  if (!node) return node.error();
  DecodeState st(typeName);
  decodeInto(*node, out, st);
  return st.error();
}

// ---------------------------------------------------------------------------------------
// Writer field helpers.

// write(w, v) for the common types; records provide `void toJson(Writer&) const`.
inline void write(Writer& w, std::string_view s) { w.string(s); }
inline void write(Writer& w, const std::string& s) { w.string(s); }
inline void write(Writer& w, const char* s) { w.string(s); }
inline void write(Writer& w, bool b) { w.boolean(b); }
inline void write(Writer& w, double d) { w.number(d); }
inline void write(Writer& w, float f) { w.float32(f); }
inline void write(Writer& w, const Value& v) { w.value(v); }
inline void write(Writer& w, const RawMessage& r) {
  if (r.text.empty()) {
    w.null();
  } else {
    w.raw(r.text);
  }
}
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void write(Writer& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.integer(static_cast<int64_t>(v));
  } else {
    w.uinteger(static_cast<uint64_t>(v));
  }
}
template <class R>
  requires requires(const R& r, Writer& w) { r.toJson(w); }
void write(Writer& w, const R& r) {
  r.toJson(w);
}
template <class T>
void write(Writer& w, const std::optional<T>& v) {
  if (v) {
    write(w, *v);
  } else {
    w.null();
  }
}
template <class T>
void write(Writer& w, const std::vector<T>& v) {
  w.beginArray();
  for (const auto& x : v) write(w, x);
  w.endArray();
}
template <class T, class C>
void write(Writer& w, const std::map<std::string, T, C>& m) {
  w.beginObject();
  for (const auto& [k, x] : m) {
    w.key(k);
    write(w, x);
  }
  w.endObject();
}

// Go's omitempty: false, 0, "", empty list or map, absent optional/null.
template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, Value>) {
    switch (v.kind()) {
      case Value::Kind::Null: return true;
      default: return false;  // an interface holding a value is never empty
    }
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
Writer& Writer::field(std::string_view k, const T& v) {
  key(k);
  write(*this, v);
  return *this;
}

template <class T>
Writer& Writer::fieldOmitEmpty(std::string_view k, const T& v) {
  if (isEmptyValue(v)) return *this;
  return field(k, v);
}

// Encodes a record (anything write() accepts) to canonical text.
template <class T>
Result<std::string> marshal(const T& v, WriterOptions opts = {}) {
  std::string out;
  Writer w(out, opts);
  write(w, v);
  if (w.error()) return fail(*w.error());
  return out;
}

}  // namespace talmyr::core::json
