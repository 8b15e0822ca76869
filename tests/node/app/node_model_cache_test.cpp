// The real talmyr-node program preparing models into its cache against the fake hub: the
// cache limit over models of any name, a prepare killed mid-copy and the restart after it, an
// id the naming rule cleans, and a cache folder that is a link (prepare, warm over the real
// llama-server, the heartbeat's cache report).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/fs.h"
#include "support/fake_hub.h"
#include "support/folder_names.h"
#include "support/folder_opens.h"
#include "support/llama_env.h"
#include "support/node_program.h"

using namespace talmyr;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

using testsupport::namesIn;

constexpr std::string_view kTempPrefix = ".prepare-";

std::string prepareSpec(const std::string& job, const std::string& modelId, const std::string& artifact,
                        int64_t size, const std::string& extra = {}) {
  json spec = {{"task", "v7_prepare_model"}, {"prepare_id", "p-" + job},  {"request_id", "r-" + job},
               {"job_id", job},              {"model_id", modelId},       {"artifact_uri", "file://" + artifact},
               {"artifact_size_bytes", size}, {"backend", "llama.cpp"}};
  std::string text = spec.dump();
  if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
  return text;
}

// A file of `size` bytes that takes no room on disk.
std::string sparseFile(const std::string& path, int64_t size) {
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, static_cast<uintmax_t>(size));
  return path;
}

bool anyTemporary(const std::string& dir) {
  for (const auto& name : namesIn(dir)) {
    if (name.starts_with(kTempPrefix)) return true;
  }
  return false;
}

// A node with model prepare switched on, file artifacts allowed and its cache in the scratch
// folder; the hub's work polls come back quickly.
class NodeModelCache : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(testsupport::nodeProgramPath())) << "talmyr-node is built with the whole tree";
    auto made = core::fs::TempDir::make("talmyr-node-cache-");
    ASSERT_TRUE(made);
    tmp_ = std::move(*made);
    cache_ = tmp_.path() + "/models";
    src_ = tmp_.path() + "/src";
    fs::create_directories(src_);
    ASSERT_TRUE(hub_.start());
    hub_.setLongPollWait(50ms);
  }
  void TearDown() override { hub_.stop(); }

  // A node whose home, key and data lie in `home` (the scratch folder by default); its cache
  // folder is always the one of the test.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}, const std::string& home = {}) {
    std::vector<std::string> e = testsupport::nodeEnv(home.empty() ? tmp_.path() : home, hub_.baseUrl(),
                                                      {"TLM_DISABLE_OCI=1", "TLM_NODE_V7_MODEL_PREPARE=1",
                                                       "TLM_NODE_V7_MODEL_PREPARE_ALLOW_FILE_URI=1",
                                                       "TLM_MODEL_AUTO_DOWNLOAD=1", "TLM_MODEL_CACHE_DIR=" + cache_});
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  // A node started with one queued prepare ("big") of a sparse artifact of `size` bytes, once
  // its download has written into its temporary file.
  core::Result<testsupport::NodeProgram> startWritingBigDownload(int64_t size) {
    const std::string artifact = sparseFile(src_ + "/big.gguf", size);
    fs::create_directories(cache_);
    testsupport::FolderWrites writes(cache_);
    if (!writes.watching()) return core::fail(core::Error("inotify: the cache folder cannot be watched"));
    hub_.queueWork({{"job_id", "big"}, {"kind", "v7"}, {"spec_json", prepareSpec("big", "big", artifact, size)}});
    auto node = testsupport::NodeProgram::start(env(), 120s);
    if (node && !writes.waitForName(kTempPrefix, 60s)) return core::fail(core::Error("the download never started"));
    return node;
  }

  // The v7_prepare_model block of each job's receipt, once every job has one.
  std::map<std::string, json> prepared(const std::vector<std::string>& jobs, std::chrono::seconds limit) {
    hub_.waitFor(
        [&](const std::vector<testsupport::HubRequest>& rs) {
          std::set<std::string> done;
          for (const auto& r : rs) {
            if (r.tag == "receipt" && r.json.is_object()) done.insert(r.json.value("job_id", ""));
          }
          return std::all_of(jobs.begin(), jobs.end(), [&](const auto& j) { return done.count(j) > 0; });
        },
        limit);
    std::map<std::string, json> out;
    for (auto& [job, receipt] : hub_.receiptsByJob()) out[job] = receipt["metadata"]["v7_prepare_model"];
    return out;
  }

  core::fs::TempDir tmp_;
  std::string cache_, src_;
  testsupport::FakeHub hub_;
};

