// Tensor-plane records: a page of key/value data with its identity and shape, and a single-head
// attention query; their JSON forms, normalisation and validation.
//
// Plain values; the functions are pure and thread-safe. Validators normalise a private copy and
// report every problem at once as one joined error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "v7/tensorplane/dtype.h"
#include "v7/tensorplane/errors.h"

namespace talmyr::tensorplane {

inline constexpr std::string_view kLayoutSimpleContiguousV1 = "tensorplane/simple-contiguous/v1";

struct TensorShape {
  int64_t heads = 0;
  int64_t tokens = 0;
  int64_t head_dim = 0;
  int64_t value_dim = 0;
  int64_t page_size = 0;  // 0: unspecified (left out of JSON)

  void toJson(core::json::Writer& w) const;
  static void fromJson(const core::json::Node& n, TensorShape& out, core::json::DecodeState& st);
  friend bool operator==(const TensorShape&, const TensorShape&) = default;
};

struct TensorPageID {
  std::string model_id;
  int64_t layer_index = 0;
  int64_t head_start = 0;
  int64_t head_count = 0;
  int64_t token_start = 0;
  int64_t token_count = 0;
  std::string page_id;
  TensorDType dtype;
  std::string layout_version;

  void toJson(core::json::Writer& w) const;
  // The six keys model_id to token_count, in this order, into an object the caller has opened;
  // a page request writes its own tail after them.
  void writeRangeFields(core::json::Writer& w) const;
  static void fromJson(const core::json::Node& n, TensorPageID& out, core::json::DecodeState& st);
  friend bool operator==(const TensorPageID&, const TensorPageID&) = default;
};

struct TensorPage {
  TensorPageID page_id;
  TensorDType dtype;
  TensorShape shape;
  std::vector<uint8_t> key_data;
  std::vector<uint8_t> value_data;
  std::string hash;  // optional hash from the page's source; left out when empty

  void toJson(core::json::Writer& w) const;
  static void fromJson(const core::json::Node& n, TensorPage& out, core::json::DecodeState& st);
  friend bool operator==(const TensorPage&, const TensorPage&) = default;
};

struct AttentionQuery {
  std::string request_id;
  std::string job_id;
  std::string model_id;
  int64_t layer_index = 0;
  int64_t head_index = 0;  // used when head_count is 0
  int64_t head_start = 0;  // used when head_count is 1
  int64_t head_count = 0;
  std::vector<float> query_vector;
  double scale = 0;
  TensorDType dtype;
  int64_t created_at_unix_ms = 0;

  void toJson(core::json::Writer& w) const;
  static void fromJson(const core::json::Node& n, AttentionQuery& out, core::json::DecodeState& st);
  friend bool operator==(const AttentionQuery&, const AttentionQuery&) = default;
};

TensorPageID normalizeTensorPageID(TensorPageID id);
TensorPage normalizeTensorPage(TensorPage page);
AttentionQuery normalizeAttentionQuery(AttentionQuery q);

std::optional<core::Error> ValidateTensorShape(const TensorShape& shape);
std::optional<core::Error> ValidateTensorPageID(const TensorPageID& id);
std::optional<core::Error> ValidateTensorPage(const TensorPage& page);
std::optional<core::Error> ValidateAttentionQuery(const AttentionQuery& query, const TensorPage& page);
core::Result<int64_t> resolveQueryLocalHead(const AttentionQuery& query, const TensorPage& page);

// ---- Internal: validation over a page whose identity and dtype are already normalised -------
//
// The kernels normalise the small identity fields once and validate without copying the data.

struct PageView {
  TensorPageID page_id;  // normalised
  TensorDType dtype;     // normalised
  const TensorShape* shape;
  std::span<const uint8_t> key_data;
  std::span<const uint8_t> value_data;
};
PageView normalizedPageView(const TensorPage& page);
std::optional<core::Error> validatePageView(const PageView& page);
// Query already normalised.
std::optional<core::Error> validateQueryAgainst(const AttentionQuery& query, const PageView& page);
core::Result<int64_t> resolveLocalHead(const AttentionQuery& query, const PageView& page);

// Strict decoding (unknown keys are errors) for the fixture file.
void decodeStrict(const core::json::Node& n, TensorShape& out, core::json::DecodeState& st);
void decodeStrict(const core::json::Node& n, TensorPageID& out, core::json::DecodeState& st);
void decodeStrict(const core::json::Node& n, AttentionQuery& out, core::json::DecodeState& st);
// A JSON byte string (standard base64) into bytes.
void decodeBytes(const core::json::Node& n, std::vector<uint8_t>& out, core::json::DecodeState& st);
// Fails the decode state when the object has a member matching none of names.
void rejectUnknownKeys(const core::json::Node& n, std::initializer_list<std::string_view> names,
                       core::json::DecodeState& st);

}  // namespace talmyr::tensorplane
