// The inference manager and the native jobs with llama.cpp's real llama-server and tiny
// models: fetched as an archive into an empty data folder, switched between models, serving a
// streamed chat to the fake hub and embeddings, relaunched after a crash.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/http.h"
#include "inference/jobs.h"
#include "inference_fixture.h"
#include "support/llama_env.h"
#include "support/archive_writer.h"

namespace talmyr::inference::test {
namespace {

using nlohmann::json;
using testsupport::ArchiveFormat;

// The real server packed the way a release packs it, built once per format.
const std::string& serverArchive(const testsupport::LlamaTools& tools, ArchiveFormat format) {
  static std::map<ArchiveFormat, std::string> built;
  auto& a = built[format];
  if (a.empty()) {
    a = testsupport::makeArchive(format, {{.name = "build/bin/llama-server", .data = slurp(tools.server), .mode = 0755},
                                          {.name = "build/bin/README.md", .data = "not selected"}});
  }
  return a;
}

// The pid of the process running `exe` (the manager's server), or 0.
int pidRunning(const std::string& exe) {
  DIR* d = opendir("/proc");
  if (!d) return 0;
  int found = 0;
  while (dirent* e = readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/") + e->d_name + "/exe";
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::string(target, static_cast<std::size_t>(n)) == exe) found = std::atoi(e->d_name);
  }
  closedir(d);
  return found;
}

std::string cmdlineOf(int pid) {
  std::string raw = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(raw.begin(), raw.end(), '\0', ' ');
  return raw;
}

// A machine without a way out: only loopback addresses answer.
class OfflineTransport final : public core::http::Transport {
 public:
  core::Result<core::http::Response> send(const core::Context& ctx, const core::http::Request& req) override {
    if (req.url.starts_with("http://127.0.0.1:") || req.url.starts_with("http://localhost:")) {
      return core::http::sharedClient().send(ctx, req);
    }
    return core::fail(core::Error("network is unreachable"));
  }
};

class RealServerTest : public InferenceTest {
 protected:
  // Serves the archive at /<name> from the fake hub's own loopback server.
  std::map<std::string, std::string, std::less<>> archiveSettings(const testsupport::LlamaTools& tools,
                                                                  ArchiveFormat format) {
    const std::string name = format == ArchiveFormat::Zip ? "llama-bin.zip" : "llama-bin.tar.gz";
    const std::string& bytes = serverArchive(tools, format);
    archives.on("GET", "/" + name, [&bytes](const testsupport::RecordedRequest&) {
      return testsupport::Reply{200, bytes, "application/octet-stream", {}};
    });
    return {{"TLM_INFERENCE_PORT", std::to_string(testsupport::freeLoopbackPort())},
            {"TLM_INFERENCE_THREADS", "1"},
            {"TLM_CTX_SIZE", "512"},
            {"TLM_SERVER_URL", archives.baseUrl() + "/" + name},
            {"TLM_SERVER_SHA256", core::crypto::sha256Hex(bytes)}};
  }

  void SetUp() override {
    InferenceTest::SetUp();
    ASSERT_TRUE(archives.start());
  }

  // GET <server>/v1/models: the model path the server was started with.
  std::string servedModel() {
    core::http::Request req;
    req.url = manager->ServerURL() + "/v1/models";
    auto resp = core::http::sharedClient().send(core::Context::background(), req);
    if (!resp || resp->status != 200) return {};
    return json::parse(resp->body)["data"][0]["id"].get<std::string>();
  }

