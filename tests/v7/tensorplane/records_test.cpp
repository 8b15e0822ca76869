/*
 * Tests the tensorplane record types: validation of shapes, page ids, pages and attention queries,
 * how a query's head resolves to a local head, the JSON forms, and the page hash. The validators
 * collect every problem rather than stopping at the first and join them into one error with a line
 * per problem. recordLines splits that text so a table can compare whole lists. Each case starts
 * from smallPage and smallQuery, a valid pair, and changes only what it tests, so every expected
 * line comes from that change. Sentinels such as ErrInvalidDType are checked with core::is
 * alongside the text.
 */
#include "v7/tensorplane/records.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "core/text.h"
#include "v7/tensorplane/codec.h"
#include "v7/tensorplane/hashing.h"

using namespace talmyr;
using namespace talmyr::tensorplane;

namespace {

// Encodes each float as its IEEE-754 bit pattern in little-endian order, whatever the host order.
// This is the layout the page validator decodes, as the non-finite cases show.
std::vector<uint8_t> float32Bytes(std::initializer_list<float> values) {
  std::vector<uint8_t> out;
  for (float v : values) {
    uint32_t b = std::bit_cast<uint32_t>(v);
    for (int k = 0; k < 4; ++k) out.push_back(uint8_t(b >> (8 * k)));
  }
  return out;
}

// A valid float32 page: one head, 2 tokens, head_dim 3, value_dim 1.
TensorPage smallPage() {
  TensorPage p;
  // Fields in the order the id validator reports them: model, layer 0, head_start 0, head_count 1,
  // token_start 0, token_count 2, page id, dtype and layout version. The head and token counts
  // match the shape below.
  p.page_id = TensorPageID{"model-a", 0, 0, 1, 0, 2, "page-1", "float32", std::string(kLayoutSimpleContiguousV1)};
  p.dtype = "float32";
  // Fields are heads, tokens, head_dim, value_dim and page_size; a page_size of 0 passes, as the
  // shape table shows.
  p.shape = TensorShape{1, 2, 3, 1, 0};
  // Keys hold heads*tokens*head_dim = 1*2*3 = 6 floats (24 bytes) and values 1*2*1 = 2 floats (8
  // bytes), the "want" figures in the length errors.
  p.key_data = float32Bytes({0.5f, -1, 2, 0, 0.25f, 1});
  p.value_data = float32Bytes({2, 4});
  return p;
}

// Fits smallPage: three components for head_dim 3, the page's model, layer 0 and dtype, and a
// non-negative creation time.
AttentionQuery smallQuery() {
  AttentionQuery q;
  q.request_id = "req";
  q.job_id = "job";
  q.model_id = "model-a";
  q.query_vector = {1, 0, -1};
  q.scale = 0.5;
  q.dtype = "float32";
  q.created_at_unix_ms = 1;
  return q;
}

// The lines of an error's text (none without an error).
std::vector<std::string> recordLines(const std::optional<core::Error>& e) {
  // Returning an empty vector when there is no error lets a table write {} for a valid case.
  return e ? core::text::splitN(e->text(), "\n", -1) : std::vector<std::string>{};
}

}  // namespace

// page_size 0 and a page_size equal to tokens (5) both pass, while 4 and -1 fail. All-zero
// dimensions give one problem per field, in field order.
TEST(TensorShape, ValidationTable) {
  struct Case {
    TensorShape shape;
    std::vector<std::string> want;
  } cases[] = {
      {{1, 5, 1, 1, 0}, {}},
      {{1, 5, 1, 1, 5}, {}},
      {{1, 5, 1, 1, 4}, {"tensorplane: invalid tensor shape: tokens must be less than or equal to page_size"}},
      {{1, 5, 1, 1, -1}, {"tensorplane: invalid tensor shape: page_size must be non-negative"}},
      {{0, 0, 0, 0, 0},
       {"tensorplane: invalid tensor shape: heads must be greater than zero",
        "tensorplane: invalid tensor shape: tokens must be greater than zero",
        "tensorplane: invalid tensor shape: head_dim must be greater than zero",
        "tensorplane: invalid tensor shape: value_dim must be greater than zero"}},
  };
  for (const auto& c : cases) {
    auto e = ValidateTensorShape(c.shape);
    EXPECT_EQ(recordLines(e), c.want);
    // Every failing case here wraps ErrInvalidTensorShape.
    if (e) {
      EXPECT_TRUE(core::is(*e, ErrInvalidTensorShape));
    }
  }
}

