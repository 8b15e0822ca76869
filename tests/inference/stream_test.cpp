// The native chat and embedding jobs against a scripted llama-server in this process and the
// fake hub: what the hub's event stream receives, which error event ends it, how the relay
// copes with an upload that ends early, and what each job's receipt carries.
#include <nlohmann/json.hpp>

#include "core/http.h"
#include "inference/jobs.h"
#include "inference_fixture.h"
#include "support/fake_llama.h"
#include "support/llama_env.h"
#include "support/test_server.h"

namespace talmyr::inference::test {
namespace {

using nlohmann::json;
using testsupport::FakeLlamaAnswer;
using testsupport::FakeLlamaScript;
using testsupport::FakeLlamaServer;
using testsupport::FakeLlamaStream;

const std::string kChatSpec = R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":8})";

std::string streamPath(std::string_view job) { return "/api/v1/node/inference/stream/" + std::string(job); }

class StreamJobTest : public InferenceTest {
 protected:
  // The manager is not started: its port is the fake's, and the default model is active, so
  // a job for it goes straight to the server.
  void serve(FakeLlamaScript script) {
    fake = std::make_unique<FakeLlamaServer>(std::move(script));
    ASSERT_TRUE(fake->start());
    makeManager({{"TLM_INFERENCE_PORT", std::to_string(fake->port())}});
  }

  core::Result<void> chat(std::string_view job, const std::string& spec = kChatSpec,
                          const core::Context& ctx = core::Context::background()) {
    return manager->RunStreamingJob(ctx, core::Context::background(), *client, job, spec);
  }
  core::Result<void> embed(std::string_view job, const std::string& spec) {
    return manager->RunEmbeddingJob(core::Context::background(), core::Context::background(), *client, job, spec);
  }

  std::string hubStream(std::string_view job) {
    auto rs = hub.requests(streamPath(job));
    return rs.empty() ? std::string() : rs.back().body;
  }

  // The manager running the fake program from its "bin" folder on a port of its own, with
  // stubs of the default chat and embedding models (an embedding job switches to its model).
  void runFakeProgram(FakeLlamaScript script) {
    freshDataDir();
    auto installed = testsupport::installFakeLlamaServer(bin(), std::move(script));
    ASSERT_TRUE(installed) << installed.error().text();
    ASSERT_FALSE(core::fs::mkdirAll(models(), 0755));
    for (auto key : {DefaultModelKey, DefaultEmbeddingModelKey}) {
      ASSERT_TRUE(testsupport::writeFakeGguf(core::fs::joinPath(models(), findModel(key)->FileName)));
    }
    makeManager({{"TLM_INFERENCE_PORT", std::to_string(testsupport::freeLoopbackPort())}});
    startReturned = false;
    startManager();
    ASSERT_TRUE(waitHealthy()) << core::textOf(startResult);
  }

  std::unique_ptr<FakeLlamaServer> fake;
};

TEST_F(StreamJobTest, EventsReachTheHubWhileTheServerIsStillGenerating) {
  FakeLlamaScript script;
  script.on("POST", "/v1/chat/completions",
            FakeLlamaAnswer::sse(FakeLlamaStream()
                                     .delta("Hel")
                                     .wait("rest")
                                     .write(": keep-alive comment\n\nevent: message\n\n\n")
                                     .write(FakeLlamaStream::deltaText("lo").substr(0, 20))  // a line cut in two writes
                                     .write(FakeLlamaStream::deltaText("lo").substr(20))
                                     .write("data: {\"choices\":[{\"delta\":{\"content\":\"!\"}}]}\r\n\r\n")
                                     .finish()
                                     .done()));
  serve(script);
  std::atomic<bool> finished{false};
  core::Result<void> result;
  std::thread job([&] {
    result = chat("job-1");
    finished = true;
  });
  // The first event is at the hub while the server holds back the rest of the generation.
  bool first = hub.waitFor(
      [](const auto& rs) {
        for (const auto& r : rs) {
          if (r.path == streamPath("job-1") && r.body.find("Hel") != std::string::npos) return true;
        }
        return false;
      },
      kBound);
  EXPECT_TRUE(first);
  EXPECT_FALSE(finished.load());
  fake->openGate("rest");
  job.join();
  ASSERT_TRUE(result) << result.error().text();

  // Data lines only, each as it came (carriage return dropped), then [DONE].
  EXPECT_EQ(hubStream("job-1"), FakeLlamaStream::deltaText("Hel") + FakeLlamaStream::deltaText("lo") +
                                    "data: {\"choices\":[{\"delta\":{\"content\":\"!\"}}]}\n\n" +
                                    FakeLlamaStream::finishText("length", 20, 8) + "data: [DONE]\n\n");
  auto receipt = hub.requests("/api/v1/node/receipt").at(0);
  EXPECT_TRUE(receipt.signatureValid) << receipt.signatureError;
  EXPECT_EQ(receipt.json["result_hash_hex"], core::crypto::sha256Hex("Hello!"));
  EXPECT_EQ(receipt.json["metadata"]["response_length"], 6);
  EXPECT_EQ(receipt.json["metadata"]["model"], DefaultModelKey);

  // What the server was asked.
  auto asked = fake->requests("/v1/chat/completions").at(0).json();
  EXPECT_EQ(asked, (json{{"model", DefaultModelKey},
                         {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})},
                         {"stream", true},
                         {"max_tokens", 8}}));
}

