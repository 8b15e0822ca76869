// Dashboard inference spec: the identity peek, the switch, decoding and every validation rule,
// the cleaners and ErrorCode.
#include "v7/dashboardinference/spec.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "v7/dashboardinference/internal.h"
#include "v7/llamacpp/client.h"

using namespace talmyr;
using namespace talmyr::dashboardinference;
using dashboardinference::testing::kPromptHash;
using dashboardinference::testing::validSpec;

// AssignmentIdentityFromJSON only peeks at identity, so it is looser than decoding. Keys match in
// any letter case, a string max_tokens or null identity keys do not stop it, and the task value
// only has to match after trimming. The task value itself must be exact lowercase, and an identity
// key holding a number fails the peek.
TEST(Peek, RecognisesOnlyThisTask) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  };
  const Case cases[] = {
      {"the task with white space around", R"(  {"task":"  v7_dashboard_inference "}  )", true},
      {"max_tokens as a string is still recognised", R"({"task":"v7_dashboard_inference","max_tokens":"16"})", true},
      {"keys in another letter case", R"({"TASK":"v7_dashboard_inference"})", true},
      {"null identity keys", R"({"task":"v7_dashboard_inference","job_id":null})", true},
      {"request_id as a number", R"({"task":"v7_dashboard_inference","request_id":7})", false},
      {"the task in capitals", R"({"task":"V7_DASHBOARD_INFERENCE"})", false},
      {"another task", R"({"task":"v7_memory_benchmark"})", false},
      {"not JSON", "task=v7_dashboard_inference", false},
      {"not an object", R"(["v7_dashboard_inference"])", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    const PeekResult p = AssignmentIdentityFromJSON(c.json);
    EXPECT_EQ(p.OK, c.ok) << c.name;
    // A refused peek returns a default identity, so a caller never sees fields half filled from a
    // rejected document.
    if (!c.ok) {
      EXPECT_EQ(p.Identity, AssignmentIdentity{}) << c.name;
    }
  }

  // Identity fields come back cleaned. Inner white space runs become one blank (" r\n1 " gives "r
  // 1"), ends are trimmed and the backend is normalised to "llama.cpp". The unparseable max_tokens
  // "x" is ignored by the peek.
  const PeekResult p = AssignmentIdentityFromJSON(
      R"({"task":"v7_dashboard_inference","request_id":" r\n1 ","run_id":"u  1","job_id":"j-1","backend":"LLaMA_CPP",)"
      R"("model_id":"tiny.gguf","prompt_hash":"  sha256:x  ","prompt_profile_id":"p\t1","max_tokens":"x"})");
  ASSERT_TRUE(p.OK);
  EXPECT_EQ(p.Identity, (AssignmentIdentity{"r 1", "u 1", "j-1", "llama.cpp", "tiny.gguf", "sha256:x", "p 1"}));
}

// EnabledFromEnv is on only when the trimmed value is exactly "1". "01", "true", "yes", "on", an
// empty value and an unset key all count as off.
TEST(Switch, OnlyExactlyOne) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {{"1", true}, {" 1\n", true}, {"true", false}, {"yes", false}, {"on", false},
                        {"", false}, {"01", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    core::Getenv lookup = [&](std::string_view key) -> std::optional<std::string> {
      if (key == "TLM_NODE_V7_DASHBOARD_INFERENCE") return c.value;
      return std::nullopt;
    };
    EXPECT_EQ(EnabledFromEnv(lookup), c.on) << c.value.value_or("<unset>");
  }
  // A null lookup function is treated as off rather than failing.
  EXPECT_FALSE(EnabledFromEnv(nullptr));
}