TEST(TensorPageID, ValidationCollectsEveryProblemAndKeepsTheDTypeSentinel) {
  // Every field is wrong, the blank-only model id included, so all nine checks report. The dtype
  // line is prefixed with the field name and uses the dtype sentinel's text, not the page-id
  // prefix.
  TensorPageID id{"  ", -1, -1, 0, -1, 0, "", "fp16", ""};
  auto e = ValidateTensorPageID(id);
  ASSERT_TRUE(e);
  EXPECT_EQ(recordLines(e), (std::vector<std::string>{
                          "tensorplane: invalid tensor page id: model_id required",
                          "tensorplane: invalid tensor page id: layer_index must be non-negative",
                          "tensorplane: invalid tensor page id: head_start must be non-negative",
                          "tensorplane: invalid tensor page id: head_count must be greater than zero",
                          "tensorplane: invalid tensor page id: token_start must be non-negative",
                          "tensorplane: invalid tensor page id: token_count must be greater than zero",
                          "tensorplane: invalid tensor page id: page_id required",
                          "dtype: tensorplane: invalid dtype: dtype must be float32, float16, or bfloat16",
                          "tensorplane: invalid tensor page id: layout_version required",
                      }));
  // The joined error keeps the wrapped sentinels, so core::is still finds ErrInvalidDType inside
  // it.
  EXPECT_TRUE(core::is(*e, ErrInvalidDType));
  // The dtype entry alone wraps only the dtype sentinel.
  auto dtypeOnly = ValidateTensorPageID({"m", 0, 0, 1, 0, 1, "p", "fp16", "v"});
  ASSERT_TRUE(dtypeOnly);
  EXPECT_TRUE(core::is(*dtypeOnly, ErrInvalidDType));
  EXPECT_FALSE(core::is(*dtypeOnly, ErrInvalidTensorPageID));
  // Padding on the text fields and capitals in the dtype are accepted.
  EXPECT_FALSE(ValidateTensorPageID({" m ", 0, 0, 1, 0, 1, " p ", " Float16 ", " v "}));
}

TEST(TensorPage, ValidPageAndNormalisation) {
  TensorPage p = smallPage();
  // Page and id dtypes differ only in case and padding, and no mismatch is reported, so they are
  // compared after normalising.
  p.dtype = " FLOAT32 ";
  p.page_id.dtype = "Float32";
  EXPECT_FALSE(ValidateTensorPage(p));
  EXPECT_EQ(p.dtype, " FLOAT32 ");  // the caller's copy is untouched
}

// 20 bytes hold 5 whole floats. The finiteness scan then reaches element 5 (bytes 20 to 23) and
// reports it out of range, on top of the length error.
TEST(TensorPage, ShortKeyDataReportsLengthAndOutOfRangeElement) {
  TensorPage p = smallPage();
  p.key_data.resize(20);
  EXPECT_EQ(recordLines(ValidateTensorPage(p)),
            (std::vector<std::string>{
                "tensorplane: invalid tensor page: key_data length = 20, want 24",
                "key_data[5]: tensorplane: invalid tensor page: element index 5 out of range",
            }));
}