  testsupport::TestServer archives;
};

TEST_F(RealServerTest, EmptyDataFolderFetchesTheServerAndStreamsAChatToTheHub) {
  TALMYR_REQUIRE_LLAMA(tools);
  // Only the catalog's default model is there; the server comes as an archive.
  ASSERT_TRUE(testsupport::copyModel(tools, "tiny.gguf", models(), findModel(DefaultModelKey)->FileName));
  makeManager(archiveSettings(tools, ArchiveFormat::TarGz), testsupport::llamaChildEnv());
  startManager();
  ASSERT_TRUE(waitHealthy()) << core::textOf(startResult);
  EXPECT_TRUE(fs::exists(manager->serverPath()));
  EXPECT_TRUE(fs::exists(manager->logPath()));
  EXPECT_EQ(fs::path(servedModel()).filename(), findModel(DefaultModelKey)->FileName);

  const std::string spec =
      R"({"messages":[{"role":"user","content":"hello"}],"max_tokens":24,"temperature":0})";
  auto r = manager->RunStreamingJob(core::Context::background(), core::Context::background(), *client, "job-chat",
                                    spec);
  ASSERT_TRUE(r) << r.error().text();

  auto streams = hub.requests("/api/v1/node/inference/stream/job-chat");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0].signatureValid) << streams[0].signatureError;
  // Each event as the server sent it, then [DONE]; the deltas make the hashed text.
  const std::string& body = streams[0].body;
  ASSERT_TRUE(body.ends_with("data: [DONE]\n\n")) << body;
  std::string generated;
  std::size_t events = 0;
  for (std::size_t at = 0; at < body.size();) {
    auto end = body.find("\n\n", at);
    ASSERT_NE(end, std::string::npos);
    std::string event = body.substr(at, end - at);
    ASSERT_TRUE(event.starts_with("data: ")) << event;
    at = end + 2;
    ++events;
    if (event == "data: [DONE]") break;
    auto j = json::parse(event.substr(6));
    const auto& delta = j["choices"][0]["delta"];
    if (delta.contains("content") && delta["content"].is_string()) generated += delta["content"].get<std::string>();
  }
  EXPECT_GT(events, 10u);
  ASSERT_FALSE(generated.empty());

  auto receipts = hub.requests("/api/v1/node/receipt");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_TRUE(receipts[0].signatureValid) << receipts[0].signatureError;
  const json& rec = receipts[0].json;
  EXPECT_EQ(rec["job_id"], "job-chat");
  EXPECT_EQ(rec["result_hash_hex"], core::crypto::sha256Hex(generated));
  EXPECT_EQ(rec["metering_units"], 1);
  EXPECT_EQ(rec["metadata"]["executor"], "llama-server");
  EXPECT_EQ(rec["metadata"]["model"], DefaultModelKey);
  EXPECT_EQ(rec["metadata"]["exit_code"], 0);
  EXPECT_EQ(rec["metadata"]["response_length"], generated.size());
  EXPECT_EQ(rec["metadata"]["stderr_tail"], generated);
}

TEST_F(RealServerTest, SwitchesBetweenModelsAndBack) {
  TALMYR_REQUIRE_LLAMA(tools);
  const std::string first = *testsupport::copyModel(tools, "tiny.gguf", models(), findModel(DefaultModelKey)->FileName);
  const std::string second = *testsupport::copyModel(tools, "tiny2.gguf", models(), findModel("tinyllama")->FileName);
  makeManager(archiveSettings(tools, ArchiveFormat::Zip), testsupport::llamaChildEnv());
  startManager();
  ASSERT_TRUE(waitHealthy()) << core::textOf(startResult);
  EXPECT_EQ(servedModel(), first);

  const auto ctx = core::Context::background();
  auto r = manager->EnsureModel(ctx, "tinyllama");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(manager->Healthy());
  EXPECT_EQ(manager->ModelName(), "tinyllama");
  EXPECT_EQ(servedModel(), second);  // the verdict came from the new server, not the old one

  r = manager->EnsureModel(ctx, DefaultModelKey);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(manager->ModelName(), DefaultModelKey);
  EXPECT_EQ(servedModel(), first);

  // The active key returns at once; a key outside the catalog changes nothing.
  EXPECT_TRUE(manager->EnsureModel(ctx, DefaultModelKey));
  auto bad = manager->EnsureModel(ctx, "gpt-5");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "model gpt-5 not supported in native registry");
  EXPECT_EQ(manager->ModelName(), DefaultModelKey);
}

