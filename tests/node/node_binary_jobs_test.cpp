// The real talmyr-node program running jobs and updates against the fake hub, with a stub
// container engine, real git and sh: what a hub, a container and an operator see of it.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/process.h"
#include "core/text.h"
#include "support/container_fixtures.h"
#include "support/fake_hub.h"
#include "support/llama_env.h"
#include "support/node_program.h"
#include "support/zip_reader.h"
#include "update/internal.h"

using namespace talmyr;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::nodeProgramPath;
using testsupport::ScratchDir;
using testsupport::slurp;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBinaryJobsReceiptPath = "/api/v1/node/receipt";

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// A zip holding one file, as a release archive holds the executable.
std::string zipOf(const std::string& name, const std::string& data) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  std::vector<char> buf(data.size() + (1 << 20));
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, name.c_str());
  archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0755);
  archive_write_header(a, entry);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// True once pid no longer runs (gone, or a zombie waiting to be reaped), polled for a while.
bool endsSoon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// One talmyr-node process: a fresh key, data folder and work base in a scratch folder, the
// fake hub as its hub, and the stub container engine as its engine. Its standard output (the
// JSON log) is watched as it arrives.
class NodeBinaryJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(nodeProgramPath())) << nodeProgramPath() << " is built with the whole tree";
    // Records each call; a "run" notes its own pid so that a "kill" can end it, as an engine
    // ends the container.
    engine = std::make_unique<testsupport::StubEngine>(std::initializer_list<std::pair<const std::string, std::string>>{
        {"run", "echo $$ > \"$(dirname \"$0\")/run.pid\"\n" + runBody()},
        {"kill", "kill -9 $(cat \"$(dirname \"$0\")/run.pid\")"}});
    ASSERT_TRUE(hub.start());
    hub.setLongPollWait(200ms);
  }
  // What the stub engine's container does ($WORK is the job's /work).
  virtual std::string runBody() const { return "echo ran"; }
  void TearDown() override {
    if (proc) {
      (void)proc->kill();
      (void)proc->wait();
    }
    hub.stop();
  }

  void start(const std::vector<std::string>& extra = {}, const std::string& program = nodeProgramPath()) {
    core::process::Spec spec;
    spec.program = program;
    // HOME is a folder of its own, not the scratch folder; extra entries win.
    spec.env = testsupport::nodeEnv(dir.path(), hub.baseUrl(),
                                    {"HOME=" + dir.file("home"), "GIT_CONFIG_NOSYSTEM=1",
                                     "TLM_WORK_DIR=" + dir.file("work"),
                                     "TLM_RUNTIME_ENGINE_BINARY=" + engine->path()});
    spec.env->insert(spec.env->end(), extra.begin(), extra.end());
    spec.dir = dir.path();
    spec.out = output_.sink();
    spec.err = core::process::Sink::capture();
    spec.timeLimit = 3min;
    fs::create_directories(dir.file("home"));
    auto p = core::process::spawn(spec);
    ASSERT_TRUE(p) << p.error().text();
    proc.emplace(std::move(*p));
  }

  // SIGTERM, then the way the program ended.
  core::process::Outcome stop() {
    EXPECT_FALSE(proc->signal(SIGTERM));
    return waitForExit(30s);
  }
  core::process::Outcome waitForExit(std::chrono::seconds limit) {
    auto [ctx, cancel] = core::withTimeout(core::Context::background(), limit);
    core::CancelGuard guard(cancel);
    auto outcome = proc->wait(ctx);
    EXPECT_TRUE(outcome) << "the node did not end";
    if (!outcome) {
      (void)proc->kill();
      outcome = proc->wait();
    }
    proc.reset();
    return outcome ? *outcome : core::process::Outcome{};
  }

  // Waits until the log holds text; false when the time passed first.
  bool waitForLog(std::string_view text, std::chrono::seconds limit) { return output_.waitFor(text, limit); }
  std::string log() { return output_.text(); }

  // The receipts the hub received for a job, once there is one.
  std::vector<json> receiptsFor(const std::string& jobID, std::chrono::seconds limit) {
    auto forJob = [&](const std::vector<testsupport::HubRequest>& rs) {
      std::vector<json> out;
      for (const auto& r : rs) {
        if (r.path == kBinaryJobsReceiptPath && r.json.is_object() && r.json.value("job_id", "") == jobID) out.push_back(r.json);
      }
      return out;
    };
    hub.waitFor([&](const auto& rs) { return !forJob(rs).empty(); }, limit);
    return forJob(hub.requests());
  }

  void queueCapsule(const std::string& jobID, const json& spec) {
    hub.queueWork({{"job_id", jobID}, {"kind", "work_capsule"}, {"spec_json", spec.dump()}});
  }

  ScratchDir dir;
  testsupport::FakeHub hub;
  std::unique_ptr<testsupport::StubEngine> engine;
  std::optional<core::process::Process> proc;

 private:
  testsupport::LogWatch output_;
};