TEST_F(NodeModelCache, TheCacheLimitCountsModelsOfEveryName) {
  // A 1 GiB cache and three 350 MiB artifacts from ".bin" URLs, which the cache report does
  // not list: the third no longer fits.
  constexpr int64_t kSize = int64_t{350} << 20;
  for (std::string job : {"a", "b", "c"}) {
    const std::string artifact = sparseFile(src_ + "/" + job + ".bin", kSize);
    hub_.queueWork({{"job_id", job},
                    {"kind", "v7"},
                    {"spec_json", prepareSpec(job, "model-" + job, artifact, kSize, R"("artifact_format":"gguf")")}});
  }
  auto node = testsupport::NodeProgram::start(env({"TLM_MODEL_MAX_CACHE_GB=1"}), 120s);
  ASSERT_TRUE(node) << node.error().text();
  auto got = prepared({"a", "b", "c"}, 90s);
  auto outcome = node->stop();
  ASSERT_TRUE(outcome) << outcome.error().text();

  ASSERT_EQ(got.size(), 3u) << outcome->errorOutput;
  EXPECT_EQ(got["a"]["proof_status"], "model_prepared") << got["a"].dump();
  EXPECT_EQ(got["b"]["proof_status"], "model_prepared") << got["b"].dump();
  EXPECT_EQ(got["c"]["error_code"], "policy_cache_capacity_exceeded") << got["c"].dump();
  EXPECT_EQ(namesIn(cache_), (std::vector<std::string>{"model-a.bin", "model-b.bin"}));
  int64_t onDisk = 0;
  for (const auto& e : fs::recursive_directory_iterator(cache_)) onDisk += static_cast<int64_t>(e.file_size());
  EXPECT_LE(onDisk, int64_t{1} << 30);
  EXPECT_TRUE(hub_.allSignaturesValid());
}

TEST_F(NodeModelCache, APrepareKilledMidCopyLeavesNothingOnceTheNodeIsBack) {
  // A 2 GiB artifact takes the node a while; the moment its download has written into the
  // temporary file, the node is killed.
  auto node = startWritingBigDownload(int64_t{2} << 30);
  ASSERT_TRUE(node) << node.error().text();
  auto killed = node->kill();
  ASSERT_TRUE(killed) << killed.error().text();
  ASSERT_TRUE(anyTemporary(cache_)) << "the crash left its temporary file";
  EXPECT_TRUE(hub_.receiptsByJob().empty());

  // Back up: by its first work poll the leftover is gone, and nothing else was touched.
  std::ofstream(cache_ + "/kept.gguf") << "model";
  hub_.clearRequests();
  auto again = testsupport::NodeProgram::start(env(), 120s);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(hub_.waitForRequests("/api/v1/node/work", 1, 60s));
  EXPECT_FALSE(anyTemporary(cache_));
  EXPECT_EQ(namesIn(cache_), std::vector<std::string>{"kept.gguf"});
  auto outcome = again->stop();
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->exitCode, 0) << outcome->errorOutput;
}