TEST_F(RealServerTest, EmbeddingModelRunsWithPoolingAlsoAfterACrash) {
  TALMYR_REQUIRE_LLAMA(tools);
  ASSERT_TRUE(testsupport::copyModel(tools, "tiny.gguf", models(), findModel(DefaultModelKey)->FileName));
  ASSERT_TRUE(testsupport::copyModel(tools, "tiny2.gguf", models(), findModel(DefaultEmbeddingModelKey)->FileName));
  makeManager(archiveSettings(tools, ArchiveFormat::TarGz), testsupport::llamaChildEnv());
  startManager();
  ASSERT_TRUE(waitHealthy()) << core::textOf(startResult);

  const std::string spec = R"({"task":" Embedding ","input":"  hello world  "})";
  const auto ctx = core::Context::background();
  for (const std::string job : {"job-emb-1", "job-emb-2"}) {
    SCOPED_TRACE(job);
    auto r = manager->RunEmbeddingJob(ctx, ctx, *client, job, spec);
    ASSERT_TRUE(r) << r.error().text();
    int pid = pidRunning(fs::canonical(manager->serverPath()).string());
    ASSERT_GT(pid, 0);
    EXPECT_NE(cmdlineOf(pid).find(" --embedding --pooling mean "), std::string::npos) << cmdlineOf(pid);

    auto receipts = hub.requests("/api/v1/node/receipt");
    ASSERT_FALSE(receipts.empty());
    const auto& last = receipts.back();
    EXPECT_TRUE(last.signatureValid) << last.signatureError;
    const json& meta = last.json["metadata"];
    EXPECT_EQ(meta["task"], "embedding");
    EXPECT_EQ(meta["model"], DefaultEmbeddingModelKey);
    EXPECT_EQ(meta["dimensions"], 64);
    EXPECT_GT(meta["prompt_tokens"].get<int>(), 0);
    // The hash covers the values as single floats, little-endian; each value is written in
    // the shortest form that reads back to the same single float.
    const std::string& raw = last.body;
    auto at = raw.find("\"embedding\":[");
    ASSERT_NE(at, std::string::npos);
    at += 13;
    std::string bytes;
    std::size_t count = 0;
    while (raw[at] != ']') {
      auto end = raw.find_first_of(",]", at);
      std::string text = raw.substr(at, end - at);
      float f = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
      ASSERT_EQ(ec, std::errc()) << text;
      char shortest[32];
      auto res = std::to_chars(shortest, shortest + sizeof shortest, f);
      if (text.find('e') == std::string::npos) {
        EXPECT_EQ(text, std::string(shortest, res.ptr)) << text;
      }
      std::uint32_t bits;
      std::memcpy(&bits, &f, 4);
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
      ++count;
      at = raw[end] == ',' ? end + 1 : end;
    }
    EXPECT_EQ(count, 64u);
    EXPECT_EQ(last.json["result_hash_hex"], core::crypto::sha256Hex(bytes));
    EXPECT_TRUE(hub.requests("/api/v1/node/inference/stream/" + job).empty());

    if (job == "job-emb-1") {
      // A crash: the relaunch keeps the embedding flags.
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
      ASSERT_TRUE(eventually([&] {
        int now = pidRunning(fs::canonical(manager->serverPath()).string());
        return now > 0 && now != pid && manager->Healthy();
      }));
    }
  }
}

}  // namespace
}  // namespace talmyr::inference::test

namespace talmyr::inference::test {
namespace {

// Offline, a chat job naming a catalog model whose file is not there fails, and native
// inference is not taken down with it: the next job, on the default model, is served.
TEST_F(RealServerTest, AFailedSwitchOfflineLeavesTheDefaultModelServed) {
  TALMYR_REQUIRE_LLAMA(tools);
  const std::string first = *testsupport::copyModel(tools, "tiny.gguf", models(), findModel(DefaultModelKey)->FileName);
  OfflineTransport offline;
  transport = &offline;
  makeManager(archiveSettings(tools, ArchiveFormat::TarGz), testsupport::llamaChildEnv());
  startManager();
  ASSERT_TRUE(waitHealthy()) << core::textOf(startResult);

  const auto ctx = core::Context::background();
  auto r = manager->RunStreamingJob(ctx, ctx, *client, "job-gemma",
                                    R"({"model":"gemma-3-27b-it","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ensure model gemma-3-27b-it: network is unreachable");
  EXPECT_EQ(manager->ModelName(), DefaultModelKey);
  EXPECT_FALSE(fs::exists(core::fs::joinPath(models(), findModel("gemma-3-27b-it")->FileName)));

  // The node's engine takes a job only while the manager is healthy.
  ASSERT_TRUE(waitHealthy());
  EXPECT_EQ(servedModel(), first);
  r = manager->RunStreamingJob(ctx, ctx, *client, "job-default",
                               R"({"messages":[{"role":"user","content":"hello"}],"max_tokens":8,"temperature":0})");
  ASSERT_TRUE(r) << r.error().text();
  auto receipts = hub.requests("/api/v1/node/receipt");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].json["job_id"], "job-default");
  EXPECT_EQ(receipts[0].json["metadata"]["model"], DefaultModelKey);
  EXPECT_GT(receipts[0].json["metadata"]["response_length"].get<int>(), 0);
}

}  // namespace
}  // namespace talmyr::inference::test
