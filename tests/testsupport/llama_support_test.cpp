// The llama.cpp test support: the real llama-server helper, and the fake llama-server in
// process and as a program (its script, answers, streams, records and ways of ending).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/fs.h"
#include "core/http.h"
#include "support/fake_llama.h"
#include "support/llama_env.h"

using namespace talmyr;
using namespace talmyr::testsupport;
using namespace std::chrono_literals;
using core::Context;
using nlohmann::json;

namespace {

core::http::Response send(const std::string& method, const std::string& url, std::string body = {}) {
  core::http::Request req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  if (!req.body.empty()) req.headers = {{"Content-Type", "application/json"}};
  req.timeout = 30s;
  auto resp = core::http::sharedClient().send(Context::background(), req);
  EXPECT_TRUE(resp) << method << " " << url << ": " << resp.error().text();
  return resp ? *resp : core::http::Response{};
}

// Waits (bounded) for a child that is expected to end by itself.
core::process::Outcome ended(LlamaServerProcess& p) {
  auto [ctx, cancel] = core::withTimeout(Context::background(), 30s);
  core::CancelGuard guard(cancel);
  auto outcome = p.wait(ctx);
  EXPECT_TRUE(outcome) << outcome.error().text();
  return outcome ? *outcome : core::process::Outcome{};
}

std::string chatBody(bool stream, int maxTokens = 8) {
  return json{{"messages", json::array({json{{"role", "user"}, {"content", "hello"}}})},
              {"max_tokens", maxTokens},
              {"temperature", 0},
              {"stream", stream}}
      .dump();
}

}  // namespace

// ---- the real llama-server ------------------------------------------------------------------

// The helper starts the real server on a copy of the model under another name, with one thread,
// returns once it is healthy, lets it answer, and kills it when asked.
TEST(RealLlamaServer, ServesACopiedModelOnOneThreadAndIsKilled) {
  TALMYR_REQUIRE_LLAMA(tools);
  auto dir = core::fs::TempDir::make("talmyr-llama-test-");
  ASSERT_TRUE(dir) << dir.error().text();
  auto model = copyModel(tools, "tiny.gguf", dir->path() + "/models", "talmyr-llama-3.2-3b.gguf");
  ASSERT_TRUE(model) << model.error().text();
  EXPECT_EQ(std::filesystem::file_size(*model), std::filesystem::file_size(tools.model("tiny.gguf")));

  auto server = RealLlamaServer::start(tools, {.model = *model});
  ASSERT_TRUE(server) << server.error().text();
  EXPECT_EQ(send("GET", server->baseUrl() + "/health").status, 200);
  EXPECT_NE(server->output().find("n_threads = 1"), std::string::npos) << server->output();

  auto models = json::parse(send("GET", server->baseUrl() + "/v1/models").body, nullptr, false);
  EXPECT_EQ(models["data"][0]["id"], *model);

  auto chat = send("POST", server->baseUrl() + "/v1/chat/completions", chatBody(false));
  ASSERT_EQ(chat.status, 200) << chat.body;
  auto answer = json::parse(chat.body, nullptr, false);
  EXPECT_EQ(answer["choices"][0]["finish_reason"], "length") << chat.body;
  EXPECT_EQ(answer["usage"]["completion_tokens"], 8) << chat.body;
  EXPECT_FALSE(answer["choices"][0]["message"]["content"].get<std::string>().empty());

  auto outcome = server->kill();
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->signal, SIGKILL);
  core::http::Request probe;
  probe.url = server->baseUrl() + "/health";
  EXPECT_FALSE(core::http::sharedClient().send(Context::background(), probe)) << "nothing listens any more";
}

TEST(LlamaEnv, ToolsAreLookedForWhereTheSettingSays) {
  const char* before = std::getenv("TALMYR_TEST_LLAMA_DIR");
  std::string saved = before ? before : "";
  ::setenv("TALMYR_TEST_LLAMA_DIR", "  /nonexistent/llama  ", 1);
  auto tools = findLlamaTools();
  if (before) {
    ::setenv("TALMYR_TEST_LLAMA_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TALMYR_TEST_LLAMA_DIR");
  }
  ASSERT_FALSE(tools);
  EXPECT_NE(tools.error().text().find("/nonexistent/llama/bin/llama-server"), std::string::npos) << tools.error().text();
  EXPECT_NE(tools.error().text().find("TALMYR_TEST_LLAMA_DIR"), std::string::npos) << tools.error().text();
}

