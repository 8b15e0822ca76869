// The real talmyr-node program where other servers sit on the loopback ports it uses: it never
// launches a llama-server beside a server on the sidecar's port, nor uses that server, healthy
// or still loading (llamacpp-bench, keep_warm), never sends a chat job to a server on the other
// loopback address of its inference port, and relays a chat answer of 400 MB without holding
// it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/http.h"
#include "inference/catalog.h"
#include "node/cmd/program_run.h"
#include "platform/memstats.h"
#include "support/fake_hub.h"
#include "support/fake_llama.h"
#include "support/llama_env.h"
#include "support/loopback.h"
#include "support/node_program.h"

using namespace talmyr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::FakeLlamaAnswer;
using testsupport::FakeLlamaScript;
using testsupport::FakeLlamaStream;

namespace {

// A talmyr-node program running against a fake hub of its own (work polls held 50 ms), its log
// (both outputs) watched as it comes.
class ForeignTestNode {
 public:
  ForeignTestNode(const fs::path& dir, const std::vector<std::string>& extra) {
    EXPECT_TRUE(hub.start());
    hub.setLongPollWait(50ms);
    auto p = testsupport::NodeProgram::start(testsupport::llamaChildEnv(testsupport::nodeEnv(dir, hub.baseUrl(), extra)),
                                             280s, &log_);
    EXPECT_TRUE(p) << p.error().text();
    if (p) proc_.emplace(std::move(*p));
  }
  ~ForeignTestNode() {
    (void)stop();
    hub.stop();
  }

  bool started() const { return proc_.has_value(); }
  int pid() const { return proc_->pid(); }
  platform::ResidentMemory memory() const { return platform::ReadResidentMemoryOf(pid()); }
  bool waitForLog(std::string_view text, std::chrono::seconds limit = 60s) { return log_.waitFor(text, limit); }
  bool waitForReceipt(const std::string& job, std::chrono::seconds limit) {
    return hub.waitFor(
        [&](const std::vector<testsupport::HubRequest>& rs) {
          return std::any_of(rs.begin(), rs.end(),
                             [&](const auto& r) { return r.tag == "receipt" && r.json.value("job_id", "") == job; });
        },
        limit);
  }
  // Stops the node (SIGTERM, SIGKILL after 30 s); its log.
  std::string stop() {
    if (proc_) {
      (void)proc_->stop();
      proc_.reset();  // killed when it still runs
    }
    return log_.text();
  }

  testsupport::FakeHub hub;