class MetricsOverflow : public NodeBinaryJobs {
  std::string runBody() const override {
    return "printf '{\"x\":1e400,\"frames\":2}' > \"$WORK/metrics.json\"; echo measured";
  }
};

class TimedOutJob : public NodeBinaryJobs {
  std::string runBody() const override {
    return "printf 'made before the deadline' > \"$WORK/output\"; exec sleep 300";
  }
};

}  // namespace

TEST_F(MetricsOverflow, ReceiptGoesOutAtOnceWithOnlyTheDuration) {
  // metrics.json holds a number no double can hold: the file counts as undecodable, and the
  // receipt is accepted on its first attempt.
  start();
  hub.queueWork({{"job_id", "job-m"}, {"image", "registry.example/job:1"}, {"spec_json", R"({"task":"x"})"}});
  auto receipts = receiptsFor("job-m", 30s);
  ASSERT_EQ(receipts.size(), 1u) << log();
  const auto& metrics = receipts[0]["metadata"]["metrics"];
  ASSERT_TRUE(metrics.is_object()) << receipts[0].dump();
  EXPECT_EQ(metrics.size(), 1u) << metrics.dump();
  EXPECT_TRUE(metrics["duration_ms"].is_number()) << metrics.dump();
  EXPECT_EQ(receipts[0]["metadata"]["stderr_tail"], "measured\n");
  EXPECT_EQ(stop().exitCode, 0);
  EXPECT_TRUE(hub.allSignaturesValid());
}

TEST_F(TimedOutJob, ArtifactWrittenBeforeTheTimeOutReachesTheHub) {
  // The container writes its artifact and then outlives the job's 3 s: it is killed, and the
  // artifact still goes to the hub with its manifest, ahead of the receipt.
  start({"TLM_JOB_TIMEOUT=3s"});
  hub.queueWork({{"job_id", "job-t"}, {"image", "registry.example/job:1"}, {"spec_json", R"({"task":"x"})"}});
  auto receipts = receiptsFor("job-t", 60s);
  ASSERT_EQ(receipts.size(), 1u) << log();
  const auto& meta = receipts[0]["metadata"];
  EXPECT_EQ(hub.storedObject("artifacts/job-t/result"), "made before the deadline");
  EXPECT_EQ(meta["object_key"], "artifacts/job-t/result");
  EXPECT_EQ(meta["manifest_key"], "artifacts/job-t/result.manifest.json");
  EXPECT_EQ(meta["artifact_sha256"], core::crypto::sha256Hex(std::string("made before the deadline")));
  EXPECT_EQ(receipts[0]["result_hash_hex"], meta["artifact_sha256"]);
  EXPECT_NE(meta["exit_code"], 0);
  EXPECT_EQ(hub.requestsByTag("manifest").size(), 1u);
  EXPECT_EQ(engine->calls("kill").size(), 1u);
  EXPECT_EQ(stop().exitCode, 0);
  EXPECT_TRUE(testsupport::entriesIn(dir.file("work")).empty());
}

TEST_F(NodeBinaryJobs, CapsuleRedactsAuthorizationHeadersWhateverTheScheme) {
  const std::string token = "ghp_e2eTokenSecret123", basic = "dXNlcjpzM2NyM3Q=";
  start();
  queueCapsule("job-c", {{"commands",
                          {"printf 'GET /repos HTTP/1.1\\nAuthorization: token " + token + "\\n'",
                           "echo 'authorization: Basic " + basic + "'"}}});
  auto receipts = receiptsFor("job-c", 60s);
  ASSERT_EQ(receipts.size(), 1u) << log();
  const std::string tail = receipts[0]["metadata"]["stderr_tail"];
  EXPECT_TRUE(contains(tail, "\nAuthorization: [redacted]\n")) << tail;
  EXPECT_TRUE(contains(tail, "\nauthorization: [redacted]\n")) << tail;
  const std::string receiptText = receipts[0].dump();
  EXPECT_FALSE(contains(receiptText, token));
  EXPECT_FALSE(contains(receiptText, basic));
  auto bundle = hub.storedObject("artifacts/job-c/result");
  ASSERT_TRUE(bundle);
  auto entries = testsupport::unzipEntries(*bundle);
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& [name, body] : entries) {
    EXPECT_FALSE(contains(body, token)) << name;
    EXPECT_FALSE(contains(body, basic)) << name;
  }
  EXPECT_TRUE(contains(entries["commands.log"], "Authorization: [redacted]")) << entries["commands.log"];
  EXPECT_EQ(stop().exitCode, 0);
}