TEST(LlamaEnv, ChildEnvironmentRunsLlamaOnOneThread) {
  ::setenv("LLAMA_ARG_THREADS", "8", 1);
  auto env = llamaChildEnv({"EXTRA=1", "EXTRA=2"});
  ::unsetenv("LLAMA_ARG_THREADS");
  auto count = [&](const std::string& prefix) {
    return std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
  EXPECT_EQ(count("LLAMA_ARG_THREADS="), 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "LLAMA_ARG_THREADS=1"), env.end());
  EXPECT_EQ(count("EXTRA="), 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "EXTRA=2"), env.end());
  EXPECT_GT(count("PATH="), 0);
}

// ---- the script -----------------------------------------------------------------------------

// A port handed to one test program is never handed to another that runs beside it, and never
// lies where the kernel picks ports for sockets bound to port 0 (a fake server, a client).
TEST(LlamaEnv, FreePortsAreOutsideTheEphemeralRangeAndNotSharedBetweenPrograms) {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  std::set<int> mine;
  for (int i = 0; i < 32; ++i) {
    const int port = freeLoopbackPort();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(port < low || port > high) << port << " in " << low << "-" << high;
    EXPECT_TRUE(mine.insert(port).second) << port << " handed out twice";
  }

  // Another program asks while this one still holds its ports.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    for (int i = 0; i < 200; ++i) {
      const int port = freeLoopbackPort();
      if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::vector<int> theirs;
  for (int port = 0; ::read(fds[0], &port, sizeof port) == sizeof port;) theirs.push_back(port);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(theirs.size(), 200u);
  for (int port : theirs) {
    EXPECT_NE(port, 0);
    EXPECT_FALSE(mine.contains(port)) << port << " handed to both programs";
  }
}

TEST(FakeLlamaScript, EveryKeySurvivesTheFileForm) {
  FakeLlamaScript s;
  s.loading = 3;
  s.loadingGate = "loaded";
  s.strictArgs = true;
  s.checkModel = false;
  s.exitAfterRequests = 4;
  s.exitAfterStop = FakeLlamaStop::Abort;
  s.version = "version: 1 (x)\n";
  s.record = "/tmp/r.jsonl";
  s.on("POST", "/v1/chat/completions",
       FakeLlamaAnswer::sse(FakeLlamaStream()
                                .delta("a")
                                .repeat("x", 3)
                                .chunks("y", 2)
                                .wait("g")
                                .hang()
                                .close()
                                .abort()
                                .exit(4)
                                .errorLine("e")));
  s.on("POST", "/v1/chat/completions", FakeLlamaAnswer::builtIn());
  s.on("GET", "/v1/models",
       FakeLlamaAnswer::json(200, json{{"k", 1}}).withoutContentType().withHeader("X-A", "b").afterGate("m"));
  s.on("GET", "/health", FakeLlamaAnswer::exiting(9));
  auto back = FakeLlamaScript::fromJson(s.toJson());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->toJson(), s.toJson());
  EXPECT_EQ(back->routes.at("POST /v1/chat/completions").at(0).stream->pieces.size(), 9u);

  FakeLlamaScript start;
  start.bindFails = true;
  EXPECT_EQ(FakeLlamaScript::fromJson(start.toJson())->bindFails, true);
  start.bindFails = false;
  start.atStart = FakeLlamaStop::Exit;
  start.startExitStatus = 3;
  EXPECT_EQ(FakeLlamaScript::fromJson(start.toJson())->startExitStatus, 3);
}

TEST(FakeLlamaScript, EventTextsAreWhatTheStreamSends) {
  EXPECT_EQ(FakeLlamaStream::deltaText("a\"b"),
            "data: {\"choices\":[{\"finish_reason\":null,\"index\":0,\"delta\":{\"content\":\"a\\\"b\"}}],"
            "\"created\":1740000000,\"id\":\"chatcmpl-fake\",\"model\":\"gpt-3.5-turbo\","
            "\"system_fingerprint\":\"b4748-c392e5094\",\"object\":\"chat.completion.chunk\"}\n\n");
  EXPECT_EQ(FakeLlamaStream::dataWithoutBlankText("[DONE]"), "data:[DONE]\n\n");
  EXPECT_EQ(FakeLlamaStream::errorEventText("m", 503, "unavailable_error"),
            "data: {\"error\":{\"code\":503,\"message\":\"m\",\"type\":\"unavailable_error\"}}\n\n");
  for (std::size_t bytes : {65535u, 65536u, 65537u, (1u << 20) + 1}) {
    auto text = FakeLlamaStream::deltaTextOfLineLength(bytes);
    EXPECT_EQ(text.size(), bytes + 2) << bytes;
    EXPECT_EQ(text.find('\n'), bytes) << bytes;
  }
  auto usage = json::parse(FakeLlamaStream::usageText(3, 2).substr(6));
  EXPECT_EQ(usage["choices"], json::array());
  EXPECT_EQ(usage["usage"], (json{{"completion_tokens", 2}, {"prompt_tokens", 3}, {"total_tokens", 5}}));
}