 private:
  std::optional<testsupport::NodeProgram> proc_;
  testsupport::LogWatch log_;
};

// Polls pred every few milliseconds until it holds or `bound` has passed.
template <class Pred>
bool holdsWithin(std::chrono::milliseconds bound, Pred pred) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::optional<nlohmann::json> getJson(const std::string& url) {
  core::http::Request req;
  req.url = url;
  req.timeout = 5s;
  auto resp = core::http::sharedClient().send(core::Context::background(), req);
  if (!resp || resp->status != 200) return std::nullopt;
  auto j = nlohmann::json::parse(resp->body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string inUseText(int port) {
  return "llama.cpp sidecar: port " + std::to_string(port) +
         " on 127.0.0.1 is already in use: a server this node did not launch answers there";
}

// A chat job of the native streaming engine for the default model.
nlohmann::json chatJob(const std::string& id) {
  const nlohmann::json spec = {{"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"max_tokens", 4}};
  return {{"job_id", id}, {"kind", "inference"}, {"image", "streaming"}, {"spec_json", spec.dump()}};
}

// The settings of the node's own inference server on this port.
std::vector<std::string> inferenceSettings(int port) {
  return {"TLM_DISABLE_OCI=1", "TLM_INFERENCE_PORT=" + std::to_string(port), "TLM_INFERENCE_THREADS=1"};
}

// The node's own inference server, the fake program, in its data folder with the default
// model's file: nothing is downloaded.
void installInferenceServer(const fs::path& dir, FakeLlamaScript script) {
  const fs::path data = dir / "data";
  auto installed = testsupport::installFakeLlamaServer((data / "bin").string(), std::move(script));
  ASSERT_TRUE(installed) << installed.error().text();
  const auto* entry = inference::findModel(inference::DefaultModelKey);
  ASSERT_NE(entry, nullptr);
  fs::create_directories(data / "models");
  ASSERT_TRUE(testsupport::writeFakeGguf((data / "models" / entry->FileName).string()));
}

}  // namespace

// A server of another program sits on the sidecar's port: one that answers but is not healthy
// (llama-server loading its model answers 503 for as long as that takes), or a healthy one,
// which would answer the node's work. It listens with SO_REUSEPORT, as llama-server does, so a
// second llama-server could bind beside it. The node neither launches beside it nor uses it.
class NodeForeignSidecarPort : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    FakeLlamaScript script;
    if (!GetParam()) script.loading = -1;
    loading = std::make_unique<testsupport::FakeLlamaServer>(script);
    ASSERT_TRUE(loading->start());
    ASSERT_EQ(testsupport::listeningSockets(loading->port()).size(), 1u);
  }
  // Only asked for its health, if at all.
  void expectUntouched() const {
    for (const auto& r : loading->requests()) {
      EXPECT_TRUE(r.method == "GET" && (r.path == "/health" || r.path == "/v1/models")) << r.method << " " << r.path;
    }
    EXPECT_FALSE(loading->ended());
  }
  std::unique_ptr<testsupport::FakeLlamaServer> loading;  // when the parameter is true, healthy
};

INSTANTIATE_TEST_SUITE_P(ForeignServer, NodeForeignSidecarPort, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Healthy" : "Loading"; });

TEST_P(NodeForeignSidecarPort, LlamaCppBenchLaunchesNothingAndSaysThePortIsInUse) {
  auto tmp = core::fs::TempDir::make("talmyr-foreign-bench-");
  ASSERT_TRUE(tmp);
  auto install = testsupport::installFakeLlamaServer(tmp->path());  // records every launch
  ASSERT_TRUE(install) << install.error().text();
  auto model = testsupport::writeFakeGguf(tmp->path() + "/tiny.gguf");
  ASSERT_TRUE(model);

  node::testutil::ProgramHome home;
  auto r = home.run({"llamacpp-bench", "-runs", "1", "-warmup-runs", "0", "-timeout", "20s"},
                    {"TLM_LLAMA_CPP_BENCH=1", "TLM_LLAMA_CPP_ENABLED=1", "TLM_LLAMA_CPP_SERVER_PATH=" + install->program,
                     "TLM_LLAMA_CPP_MODEL_PATH=" + *model, "TLM_LLAMA_CPP_PORT=" + std::to_string(loading->port()),
                     std::string(testsupport::kLlamaThreadsEnv)});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("llama.cpp benchmark status=failed available=true healthy=false ")) << r.out;
  EXPECT_EQ(r.err, inUseText(loading->port()) + "\n");
  EXPECT_EQ(testsupport::readFakeLlamaRecord(install->record).launches.size(), 0u);
  EXPECT_EQ(testsupport::listeningSockets(loading->port()).size(), 1u);
  expectUntouched();
}

// keep_warm checks the sidecar at the node's start: the real llama-server is never launched
// beside the other server, nor is that one used, and the operator's status says why. A start
// that launched nothing is no restart.
TEST_P(NodeForeignSidecarPort, KeepWarmLaunchesNothingAndSaysThePortIsInUse) {
  TALMYR_REQUIRE_LLAMA(tools);
  auto tmp = core::fs::TempDir::make("talmyr-foreign-keepwarm-");
  ASSERT_TRUE(tmp);
  const fs::path dir = tmp->path();
  auto model = testsupport::copyModel(tools, "tiny.gguf", (dir / "sidecar").string());
  ASSERT_TRUE(model);
  const int port = loading->port();
  const int api = testsupport::freeLoopbackPort();
  ASSERT_NE(api, 0);
  ForeignTestNode node(dir, {"TLM_DISABLE_OCI=1", "TLM_UI_PORT=" + std::to_string(api), "TLM_LLAMA_CPP_ENABLED=1",
                        "TLM_LLAMA_CPP_KEEP_WARM=1", "TLM_LLAMA_CPP_SERVER_PATH=" + tools.server,
                        "TLM_LLAMA_CPP_MODEL_PATH=" + *model, "TLM_LLAMA_CPP_PORT=" + std::to_string(port),
                        "TLM_LLAMA_CPP_THREADS=1"});
  ASSERT_TRUE(node.started());
  const std::string statusUrl = "http://127.0.0.1:" + std::to_string(api) + "/api/v1/operator/llamacpp/status";
  nlohmann::json status;
  const bool checked = holdsWithin(60s, [&] {
    auto s = getJson(statusUrl);
    if (s) status = *s;
    return s && !s->value("last_keepwarm_error", "").empty();
  });
  ASSERT_TRUE(checked) << status.dump() << "\n" << node.stop();
  EXPECT_EQ(status["last_keepwarm_error"], inUseText(port)) << status.dump();
  EXPECT_EQ(status["restart_count"], 0) << status.dump();
  EXPECT_EQ(status["running"], false) << status.dump();
  EXPECT_EQ(status["last_error"], inUseText(port)) << status.dump();
  EXPECT_EQ(status["healthy"], false) << status.dump();
  EXPECT_EQ(testsupport::listeningSockets(port).size(), 1u);
  expectUntouched();
}

// keep_warm checking every second, at most two restarts an hour: while a server of another
// program holds the sidecar's port, the checks launch nothing and use none of the hourly
// restarts, and the operator's status says the port is in use. Once that server has gone, the
// next check launches the sidecar's server (the fake program), which comes up healthy.
TEST(NodeForeignSidecarPortLeaves, KeepWarmLaunchesTheSidecarOnceThePortIsFree) {
  FakeLlamaScript loadingForEver;
  loadingForEver.loading = -1;
  auto foreign = std::make_unique<testsupport::FakeLlamaServer>(loadingForEver);
  ASSERT_TRUE(foreign->start());
  const int port = foreign->port();
  auto tmp = core::fs::TempDir::make("talmyr-foreign-leaves-");
  ASSERT_TRUE(tmp);
  const fs::path dir = tmp->path();
  auto install = testsupport::installFakeLlamaServer((dir / "sidecar").string());  // records every launch
  ASSERT_TRUE(install) << install.error().text();
  auto model = testsupport::writeFakeGguf((dir / "sidecar" / "tiny.gguf").string());
  ASSERT_TRUE(model);
  const int api = testsupport::freeLoopbackPort();
  ASSERT_NE(api, 0);
  ForeignTestNode node(dir, {"TLM_DISABLE_OCI=1", "TLM_UI_PORT=" + std::to_string(api), "TLM_LLAMA_CPP_ENABLED=1",
                             "TLM_LLAMA_CPP_KEEP_WARM=1", "TLM_LLAMA_CPP_SERVER_PATH=" + install->program,
                             "TLM_LLAMA_CPP_MODEL_PATH=" + *model, "TLM_LLAMA_CPP_PORT=" + std::to_string(port),
                             "TLM_LLAMA_CPP_HEALTH_INTERVAL_SECONDS=1", "TLM_LLAMA_CPP_RESTART_BACKOFF_SECONDS=1",
                             "TLM_LLAMA_CPP_MAX_RESTARTS_PER_HOUR=2"});
  ASSERT_TRUE(node.started());
  const std::string statusUrl = "http://127.0.0.1:" + std::to_string(api) + "/api/v1/operator/llamacpp/status";

  // Every check probes the other server at least once: more probes than the hourly limit
  // allows restarts, with no status request of this test's among them.
  ASSERT_TRUE(foreign->waitForRequests("/health", 8, 60s)) << node.stop();
  auto status = getJson(statusUrl);
  ASSERT_TRUE(status) << node.stop();
  EXPECT_EQ((*status)["restart_count"], 0) << status->dump();
  EXPECT_EQ((*status)["last_keepwarm_error"], inUseText(port)) << status->dump();
  EXPECT_EQ((*status)["running"], false) << status->dump();
  EXPECT_EQ(testsupport::readFakeLlamaRecord(install->record).launches.size(), 0u);

  // Up, and a later check has found it so.
  foreign->stop();
  foreign.reset();
  nlohmann::json last;
  const bool up = holdsWithin(60s, [&] {
    auto s = getJson(statusUrl);
    if (s) last = *s;
    // The keeper counts its launch once the start it asked for has returned, a moment after
    // the server answers healthy.
    return s && s->value("healthy", false) && s->value("last_keepwarm_error", "x").empty() &&
           s->value("restart_count", 0) >= 1;
  });
  ASSERT_TRUE(up) << last.dump() << "\n" << node.stop();
  EXPECT_EQ(last["running"], true) << last.dump();
  // One launch; a second only when the first was slower than a check to answer healthy (on a
  // loaded machine it may even be stopped before it has recorded its start). Either way only
  // launches were counted, within the hourly limit.
  const auto launches = testsupport::readFakeLlamaRecord(install->record).launches.size();
  EXPECT_GE(launches, 1u);
  const auto restarts = last["restart_count"].get<std::size_t>();
  EXPECT_GE(restarts, launches) << last.dump();
  EXPECT_LE(restarts, 2u) << last.dump();
}

// A server of someone else listens on [::1] at the node's inference port, and the node's own
// server comes up slowly: its listener (on 127.0.0.1) is not there yet when the node first
// asks for its health. A client that asks "localhost" then finds 127.0.0.1 refusing, goes on
// to [::1] and keeps that connection. The node asks its own server only, and the chat job is
// answered by it.
TEST(NodeForeignInferencePort, AChatJobIsAnsweredByTheNodesOwnServerOnly) {
  TALMYR_REQUIRE_IPV6_LOOPBACK();
  auto tmp = core::fs::TempDir::make("talmyr-foreign-v6-");
  ASSERT_TRUE(tmp);
  const fs::path dir = tmp->path();
  ASSERT_NO_FATAL_FAILURE(installInferenceServer(dir, {}));
  // The server starts listening 3 s after its launch: after the node's first health check
  // (2 s), before its second.
  const fs::path bin = dir / "data" / "bin";
  fs::rename(bin / "llama-server", bin / "llama-server-late");
  fs::rename(bin / "llama-server.script.json", bin / "llama-server-late.script.json");
  std::ofstream(bin / "llama-server") << "#!/bin/sh\nsleep 3\nexec \"$0-late\" \"$@\"\n";
  fs::permissions(bin / "llama-server", fs::perms::owner_all);

  const int port = testsupport::freeLoopbackPort();
  ASSERT_NE(port, 0);
  httplib::Server foreign;
  std::atomic<int> asked{0};
  foreign.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  foreign.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    res.set_content(FakeLlamaStream::deltaText("FOREIGN") + "data: [DONE]\n\n", "text/event-stream");
  });
  ASSERT_TRUE(foreign.bind_to_port("::1", port)) << "[::1]:" << port << " is taken";
  std::thread serving([&] { foreign.listen_after_bind(); });

