/*
 * Tests the spec layer: the environment switches, a light identity peek at raw JSON, full decoding
 * with normalisation and aliases, validation messages, and the SHA-256 helpers. specJSON builds a
 * valid spec and appends raw members; the cases rely on a later duplicate key replacing the
 * earlier value. Each decoded spec must be a fixed point of NormalizePrepareSpec. Validation
 * failures are checked as one newline-joined text that lists every problem in field order, always
 * under the spec sentinel.
 */
#include "v7/modelprepare/spec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/text.h"

namespace talmyr::modelprepare {
namespace {

// The normalised digest form: the lowercase sha256: prefix followed by 64 hex digits.
const std::string kSHA = "sha256:" + std::string(64, 'a');

// A valid spec as JSON, with fields replaced or added by `extra` (raw JSON members).
std::string specJSON(const std::string& extra = "") {
  // The base has no artifact_sha256 and no timeout_ms, so a spec decodes without a digest and
  // takes the default timeout.
  std::string s = R"({"task":"v7_prepare_model","prepare_id":"p-1","request_id":"r-1","job_id":"j-1",)"
                  R"("model_id":"phi-2","artifact_uri":"https://models.example/phi-2.Q4_K_M.gguf",)"
                  R"("artifact_size_bytes":1024,"backend":"llama.cpp")";
  // Extra members go after the base ones, so a repeated key such as artifact_uri or backend
  // overrides the base value.
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

TEST(PrepareSwitches, ExactlyOne) {
  // Only the exact value 1, after trimming, turns either switch on; true, yes, on, empty and 01
  // all leave it off.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1", true}, {" 1 ", true}, {"true", false}, {"yes", false}, {"on", false}, {"", false}, {"01", false}};
  for (const auto& [value, want] : cases) {
    auto env = core::mapGetenv(
        {{"TLM_NODE_V7_MODEL_PREPARE", value}, {"TLM_NODE_V7_MODEL_PREPARE_ALLOW_FILE_URI", value}});
    EXPECT_EQ(PrepareEnabledFromEnv(env), want) << value;
    EXPECT_EQ(FileURIAllowedFromEnv(env), want) << value;
  }
  // A Getenv with no variables leaves both switches off.
  EXPECT_FALSE(PrepareEnabledFromEnv(core::Getenv{}));
  EXPECT_FALSE(FileURIAllowedFromEnv(core::Getenv{}));
}

TEST(PrepareIdentityPeek, RecognisesOnlyTheTask) {
  // The task name is trimmed before matching. Ids are trimmed, and inner white space such as "\n "
  // collapses to one space. Unknown members such as x are ignored.
  auto id = PrepareAssignmentIdentityFromJSON(
      R"( {"task":" v7_prepare_model ","prepare_id":" p\n 1 ","request_id":"r","job_id":"j","model_id":"m","x":[1]} )");
  EXPECT_TRUE(id.OK);
  EXPECT_EQ(id.PrepareID, "p 1");
  EXPECT_EQ(id.RequestID, "r");
  EXPECT_EQ(id.JobID, "j");
  EXPECT_EQ(id.ModelID, "m");

  // Ids are cut at 256 characters (not bytes).
  std::string longId(300, 'e');
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\u00e9";
  id = PrepareAssignmentIdentityFromJSON(R"({"task":"v7_prepare_model","prepare_id":")" + longId +
                                         R"(","model_id":")" + accented + R"("})");
  EXPECT_EQ(id.PrepareID, std::string(256, 'e'));
  // Each é is two UTF-8 bytes, so 256 characters come to 512 bytes.
  EXPECT_EQ(id.ModelID.size(), 512u);