TEST_F(NodeBinaryJobs, CapsuleClonesOverSshThroughGitsSshCommand) {
  // git@github.com:o/r.git goes to the ssh program git is given; this one records its call and
  // serves the request from a local bare repository.
  auto git = core::process::lookPath("git");
  ASSERT_TRUE(git) << git.error().text();
  auto runGit = [&](const std::string& cwd, std::vector<std::string> args) {
    core::process::Spec spec;
    spec.program = *git;
    spec.args = std::move(args);
    spec.dir = cwd;
    spec.combinedOutput = true;
    spec.extraEnv = {"GIT_CONFIG_NOSYSTEM=1", "HOME=" + dir.path(), "GIT_AUTHOR_NAME=Seed",
                     "GIT_AUTHOR_EMAIL=seed@example.invalid", "GIT_COMMITTER_NAME=Seed",
                     "GIT_COMMITTER_EMAIL=seed@example.invalid"};
    auto r = core::process::run(core::Context::background(), spec);
    ASSERT_TRUE(r && r->ok()) << (r ? r->output : r.error().text());
  };
  const std::string bare = dir.file("remotes/o/r.git"), seed = dir.file("seed");
  fs::create_directories(bare);
  runGit(bare, {"init", "-q", "--bare", "-b", "main"});
  runGit(dir.path(), {"clone", "-q", bare, seed});
  dir.write("seed/README.md", "served over ssh\n");
  runGit(seed, {"add", "-A"});
  runGit(seed, {"commit", "-q", "-m", "seed"});
  runGit(seed, {"push", "-q", "origin", "HEAD:refs/heads/main"});

  const std::string sshLog = dir.file("ssh.log");
  const std::string ssh = dir.write("fake-ssh",
                                    "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + sshLog +
                                        "'\nfor last; do :; done\ncd '" + dir.file("remotes") +
                                        "' && exec sh -c \"$last\"\n",
                                    0755);
  start({"GIT_SSH_COMMAND=" + ssh, "GIT_SSH_VARIANT=simple"});
  queueCapsule("job-s", {{"repo_url", "git@github.com:o/r.git"},
                         {"base_branch", "main"},
                         {"work_branch", "talmyr/e2e"},
                         {"commands", {"cat README.md"}}});
  auto receipts = receiptsFor("job-s", 60s);
  ASSERT_EQ(receipts.size(), 1u) << log();
  const auto& meta = receipts[0]["metadata"];
  EXPECT_EQ(meta["exit_code"], 0) << meta["stderr_tail"];
  EXPECT_TRUE(contains(meta["stderr_tail"].get<std::string>(), "$ /bin/sh -c cat README.md\nserved over ssh\n"))
      << meta["stderr_tail"];
  EXPECT_EQ(meta["repo_url"], "git@github.com:o/r.git");
  const auto calls = slurp(sshLog);
  EXPECT_TRUE(contains(calls, "git@github.com\n")) << calls;
  EXPECT_TRUE(contains(calls, "git-upload-pack 'o/r.git'\n")) << calls;
  EXPECT_EQ(stop().exitCode, 0);
}

TEST_F(NodeBinaryJobs, CapsuleCommandsLeaveNothingRunning) {
  // "sleep 300 &" in a command: gone once the job has reported.
  start({"E2E_MARKS=" + dir.path()});
  queueCapsule("job-b", {{"commands", {"sleep 300 & echo $! > \"$E2E_MARKS/bg.pid\"; echo started"}}});
  auto receipts = receiptsFor("job-b", 60s);
  ASSERT_EQ(receipts.size(), 1u) << log();
  EXPECT_EQ(receipts[0]["metadata"]["exit_code"], 0);
  const std::string pidText(core::text::trimSpace(slurp(dir.file("bg.pid"))));
  ASSERT_FALSE(pidText.empty());
  const pid_t bg = static_cast<pid_t>(std::stol(pidText));
  const bool gone = endsSoon(bg);
  if (!gone) ::kill(bg, SIGKILL);
  EXPECT_TRUE(gone) << "the background sleep " << bg << " outlived its command";
  EXPECT_EQ(stop().exitCode, 0);
}