TEST(FakeLlamaScript, MistakesAreNamed) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"unknown key", R"({"loadin": 1})", "unknown key \"loadin\""},
      {"wrong kind", R"({"loading": "1"})", "\"loading\" is not an integer"},
      {"route without a path", R"({"routes": {"GET": [{}]}})", "is not \"METHOD /path\""},
      {"empty route", R"({"routes": {"GET /x": []}})", "needs a list of answers"},
      {"two stops", R"({"routes": {"GET /x": [{"hang": true, "exit": 1}]}})", "more than one"},
      {"piece of two kinds", R"({"routes": {"GET /x": [{"stream": [{"text": "a", "wait": "g"}]}]}})",
       "one of text, wait or a stop"},
      {"content type", R"({"routes": {"GET /x": [{"content_type": 1}]}})", "not a string or null"},
      {"not JSON", "{", "not valid JSON"},
  };
  for (const auto& c : cases) {
    auto s = FakeLlamaScript::parse(c.text);
    ASSERT_FALSE(s) << c.name;
    EXPECT_NE(s.error().text().find(c.error), std::string::npos) << c.name << ": " << s.error().text();
  }
}

// ---- the fake in process --------------------------------------------------------------------

// /health answers "Loading model" to its first requests (counted, not timed), and the other
// routes answer the same 503 until the load is over.
TEST(FakeLlamaServer, LoadsForACountOfHealthRequests) {
  FakeLlamaScript script;
  script.loading = 2;
  FakeLlamaServer fake(script, {"-m", "/models/tiny.gguf"});
  ASSERT_TRUE(fake.start());
  auto models = send("GET", fake.baseUrl() + "/v1/models");
  EXPECT_EQ(models.status, 503);
  EXPECT_EQ(models.body, R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})");
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(send("GET", fake.baseUrl() + "/health").status);
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 200, 200}));
  EXPECT_EQ(send("GET", fake.baseUrl() + "/health").body, R"({"status":"ok"})");
  auto loaded = json::parse(send("GET", fake.baseUrl() + "/v1/models").body, nullptr, false);
  EXPECT_EQ(loaded["data"][0]["id"], "/models/tiny.gguf");
  EXPECT_EQ(fake.requests("/health").size(), 5u);

  FakeLlamaScript forever;
  forever.loading = -1;
  forever.loadingGate = "never";
  FakeLlamaServer stuck(forever);
  ASSERT_TRUE(stuck.start());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send("GET", stuck.baseUrl() + "/health").status, 503);
}

// Each piece of a stream is written and flushed on its own: the client has the first event
// while the rest is held at a gate. The stream ends as scripted: a burst, a usage-only chunk,
// llama-server's "error:" line, and no [DONE].
TEST(FakeLlamaServer, StreamsScriptedEventsPieceByPiece) {
  const std::string message = R"(boom "quoted")";
  FakeLlamaScript script;
  script.on("POST", "/v1/chat/completions",
            FakeLlamaAnswer::sse(FakeLlamaStream()
                                     .delta("Hel")
                                     .wait("rest")
                                     .burst(FakeLlamaStream().delta("lo").write(": comment\n").data("{}").usage(3, 2))
                                     .errorLine(message)));
  FakeLlamaServer fake(script);
  ASSERT_TRUE(fake.start());

  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  std::optional<core::http::Response> head;
  std::thread client([&] {
    core::http::Request req;
    req.method = "POST";
    req.url = fake.baseUrl() + "/v1/chat/completions";
    req.body = chatBody(true);
    req.timeout = 30s;
    req.sink = [&](const core::http::Response& h, std::string_view chunk) -> std::optional<core::Error> {
      std::lock_guard lk(mu);
      head = h;
      got += chunk;
      cv.notify_all();
      return std::nullopt;
    };
    auto resp = core::http::sharedClient().send(Context::background(), req);
    EXPECT_TRUE(resp) << resp.error().text();
  });
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 30s, [&] { return !got.empty(); }));
    EXPECT_EQ(got, FakeLlamaStream::deltaText("Hel"));
  }
  fake.openGate("rest");
  client.join();

  EXPECT_EQ(got, FakeLlamaStream::deltaText("Hel") + FakeLlamaStream::deltaText("lo") + ": comment\ndata: {}\n\n" +
                     FakeLlamaStream::usageText(3, 2) +
                     "error: {\"code\":500,\"message\":\"boom \\\"quoted\\\"\",\"type\":\"server_error\"}\n\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  ASSERT_EQ(fake.requests("/v1/chat/completions").size(), 1u);
  EXPECT_EQ(fake.requests("/v1/chat/completions")[0].json()["stream"], true);
}