TEST(Validate, EveryRule) {
  struct Case {
    const char* name;
    std::function<void(Spec&)> change;
    std::string want;  // the error text; empty: valid
  };
  const std::string p = "dashboardinference: invalid spec: ";
  const Case cases[] = {
      {"valid", [](Spec&) {}, ""},
      {"8192 tokens", [](Spec& s) { s.MaxTokens = 8192; }, ""},
      {"8193 tokens", [](Spec& s) { s.MaxTokens = 8193; }, p + "max_tokens exceeds maximum 8192"},
      {"0 tokens", [](Spec& s) { s.MaxTokens = 0; }, p + "max_tokens must be greater than zero"},
      {"negative tokens", [](Spec& s) { s.MaxTokens = -3; }, p + "max_tokens must be greater than zero"},
      {"three ids missing, in order",
       [](Spec& s) {
         // The fields are assigned out of order, and blank or white-space-only values count as
         // missing. The expected text shows the validator reports in its own fixed order:
         // request_id, run_id, job_id. Each line carries the full prefix and the lines are joined
         // with newlines.
         s.JobID = " ";
         s.RequestID = "";
         s.RunID = "\n";
       },
       p + "request_id required\n" + p + "run_id required\n" + p + "job_id required"},
      {"upper-case hash", [](Spec& s) { s.PromptHash = "sha256:" + std::string(64, 'A'); },
       p + "prompt_hash must be lowercase hex"},
      {"no prefix", [](Spec& s) { s.PromptHash = std::string(64, 'a'); }, p + "prompt_hash must be sha256:<64 hex>"},
      {"too short", [](Spec& s) { s.PromptHash = "sha256:abc"; }, p + "prompt_hash must be sha256:<64 hex>"},
      {"a hash with blanks around", [](Spec& s) { s.PromptHash = "  " + kPromptHash + " "; }, ""},
      {"task missing", [](Spec& s) { s.Task = ""; }, p + "task required"},
      {"another task, quoted", [](Spec& s) { s.Task = "v7_other"; }, p + "task must be \"v7_dashboard_inference\""},
      {"backend spellings", [](Spec& s) { s.Backend = "llama cpp"; }, ""},
      {"another backend, quoted", [](Spec& s) { s.Backend = " ol\"lama "; },
       p + "unsupported backend \"ol\\\"lama\""},
      {"backend missing", [](Spec& s) { s.Backend = ""; }, p + "backend required"},
      {"model and target missing",
       [](Spec& s) {
         // Both missing fields are reported, model_id before target_node_id, so validation
         // collects every problem instead of stopping at the first.
         s.ModelID = "";
         s.TargetNodeID = "";
       },
       p + "model_id required\n" + p + "target_node_id required"},
      {"no creation time", [](Spec& s) { s.CreatedAtUnixMs = 0; }, p + "created_at_unix_ms must be greater than zero"},
  };
  // Each case starts from a fresh validSpec, so one case's change never leaks into the next.
  for (const auto& c : cases) {
    Spec s = validSpec();
    c.change(s);
    auto err = ValidateSpec(s);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << core::textOf(err);
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->text(), c.want) << c.name;
    // A joined multi-line error still matches the ErrInvalidSpec sentinel through core::is.
    EXPECT_TRUE(core::is(*err, ErrInvalidSpec)) << c.name;
  }

  // Every listed llama.cpp spelling folds to the canonical name. Another backend keeps its letters
  // and only has its white space trimmed and collapsed, with the tab becoming a blank.
  for (const char* backend : {"LLaMA_CPP", "llama cpp", "Llama-Cpp", "llama.cpp", " llamacpp "}) {
    EXPECT_EQ(normalizeBackendName(backend), "llama.cpp") << backend;
  }
  EXPECT_EQ(normalizeBackendName(" ollama\tx "), "ollama x");
}