  // Bad JSON, a non-object, another task, the task name in capitals and a non-string id all give
  // OK false with every id empty, never a partial identity.
  for (std::string spec : {"not json", "", "[]", R"({"task":"v7_warm_model"})", R"({"task":"V7_PREPARE_MODEL"})",
                           R"({"task":"v7_prepare_model","prepare_id":7})"}) {
    auto none = PrepareAssignmentIdentityFromJSON(spec);
    EXPECT_FALSE(none.OK) << spec;
    EXPECT_EQ(none.PrepareID + none.RequestID + none.JobID + none.ModelID, "") << spec;
  }
}

TEST(PrepareSpecDecode, NormalisesAndReadsAliases) {
  auto spec = DecodePrepareSpec(specJSON());
  ASSERT_TRUE(spec) << spec.error().text();
  // The defaults are a timeout of 1800000 ms (30 minutes), family phi from phi-2, and format gguf
  // from the URI's extension.
  EXPECT_EQ(spec->TimeoutMs, 1800000);
  EXPECT_EQ(spec->ModelFamily, "phi");
  EXPECT_EQ(spec->ArtifactFormat, "gguf");
  EXPECT_EQ(spec->Backend, "llama.cpp");

  struct Case {
    std::string name;
    std::string extra;
    std::function<void(const PrepareSpec&)> check;
  };
  // Each case adds members to the base spec and checks one normalised field. A format alias that
  // is blank or not a string is skipped, and the format is then inferred from the URI or the id.
  const std::vector<Case> cases = {
      {"format alias in capitals", R"("format":"GGUF","artifact_uri":"https://h/m.bin")",
       [](const PrepareSpec& s) { EXPECT_EQ(s.ArtifactFormat, "gguf"); }},
      {"a format alias that is not a text is inferred instead", R"("format":7,"artifact_uri":"https://h/m.BIN")",
       [](const PrepareSpec& s) { EXPECT_EQ(s.ArtifactFormat, "bin"); }},
      {"model_format alias after a blank format", R"("format":"  ","model_format":"SafeTensors")",
       [](const PrepareSpec& s) { EXPECT_EQ(s.ArtifactFormat, "safetensors"); }},
      {"family alias", R"("model_id":"m","family":"Qwen")", [](const PrepareSpec& s) { EXPECT_EQ(s.ModelFamily, "qwen"); }},
      {"keys match without regard to case", R"("MODEL_FAMILY":"Gemma","Keep_Warm":true)",
       [](const PrepareSpec& s) {
         // Keys are matched without regard to case, so MODEL_FAMILY and Keep_Warm are read.
         EXPECT_EQ(s.ModelFamily, "gemma");
         EXPECT_TRUE(s.KeepWarm);
       }},
      {"a dotted id does not give the format", R"("model_id":"qwen2.5-7b")",
       [](const PrepareSpec& s) { EXPECT_EQ(s.ArtifactFormat, "gguf"); }},
      {"a known extension of the id does", R"("model_id":"m.safetensors")",
       [](const PrepareSpec& s) { EXPECT_EQ(s.ArtifactFormat, "safetensors"); }},
      {"uppercase digest without prefix", R"("artifact_sha256":")" + std::string(64, 'A') + "\"",
       [](const PrepareSpec& s) { EXPECT_EQ(s.ArtifactSHA256, kSHA); }},
      {"backend spellings", R"("backend":" LLAMA_CPP ")", [](const PrepareSpec& s) { EXPECT_EQ(s.Backend, "llama.cpp"); }},
      {"backend with a space", R"("backend":"llama cpp")", [](const PrepareSpec& s) { EXPECT_EQ(s.Backend, "llama.cpp"); }},
      {"null leaves the default", R"("timeout_ms":null)", [](const PrepareSpec& s) { EXPECT_EQ(s.TimeoutMs, 1800000); }},
  };
  for (const auto& c : cases) {
    auto s = DecodePrepareSpec(specJSON(c.extra));
    ASSERT_TRUE(s) << c.name << ": " << s.error().text();
    c.check(*s);
    // Normalising an already normalised spec must change nothing.
    EXPECT_EQ(NormalizePrepareSpec(*s), *s) << c.name << ": not idempotent";
  }
}