// The upload is opened as soon as the server's answer says 200, not when its first event
// comes: the hub holds the stream's request while the server still holds back every event.
TEST_F(StreamJobTest, TheUploadOpensWhenTheAnswerHeadArrives) {
  FakeLlamaScript script;
  script.on("POST", "/v1/chat/completions",
            FakeLlamaAnswer::sse(FakeLlamaStream().wait("events").delta("Hi").done()));
  serve(script);
  core::Result<void> result;
  std::thread job([&] { result = chat("job-head"); });
  bool opened = hub.waitFor([](const auto& rs) {
    for (const auto& r : rs) {
      if (r.path == streamPath("job-head")) return true;
    }
    return false;
  }, kBound);
  EXPECT_TRUE(opened);
  EXPECT_EQ(hubStream("job-head"), "");
  fake->openGate("events");
  job.join();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(hubStream("job-head"), FakeLlamaStream::deltaText("Hi") + "data: [DONE]\n\n");
  EXPECT_EQ(hub.requests(streamPath("job-head")).size(), 1u);
}

// Each way a chat job fails once its relay runs: the events so far, one error event of the
// node, and no [DONE].
TEST_F(StreamJobTest, FailuresEndTheStreamWithOneErrorEvent) {
  const std::string longLine = FakeLlamaStream::deltaTextOfLineLength(MaxStreamLine + 1);
  struct Case {
    const char* name;
    FakeLlamaStream stream;
    std::string error;  // the job's error
    std::string event;  // the text of the node's error event
  };
  const Case cases[] = {
      {"server error event with a quote",
       FakeLlamaStream().delta("a").errorEvent("bad \"input\"").delta("never"),
       "llama-server stream error: bad \"input\"", "llama-server stream error: bad \"input\""},
      {"connection cut", FakeLlamaStream().delta("a").close(), "reading llama-server stream failed: ",
       "reading llama-server stream failed: "},
      // The real server sends its head before it reads the prompt: a crash in between.
      {"head then connection cut", FakeLlamaStream().close(), "reading llama-server stream failed: ",
       "reading llama-server stream failed: "},
      {"line over 64 KiB", FakeLlamaStream().delta("a").write(longLine).done(),
       "reading llama-server stream failed: stream line exceeds 64 KiB",
       "reading llama-server stream failed: stream line exceeds 64 KiB"},
      {"no generated text", FakeLlamaStream().data(R"({"choices":[{"delta":{}}]})").data(R"({"choices":[]})").done(),
       "llama-server returned empty inference generation",
       "llama-server returned empty output (context window or memory exceeded)"},
      {"only the server's own error lines", FakeLlamaStream().errorLine("out of memory"),
       "llama-server returned empty inference generation",
       "llama-server returned empty output (context window or memory exceeded)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.reset();
    FakeLlamaScript script;
    script.on("POST", "/v1/chat/completions", FakeLlamaAnswer::sse(c.stream));
    serve(script);
    auto r = chat("job-f");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();

    std::string body = hubStream("job-f");
    EXPECT_EQ(body.find("[DONE]"), std::string::npos) << body;
    EXPECT_EQ(body.find("never"), std::string::npos);
    // The server's own "error: " line is not relayed.
    EXPECT_FALSE(body.starts_with("error: "));
    EXPECT_EQ(body.find("\nerror: "), std::string::npos);
    // The last event is the node's, valid JSON whatever the message holds.
    ASSERT_TRUE(body.ends_with("}\n\n")) << body;
    auto last = body.rfind("data: {\"error\": ");
    ASSERT_NE(last, std::string::npos) << body;
    auto event = json::parse(body.substr(last + 6, body.size() - last - 8));
    EXPECT_TRUE(event["error"].get<std::string>().starts_with(c.event)) << event.dump();
    EXPECT_TRUE(hub.requests("/api/v1/node/receipt").empty());
  }
}

TEST_F(StreamJobTest, EndWithoutDoneAndLinesOfExactly64KiBStillSucceed) {
  const std::string event = FakeLlamaStream::deltaTextOfLineLength(MaxStreamLine);
  ASSERT_EQ(event.size(), MaxStreamLine + 2);
  const std::string content =
      json::parse(event.substr(6))["choices"][0]["delta"]["content"].get<std::string>();
  FakeLlamaScript script;
  script.on("POST", "/v1/chat/completions", FakeLlamaAnswer::sse(FakeLlamaStream().write(event).delta("z")));
  serve(script);
  auto r = chat("job-long");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(hubStream("job-long"), event + FakeLlamaStream::deltaText("z"));
  EXPECT_EQ(hub.requests("/api/v1/node/receipt").at(0).json["result_hash_hex"], core::crypto::sha256Hex(content + "z"));
}

TEST_F(StreamJobTest, AnUploadThatEndsEarlyNeitherBlocksNorFailsTheJob) {
  // The hub refuses the stream without reading it; the server sends far more than the relay
  // can hold.
  hub.server().onRaw("POST", streamPath("job-r"),
                     [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
                       res.status = 403;
                       res.set_content("stream refused", "text/plain");
                     });
  FakeLlamaStream many;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    many.delta("t" + std::to_string(i));
    expected += "t" + std::to_string(i);
  }
  FakeLlamaScript script;
  script.on("POST", "/v1/chat/completions", FakeLlamaAnswer::sse(many.done()));
  serve(script);
  testsupport::LogCapture logs;
  auto r = chat("job-r");
  ASSERT_TRUE(r) << r.error().text();
  // Read to its end: the receipt covers every delta.
  EXPECT_EQ(hub.requests("/api/v1/node/receipt").at(0).json["result_hash_hex"], core::crypto::sha256Hex(expected));
  auto warned = logs.withMessage("hub stream relay error");
  ASSERT_EQ(warned.size(), 1u);
  // The refusal, or the connection it closed under the upload: either way the upload failed.
  EXPECT_TRUE(warned[0].attr("error").starts_with("stream inference")) << warned[0].attr("error");
}