// Answers in the shapes the clients must cope with: statuses with bodies, a JSON answer with
// or without a Content-Type, long lines, and the built-in answers once a route's script is used up.
TEST(FakeLlamaServer, AnswersAsScripted) {
  const std::string longLine = FakeLlamaStream::deltaText(std::string((1 << 20) + 10, 'x'));
  FakeLlamaScript script;
  script.on("GET", "/status/415", FakeLlamaAnswer::error(415, "Unsupported", "invalid_request_error"));
  script.on("GET", "/plain", FakeLlamaAnswer::json(200, json{{"choices", json::array()}}));
  script.on("GET", "/untyped", FakeLlamaAnswer::json(200, json{{"a", 1}}).withoutContentType());
  script.on("GET", "/untyped-stream", FakeLlamaAnswer::sse(FakeLlamaStream().delta("a").done()).withoutContentType());
  script.on("GET", "/long", FakeLlamaAnswer::sse(FakeLlamaStream().write(longLine).repeat("data: x\n\n", 1000)));
  script.on("GET", "/chunks", FakeLlamaAnswer::sse(FakeLlamaStream().chunks("data: x\n\n", 3).done()));
  script.on("POST", "/v1/chat/completions", FakeLlamaAnswer::error(500, "first fails", "server_error"));
  script.on("POST", "/v1/chat/completions", FakeLlamaAnswer::builtIn());
  FakeLlamaServer fake(script);
  ASSERT_TRUE(fake.start());

  struct Case {
    const char* path;
    int status;
    std::optional<std::string> contentType;
    std::string body;
  };
  const Case cases[] = {
      {"/status/415", 415, "application/json; charset=utf-8",
       R"({"error":{"code":415,"message":"Unsupported","type":"invalid_request_error"}})"},
      {"/plain", 200, "application/json; charset=utf-8", R"({"choices":[]})"},
      {"/untyped", 200, std::nullopt, R"({"a":1})"},
      {"/untyped-stream", 200, std::nullopt, FakeLlamaStream::deltaText("a") + "data: [DONE]\n\n"},
      {"/chunks", 200, "text/event-stream", "data: x\n\ndata: x\n\ndata: x\n\ndata: [DONE]\n\n"},
      {"/unknown", 404, "application/json; charset=utf-8",
       R"({"error":{"code":404,"message":"File Not Found","type":"not_found_error"}})"},
  };
  for (const auto& c : cases) {
    auto resp = send("GET", fake.baseUrl() + c.path);
    EXPECT_EQ(resp.status, c.status) << c.path;
    EXPECT_EQ(resp.header("Content-Type"), c.contentType) << c.path;
    EXPECT_EQ(resp.body, c.body) << c.path;
    EXPECT_EQ(resp.header("Server"), "llama.cpp") << c.path;
  }
  auto long_ = send("GET", fake.baseUrl() + "/long");
  EXPECT_EQ(long_.body.size(), longLine.size() + 9000);
  EXPECT_TRUE(long_.body.starts_with(longLine));

  auto first = send("POST", fake.baseUrl() + "/v1/chat/completions", chatBody(false));
  EXPECT_EQ(first.status, 500);
  auto later = send("POST", fake.baseUrl() + "/v1/chat/completions", chatBody(false, 4));
  EXPECT_EQ(later.status, 200);
  auto answer = json::parse(later.body, nullptr, false);
  EXPECT_EQ(answer["choices"][0]["message"]["content"], " serve data0 a is");
  EXPECT_EQ(answer["usage"]["completion_tokens"], 4);
  auto streamed = send("POST", fake.baseUrl() + "/v1/chat/completions", chatBody(true, 2));
  EXPECT_EQ(streamed.body, FakeLlamaStream::deltaText(" serve") + FakeLlamaStream::deltaText(" data0") +
                               FakeLlamaStream::finishText("length", 15, 2) + "data: [DONE]\n\n");
}