TEST(PrepareSpecDecode, Errors) {
  // White space alone counts as a missing spec.
  auto empty = DecodePrepareSpec("  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "modelprepare: invalid prepare spec: spec_json required");

  // Only the prefix is compared, because the JSON decoder's own message follows it. A quoted
  // number and a fractional size are both type errors.
  const std::vector<std::pair<std::string, std::string>> decodeErrors = {
      {"not json", "modelprepare: invalid prepare spec: decode spec_json: "},
      {specJSON(R"("timeout_ms":"600")"), "modelprepare: invalid prepare spec: decode spec_json: json: cannot unmarshal "
                                          "string into Go struct field PrepareSpec.timeout_ms of type int64"},
      {specJSON(R"("artifact_size_bytes":1.5)"), "modelprepare: invalid prepare spec: decode spec_json: json: cannot "
                                                 "unmarshal number 1.5 into Go struct field "
                                                 "PrepareSpec.artifact_size_bytes of type int64"},
  };
  for (const auto& [spec, prefix] : decodeErrors) {
    auto s = DecodePrepareSpec(spec);
    ASSERT_FALSE(s) << spec;
    EXPECT_TRUE(s.error().text().starts_with(prefix)) << s.error().text();
    // Decode failures carry the spec sentinel too.
    EXPECT_TRUE(core::is(s.error(), ErrInvalidPrepareSpec));
  }
}

TEST(PrepareSpecValidate, ReportsEveryProblemInOrder) {
  // Every field is wrong or missing at once. The URI has a space and a bad %zz escape, and
  // timeout_ms -1 overrides the default. All ten problems come back together.
  auto s = DecodePrepareSpec(R"({"task":"v7_warm_model","artifact_uri":"https://h/a b%zz","artifact_size_bytes":0,)"
                             R"("artifact_sha256":"md5:abc","backend":"vllm","timeout_ms":-1})");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "modelprepare: invalid prepare spec: task must be \"v7_prepare_model\"\n"
            "modelprepare: invalid prepare spec: prepare_id required\n"
            "modelprepare: invalid prepare spec: request_id required\n"
            "modelprepare: invalid prepare spec: job_id required\n"
            "modelprepare: invalid prepare spec: model_id required\n"
            "modelprepare: invalid prepare spec: artifact_uri invalid\n"
            "modelprepare: invalid prepare spec: artifact_size_bytes must be greater than zero\n"
            "modelprepare: invalid prepare spec: artifact_sha256 must be sha256:<64 hex>\n"
            "modelprepare: invalid prepare spec: backend must be \"llama.cpp\"\n"
            "modelprepare: invalid prepare spec: timeout_ms must be greater than zero");
  EXPECT_TRUE(core::is(s.error(), ErrInvalidPrepareSpec));

  // An empty task reads "required", not "must be". The timeout cap is 14400000 ms (four hours). A
  // 63-digit digest and a sha512 prefix both fail the digest rule.
  const std::vector<std::pair<std::string, std::string>> single = {
      {R"("task":"")", "task required"},
      {R"("artifact_uri":"  ")", "artifact_uri required"},
      {R"("timeout_ms":14400001)", "timeout_ms exceeds maximum 14400000"},
      {R"("artifact_sha256":")" + std::string(63, 'a') + "\"", "artifact_sha256 must be sha256:<64 hex>"},
      {R"("artifact_sha256":"sha512:)" + std::string(64, 'a') + "\"", "artifact_sha256 must be sha256:<64 hex>"},
  };
  for (const auto& [extra, problem] : single) {
    auto r = DecodePrepareSpec(specJSON(extra));
    ASSERT_FALSE(r) << extra;
    EXPECT_EQ(r.error().text(), "modelprepare: invalid prepare spec: " + problem);
  }
  // Exactly the maximum is accepted, so the cap is inclusive.
  EXPECT_TRUE(DecodePrepareSpec(specJSON(R"("timeout_ms":14400000)")));
}

TEST(PrepareSHA256, NormaliseHashVerify) {
  // The prefix is matched without regard to case or surrounding space, and the hex digits are
  // lowercased.
  EXPECT_EQ(NormalizeSHA256(" SHA256:" + std::string(64, 'F') + " "), "sha256:" + std::string(64, 'f'));
  // A bare 64-digit hex string gets the prefix added.
  EXPECT_EQ(NormalizeSHA256(std::string(64, '0')), "sha256:" + std::string(64, '0'));
  // Empty, prefix-only, 63 or 65 digits, a non-hex g, and another algorithm all normalise to
  // empty.
  for (const std::string& bad : std::vector<std::string>{"", "sha256:", std::string(63, 'a'), std::string(65, 'a'), "sha256:" + std::string(64, 'g'),
                          "sha1:" + std::string(64, 'a')}) {
    EXPECT_EQ(NormalizeSHA256(bad), "") << bad;
  }

  auto dir = core::fs::TempDir::make("talmyr-prepare-sha-");
  ASSERT_TRUE(dir);
  std::string path = dir->path() + "/f";
  std::ofstream(path) << "abc";
  // SHA-256 of "abc" (FIPS 180-2 example).
  const std::string abc = "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(HashFileSHA256(path).value(), abc);
  // The expected digest is normalised before comparing, so the uppercased form still matches.
  // Actual is the file's digest in normal form.
  auto v = VerifyFileSHA256(path, core::text::toUpper(abc));
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Match);
  EXPECT_EQ(v->Actual, abc);
  // An empty or different expected digest gives Match false, not an error.
  EXPECT_FALSE(VerifyFileSHA256(path, "")->Match);
  EXPECT_FALSE(VerifyFileSHA256(path, kSHA)->Match);

  auto missing = HashFileSHA256(dir->path() + "/nope");
  ASSERT_FALSE(missing);
  // A missing file fails the open step, and the path is named in the message.
  EXPECT_EQ(missing.error().text(), "open " + dir->path() + "/nope: no such file or directory");
  // A missing file makes verification fail as an error, not as a mismatch.
  EXPECT_FALSE(VerifyFileSHA256(dir->path() + "/nope", abc));
  // A FIFO is refused at once instead of blocking the reader.
  ASSERT_EQ(::mkfifo((dir->path() + "/fifo").c_str(), 0600), 0);
  auto fifo = HashFileSHA256(dir->path() + "/fifo");
  ASSERT_FALSE(fifo);
  // The refusal names the read step and says the path is not a regular file.
  EXPECT_EQ(fifo.error().text(), "read " + dir->path() + "/fifo: not a regular file");
}

}  // namespace
}  // namespace talmyr::modelprepare