namespace {

// A release on the fake hub: the signed checksum list (its signature wrapped over lines as
// base64 tools write it), the archive holding the given executable, and a heartbeat answer
// that announces v9.9.9. The node runs from a copy of the program that the update may replace.
class SelfUpdate : public NodeBinaryJobs {
 protected:
  void release(const std::string& executable) {
    keys = *core::crypto::generateKeyPair();
    archive = zipOf("talmyr-node", executable);
    list = "# release checksums\n" + core::crypto::sha256Hex(archive) + "  " + update::internal::archiveName() + "\n";
    auto sig = core::crypto::sign(keys.privateKey, core::crypto::asBytes(list));
    const std::string flat = core::crypto::base64Encode(core::crypto::ByteView(*sig));
    signature = flat.substr(0, 76) + "\n" + flat.substr(76) + "\n";
    hub.server().on("GET", std::string(update::internal::kChecksumsPath),
                    [this](const auto&) { return testsupport::Reply::text(200, list); });
    hub.server().on("GET", std::string(update::internal::kSignaturePath),
                    [this](const auto&) { return testsupport::Reply::text(200, signature); });
    hub.server().on("GET", update::internal::archiveUrl(""), [this](const auto&) {
      testsupport::Reply r = testsupport::Reply::text(200, archive);
      return r;
    });
    hub.setAnswer("/api/v1/node/heartbeat", 200, {{"latest_version", "v9.9.9"}});
    installed = dir.file("install/talmyr-node");
    fs::create_directories(dir.file("install"));
    fs::copy_file(nodeProgramPath(), installed);
    fs::permissions(installed, fs::perms(0755));
    original = core::crypto::sha256Hex(slurp(installed));
  }
  void startInstalled() {
    start({"TLM_UPDATE_PUBKEY_B64=" + core::crypto::base64Encode(core::crypto::ByteView(keys.publicKey))}, installed);
  }

  core::crypto::KeyPair keys;
  std::string archive, list, signature, installed, original;
};

}  // namespace

TEST_F(SelfUpdate, WrappedSignatureIsAppliedAndThePreviousBuildKept) {
  const std::string next = "#!/bin/sh\necho 'talmyr-node v9.9.9'\n";
  release(next);
  startInstalled();
  auto outcome = waitForExit(90s);
  EXPECT_EQ(outcome.exitCode, 1) << log();
  EXPECT_TRUE(contains(log(), "\"msg\":\"exiting for Windows service recovery restart\"")) << log();
  EXPECT_EQ(slurp(installed), next);
  EXPECT_EQ(core::crypto::sha256Hex(slurp(installed + ".previous")), original);
  EXPECT_EQ(hub.server().requests("/api/v1/downloads/checksums.sig").size(), 1u);
}

TEST_F(SelfUpdate, BrokenStagedExecutableIsRefusedAndTheNodeRunsOn) {
  release(std::string("\x7f" "ELF but not really\x01\x02\x03"));
  startInstalled();
  ASSERT_TRUE(waitForLog("\"msg\":\"auto-update failed\"", 90s)) << log();
  EXPECT_TRUE(contains(log(), "check staged executable: ")) << log();
  EXPECT_FALSE(proc->done()) << "the node keeps running on its current build";
  EXPECT_EQ(core::crypto::sha256Hex(slurp(installed)), original);
  EXPECT_FALSE(fs::exists(installed + ".previous"));
  EXPECT_EQ(stop().exitCode, 0);
}