// A connection cut mid-stream ends without the last chunk; a hang holds the request until the
// client gives up; an abort ends the server as a crash would (no answer, nothing listens).
TEST(FakeLlamaServer, CutsHangsAndCrashes) {
  FakeLlamaScript script;
  script.on("GET", "/cut", FakeLlamaAnswer::sse(FakeLlamaStream().delta("a").close()));
  script.on("GET", "/hang", FakeLlamaAnswer::hanging());
  script.on("GET", "/crash", FakeLlamaAnswer::aborting());
  FakeLlamaServer fake(script);
  ASSERT_TRUE(fake.start());

  core::http::Request cut;
  cut.url = fake.baseUrl() + "/cut";
  std::string seen;
  cut.sink = [&](const core::http::Response&, std::string_view chunk) -> std::optional<core::Error> {
    seen += chunk;
    return std::nullopt;
  };
  EXPECT_FALSE(core::http::sharedClient().send(Context::background(), cut)) << "the body never ended";
  EXPECT_EQ(seen, FakeLlamaStream::deltaText("a"));

  auto [ctx, cancel] = core::withCancel(Context::background());
  std::thread giveUp([&, cancel = cancel] {
    EXPECT_TRUE(fake.waitForRequests("/hang", 1, 30s));
    cancel();
  });
  core::http::Request hang;
  hang.url = fake.baseUrl() + "/hang";
  auto held = core::http::sharedClient().send(ctx, hang);
  giveUp.join();
  ASSERT_FALSE(held);
  EXPECT_TRUE(core::is(held.error(), core::errCanceled)) << held.error().text();

  EXPECT_FALSE(fake.ended());
  core::http::Request crash;
  crash.url = fake.baseUrl() + "/crash";
  EXPECT_FALSE(core::http::sharedClient().send(Context::background(), crash));
  EXPECT_EQ(fake.ended(), 134);
  core::http::Request after;
  after.url = fake.baseUrl() + "/health";
  EXPECT_FALSE(core::http::sharedClient().send(Context::background(), after));
}

TEST(FakeLlamaServer, EmbedsOnlyWithAPoolingThatOpenAIClientsCanRead) {
  const std::string request = json{{"model", "nomic"}, {"input", "hello world"}}.dump();
  FakeLlamaServer plain({}, {"-m", "m.gguf"});
  ASSERT_TRUE(plain.start());
  auto refused = send("POST", plain.baseUrl() + "/v1/embeddings", request);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("Pooling type 'none' is not OAI compatible"), std::string::npos);

  FakeLlamaServer embedding({}, {"-m", "m.gguf", "--embedding", "--pooling", "mean"});
  ASSERT_TRUE(embedding.start());
  auto resp = send("POST", embedding.baseUrl() + "/v1/embeddings", request);
  ASSERT_EQ(resp.status, 200) << resp.body;
  auto answer = json::parse(resp.body, nullptr, false);
  EXPECT_EQ(answer["model"], "nomic");
  const auto& vec = answer["data"][0]["embedding"];
  ASSERT_EQ(vec.size(), 64u);
  double norm = 0;
  for (const auto& v : vec) norm += v.get<double>() * v.get<double>();
  EXPECT_NEAR(norm, 1.0, 1e-5);
  EXPECT_EQ(send("POST", embedding.baseUrl() + "/v1/embeddings", request).body, resp.body) << "deterministic";
  EXPECT_EQ(send("POST", embedding.baseUrl() + "/v1/chat/completions", chatBody(false)).status, 501);
  EXPECT_EQ(send("POST", embedding.baseUrl() + "/v1/embeddings", R"({"input": []})").status, 400);
  EXPECT_EQ(send("POST", embedding.baseUrl() + "/v1/embeddings", "{bad").status, 500);
}

// ---- the fake program -----------------------------------------------------------------------

