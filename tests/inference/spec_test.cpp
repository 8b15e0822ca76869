// What a native job reads from its spec and sends to the local server, without a server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "inference/jobs.h"

namespace talmyr::inference {
namespace {

// Each case pairs a spec with the answer IsEmbeddingJob must give: the task value is trimmed and
// compared in any letter case, a plural or other task is not an embedding job, and text that fails
// to parse or decode, empty text included, never is.
TEST(NativeSpec, WhichSpecsAreEmbeddingJobs) {
  struct Case {
    const char* spec;
    bool embedding;
  };
  const Case cases[] = {
      {R"({"task":"embedding","input":"x"})", true},
      {R"({"task":"  EMBEDDING \n"})", true},
      {R"({"TASK":"Embedding"})", true},  // keys match in any letter case
      {R"({"task":"embeddings"})", false},
      {R"({"task":"custom_inference","model_url":"https://m.test/x.gguf"})", false},
      {R"({"messages":[{"role":"user","content":"hi"}]})", false},
      {R"({"task":"embedding","max_tokens":"many"})", false},  // does not decode
      {R"(not json)", false},
      {"", false},
  };
  // Printing the spec on failure names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(IsEmbeddingJob(c.spec), c.embedding) << c.spec;
}

// Each case parses a spec and builds the request for model "m": only role and content survive from
// each message, a missing, zero or negative max_tokens becomes 2048, and temperature appears only
// when the spec gives one, 0 included.
TEST(NativeSpec, ChatRequestCarriesOnlyWhatTheServerNeeds) {
  struct Case {
    const char* name;
    const char* spec;
    nlohmann::json want;
  };
  const Case cases[] = {
      {"defaults: 2048 tokens, no temperature",
       R"({"messages":[{"role":"user","content":"hi","name":"x","extra":1}]})",
       {{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"stream", true}, {"max_tokens", 2048}}},
      {"zero tokens",
       R"({"messages":[],"max_tokens":0,"temperature":0})",
       {{"model", "m"}, {"messages", nlohmann::json::array()}, {"stream", true}, {"max_tokens", 2048}, {"temperature", 0}}},
      {"negative tokens, a temperature",
       R"({"messages":[],"max_tokens":-5,"temperature":0.7})",
       {{"model", "m"}, {"messages", nlohmann::json::array()}, {"stream", true}, {"max_tokens", 2048}, {"temperature", 0.7}}},
      {"tokens as given",
       R"({"messages":[],"max_tokens":16})",
       {{"model", "m"}, {"messages", nlohmann::json::array()}, {"stream", true}, {"max_tokens", 16}}},
  };
  for (const auto& c : cases) {
    auto spec = parseSpec(c.spec);
    // ASSERT returns from the whole test, so one unparsable spec skips the cases after it.
    ASSERT_TRUE(spec) << c.name << ": " << spec.error().text();
    auto body = chatRequestBody("m", *spec);
    ASSERT_TRUE(body) << c.name;
    EXPECT_EQ(nlohmann::json::parse(*body), c.want) << c.name;
  }
  // Declared order, as the server receives it.
  auto spec = parseSpec(R"({"temperature":1,"max_tokens":3,"messages":[{"content":"c","role":"r"}]})");
  ASSERT_TRUE(spec);
  EXPECT_EQ(*chatRequestBody("m", *spec),
            R"({"model":"m","messages":[{"role":"r","content":"c"}],"stream":true,"max_tokens":3,"temperature":1})");
}

TEST(NativeSpec, EmbeddingHashCoversLittleEndianSingleFloats) {
  // SHA-256 of the bytes 00 00 80 3f, and of 0.5, -2.0, 0.1 packed as little-endian floats.
  EXPECT_EQ(embeddingHash({1.0f}), "e00e5eb9444182f352323374ef4e08ebcb784725fdd4fd612d7730540b3e0c8c");
  // Three floats give twelve bytes, four per value in the order given.
  EXPECT_EQ(embeddingHash({0.5f, -2.0f, 0.1f}), "f78b14ffcaa2c550df000a12add260de8d14f4e339e1f6c43ef29143b64cb659");
}

TEST(NativeSpec, ErrorEventIsOneJsonMemberWhateverTheMessageHolds) {
  const std::string msg = "llama-server stream error: bad \"quote\" \\ and\nline";
  const std::string ev = errorEvent(msg);
  ASSERT_TRUE(ev.starts_with("data: {\"error\": "));
  ASSERT_TRUE(ev.ends_with("}\n\n"));
  // Dropping the six bytes of "data: " and the two closing newlines leaves the JSON object, so 8
  // is 6 plus 2.
  auto parsed = nlohmann::json::parse(ev.substr(6, ev.size() - 8));
  EXPECT_EQ(parsed, (nlohmann::json{{"error", msg}}));
  // The "<" stays as it is and is not turned into an escape sequence.
  EXPECT_EQ(errorEvent("a<b"), "data: {\"error\": \"a<b\"}\n\n");
}

}  // namespace
}  // namespace talmyr::inference