// The job's end while the server holds its answer, before or after the first event: the
// upload, opened with the head, still ends with the node's error event and the hub's answer.
TEST_F(StreamJobTest, TheJobsEndAfterTheHeadStillEndsTheUploadWithItsErrorEvent) {
  struct Case {
    const char* name;
    FakeLlamaStream stream;
    std::string relayed;  // what reaches the hub before the job ends
  };
  const Case cases[] = {
      {"head then hang", FakeLlamaStream().hang(), ""},
      {"an event then hang", FakeLlamaStream().delta("a").hang(), FakeLlamaStream::deltaText("a")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.reset();
    FakeLlamaScript script;
    script.on("POST", "/v1/chat/completions", FakeLlamaAnswer::sse(c.stream));
    serve(script);
    auto [ctx, cancel] = core::withCancel(core::Context::background());
    std::thread canceller([&, c = cancel, relayed = c.relayed] {
      hub.waitFor([&](const auto& rs) { return !rs.empty() && rs.back().body == relayed; }, kBound);
      c();
    });
    auto r = chat("job-c", kChatSpec, ctx);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "reading llama-server stream failed: context canceled");
    EXPECT_TRUE(core::is(r.error(), core::errCanceled));
    auto streams = hub.requests(streamPath("job-c"));
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].body, c.relayed + errorEvent("reading llama-server stream failed: context canceled"));
    EXPECT_EQ(streams[0].answeredStatus, 200);
    EXPECT_TRUE(hub.requests("/api/v1/node/receipt").empty());
  }
}