// The program records its argument list, the variables that matter and its nice value, and
// the requests it receives (here: the helper's health probes through a load of three).
TEST(FakeLlamaProgram, RecordsItsLaunchAndRequests) {
  FakeLlamaScript script;
  script.loading = 3;
  auto fake = FakeLlamaProcess::start(script, {.args = {"--threads", "4", "--ctx-size", "16384", "--log-disable",
                                                        "--n-gpu-layers", "99", "--future-option"},
                                               .extraEnv = {"LD_LIBRARY_PATH=/opt/lib", "SECRET_TOKEN=x"}});
  ASSERT_TRUE(fake) << fake.error().text();
  auto probes = fake->control().requests("/health");
  ASSERT_TRUE(probes) << probes.error().text();
  EXPECT_EQ(probes->size(), 4u) << "three answered 503, the fourth 200";
  EXPECT_EQ(send("POST", fake->baseUrl() + "/v1/chat/completions", chatBody(false)).status, 200);

  auto rec = fake->record();
  ASSERT_EQ(rec.launches.size(), 1u);
  const auto& launch = rec.launches[0];
  EXPECT_EQ(launch.option("--port"), std::to_string(fake->port()));
  EXPECT_EQ(launch.option("--threads"), "4");
  EXPECT_EQ(launch.option("--ctx-size"), "16384");
  EXPECT_TRUE(launch.has("--log-disable"));
  EXPECT_TRUE(launch.has("--future-option"));
  EXPECT_EQ(launch.envValue("LLAMA_ARG_THREADS"), "1");
  EXPECT_EQ(launch.envValue("LD_LIBRARY_PATH"), "/opt/lib");
  EXPECT_FALSE(launch.envValue("SECRET_TOKEN")) << "only the variables that matter are kept";
  EXPECT_TRUE(launch.envValue("PATH"));
  errno = 0;
  EXPECT_EQ(launch.nice, ::getpriority(PRIO_PROCESS, 0));
  EXPECT_EQ(launch.pid, fake->process().pid());
  EXPECT_EQ(fake->process().output(), "") << "--log-disable";

  auto chats = fake->control().waitForRequests("/v1/chat/completions", 1, 10s);
  ASSERT_TRUE(chats) << chats.error().text();
  ASSERT_EQ(chats->size(), 1u);
  EXPECT_EQ((*chats)[0].json()["max_tokens"], 8);
  EXPECT_EQ((*chats)[0].header("content-type"), "application/json");
  ASSERT_FALSE(rec.requests.empty());
  EXPECT_EQ(rec.requests.back().path, "/v1/chat/completions");
  EXPECT_FALSE(fake->control().waitForRequests("/v1/embeddings", 1, 1ms));
}

// A load held at a gate ends when the test opens it over HTTP.
TEST(FakeLlamaProgram, LoadsUntilItsGateOpens) {
  FakeLlamaScript script;
  script.loadingGate = "loaded";
  auto fake = FakeLlamaProcess::start(script, {.ready = LlamaServerProcess::Ready::Listening});
  ASSERT_TRUE(fake) << fake.error().text();
  EXPECT_EQ(send("GET", fake->baseUrl() + "/health").status, 503);
  EXPECT_EQ(send("GET", fake->baseUrl() + "/v1/models").status, 503);
  ASSERT_TRUE(fake->control().openGate("loaded"));
  EXPECT_EQ(send("GET", fake->baseUrl() + "/health").status, 200);
  EXPECT_EQ(send("GET", fake->baseUrl() + "/v1/models").status, 200);
  // The program logs the load before it answers 200, but its output reaches us through a pipe
  // read on another thread: wait for the line, bounded.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (fake->process().output().find("main: model loaded") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_NE(fake->process().output().find("main: model loaded"), std::string::npos) << fake->process().output();
}

// Copied where code under test looks for llama-server, the program finds its script beside it
// without any variable.
TEST(FakeLlamaProgram, InstalledCopyFollowsTheScriptBesideIt) {
  auto dir = core::fs::TempDir::make("talmyr-fake-llama-install-");
  ASSERT_TRUE(dir);
  FakeLlamaScript script;
  script.atStart = FakeLlamaStop::Exit;
  script.startExitStatus = 5;
  auto installed = installFakeLlamaServer(dir->path() + "/bin", script);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(installed->program, dir->path() + "/bin/llama-server");

  core::process::Spec spec;
  spec.program = installed->program;
  spec.args = {"--model", "m.gguf", "--port", "1"};
  spec.timeLimit = 30s;
  auto r = core::process::run(Context::background(), spec);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitCode, 5);
  auto rec = readFakeLlamaRecord(installed->record);
  ASSERT_EQ(rec.launches.size(), 1u);
  EXPECT_EQ(rec.launches[0].argv,
            (std::vector<std::string>{installed->program, "--model", "m.gguf", "--port", "1"}));
}

