/*
 * Serialises, decodes, normalises and validates tensor shapes, page identities, pages and
 * single-head attention queries. Encoding writes keys in a fixed order, leaving out page_size,
 * hash and the three query head fields when they are empty; decoding binds the same keys through
 * core::json::decodeObject, leniently in fromJson and, in decodeStrict, after rejecting unknown
 * members. The public validators normalise a copy (trimmed strings, normalised dtype) and delegate
 * to internal validators over a PageView, which refers to the page's shape and bytes instead of
 * copying them. Each validator gathers problems in an ErrorList and returns errs.result(), or
 * nullopt when nothing was added.
 */
#include "v7/tensorplane/records.h"

#include <fmt/format.h>

#include <cmath>

#include "v7/tensorplane/codec.h"
#include "v7/tensorplane/strings.h"

namespace talmyr::tensorplane {

using core::json::Binding;
using core::json::DecodeState;
using core::json::Node;
using core::json::Writer;

// ---- JSON -----------------------------------------------------------------------------------

void TensorShape::toJson(Writer& w) const {
  // page_size goes through fieldOmitEmpty, so the 0 that means "unspecified" never appears in the
  // JSON.
  w.beginObject();
  w.field("heads", heads).field("tokens", tokens).field("head_dim", head_dim).field("value_dim", value_dim);
  w.fieldOmitEmpty("page_size", page_size);
  w.endObject();
}

// Writes into an object the caller has already opened; toJson below opens it and appends page_id,
// dtype and layout_version, the same order decodePageID binds them in.
void TensorPageID::writeRangeFields(Writer& w) const {
  w.field("model_id", model_id)
      .field("layer_index", layer_index)
      .field("head_start", head_start)
      .field("head_count", head_count)
      .field("token_start", token_start)
      .field("token_count", token_count);
}

void TensorPageID::toJson(Writer& w) const {
  w.beginObject();
  writeRangeFields(w);
  w.field("page_id", page_id).field("dtype", dtype).field("layout_version", layout_version);
  w.endObject();
}

void TensorPage::toJson(Writer& w) const {
  w.beginObject();
  w.field("page_id", page_id).field("dtype", dtype).field("shape", shape);
  // Both buffers go through the writer's bytes form; decodeBytes reads them back as a standard
  // base64 string.
  w.key("key_data").bytes(key_data);
  w.key("value_data").bytes(value_data);
  w.fieldOmitEmpty("hash", hash);
  w.endObject();
}

void AttentionQuery::toJson(Writer& w) const {
  w.beginObject();
  w.field("request_id", request_id).field("job_id", job_id).field("model_id", model_id);
  w.field("layer_index", layer_index);
  // All three head fields are omitted when zero, so a query that leaves them at zero decodes back
  // with head_count 0, which makes resolveLocalHead select head_index 0.
  w.fieldOmitEmpty("head_index", head_index).fieldOmitEmpty("head_start", head_start);
  w.fieldOmitEmpty("head_count", head_count);
  w.field("query_vector", query_vector).field("scale", scale).field("dtype", dtype);
  w.field("created_at_unix_ms", created_at_unix_ms);
  w.endObject();
}

// Non-object nodes pass untouched, so decodeObject reports their type error. Member names match
// ASCII case-insensitively ("HEADS" matches "heads"), and only the first unknown member is
// reported before returning.
void rejectUnknownKeys(const Node& n, std::initializer_list<std::string_view> names, DecodeState& st) {
  if (n.kind != Node::Kind::Object) return;
  for (const auto& m : n.members) {
    bool known = false;
    for (auto name : names) {
      // The length check comes first, so std::equal never reads past the end of m.name.
      if (name.size() == m.name.size() &&
          std::equal(name.begin(), name.end(), m.name.begin(), [](char a, char b) {
            auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
            return lower(a) == lower(b);
          })) {
        known = true;
        break;
      }
    }
    if (!known) {
      st.fail(core::Error("json: unknown field " + textQuote(m.name)));
      return;
    }
  }
}

// JSON null yields empty bytes. Any other non-string kind is a type error reported as "[]uint8". A
// base64 failure fails the state, and out keeps its previous contents in both failure cases.
void decodeBytes(const Node& n, std::vector<uint8_t>& out, DecodeState& st) {
  if (n.kind == Node::Kind::Null) {
    out.clear();
    return;
  }
  if (n.kind != Node::Kind::String) {
    st.typeError(n, st.field(), "[]uint8");
    return;
  }
  auto bytes = base64StdDecode(n.text);
  if (!bytes) {
    st.fail(bytes.error());
    return;
  }
  out = std::move(*bytes);
}

namespace {

// Binding needs an addressable target of a decodable type; bytes go through a small adapter.
struct BytesTarget {
  // Holds a pointer to a field of the object being decoded, so an adapter is only valid while that
  // object's decodeObject call runs.
  std::vector<uint8_t>* target;
  static void fromJson(const Node& n, BytesTarget& t, DecodeState& st) { decodeBytes(n, *t.target, st); }
};

}  // namespace

namespace {
// Strict is fixed at compile time. Even after rejectUnknownKeys fails the state, decodeObject is
// still called.
template <bool Strict>
void decodeShape(const Node& n, TensorShape& out, DecodeState& st) {
  if constexpr (Strict) rejectUnknownKeys(n, {"heads", "tokens", "head_dim", "value_dim", "page_size"}, st);
  // The outer type name is saved and restored so errors inside name TensorShape, while an
  // enclosing decoder such as TensorPage's gets its own name back.
  auto outer = st.typeName();
  st.setTypeName("TensorShape");
  core::json::decodeObject(n,
                           {Binding("heads", &out.heads), Binding("tokens", &out.tokens),
                            Binding("head_dim", &out.head_dim), Binding("value_dim", &out.value_dim),
                            Binding("page_size", &out.page_size)},
                           st);
  st.setTypeName(outer);
}

template <bool Strict>
void decodePageID(const Node& n, TensorPageID& out, DecodeState& st) {
  if constexpr (Strict) {
    rejectUnknownKeys(n,
                      {"model_id", "layer_index", "head_start", "head_count", "token_start", "token_count",
                       "page_id", "dtype", "layout_version"},
                      st);
  }
  auto outer = st.typeName();
  st.setTypeName("TensorPageID");
  core::json::decodeObject(n,
                           {Binding("model_id", &out.model_id), Binding("layer_index", &out.layer_index),
                            Binding("head_start", &out.head_start), Binding("head_count", &out.head_count),
                            Binding("token_start", &out.token_start), Binding("token_count", &out.token_count),
                            Binding("page_id", &out.page_id), Binding("dtype", &out.dtype),
                            Binding("layout_version", &out.layout_version)},
                           st);
  st.setTypeName(outer);
}

template <bool Strict>
void decodeQuery(const Node& n, AttentionQuery& out, DecodeState& st) {
  if constexpr (Strict) {
    rejectUnknownKeys(n,
                      {"request_id", "job_id", "model_id", "layer_index", "head_index", "head_start", "head_count",
                       "query_vector", "scale", "dtype", "created_at_unix_ms"},
                      st);
  }
  auto outer = st.typeName();
  st.setTypeName("AttentionQuery");
  core::json::decodeObject(
      n,
      {Binding("request_id", &out.request_id), Binding("job_id", &out.job_id), Binding("model_id", &out.model_id),
       Binding("layer_index", &out.layer_index), Binding("head_index", &out.head_index),
       Binding("head_start", &out.head_start), Binding("head_count", &out.head_count),
       Binding("query_vector", &out.query_vector), Binding("scale", &out.scale), Binding("dtype", &out.dtype),
       Binding("created_at_unix_ms", &out.created_at_unix_ms)},
      st);
  st.setTypeName(outer);
}
}  // namespace

// The lenient entry points perform no unknown-key check; only decodeStrict adds it.
void TensorShape::fromJson(const Node& n, TensorShape& out, DecodeState& st) { decodeShape<false>(n, out, st); }
void TensorPageID::fromJson(const Node& n, TensorPageID& out, DecodeState& st) { decodePageID<false>(n, out, st); }
void AttentionQuery::fromJson(const Node& n, AttentionQuery& out, DecodeState& st) { decodeQuery<false>(n, out, st); }

// TensorPage has no strict variant. key_data and value_data decode through stack adapters that
// point into out, while shape uses its own binding.
void TensorPage::fromJson(const Node& n, TensorPage& out, DecodeState& st) {
  BytesTarget key{&out.key_data};
  BytesTarget value{&out.value_data};
  auto outer = st.typeName();
  st.setTypeName("TensorPage");
  core::json::decodeObject(n,
                           {Binding("page_id", &out.page_id), Binding("dtype", &out.dtype),
                            Binding("shape", &out.shape), Binding("key_data", &key),
                            Binding("value_data", &value), Binding("hash", &out.hash)},
                           st);
  st.setTypeName(outer);
}

// Identical bindings, with the unknown-key check run first.
void decodeStrict(const Node& n, TensorShape& out, DecodeState& st) { decodeShape<true>(n, out, st); }
void decodeStrict(const Node& n, TensorPageID& out, DecodeState& st) { decodePageID<true>(n, out, st); }
void decodeStrict(const Node& n, AttentionQuery& out, DecodeState& st) { decodeQuery<true>(n, out, st); }

// ---- Normalisation ---------------------------------------------------------------------------

TensorPageID normalizeTensorPageID(TensorPageID id) {
  // Only strings and the dtype change; numeric fields are kept as given. Because the argument is
  // taken by value, the caller's record is untouched.
  id.model_id = textTrim(id.model_id);
  id.page_id = textTrim(id.page_id);
  id.layout_version = textTrim(id.layout_version);
  id.dtype = NormalizeTensorDType(id.dtype);
  return id;
}

TensorPage normalizeTensorPage(TensorPage page) {
  // The page's own dtype and the identity's dtype are normalised independently; validatePageView
  // then requires the two to be equal.
  page.page_id = normalizeTensorPageID(std::move(page.page_id));
  page.dtype = NormalizeTensorDType(page.dtype);
  page.hash = textTrim(page.hash);
  return page;
}

AttentionQuery normalizeAttentionQuery(AttentionQuery q) {
  q.request_id = textTrim(q.request_id);
  q.job_id = textTrim(q.job_id);
  q.model_id = textTrim(q.model_id);
  q.dtype = NormalizeTensorDType(q.dtype);
  return q;
}

// Only the identity and dtype are copied. The shape pointer and the byte spans refer into page, so
// page must outlive the view.
PageView normalizedPageView(const TensorPage& page) {
  return PageView{normalizeTensorPageID(page.page_id), NormalizeTensorDType(page.dtype), &page.shape, page.key_data,
                  page.value_data};
}

// ---- Validation ------------------------------------------------------------------------------

std::optional<core::Error> ValidateTensorShape(const TensorShape& s) {
  // Every check runs. A page_size of 0 imposes no bound, while a positive one must be at least
  // tokens: tokens 8 with page_size 4 fails, and with page_size 0 it passes.
  ErrorList errs;
  if (s.heads < 1) errs.add(ErrInvalidTensorShape, "heads must be greater than zero");
  if (s.tokens < 1) errs.add(ErrInvalidTensorShape, "tokens must be greater than zero");
  if (s.head_dim < 1) errs.add(ErrInvalidTensorShape, "head_dim must be greater than zero");
  if (s.value_dim < 1) errs.add(ErrInvalidTensorShape, "value_dim must be greater than zero");
  if (s.page_size < 0) {
    errs.add(ErrInvalidTensorShape, "page_size must be non-negative");
  } else if (s.page_size > 0 && s.page_size < s.tokens) {
    errs.add(ErrInvalidTensorShape, "tokens must be less than or equal to page_size");
  }
  return errs.result();
}

namespace {
// Expects an already trimmed identity, so a model_id of spaces only counts as missing when the
// caller normalised first.
std::optional<core::Error> validateNormalizedPageID(const TensorPageID& id) {
  ErrorList errs;
  if (id.model_id.empty()) errs.add(ErrInvalidTensorPageID, "model_id required");
  if (id.layer_index < 0) errs.add(ErrInvalidTensorPageID, "layer_index must be non-negative");
  if (id.head_start < 0) errs.add(ErrInvalidTensorPageID, "head_start must be non-negative");
  if (id.head_count < 1) errs.add(ErrInvalidTensorPageID, "head_count must be greater than zero");
  if (id.token_start < 0) errs.add(ErrInvalidTensorPageID, "token_start must be non-negative");
  if (id.token_count < 1) errs.add(ErrInvalidTensorPageID, "token_count must be greater than zero");
  if (id.page_id.empty()) errs.add(ErrInvalidTensorPageID, "page_id required");
  if (auto e = ValidateTensorDType(id.dtype)) errs.add(core::wrap("dtype", *e));
  if (id.layout_version.empty()) errs.add(ErrInvalidTensorPageID, "layout_version required");
  return errs.result();
}

// An unknown dtype width or any overflow in the counts returns at once; otherwise both lengths are
// compared and both mismatches reported. Example: heads 2, tokens 4, head_dim 8 at a width of 4
// gives 64 elements, so key_data must be 256 bytes.
std::optional<core::Error> validateByteLengths(const PageView& p) {
  auto width = tensorDTypeElementBytes(p.dtype);
  if (!width) return width.error();
  const TensorShape& s = *p.shape;
  auto keyCount = checkedTensorElementCount(s.heads, s.tokens, s.head_dim);
  if (!keyCount) return detailError(ErrInvalidTensorPage, "key tensor element count overflow");
  auto valueCount = checkedTensorElementCount(s.heads, s.tokens, s.value_dim);
  if (!valueCount) return detailError(ErrInvalidTensorPage, "value tensor element count overflow");
  auto keyBytes = checkedMultiply(*keyCount, *width);
  if (!keyBytes) return detailError(ErrInvalidTensorPage, "key_data byte count overflow");
  auto valueBytes = checkedMultiply(*valueCount, *width);
  if (!valueBytes) return detailError(ErrInvalidTensorPage, "value_data byte count overflow");
  ErrorList errs;
  if (int64_t(p.key_data.size()) != *keyBytes) {
    errs.add(ErrInvalidTensorPage, fmt::format("key_data length = {}, want {}", p.key_data.size(), *keyBytes));
  }
  if (int64_t(p.value_data.size()) != *valueBytes) {
    errs.add(ErrInvalidTensorPage, fmt::format("value_data length = {}, want {}", p.value_data.size(), *valueBytes));
  }
  return errs.result();
}

// The first element that does not decode: out of range (data too short) or not finite.
std::optional<core::Error> scanFinite(std::string_view what, const TensorDType& dtype, std::span<const uint8_t> data,
                                      int64_t count) {
  // A count of zero or below scans nothing. For an unknown dtype, decoding element 0 produces the
  // dtype error text.
  if (count <= 0) return std::nullopt;
  auto kind = elementKindOf(dtype);
  if (!kind) {
    // Element 0 reports the dtype error, as decoding would.
    auto r = decodeTensorFloat(dtype, data, 0);
    return core::wrap(fmt::format("{}[{}]", what, 0), r.error());
  }
  int64_t width = elementWidth(*kind);
  // Only whole elements present are scanned. If all of them are finite but the data is short, the
  // first missing index is reported instead: count 10, width 2 and 14 bytes give 7 available, so
  // the error names element 7.
  int64_t available = int64_t(data.size()) / width;
  int64_t inRange = std::min(count, available);
  int64_t bad = firstNonFiniteElement(*kind, data, inRange);
  if (bad < 0 && inRange < count) bad = inRange;
  if (bad < 0) return std::nullopt;
  // The bad element is decoded again only to obtain its error text, which is then prefixed with
  // the field name and index.
  auto r = decodeTensorFloat(dtype, data, bad);
  return core::wrap(fmt::format("{}[{}]", what, bad), r.error());
}

std::optional<core::Error> validateDataFinite(const PageView& p) {
  // Empty buffers and overflowing counts are skipped here because validatePageView already reports
  // them through the required-field and byte-length checks.
  if (p.key_data.empty() || p.value_data.empty()) return std::nullopt;
  const TensorShape& s = *p.shape;
  auto keyCount = checkedTensorElementCount(s.heads, s.tokens, s.head_dim);
  auto valueCount = checkedTensorElementCount(s.heads, s.tokens, s.value_dim);
  if (!keyCount || !valueCount) return std::nullopt;
  ErrorList errs;
  errs.add(scanFinite("key_data", p.dtype, p.key_data, *keyCount));
  errs.add(scanFinite("value_data", p.dtype, p.value_data, *valueCount));
  return errs.result();
}
}  // namespace

// Normalises a copy before validating, so surrounding whitespace never causes a failure.
std::optional<core::Error> ValidateTensorPageID(const TensorPageID& id) {
  return validateNormalizedPageID(normalizeTensorPageID(id));
}

// Expects a normalised view. All checks run, so one call returns the identity, shape, dtype,
// layout and data problems together.
std::optional<core::Error> validatePageView(const PageView& p) {
  ErrorList errs;
  errs.add(validateNormalizedPageID(p.page_id));
  errs.add(ValidateTensorShape(*p.shape));
  errs.add(ValidateTensorDType(p.dtype));
  // Dereferences the shape pointer, so the view must carry a non-null shape.
  const TensorShape& s = *p.shape;
  if (p.dtype != p.page_id.dtype) errs.add(ErrInvalidTensorPage, "dtype must match page_id dtype");
  // The heads and tokens mismatch checks apply only when both sides are positive; a zero count is
  // reported once by its own validator rather than a second time as a mismatch.
  if (s.heads > 0 && p.page_id.head_count > 0 && s.heads != p.page_id.head_count) {
    errs.add(ErrInvalidTensorPage, "shape heads must match page_id head_count");
  }
  if (s.tokens > 0 && p.page_id.token_count > 0 && s.tokens != p.page_id.token_count) {
    errs.add(ErrInvalidTensorPage, "shape tokens must match page_id token_count");
  }
  // An empty layout_version is skipped here because validateNormalizedPageID already reports it as
  // required.
  if (!p.page_id.layout_version.empty() && p.page_id.layout_version != kLayoutSimpleContiguousV1) {
    errs.add(ErrInvalidTensorPage, "unsupported layout_version " + textQuote(p.page_id.layout_version));
  }
  if (p.key_data.empty()) errs.add(ErrInvalidTensorPage, "key_data required");
  if (p.value_data.empty()) errs.add(ErrInvalidTensorPage, "value_data required");
  errs.add(validateByteLengths(p));
  // The finiteness scan runs even after a length mismatch, since scanFinite reports short data as
  // its first missing element.
  errs.add(validateDataFinite(p));
  return errs.result();
}

std::optional<core::Error> ValidateTensorPage(const TensorPage& page) {
  return validatePageView(normalizedPageView(page));
}

// head_count 0 selects head_index, head_count 1 selects head_start, and larger counts are
// rejected. The requested head is converted to a page-local index. Example: a page with head_start
// 4 and head_count 2 maps head_index 5 to 1, while head_index 6 fails with range [4,6).
core::Result<int64_t> resolveLocalHead(const AttentionQuery& q, const PageView& p) {
  auto bad = [](std::string detail) { return core::fail(detailError(ErrInvalidAttentionQuery, detail)); };
  if (q.head_count < 0) return bad("head_count must be non-negative");
  int64_t requested = q.head_index;
  if (q.head_count > 0) {
    if (q.head_start < 0) return bad("head_start must be non-negative");
    if (q.head_count != 1) return bad("only single-head attention queries are supported");
    requested = q.head_start;
  }
  if (requested < 0) return bad("head_index must be non-negative");
  // 64-bit two's-complement arithmetic (wraps instead of trapping on absurd page ids).
  auto wrapSub = [](int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); };
  auto wrapAdd = [](int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); };
  int64_t local = wrapSub(requested, p.page_id.head_start);
  if (local < 0 || local >= p.page_id.head_count) {
    return bad(fmt::format("requested head {} outside page head range [{},{})", requested, p.page_id.head_start,
                           wrapAdd(p.page_id.head_start, p.page_id.head_count)));
  }
  // The page-local index is checked separately against shape heads, since a page that was never
  // validated may have a shape that disagrees with its identity.
  if (local >= p.shape->heads) return bad(fmt::format("requested head {} outside shape heads", requested));
  return local;
}