TEST_F(StreamJobTest, FailuresBeforeTheRelayStartsSendNothingToTheHub) {
  struct Case {
    const char* name;
    std::string spec;
    std::optional<FakeLlamaAnswer> answer;
    std::string error;
  };
  const std::string big(5000, 'e');
  const Case cases[] = {
      {"server error status", kChatSpec, FakeLlamaAnswer::text(500, big, "text/plain"),
       "llama-server returned 500: " + big.substr(0, MaxErrorAnswer)},
      {"no Content-Type", kChatSpec, FakeLlamaAnswer::text(404, "gone", "text/plain").withoutContentType(),
       "llama-server returned 404: gone"},
      {"spec not JSON", "{", std::nullopt, "parse spec_json: "},
      {"no messages", R"({"messages":[]})", std::nullopt, "spec_json has no messages"},
      {"model outside the catalog", R"({"messages":[{"role":"u","content":"c"}],"model":"gpt-x"})", std::nullopt,
       "ensure model gpt-x: model gpt-x not supported in native registry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.reset();
    FakeLlamaScript script;
    if (c.answer) script.on("POST", "/v1/chat/completions", *c.answer);
    serve(script);
    auto r = chat("job-e", c.spec);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    EXPECT_TRUE(hub.requests(streamPath("job-e")).empty());
    if (!c.answer) {
      EXPECT_TRUE(fake->requests("/v1/chat/completions").empty());
    }
  }

  // Nothing listens on the port.
  hub.reset();
  makeManager({{"TLM_INFERENCE_PORT", std::to_string(testsupport::freeLoopbackPort())}});
  auto r = chat("job-e");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("llama-server request: ")) << r.error().text();
  EXPECT_TRUE(hub.requests(streamPath("job-e")).empty());
}

TEST_F(StreamJobTest, ReceiptRefusedFailsTheJobAfterTheStream) {
  FakeLlamaScript script;
  serve(script);  // the built-in stream: " serve", " data0", " a", " is", ...
  hub.failNext("/api/v1/node/receipt", 409, "duplicate");
  auto r = chat("job-x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("submit receipt: POST ")) << r.error().text();
  EXPECT_TRUE(hubStream("job-x").ends_with("data: [DONE]\n\n"));
}

// The receipt carries the generated text's length and its last 4096 bytes (the node keeps no
// more of it): texts shorter than that, ending exactly there, and longer ones whose tail
// begins inside a piece, after many small pieces or inside one piece longer than the tail.
TEST_F(StreamJobTest, TheReceiptCarriesTheTextsLengthAndLastBytes) {
  auto numbered = [](int from, int count) {
    std::vector<std::string> pieces;
    for (int i = from; i < from + count; ++i) pieces.push_back(std::to_string(i) + ",");
    return pieces;
  };
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::string longPiece;
  for (int i = 0; longPiece.size() < 10000; ++i) longPiece += std::to_string(i) + ";";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"shorter than the tail", {"Hel", "lo", ""}},
      {"exactly the tail", {std::string(4000, 'a'), std::string(96, 'b')}},
      {"many small pieces", numbered(0, 5000)},
      {"one piece past the tail, then small ones", join({longPiece}, numbered(0, 7))},
      {"small pieces, then one piece past the tail", join(numbered(0, 3000), {longPiece})},
  };
  int job = 0;
  for (const auto& c : cases) {
    FakeLlamaStream events;
    std::string text;
    for (const auto& p : c.pieces) {
      events.delta(p);
      text += p;
    }
    FakeLlamaScript script;
    script.on("POST", "/v1/chat/completions", FakeLlamaAnswer::sse(events.done()));
    serve(script);
    const std::string id = "job-tail-" + std::to_string(++job);
    auto r = chat(id);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    const json receipt = hub.receiptsByJob()[id];
    EXPECT_EQ(receipt["result_hash_hex"], core::crypto::sha256Hex(text)) << c.name;
    EXPECT_EQ(receipt["metadata"]["response_length"], text.size()) << c.name;
    EXPECT_EQ(receipt["metadata"]["stderr_tail"], text.substr(text.size() - std::min<std::size_t>(text.size(), 4096)))
        << c.name;
  }
}