TEST_F(NodeModelCache, AnIdWithAControlCharacterIsReusedTheSecondTime) {
  const std::string body = "GGUF" + std::string(60, 'q');
  const std::string artifact = src_ + "/m.gguf";
  std::ofstream(artifact, std::ios::binary) << body;
  const std::string digest = R"("artifact_sha256":"sha256:)" + core::crypto::sha256Hex(body) + "\"";
  for (std::string job : {"first", "second"}) {
    hub_.queueWork({{"job_id", job}, {"kind", "v7"}, {"spec_json", prepareSpec(job, std::string("a\x01") + "b", artifact, 64, digest)}});
  }
  auto node = testsupport::NodeProgram::start(env(), 120s);
  ASSERT_TRUE(node) << node.error().text();
  auto got = prepared({"first", "second"}, 60s);
  auto outcome = node->stop();
  ASSERT_TRUE(outcome) << outcome.error().text();

  ASSERT_EQ(got.size(), 2u) << outcome->errorOutput;
  EXPECT_EQ(got["first"]["downloaded"], true) << got["first"].dump();
  EXPECT_EQ(got["second"]["proof_status"], "model_prepared") << got["second"].dump();
  EXPECT_EQ(got["second"]["downloaded"], false);
  EXPECT_EQ(got["second"]["model_path"], got["first"]["model_path"]);
  EXPECT_EQ(namesIn(cache_), std::vector<std::string>{"ab.gguf"});
}

TEST_F(NodeModelCache, ALinkedCacheFolderIsPreparedWarmedAndReported) {
  // The cache folder is a link to a folder elsewhere (a cache moved to a bigger disk). It
  // holds one model before the start: the first heartbeat reports it. Then "tiny" is prepared
  // into it and warmed on the real llama-server, which the node's sidecar starts itself.
  TALMYR_REQUIRE_LLAMA(tools);
  const std::string disk = tmp_.path() + "/bigdisk/models";
  auto seed = testsupport::copyModel(tools, "tiny2.gguf", disk, "seed.Q4_K_M.gguf");
  ASSERT_TRUE(seed) << seed.error().text();
  fs::create_symlink(disk, cache_);
  auto artifact = testsupport::copyModel(tools, "tiny.gguf", src_);
  ASSERT_TRUE(artifact) << artifact.error().text();
  const auto size = static_cast<int64_t>(fs::file_size(*artifact));
  auto bytes = core::fs::readWhole(*artifact);
  ASSERT_TRUE(bytes);
  const std::string digest = R"("artifact_sha256":"sha256:)" + core::crypto::sha256Hex(*bytes) + "\"";
  hub_.queueWork({{"job_id", "prep"}, {"kind", "v7"}, {"spec_json", prepareSpec("prep", "tiny", *artifact, size, digest)}});
  const std::string warm = R"({"task":"v7_warm_model","warm_id":"w-1","request_id":"r-w","job_id":"warm",)"
                           R"("model_id":"tiny","backend":"llama.cpp","timeout_ms":60000})";
  hub_.queueWork({{"job_id", "warm"}, {"kind", "v7"}, {"spec_json", warm}});

  const int port = testsupport::freeLoopbackPort();
  ASSERT_NE(port, 0);
  auto node = testsupport::NodeProgram::start(
      testsupport::llamaChildEnv(env({"TLM_NODE_V7_CAPS=1", "TLM_NODE_V7_MODEL_WARM=1", "TLM_LLAMA_CPP_ENABLED=1",
                                      "TLM_LLAMA_CPP_SERVER_PATH=" + tools.server, "TLM_LLAMA_CPP_HOST=127.0.0.1",
                                      "TLM_LLAMA_CPP_PORT=" + std::to_string(port), "TLM_LLAMA_CPP_THREADS=1"})),
      120s);
  ASSERT_TRUE(node) << node.error().text();
  auto got = prepared({"prep", "warm"}, 90s);
  EXPECT_TRUE(hub_.waitForRequests("/api/v1/node/heartbeat", 1, 60s));
  auto outcome = node->stop();
  ASSERT_TRUE(outcome) << outcome.error().text();

  EXPECT_EQ(got["prep"]["proof_status"], "model_prepared") << got["prep"].dump() << "\n" << outcome->errorOutput;
  EXPECT_EQ(got["prep"]["model_path"], cache_ + "/tiny.gguf");
  EXPECT_TRUE(fs::is_regular_file(disk + "/tiny.gguf"));
  const auto receipts = hub_.receiptsByJob();
  ASSERT_EQ(receipts.count("warm"), 1u) << outcome->errorOutput;
  const json& warmed = receipts.at("warm")["metadata"]["v7_warm_model"];
  EXPECT_EQ(warmed["proof_status"], "model_warmed") << warmed.dump() << "\n" << outcome->errorOutput;
  EXPECT_EQ(warmed["model_path"], cache_ + "/tiny.gguf");

  auto beats = hub_.requests("/api/v1/node/heartbeat");
  ASSERT_FALSE(beats.empty());
  const json& report = beats.front().json["v7"]["model_cache"];
  ASSERT_TRUE(report.is_object()) << beats.front().body;
  EXPECT_EQ(report["cache_dir"], cache_);
  // The seed model, and "tiny" when the heartbeat came after the prepare.
  std::map<std::string, std::string> listed;
  for (const auto& m : report["models"]) listed[m["filename"]] = m["path"];
  EXPECT_EQ(listed["seed.Q4_K_M.gguf"], cache_ + "/seed.Q4_K_M.gguf") << report.dump();
  listed.erase("seed.Q4_K_M.gguf");
  if (!listed.empty()) {
    EXPECT_EQ(listed, (std::map<std::string, std::string>{{"tiny.gguf", cache_ + "/tiny.gguf"}}));
  }
}