// How the program ends: as scripted, and as llama-server does on bad options, a bad model, a
// taken port, --version and SIGTERM.
TEST(FakeLlamaProgram, EndsAsScriptedOrAsLlamaServerWould) {
  struct Case {
    const char* name;
    FakeLlamaScript script;
    std::vector<std::string> args;
    LlamaServerProcess::Ready ready;
    int healthRequests;  // sent once it listens
    bool sigterm;        // then sent
    int exitCode;
    std::optional<int> signal;
    const char* output;
  };
  FakeLlamaScript exitAtStart;
  exitAtStart.atStart = FakeLlamaStop::Exit;
  exitAtStart.startExitStatus = 3;
  FakeLlamaScript bindFails;
  bindFails.bindFails = true;
  FakeLlamaScript exitAfter;
  exitAfter.exitAfterRequests = 2;
  exitAfter.exitAfterStatus = 7;
  FakeLlamaScript crash;
  crash.on("GET", "/health", FakeLlamaAnswer::aborting());
  FakeLlamaScript strict;
  strict.strictArgs = true;
  FakeLlamaScript loading;
  loading.loading = -1;
  using R = LlamaServerProcess::Ready;
  const Case cases[] = {
      {"exit at start", exitAtStart, {}, R::Started, 0, false, 3, std::nullopt, ""},
      {"cannot bind", bindFails, {}, R::Started, 0, false, 1, std::nullopt, "main: couldn't bind HTTP server socket"},
      {"exit after two answers", exitAfter, {}, R::Listening, 2, false, 7, std::nullopt, "GET /health 127.0.0.1 200"},
      {"crash on a request", crash, {}, R::Listening, 1, false, -1, SIGABRT, ""},
      {"missing model", {}, {"-m", "/nonexistent.gguf"}, R::Started, 0, false, -1, SIGABRT,
       "failed to open GGUF file '/nonexistent.gguf'"},
      {"unknown option when strict", strict, {"--bogus"}, R::Started, 0, false, 1, std::nullopt,
       "error: invalid argument: --bogus"},
      {"option that takes no such value", {}, {"--pooling", "bogus"}, R::Started, 0, false, 1, std::nullopt,
       "error while handling argument \"--pooling\": invalid value"},
      {"version", {}, {"--version"}, R::Started, 0, false, 0, std::nullopt, "version: 4748 (c392e5094)"},
      {"SIGTERM once loaded", {}, {}, R::Healthy, 0, true, -1, SIGABRT, "cleaning up before exit..."},
      {"SIGTERM while loading", loading, {}, R::Listening, 0, true, -1, SIGTERM, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = FakeLlamaProcess::start(c.script, {.args = c.args, .ready = c.ready});
    ASSERT_TRUE(fake) << fake.error().text();
    for (int i = 0; i < c.healthRequests; ++i) {
      core::http::Request req;
      req.url = fake->baseUrl() + "/health";
      (void)core::http::sharedClient().send(Context::background(), req);
    }
    if (c.sigterm) {
      EXPECT_FALSE(fake->process().signal(SIGTERM));
    }
    auto outcome = ended(fake->process());
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    EXPECT_EQ(outcome.signal, c.signal);
    EXPECT_NE(fake->process().output().find(c.output), std::string::npos) << fake->process().output();
  }
}

// Like llama-server, a second server on a port that is taken fails to listen.
TEST(FakeLlamaProgram, ATakenPortIsRefused) {
  auto first = FakeLlamaProcess::start({});
  ASSERT_TRUE(first) << first.error().text();
  LlamaServerProcess::Options o;
  o.program = fakeLlamaServerProgram();
  o.args = {"--model", first->dir() + "/model.gguf"};
  o.port = first->port();
  auto second = LlamaServerProcess::start(o);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("couldn't bind"), std::string::npos) << second.error().text();
  EXPECT_NE(second.error().text().find("exit status 1"), std::string::npos) << second.error().text();
}