TEST(TensorPage, ProblemTable) {
  struct Case {
    const char* name;
    void (*mutate)(TensorPage&);
    std::vector<std::string> want;
  } cases[] = {
      {"dtype differs from page id",
       [](TensorPage& p) {
         // The expected lengths follow the page's own dtype: 6 and 2 elements at 2 bytes each give
         // 12 and 4.
         p.dtype = "float16";
       },
       {"tensorplane: invalid tensor page: dtype must match page_id dtype",
        "tensorplane: invalid tensor page: key_data length = 24, want 12",
        "tensorplane: invalid tensor page: value_data length = 8, want 4"}},
      {"heads and tokens differ from the page id",
       [](TensorPage& p) {
         // Shape and id must agree on heads and tokens. No length errors appear because the byte
         // lengths follow the shape, which is unchanged.
         p.page_id.head_count = 2;
         p.page_id.token_count = 3;
       },
       {"tensorplane: invalid tensor page: shape heads must match page_id head_count",
        "tensorplane: invalid tensor page: shape tokens must match page_id token_count"}},
      {"unknown layout",
       [](TensorPage& p) {
         p.page_id.layout_version = "rows/v2";
       },
       {"tensorplane: invalid tensor page: unsupported layout_version \"rows/v2\""}},
      {"empty layout is reported by the id only",
       [](TensorPage& p) {
         // A blank layout is left to the page-id check, so the page adds no unsupported-layout
         // line of its own.
         p.page_id.layout_version = " ";
       },
       {"tensorplane: invalid tensor page id: layout_version required"}},
      {"no data",
       [](TensorPage& p) {
         // Empty tensors give both a required line and a length line; both required lines come
         // before both length lines.
         p.key_data.clear();
         p.value_data.clear();
       },
       {"tensorplane: invalid tensor page: key_data required", "tensorplane: invalid tensor page: value_data required",
        "tensorplane: invalid tensor page: key_data length = 0, want 24",
        "tensorplane: invalid tensor page: value_data length = 0, want 8"}},
      {"non-finite values in both tensors",
       [](TensorPage& p) {
         // Keys hold infinity at element 4 and NaN at 5, yet only 4 is reported, so each tensor's
         // scan stops at its first non-finite value.
         p.key_data = float32Bytes({0, 0, 0, 0, INFINITY, NAN});
         p.value_data = float32Bytes({NAN, 1});
       },
       {"key_data[4]: tensorplane: invalid tensor page: decoded tensor value at element 4 must be finite",
        "value_data[0]: tensorplane: invalid tensor page: decoded tensor value at element 0 must be finite"}},
      {"element count overflow stops the length checks",
       [](TensorPage& p) {
         // 2^62 heads times 2 tokens times head_dim 3 overflows int64, so the key count cannot be
         // formed and no length or finiteness lines follow.
         p.shape.heads = int64_t(1) << 62;
         p.page_id.head_count = int64_t(1) << 62;
       },
       {"tensorplane: invalid tensor page: key tensor element count overflow"}},
      {"byte count overflow",
       [](TensorPage& p) {
         // Here head_dim is 1, so the key count 2^61 fits in int64, but times 4 bytes it reaches
         // 2^63, which does not. The 24 key bytes hold elements 0 to 5 and the 8 value bytes
         // elements 0 and 1, hence indices 6 and 2.
         p.shape = {1, int64_t(1) << 61, 1, 1, 0};
         p.page_id.token_count = int64_t(1) << 61;
       },
       // The element counts are known, so the finiteness scan still runs into the short data.
       {"tensorplane: invalid tensor page: key_data byte count overflow",
        "key_data[6]: tensorplane: invalid tensor page: element index 6 out of range",
        "value_data[2]: tensorplane: invalid tensor page: element index 2 out of range"}},
  };
  for (const auto& c : cases) {
    TensorPage p = smallPage();
    c.mutate(p);
    EXPECT_EQ(recordLines(ValidateTensorPage(p)), c.want) << c.name;
  }
}

