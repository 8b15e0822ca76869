// The strict JSON reader and the field bindings, fed arbitrary bytes.
//
// Beyond "no crash, no sanitizer report" it checks what callers rely on:
//   - parse accepts a document only when parseFirst does, with nothing but white space after;
//   - an accepted document converts to a Value whose canonical text parses again and encodes
//     to the same text (the writer's output is a fixed point);
//   - raw JSON accepted by the writer comes out as text the reader accepts;
//   - binding a document to a record never throws, whatever types the members have.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "core/json.h"

namespace json = talmyr::core::json;
using talmyr::fuzz::violated;

namespace {

struct Inner {
  std::string Name;
  std::optional<int32_t> Count;
  static void fromJson(const json::Node& n, Inner& out, json::DecodeState& st) {
    json::decodeObject(n, {{"name", &out.Name}, {"count", &out.Count}}, st);
  }
};

// One field of every kind the node's records use.
struct Record {
  std::string S;
  bool B = false;
  int64_t I64 = 0;
  uint64_t U64 = 0;
  int32_t I32 = 0;
  uint32_t U32 = 0;
  uint8_t U8 = 0;
  double D = 0;
  float F = 0;
  std::optional<std::string> OptS;
  std::vector<std::string> List;
  std::vector<Inner> Items;
  std::map<std::string, double> Numbers;
  json::Value Any;
  json::RawMessage Raw;
  Inner Nested;
  static void fromJson(const json::Node& n, Record& out, json::DecodeState& st) {
    json::decodeObject(n,
                       {{"s", &out.S},
                        {"b", &out.B},
                        {"i64", &out.I64},
                        {"u64", &out.U64},
                        {"i32", &out.I32},
                        {"u32", &out.U32},
                        {"u8", &out.U8},
                        {"d", &out.D},
                        {"f", &out.F},
                        {"opt", &out.OptS},
                        {"list", &out.List},
                        {"items", &out.Items},
                        {"numbers", &out.Numbers},
                        {"any", &out.Any},
                        {"raw", &out.Raw},
                        {"nested", &out.Nested}},
                       st);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto whole = json::parse(in);
  auto first = json::parseFirst(in);
  if (whole && !first) violated("parse accepted what parseFirst refused", in);

  if (whole) {
    if (whole->rawText.empty()) violated("an accepted value has no raw text", in);
    auto encoded = json::tryEncode(json::toValue(*whole));
    if (encoded) {
      auto again = json::parse(*encoded);
      if (!again) violated("the writer's text does not parse", *encoded);
      auto twice = json::tryEncode(json::toValue(*again));
      if (!twice || *twice != *encoded) violated("the writer's text is not a fixed point", *encoded);
      std::string indented = json::encode(json::toValue(*again), {.escapeHTML = true, .indent = "  "});
      if (!json::parse(indented)) violated("the indented text does not parse", indented);
    }

    Record r;
    (void)json::unmarshal(in, r, "Record");
    std::vector<Record> list;
    (void)json::unmarshal(in, list);
    std::map<std::string, json::Value> map;
    (void)json::unmarshal(in, map);
  }

  // The writer validates raw JSON before copying it.
  std::string out;
  json::Writer w(out);
  w.beginArray().raw(in).endArray();
  if (!w.error() && !json::parse(out)) violated("raw JSON the writer accepted does not parse", in);
  return 0;
}
