// Tensor-plane data from outside: the fixture file reader, and a page with its query (as a
// provider hands them over) run through validation, hashing and the attention kernel.
//
// Properties: a fixture that reads back validates, writes out again and reads back equal; a
// page and query that validate go through the kernel and the hash without a fault; the
// lenient base64 reader accepts whatever the encoder writes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "core/json.h"
#include "v7/tensorplane/codec.h"
#include "v7/tensorplane/fixture.h"
#include "v7/tensorplane/hashing.h"
#include "v7/tensorplane/kernel.h"
#include "v7/tensorplane/records.h"

namespace json = talmyr::core::json;
namespace tp = talmyr::tensorplane;
using talmyr::fuzz::check;

namespace {

// A page and its query in one document: {"page": {...}, "query": {...}}.
struct PageAndQuery {
  tp::TensorPage page;
  tp::AttentionQuery query;
  static void fromJson(const json::Node& n, PageAndQuery& out, json::DecodeState& st) {
    json::decodeObject(n, {{"page", &out.page}, {"query", &out.query}}, st);
  }
};

void runKernel(const tp::TensorPage& page, const tp::AttentionQuery& query, std::string_view input) {
  if (tp::ValidateTensorPage(page) || tp::ValidateAttentionQuery(query, page)) return;
  auto summary = tp::ComputeTensorPartialAttentionSummary(query, page);
  if (summary) {
    auto reference = tp::computeNaiveTensorPartialAttentionReference(query, page);
    check(reference.has_value(), "the kernel ran where the reference refused", input);
    (void)tp::HashTensorPartialAttentionSummary(*summary);
  }
  (void)tp::HashTensorPage(page);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto fixture = tp::ParseTensorPlaneFixture(in)) {
    if (!tp::ValidateTensorPlaneFixture(*fixture)) {
      auto text = tp::MarshalTensorPlaneFixture(*fixture);
      check(text.has_value(), "a valid fixture does not write out", in);
      auto again = tp::ParseTensorPlaneFixture(*text);
      check(again && *again == *fixture, "a fixture does not read back equal", in);
      auto [page, query] = tp::TensorPlaneFixturePageAndQuery(*fixture);
      runKernel(page, query, in);
    }
  }

  PageAndQuery pq;
  if (!json::unmarshal(in, pq)) runKernel(pq.page, pq.query, in);

  if (auto bytes = tp::base64StdDecode(in)) {
    auto back = tp::base64StdDecode(tp::base64Std(*bytes));
    check(back && *back == *bytes, "base64 does not read its own output back", in);
  }
  return 0;
}