TEST_F(NodeModelCache, AnotherNodesStartUpLeavesADownloadInProgress) {
  // Two nodes of one user share the cache folder. The first is held mid-download (SIGSTOP
  // keeps its file open and locked); the second starts meanwhile: its start-up removes the
  // temporary file a crash left two hours ago but not the first node's, which then finishes its
  // prepare.
  constexpr int64_t kSize = int64_t{1} << 30;
  auto first = startWritingBigDownload(kSize);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->signal(SIGSTOP), std::nullopt);
  std::vector<std::string> inProgress = namesIn(cache_);
  ASSERT_EQ(inProgress.size(), 1u);
  ASSERT_TRUE(inProgress[0].starts_with(kTempPrefix)) << inProgress[0];
  std::ofstream(cache_ + "/.prepare-1.tmp") << "left by a crash";
  const timespec twoHoursBack{::time(nullptr) - 2 * 3600, 0};
  const timespec times[2] = {twoHoursBack, twoHoursBack};
  ASSERT_EQ(::utimensat(AT_FDCWD, (cache_ + "/.prepare-1.tmp").c_str(), times, 0), 0);

  const std::string home = tmp_.path() + "/second";
  fs::create_directories(home);
  hub_.clearRequests();
  auto second = testsupport::NodeProgram::start(env({}, home), 120s);
  ASSERT_TRUE(second) << second.error().text();
  const bool polled = hub_.waitForRequests("/api/v1/node/work", 1, 60s);
  EXPECT_EQ(namesIn(cache_), inProgress);  // checked while the first node is still held
  ASSERT_EQ(first->signal(SIGCONT), std::nullopt);
  ASSERT_TRUE(polled);

  auto got = prepared({"big"}, 90s);
  auto firstOutcome = first->stop();
  auto secondOutcome = second->stop();
  ASSERT_TRUE(firstOutcome) << firstOutcome.error().text();
  ASSERT_TRUE(secondOutcome) << secondOutcome.error().text();
  EXPECT_EQ(got["big"]["proof_status"], "model_prepared") << got["big"].dump() << "\n" << firstOutcome->output;
  EXPECT_EQ(namesIn(cache_), std::vector<std::string>{"big.gguf"});
  std::error_code ec;
  EXPECT_EQ(fs::file_size(cache_ + "/big.gguf", ec), static_cast<uintmax_t>(kSize));
}