TEST_F(NodeBinaryJobs, OperatorAPIShowsRegistrationAndJobs) {
  const int port = testsupport::freeLoopbackPort();
  start({"TLM_UI_PORT=" + std::to_string(port)});
  ASSERT_TRUE(waitForLog("operator API listening", 30s)) << log();
  httplib::Client api("127.0.0.1", port);
  api.set_read_timeout(10, 0);
  // Registered once the hub has answered the registration.
  json status;
  for (int i = 0; i < 300; ++i) {
    auto r = api.Get("/api/v1/operator/status");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    status = json::parse(r->body);
    if (status["registered"] == true) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status["registered"], true) << status.dump();
  EXPECT_EQ(status["hub_url"], hub.baseUrl());
  EXPECT_EQ(status["runtime"]["local_api_url"], "http://127.0.0.1:" + std::to_string(port));

  hub.queueWork({{"job_id", "job-api"}, {"image", "registry.example/job:1"}, {"spec_json", R"({"task":"x"})"}});
  ASSERT_EQ(receiptsFor("job-api", 30s).size(), 1u) << log();
  json jobs;
  for (int i = 0; i < 300; ++i) {
    auto r = api.Get("/api/v1/operator/jobs");
    ASSERT_TRUE(r) << log();
    jobs = json::parse(r->body);
    if (!jobs["jobs"].empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(jobs["jobs"].size(), 1u) << jobs.dump();
  EXPECT_EQ(jobs["jobs"][0]["job_id"], "job-api");
  EXPECT_EQ(jobs["jobs"][0]["status"], "completed");
  // The node's own log lines reach the logs route.
  auto logsAnswer = api.Get("/api/v1/operator/logs?limit=1000");
  ASSERT_TRUE(logsAnswer) << log();
  auto logs = json::parse(logsAnswer->body);
  EXPECT_TRUE(contains(logs["lines"].dump(), "operator API listening")) << logs.dump();
  EXPECT_EQ(stop().exitCode, 0);
}

TEST_F(NodeBinaryJobs, ModelBenchSelfTestIsAnsweredByTheRunningNode) {
  TALMYR_REQUIRE_LLAMA(tools);
  // The node's own inference server: the real llama-server already in its data folder and the
  // tiny model under the file name of the default catalog model.
  fs::create_directories(dir.file("data/bin"));
  fs::copy_file(tools.server, dir.file("data/bin/llama-server"));
  auto model = testsupport::copyModel(tools, "tiny.gguf", dir.file("data/models"), "Llama-3.2-3B-Instruct-Q4_K_M.gguf");
  ASSERT_TRUE(model) << model.error().text();
  const int port = testsupport::freeLoopbackPort();
  start({"TLM_UI_PORT=" + std::to_string(port),
         "TLM_INFERENCE_PORT=" + std::to_string(testsupport::freeLoopbackPort()), "TLM_INFERENCE_THREADS=1",
         "TLM_CTX_SIZE=512", "LLAMA_ARG_THREADS=1"});
  ASSERT_TRUE(waitForLog("operator API listening", 30s)) << log();
  ASSERT_TRUE(waitForLog("llama-server is healthy", 90s)) << log();

  // The command as an operator runs it beside the node: its own home, the node's port.
  auto selfTest = [&](std::vector<std::string> args) {
    core::process::Spec spec;
    spec.program = nodeProgramPath();
    spec.args = {"modelbench-selftest"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = std::vector<std::string>{
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + dir.file("operator"), "TLM_KEY_PATH=" + dir.file("operator/node-key"),
        "TLM_UI_PORT=" + std::to_string(port)};
    spec.out = core::process::Sink::capture();
    spec.err = core::process::Sink::capture();
    spec.timeLimit = 90s;
    auto outcome = core::process::run(core::Context::background(), spec);
    EXPECT_TRUE(outcome) << outcome.error().text();
    return outcome ? *outcome : core::process::Outcome{};
  };
  auto run = selfTest({"-json", "-tokens", "4"});
  ASSERT_EQ(run.exitCode, 0) << run.errorOutput << run.output << log();
  // Measured on the node's server: only the node's answer can say so (the command's own
  // process has no inference manager), and the command accepted it as a valid result.
  auto result = json::parse(run.output);
  EXPECT_EQ(result["proof_status"], "native_model_measured") << run.output;
  EXPECT_EQ(result["model_id"], "talmyr-llama-3.2-3b");
  EXPECT_EQ(result["runtime_info"]["native_inference_ready"], true);
  EXPECT_EQ(result["runtime_info"]["os"], "linux");
  EXPECT_EQ(result["metrics"]["tokens_generated"], 4);
  EXPECT_EQ(result["output_hash"].get<std::string>().size(), std::string("sha256:").size() + 64) << run.output;

  auto text = selfTest({"-tokens", "2"});
  EXPECT_EQ(text.exitCode, 0) << text.errorOutput;
  EXPECT_TRUE(contains(text.output, "ok: true\nproof_status: native_model_measured\n")) << text.output;
  EXPECT_EQ(stop().exitCode, 0);
}