// Normalises copies of both the query and the page identity before resolving the head.
core::Result<int64_t> resolveQueryLocalHead(const AttentionQuery& query, const TensorPage& page) {
  return resolveLocalHead(normalizeAttentionQuery(query), normalizedPageView(page));
}

// Expects a normalised query. The model_id match is enforced only when the page names a model, and
// the dtype is compared only once the query's own dtype is valid.
std::optional<core::Error> validateQueryAgainst(const AttentionQuery& q, const PageView& p) {
  ErrorList errs;
  if (q.request_id.empty()) errs.add(ErrInvalidAttentionQuery, "request_id required");
  if (q.job_id.empty()) errs.add(ErrInvalidAttentionQuery, "job_id required");
  if (q.model_id.empty()) {
    errs.add(ErrInvalidAttentionQuery, "model_id required");
  } else if (!p.page_id.model_id.empty() && q.model_id != p.page_id.model_id) {
    errs.add(ErrInvalidAttentionQuery, "model_id must match page model_id");
  }
  if (q.layer_index < 0) {
    errs.add(ErrInvalidAttentionQuery, "layer_index must be non-negative");
  } else if (q.layer_index != p.page_id.layer_index) {
    errs.add(ErrInvalidAttentionQuery, "layer_index must match page layer_index");
  }
  if (auto e = ValidateTensorDType(q.dtype)) {
    errs.add(*e);
  } else if (q.dtype != p.dtype) {
    errs.add(ErrInvalidAttentionQuery, "dtype must match page dtype");
  }
  // A wrong length and non-finite elements are reported independently, one error for each bad
  // element.
  if (int64_t(q.query_vector.size()) != p.shape->head_dim) {
    errs.add(ErrInvalidAttentionQuery, "query_vector length must equal head_dim");
  }
  for (size_t i = 0; i < q.query_vector.size(); ++i) {
    if (!std::isfinite(double(q.query_vector[i]))) {
      errs.add(ErrInvalidAttentionQuery, fmt::format("query_vector[{}] must be finite", i));
    }
  }
  if (!std::isfinite(q.scale)) errs.add(ErrInvalidAttentionQuery, "scale must be finite");
  if (q.created_at_unix_ms < 0) errs.add(ErrInvalidAttentionQuery, "created_at_unix_ms must be non-negative");
  // Any head-resolution error is appended last, so one call reports head problems alongside the
  // field problems.
  if (auto h = resolveLocalHead(q, p); !h) errs.add(h.error());
  return errs.result();
}

// Checks the query against the page without validating the page itself; callers wanting both must
// call ValidateTensorPage as well.
std::optional<core::Error> ValidateAttentionQuery(const AttentionQuery& query, const TensorPage& page) {
  return validateQueryAgainst(normalizeAttentionQuery(query), normalizedPageView(page));
}

}  // namespace talmyr::tensorplane