TEST_F(NodeModelCache, AnIdWhoseCleanedNameReaches128BytesIsListed) {
  // The id's cleaned name fills the limit: the file the prepare installs is one the cache
  // report of the heartbeat lists (the next start's first heartbeat).
  const std::string id = "org/" + std::string(150, 'l') + "-Q4_K_M";
  const std::string artifact = src_ + "/m.gguf";
  std::ofstream(artifact, std::ios::binary) << "GGUF" << std::string(60, 'q');
  hub_.queueWork({{"job_id", "long"}, {"kind", "v7"}, {"spec_json", prepareSpec("long", id, artifact, 64)}});
  auto node = testsupport::NodeProgram::start(env(), 120s);
  ASSERT_TRUE(node) << node.error().text();
  auto got = prepared({"long"}, 60s);
  auto outcome = node->stop();
  ASSERT_TRUE(outcome) << outcome.error().text();
  ASSERT_EQ(got["long"]["proof_status"], "model_prepared") << got["long"].dump();
  const std::string path = got["long"]["model_path"];

  hub_.clearRequests();
  auto again = testsupport::NodeProgram::start(env({"TLM_NODE_V7_CAPS=1"}), 120s);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(hub_.waitForRequests("/api/v1/node/heartbeat", 1, 60s));
  auto stopped = again->stop();
  ASSERT_TRUE(stopped) << stopped.error().text();
  auto beats = hub_.requests("/api/v1/node/heartbeat");
  ASSERT_FALSE(beats.empty());
  const json& report = beats.front().json["v7"]["model_cache"];
  ASSERT_TRUE(report.is_object()) << beats.front().body;
  std::vector<std::string> listed;
  for (const auto& m : report["models"]) listed.push_back(m["path"]);
  EXPECT_EQ(listed, std::vector<std::string>{path}) << report.dump();
  EXPECT_EQ(fs::path(path).filename().string(), std::string(123, 'l') + ".gguf");
}

TEST_F(NodeModelCache, AFailedPrepareLogsItsReason) {
  // Two refusals, each logged with its code and the reason behind it: the download address
  // rules (a loopback address without the loopback switch) and a missing file.
  const std::string missing = src_ + "/none.gguf";
  json refused = json::parse(prepareSpec("refused", "m1", "x", 64));
  refused["artifact_uri"] = "https://127.0.0.1:9/m.gguf";
  hub_.queueWork({{"job_id", "refused"}, {"kind", "v7"}, {"spec_json", refused.dump()}});
  hub_.queueWork({{"job_id", "missing"}, {"kind", "v7"}, {"spec_json", prepareSpec("missing", "m2", missing, 64)}});
  auto node = testsupport::NodeProgram::start(env(), 120s);
  ASSERT_TRUE(node) << node.error().text();
  auto got = prepared({"refused", "missing"}, 60s);
  // The failure is logged once its receipt is answered, before the next poll for work.
  EXPECT_TRUE(hub_.waitFor(
      [](const std::vector<testsupport::HubRequest>& rs) {
        std::size_t receipts = 0;
        for (const auto& r : rs) {
          if (r.tag == "receipt") ++receipts;
          if (receipts >= 2 && r.method == "GET" && r.path == "/api/v1/node/work") return true;
        }
        return false;
      },
      60s));
  auto outcome = node->stop();
  ASSERT_TRUE(outcome) << outcome.error().text();
  ASSERT_EQ(got.size(), 2u) << outcome->output;

  std::map<std::string, json> failures;  // by job id
  std::istringstream lines(outcome->output);
  for (std::string line; std::getline(lines, line);) {
    auto record = json::parse(line, nullptr, false);
    if (record.is_object() && record.value("msg", "") == "V7 model prepare execution failed") {
      failures[record.value("job_id", "")] = record;
    }
  }
  ASSERT_EQ(failures.size(), 2u) << outcome->output;
  for (const auto& job : {"refused", "missing"}) {
    EXPECT_EQ(got[job]["error_code"], "download_failed") << got[job].dump();
    EXPECT_EQ(failures[job]["error"], "download_failed") << failures[job].dump();
  }
  EXPECT_TRUE(std::string(failures["refused"].value("reason", "")).starts_with("modelprepare: invalid artifact uri: "))
      << failures["refused"].dump();
  EXPECT_EQ(failures["missing"]["reason"], "stat " + missing + ": no such file or directory")
      << failures["missing"].dump();
}

}  // namespace