// DecodeSpec trims the task, job_id and prompt_hash, normalises the backend and ignores unknown
// keys such as "extra". The result must then equal the fixture spec exactly.
TEST(Decode, NormalisesOrFails) {
  auto spec = DecodeSpec(
      R"( {"task":" v7_dashboard_inference ","request_id":"req-1","run_id":"run-1","job_id":" j-1 ","backend":"LLaMA_CPP",)"
      R"("model_id":"tiny.gguf","target_node_id":"node-1","max_tokens":16,"stream":true,"created_at_unix_ms":1,)"
      R"("prompt_hash":" )" + kPromptHash + R"( ","extra":{"ignored":[1]}} )");
  ASSERT_TRUE(spec) << spec.error().text();
  Spec want = validSpec();
  want.Stream = true;
  want.PromptHash = kPromptHash;
  EXPECT_EQ(*spec, want);

  struct Case {
    const char* name;
    std::string json;
    std::string prefix;
  };
  const std::string p = "dashboardinference: invalid spec: ";
  // Decoding is stricter than the peek: a string or fractional max_tokens is a decode error. Blank
  // input stops with "spec_json required". A well-formed but incomplete spec reaches validation,
  // whose first error is request_id.
  const Case cases[] = {
      {"empty", "  ", p + "spec_json required"},
      {"max_tokens as a string", R"({"task":"v7_dashboard_inference","max_tokens":"16"})", p + "decode spec_json: "},
      {"a fraction", R"({"task":"v7_dashboard_inference","max_tokens":1.5})", p + "decode spec_json: "},
      {"not JSON", "{", p + "decode spec_json: "},
      {"invalid", R"({"task":"v7_dashboard_inference"})", p + "request_id required\n"},
  };
  for (const auto& c : cases) {
    auto r = DecodeSpec(c.json);
    ASSERT_FALSE(r) << c.name;
    // Only the start of the text is compared, because the decode error's detail after the prefix
    // comes from the JSON parser.
    EXPECT_EQ(r.error().text().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().text();
    EXPECT_TRUE(core::is(r.error(), ErrInvalidSpec)) << c.name;
  }
}

// cleanText collapses Unicode white space (no-break space, em space, CR, LF, tab) into single
// blanks and trims. The limit counts code points, so "éééx" with limit 2 keeps "éé", which is four
// bytes. The cut comes after trimming, so "ab cd" at 3 keeps its trailing blank. A limit of 0
// keeps everything.
TEST(Cleaners, TextAndErrorCodes) {
  struct Case {
    const char* name;
    std::string in;
    int limit;
    std::string want;
  };
  const Case cases[] = {
      {"Unicode white space runs become one blank", " a\u00a0\u2003b\r\n\tc ", 0, "a b c"},
      {"the cut counts code points", "\u00e9\u00e9\u00e9x", 2, "\u00e9\u00e9"},
      {"no trim after the cut", "ab cd", 3, "ab "},
      {"limit 0 keeps everything", std::string(600, 'x'), 0, std::string(600, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanText(c.in, c.limit), c.want) << c.name;

  struct Code {
    const char* name;
    std::string in;
    std::string want;
  };
  // cleanErrorCode trims, then replaces the whole code with "dashboard_inference_error_redacted"
  // in these cases: it holds "completion" in any case, the dashboard prompt, the word token in
  // quotes, or SECRET. Bare "token" passes. Long codes are cut to 512 characters, and a blank code
  // becomes empty.
  const Code codes[] = {
      {"plain", " llamacpp_sidecar_unhealthy ", "llamacpp_sidecar_unhealthy"},
      {"Completion in any case", "llamacpp: COMPLETION failed", "dashboard_inference_error_redacted"},
      {"the prompt itself", std::string("echo: ") + std::string(kDashboardPrompt), "dashboard_inference_error_redacted"},
      {"the quoted word token", "bad \"Token\" field", "dashboard_inference_error_redacted"},
      {"token without quotes is fine", "token limit", "token limit"},
      {"secret", "SECRET=1", "dashboard_inference_error_redacted"},
      {"cut to 512", std::string(600, 'c'), std::string(512, 'c')},
      {"empty", "  ", ""},
  };
  for (const auto& c : codes) EXPECT_EQ(cleanErrorCode(c.in), c.want) << c.name;
}

TEST(ErrorCodes, CodedErrorsAndClientErrors) {
  // codedError renders its text as "code: sentinel text" and stays matchable against the sentinel.
  // Without a sentinel the text is the code alone.
  const core::Error disabled = codedError(std::string(kCodeDisabled), ErrFeatureDisabled);
  EXPECT_EQ(disabled.text(), "dashboard_inference_disabled: dashboardinference: feature disabled");
  EXPECT_TRUE(core::is(disabled, ErrFeatureDisabled));
  EXPECT_EQ(ErrorCode(disabled), "dashboard_inference_disabled");
  // Found inside a wrapping chain, and alone without a cause.
  EXPECT_EQ(ErrorCode(core::wrap("outer", disabled)), "dashboard_inference_disabled");
  EXPECT_EQ(codedError("bare_code", std::nullopt).text(), "bare_code");
  EXPECT_EQ(ErrorCode(codedError(" bare\ncode ", std::nullopt)), "bare code");

  // A chat-client error has no code of this package: its text is the code.
  const core::Error stream = llamacpp::ClientError{"llamacpp_stream_unavailable", 415, {}}.toError();
  // A ClientError carries no code of this package, so its whole rendered text, including the HTTP
  // status, becomes the code.
  EXPECT_EQ(ErrorCode(stream), "llamacpp_stream_unavailable: http 415");
  // Nor does an error coded elsewhere.
  EXPECT_EQ(ErrorCode(core::coded("other_code", "other failure")), "other failure");
  // No error gives an empty code.
  EXPECT_EQ(ErrorCode(std::nullopt), "");
}