TEST(AttentionQuery, ResolvesTheLocalHead) {
  // The page covers global heads 2 and 3. In these cases a query with head_count 1 names its head
  // by head_start, otherwise by head_index. The local head is that head minus the page's
  // head_start: start 3 gives 3 - 2 = 1, and index 2 gives 0.
  TensorPage p = smallPage();
  p.page_id.head_start = 2;
  p.page_id.head_count = 2;
  p.shape.heads = 2;
  struct Case {
    int64_t index, start, count;
    std::string want;  // "" with a local head, else the detail
    int64_t local;
  } cases[] = {
      {0, 3, 1, "", 1},
      {2, 0, 0, "", 0},
      {5, 0, 0, "requested head 5 outside page head range [2,4)", 0},
      {0, 2, 2, "only single-head attention queries are supported", 0},
      {0, -1, 1, "head_start must be non-negative", 0},
      {0, 0, -1, "head_count must be non-negative", 0},
      {-1, 0, 0, "head_index must be non-negative", 0},
  };
  for (const auto& c : cases) {
    AttentionQuery q = smallQuery();
    q.head_index = c.index;
    q.head_start = c.start;
    q.head_count = c.count;
    auto r = resolveQueryLocalHead(q, p);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.local);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "tensorplane: invalid attention query: " + c.want);
    }
  }
  // A page id wider than its shape.
  p.shape.heads = 1;
  AttentionQuery q = smallQuery();
  q.head_index = 3;
  EXPECT_EQ(resolveQueryLocalHead(q, p).error().text(),
            "tensorplane: invalid attention query: requested head 3 outside shape heads");
}

TEST(AttentionQuery, ValidationTable) {
  // The unchanged pair validates, which ties each expected line below to the field changed for it.
  EXPECT_FALSE(ValidateAttentionQuery(smallQuery(), smallPage()));

  AttentionQuery q = smallQuery();
  q.request_id = " ";
  q.job_id = "";
  q.model_id = "other";
  q.layer_index = 1;
  q.dtype = "float16";
  // Unlike the page scan, both bad components (1 and 3) are reported. The length error for four
  // components against head_dim 3 does not stop the element checks.
  q.query_vector = {1, NAN, 2, INFINITY};
  q.scale = NAN;
  q.created_at_unix_ms = -1;
  // Head 7 is checked against the page's range, head_start 0 with count 1.
  q.head_index = 7;
  EXPECT_EQ(recordLines(ValidateAttentionQuery(q, smallPage())),
            (std::vector<std::string>{
                "tensorplane: invalid attention query: request_id required",
                "tensorplane: invalid attention query: job_id required",
                "tensorplane: invalid attention query: model_id must match page model_id",
                "tensorplane: invalid attention query: layer_index must match page layer_index",
                "tensorplane: invalid attention query: dtype must match page dtype",
                "tensorplane: invalid attention query: query_vector length must equal head_dim",
                "tensorplane: invalid attention query: query_vector[1] must be finite",
                "tensorplane: invalid attention query: query_vector[3] must be finite",
                "tensorplane: invalid attention query: scale must be finite",
                "tensorplane: invalid attention query: created_at_unix_ms must be non-negative",
                "tensorplane: invalid attention query: requested head 7 outside page head range [0,1)",
            }));

  AttentionQuery bad = smallQuery();
  // A blank model id and a negative layer give required and non-negative lines instead of match
  // checks. An unknown dtype gives the plain dtype error, without the query prefix, instead of a
  // mismatch.
  bad.model_id = "";
  bad.layer_index = -1;
  bad.dtype = "half";
  auto e = ValidateAttentionQuery(bad, smallPage());
  EXPECT_EQ(recordLines(e), (std::vector<std::string>{
                          "tensorplane: invalid attention query: model_id required",
                          "tensorplane: invalid attention query: layer_index must be non-negative",
                          "tensorplane: invalid dtype: dtype must be float32, float16, or bfloat16",
                      }));
  EXPECT_TRUE(core::is(*e, ErrInvalidDType));

  // A page without a model id accepts any query model id here (the page itself is invalid).
  TensorPage anonymous = smallPage();
  anonymous.page_id.model_id = "";
  AttentionQuery anyModel = smallQuery();
  anyModel.model_id = "whatever";
  EXPECT_FALSE(ValidateAttentionQuery(anyModel, anonymous));
}