  ForeignTestNode node(dir, inferenceSettings(port));
  ASSERT_TRUE(node.started());
  const bool healthy = node.waitForLog("\"msg\":\"llama-server is healthy\"");
  if (healthy) node.hub.queueWork(chatJob("chat-v6"));
  const bool receipted = healthy && node.waitForReceipt("chat-v6", 60s);
  const std::string log = node.stop();
  foreign.stop();
  serving.join();
  ASSERT_TRUE(receipted) << log;

  EXPECT_EQ(asked.load(), 0);
  const auto receipt = node.hub.receiptsByJob()["chat-v6"];
  // The fake server's own answer to any chat: " serve data0 a is ..." up to the token limit.
  EXPECT_TRUE(receipt["metadata"]["stderr_tail"].get<std::string>().starts_with(" serve")) << receipt.dump();
  EXPECT_EQ(node.hub.requests("/api/v1/node/inference/stream/chat-v6").back().body.find("FOREIGN"),
            std::string::npos);
}

// The node relays a chat answer of 400 MiB from its own server (the fake program streaming one
// event of 16 KiB of text over and over) without keeping it: its peak resident memory grows
// by less than 32 MiB, and the receipt still has the text's hash, length and last 4096 bytes.
TEST(NodeChatRelay, A400MiBAnswerStreamsThroughInBoundedMemory) {
  auto tmp = core::fs::TempDir::make("talmyr-big-chat-");
  ASSERT_TRUE(tmp);
  const fs::path dir = tmp->path();
  std::string piece;
  for (int i = 0; piece.size() < 16 * 1024; ++i) piece += "w" + std::to_string(i) + " ";
  piece.resize(16 * 1024);
  const std::uint64_t pieces = (400ull << 20) / piece.size();
  FakeLlamaScript script;
  script.on("POST", "/v1/chat/completions",
            FakeLlamaAnswer::sse(FakeLlamaStream()
                                     .chunks(FakeLlamaStream::deltaText(piece), static_cast<int>(pieces))
                                     .finish()
                                     .done()));
  ASSERT_NO_FATAL_FAILURE(installInferenceServer(dir, script));
  const int port = testsupport::freeLoopbackPort();
  ASSERT_NE(port, 0);

  // Under AddressSanitizer the freed memory it holds back before reuse (256 MiB by default)
  // would count as the node's: the node built with it gets none held back.
  std::vector<std::string> settings = inferenceSettings(port);
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string();
  settings.push_back("ASAN_OPTIONS=" + asanOptions + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
  ForeignTestNode node(dir, settings);
  ASSERT_TRUE(node.started());
  // The node's server is up and the node polls for work.
  const bool settled = node.waitForLog("\"msg\":\"llama-server is healthy\"") &&
                       node.hub.waitFor(
                           [](const std::vector<testsupport::HubRequest>& rs) {
                             return std::count_if(rs.begin(), rs.end(),
                                                  [](const auto& r) { return r.tag == "work"; }) >= 3;
                           },
                           60s);
  ASSERT_TRUE(settled) << node.stop();
  const std::uint64_t before = node.memory().ResidentBytes;
  ASSERT_GT(before, 0u);

  node.hub.queueWork(chatJob("chat-big"));
  const bool receipted = node.waitForReceipt("chat-big", 240s);
  const std::uint64_t peak = node.memory().PeakResidentBytes;
  const std::string log = node.stop();
  ASSERT_TRUE(receipted) << log;
  EXPECT_LT(peak, before + (32u << 20)) << "peak resident memory " << peak << " after " << before << " before";

  core::crypto::Sha256 hash;
  for (std::uint64_t i = 0; i < pieces; ++i) hash.update(piece);
  const auto receipt = node.hub.receiptsByJob()["chat-big"];
  EXPECT_EQ(receipt["result_hash_hex"], core::crypto::hexEncode(hash.finish()));
  EXPECT_EQ(receipt["metadata"]["response_length"], pieces * piece.size());
  EXPECT_EQ(receipt["metadata"]["stderr_tail"], piece.substr(piece.size() - 4096));
}