// ---- Embeddings ---------------------------------------------------------------------------

TEST_F(StreamJobTest, EmbeddingSpecsRefusedBeforeTheServerIsAsked) {
  struct Case {
    const char* spec;
    const char* error;
  };
  const Case cases[] = {
      {R"({"task":"embedding","input":"  "})", "embedding spec missing input"},
      {R"({"task":"embedding"})", "embedding spec missing input"},
      {R"({"task":"embedding","input":"x","model":"phi-4"})",
       "model \"phi-4\" is not a registered native embedding model"},
      {R"({"task":"embedding","input":"x","model":"a\"b"})",
       R"(model "a\"b" is not a registered native embedding model)"},
      {R"({"task":"embedding","input":1})", "parse spec_json: "},
  };
  serve({});
  for (const auto& c : cases) {
    auto r = manager->RunEmbeddingJob(core::Context::background(), core::Context::background(), *client, "job-e",
                                      c.spec);
    ASSERT_FALSE(r) << c.spec;
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
  }
  EXPECT_TRUE(fake->requests().empty());
  EXPECT_EQ(manager->ModelName(), DefaultModelKey);
  EXPECT_TRUE(hub.requests().empty());
}

// Tells when the head of a job's answer from the local server has arrived.
class HeadSignal final : public core::http::Transport {
 public:
  core::Result<core::http::Response> send(const core::Context& ctx, const core::http::Request& req) override {
    if (!req.url.ends_with("/v1/embeddings")) return core::http::sharedClient().send(ctx, req);
    core::http::Request told = req;
    told.onHead = [this, inner = req.onHead](const core::http::Response& head) {
      if (inner) inner(head);
      arrived.open();
    };
    return core::http::sharedClient().send(ctx, told);
  }
  testsupport::Gate arrived;
};

// Once the answer's head has arrived, a failure is one of reading it: a server that crashes
// after its head, a job that ends while the server holds the body, an error status cut short.
TEST_F(StreamJobTest, EmbeddingFailuresAfterTheHeadAreReadFailures) {
  struct Case {
    const char* name;
    FakeLlamaAnswer answer;
    bool cancelAtHead;
    std::string error;
  };
  FakeLlamaAnswer refused = FakeLlamaAnswer::sse(FakeLlamaStream().close());
  refused.status = 500;
  const Case cases[] = {
      {"head then connection cut", FakeLlamaAnswer::sse(FakeLlamaStream().close()), false, "read embed response: "},
      {"head then hang until the job ends", FakeLlamaAnswer::sse(FakeLlamaStream().hang()), true,
       "read embed response: context canceled"},
      {"error status then connection cut", refused, false, "llama-server embed returned 500: "},
  };
  const std::string spec = R"({"task":"embedding","input":"hello"})";
  std::vector<std::unique_ptr<HeadSignal>> signals;  // each outlives the manager that uses it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLlamaScript script;
    script.on("POST", "/v1/embeddings", c.answer);
    HeadSignal& heads = *signals.emplace_back(std::make_unique<HeadSignal>());
    transport = &heads;
    runFakeProgram(script);

    auto [ctx, cancel] = core::withCancel(core::Context::background());
    std::thread canceller;
    if (c.cancelAtHead) {
      canceller = std::thread([&heads, c = cancel] {
        heads.arrived.waitFor(kBound);
        c();
      });
    }
    auto r = manager->RunEmbeddingJob(ctx, core::Context::background(), *client, "job-e", spec);
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    EXPECT_TRUE(hub.requests("/api/v1/node/receipt").empty());
    stopManager();
    transport = nullptr;
  }
}

}  // namespace
}  // namespace talmyr::inference::test