TEST(Records, JsonForms) {
  AttentionQuery q = smallQuery();
  // Float components print as 0.1 and -1e-7, not as the longer digits of their double values.
  q.query_vector = {0.1f, -1e-7f, 3};
  EXPECT_EQ(*core::json::marshal(q),
            R"({"request_id":"req","job_id":"job","model_id":"model-a","layer_index":0,)"
            R"("query_vector":[0.1,-1e-7,3],"scale":0.5,"dtype":"float32","created_at_unix_ms":1})");
  // Head fields are left out at their defaults and, once set, appear right after layer_index.
  q.head_index = 1;
  q.head_start = 2;
  q.head_count = 1;
  EXPECT_NE(core::json::marshal(q)->find(R"("layer_index":0,"head_index":1,"head_start":2,"head_count":1,)"),
            std::string::npos);

  TensorPage p = smallPage();
  // Byte tensors are written as standard base64: bytes 1 2 3 4 as AQIDBA== and a single 0xff as
  // /w==. A page_size of 0 is left out of the shape. Marshalling does not validate the page.
  p.key_data = {1, 2, 3, 4};
  p.value_data = {0xff};
  p.hash = "h";
  EXPECT_EQ(*core::json::marshal(p),
            R"({"page_id":{"model_id":"model-a","layer_index":0,"head_start":0,"head_count":1,"token_start":0,)"
            R"("token_count":2,"page_id":"page-1","dtype":"float32","layout_version":"tensorplane/simple-contiguous/v1"},)"
            R"("dtype":"float32","shape":{"heads":1,"tokens":2,"head_dim":3,"value_dim":1},)"
            R"("key_data":"AQIDBA==","value_data":"/w==","hash":"h"})");
  TensorPage back;
  // unmarshal returns no error on success, and the round trip restores every field, the hash
  // included.
  ASSERT_FALSE(core::json::unmarshal(*core::json::marshal(p), back));
  EXPECT_EQ(back, p);
}

TEST(PageHash, StreamedHashEqualsTheHashOfTheWholeJson) {
  // Sizes around the streaming chunk and the base64 groups.
  for (size_t keyBytes : {size_t(24), size_t(3 * 16384), size_t(3 * 16384 + 4), size_t(3 * 16384 * 2 + 8)}) {
    TensorPage p = smallPage();
    p.page_id.page_id = "x<&>y";  // escaped in the canonical form
    // Each token takes 12 key bytes (head_dim 3 at 4 bytes) and 4 value bytes: 24 bytes gives 2
    // tokens, 49152 gives 4096.
    int64_t tokens = int64_t(keyBytes / 12);
    p.shape.tokens = tokens;
    p.page_id.token_count = tokens;
    // page_size equals tokens when keyBytes is a multiple of 8 and is 0 otherwise, so the hash is
    // compared both with and without that field.
    p.shape.page_size = keyBytes % 8 == 0 ? tokens : 0;
    p.key_data.assign(size_t(tokens) * 12, 0);
    p.value_data.assign(size_t(tokens) * 4, 0);
    // Nonzero bytes at varying offsets keep the base64 output non-uniform, so a misplaced chunk
    // boundary would change the hash.
    for (size_t i = 0; i < p.key_data.size(); i += 4) p.key_data[i + 1] = uint8_t(i * 7);
    for (size_t i = 0; i < p.value_data.size(); i += 4) p.value_data[i] = uint8_t(i * 13);
    // The stored hash is not part of the hashed form, which holds only page_id, dtype, shape and
    // the two byte fields.
    p.hash = "ignored";
    auto h = HashTensorPage(p);
    ASSERT_TRUE(h) << h.error().text();

    // Builds the canonical JSON in one piece with the same writer; the streamed result must equal
    // its SHA-256 hex.
    std::string whole;
    core::json::Writer w(whole);
    w.beginObject().field("page_id", p.page_id).field("dtype", p.dtype).field("shape", p.shape);
    w.key("key_data").bytes(p.key_data);
    w.key("value_data").bytes(p.value_data);
    w.endObject();
    EXPECT_EQ(*h, sha256HexText(whole)) << keyBytes;
    EXPECT_NE(whole.find("x\\u003c\\u0026\\u003ey"), std::string::npos);
  }
  TensorPage invalid = smallPage();
  invalid.value_data.clear();
  // An invalid page is refused before hashing, with an error wrapping ErrInvalidTensorPage.
  EXPECT_TRUE(core::is(HashTensorPage(invalid).error(), ErrInvalidTensorPage));
}
