// The modelbench-selftest subcommand: the built program against a stand-in for the node's
// operator API (its one request, its answers, its absence) and its option errors.
#include "node/cmd/modelbench_selftest.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "node/cmd/program_run.h"
#include "support/llama_env.h"
#include "support/test_server.h"
#include "v7/modelbench/fixtures.h"

using namespace talmyr;
using namespace talmyr::node;
using talmyr::node::testutil::ProgramHome;
using talmyr::node::testutil::ProgramRun;

namespace {

// Serialises a result through its own toJson into a fresh string, so the node's answer is exactly
// the JSON form the command has to parse back.
std::string resultJson(const modelbench::ModelBenchmarkResult& r) {
  std::string out;
  core::json::Writer w(out);
  r.toJson(w);
  return out;
}

// Prepends the subcommand name and points the program at the given port through TLM_UI_PORT.
// OptionErrors passes port 1 because each of its cases expects only an option message and exit
// code 2.
ProgramRun runSelfTest(const ProgramHome& home, int port, std::vector<std::string> args) {
  args.insert(args.begin(), "modelbench-selftest");
  return home.run(args, {"TLM_UI_PORT=" + std::to_string(port)});
}

// What the command prints when it measured in its own process: no inference manager there.
constexpr std::string_view kLocalUnavailable =
    "ok: false\n"
    "proof_status: native_model_unavailable\n"
    "model_id: talmyr-llama-3.2-3b\n"
    "runtime_kind: native_local\n"
    "native_inference_ready: false\n";

}  // namespace

// Every bad option exits 2, with nothing on standard output and exactly one line on standard
// error. Here --help counts as an error, unlike the other self-tests, and a zero time-out is
// refused just as a non-number is.
TEST(ModelBenchSelfTestProgram, OptionErrors) {
  ProgramHome home;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"help is an error here", {"--help"}, "flag: help requested\n"},
      {"zero time-out", {"--timeout", "0"}, "timeout must be greater than zero\n"},
      {"bad time-out", {"-timeout=soon"}, "invalid timeout \"soon\"\n"},
      {"a word for a number", {"-tokens", "many"}, "invalid value \"many\" for flag -tokens: parse error\n"},
  };
  for (const auto& c : cases) {
    auto r = runSelfTest(home, 1, c.args);
    EXPECT_EQ(r.code, 2) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

// The node answers the benchmark route with a measured result. The test checks the first and last
// lines of the text report, then the exact request body, then a second run's JSON report and its
// default request.
TEST(ModelBenchSelfTestProgram, PrintsTheNodesResult) {
  testsupport::TestServer api;
  auto measured = modelbench::testing::measuredResult();
  api.on("POST", std::string(kModelBenchmarkRunPath),
         [&](const testsupport::RecordedRequest&) { return testsupport::Reply::json(200, resultJson(measured)); });
  ASSERT_TRUE(api.start());
  ProgramHome home;

  // The model id holds a quote so the body must escape it. "90s" must arrive as 90000 ms, and the
  // trailing positional argument leaves no trace in the body.
  auto r = runSelfTest(home, api.port(), {"-timeout", "90s", "-tokens", "2000", "-model", "m\"1", "positional"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("ok: true\nproof_status: native_model_measured\nmodel_id: talmyr-llama-3.2-3b\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\noutput_hash: " + modelbench::testing::kOutputHash + "\nerror_code: none\n"))
      << r.out;

  // One request: the three keys in order, as given (the node bounds them), no Origin.
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, kModelBenchmarkRunPath);
  EXPECT_EQ(reqs[0].body, R"({"model_id":"m\"1","max_tokens":2000,"timeout_ms":90000})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].hasHeader("Origin"));

  // The second run passes only -json, so its request carries the defaults: model
  // talmyr-llama-3.2-3b, 16 tokens and 60000 ms. The output is the node's result, pretty-printed
  // with two-space indents.
  auto json = runSelfTest(home, api.port(), {"-json"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with("{\n  \"request_id\": \"req-1\",\n")) << json.out;
  EXPECT_TRUE(json.out.ends_with("\n  \"proof_status\": \"native_model_measured\"\n}\n")) << json.out;
  // back() is used because the server has recorded the requests of both runs.
  EXPECT_EQ(api.requests().back().body, R"({"model_id":"talmyr-llama-3.2-3b","max_tokens":16,"timeout_ms":60000})");
}

// A 500 answer with a 10000-byte body and a port where nothing listens both make the command
// measure in its own process. That run still exits 0 but reports the native model as unavailable.
TEST(ModelBenchSelfTestProgram, WithoutAnAnswerItMeasuresLocally) {
  ProgramHome home;
  testsupport::TestServer failing;
  failing.on("POST", std::string(kModelBenchmarkRunPath),
             [](const testsupport::RecordedRequest&) { return testsupport::Reply::text(500, std::string(10000, 'x')); });
  ASSERT_TRUE(failing.start());
  struct Case {
    const char* name;
    int port;
  };
  const Case cases[] = {
      {"a 500 answer", failing.port()},
      {"nothing listening", testsupport::freeLoopbackPort()},
  };
  for (const auto& c : cases) {
    auto r = runSelfTest(home, c.port, {"-tokens", "4"});
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with(kLocalUnavailable)) << c.name << ": " << r.out;
    EXPECT_TRUE(r.out.ends_with("\nerror_code: native_inference_manager_unavailable\n")) << c.name << ": " << r.out;
  }
  // Only the 500 case reaches a server, so exactly one request is recorded. The command does not
  // retry.
  EXPECT_EQ(failing.requests().size(), 1u);
}

// A 200 answer that fails to parse or to validate gives exit code 1, an empty standard output and
// an error ending in a newline. The "not JSON" case expects an empty substring, which find matches
// at 0, so only the other checks constrain it.
TEST(ModelBenchSelfTestProgram, AnAnswerThatIsNotAValidResultFails) {
  auto invalid = modelbench::testing::measuredResult();
  invalid.OutputHash = "not-a-hash";
  struct Case {
    const char* name;
    std::string body;
    std::string errContains;
  };
  const Case cases[] = {
      {"fails validation", resultJson(invalid), "output_hash"},
      {"not JSON", "<html>", ""},
      {"wrong type", R"({"request_id":5})", "json: cannot unmarshal number"},
  };
  ProgramHome home;
  for (const auto& c : cases) {
    // Each case gets its own server because the handler captures that case's body by reference.
    testsupport::TestServer api;
    api.on("POST", std::string(kModelBenchmarkRunPath),
           [&](const testsupport::RecordedRequest&) { return testsupport::Reply::json(200, c.body); });
    ASSERT_TRUE(api.start());
    auto r = runSelfTest(home, api.port(), {});
    EXPECT_EQ(r.code, 1) << c.name << ": " << r.out;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find(c.errContains), std::string::npos) << c.name << ": " << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << c.name;
  }
}
