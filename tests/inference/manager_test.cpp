// The inference manager's supervision with the fake llama-server program in its "bin"
// folder: how it launches the server, when a model switch counts as done, downloads of
// catalog and custom models, relaunches, start-up failures and the GPU smoke test.
#include <signal.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "inference/jobs.h"
#include "inference_fixture.h"
#include "platform/platform.h"
#include "support/fake_llama.h"
#include "support/llama_env.h"
#include "support/silent_listener.h"
#include "support/test_server.h"

namespace talmyr::inference::test {
namespace {

using nlohmann::json;
using testsupport::FakeLlamaControl;
using testsupport::FakeLlamaRecord;
using testsupport::FakeLlamaScript;
using testsupport::Gate;
using testsupport::Reply;
using testsupport::TestServer;

// Answers the model hub's URLs from a script and sends everything else on to the real client.
class ModelHubTransport final : public core::http::Transport {
 public:
  // Answers for one URL, in order; the last repeats.
  void answer(std::string url, std::vector<std::pair<int, std::string>> replies) {
    std::lock_guard lk(mu_);
    replies_[std::move(url)] = std::move(replies);
  }
  std::vector<core::http::Request> hubRequests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

  // Called with each model-hub request before it is answered.
  std::function<void(const core::http::Request&)> onRequest;

  core::Result<core::http::Response> send(const core::Context& ctx, const core::http::Request& req) override {
    if (!isHuggingFaceURL(req.url)) return core::http::sharedClient().send(ctx, req);
    if (onRequest) onRequest(req);
    std::pair<int, std::string> reply{404, "not found"};
    {
      std::lock_guard lk(mu_);
      seen_.push_back(req);
      auto& list = replies_[req.url];
      if (!list.empty()) {
        reply = list.front();
        if (list.size() > 1) list.erase(list.begin());
      }
    }
    core::http::Response resp;
    resp.status = reply.first;
    if (req.sink) {
      if (auto err = req.sink(resp, reply.second)) return core::fail(*err);
    } else {
      resp.body = reply.second;
    }
    return resp;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::pair<int, std::string>>> replies_;
  std::vector<core::http::Request> seen_;
};

class ManagerTest : public InferenceTest {
 protected:
  void SetUp() override {
    InferenceTest::SetUp();
    port = std::to_string(testsupport::freeLoopbackPort());
  }

  // The fake program as "<data>/bin/llama-server", and GGUF stubs for the catalog files named.
  void install(FakeLlamaScript script, std::vector<std::string> modelKeys = {std::string(DefaultModelKey)}) {
    auto in = testsupport::installFakeLlamaServer(bin(), std::move(script));
    ASSERT_TRUE(in) << in.error().text();
    fakeInstall = *in;
    ASSERT_FALSE(core::fs::mkdirAll(models(), 0755));
    for (const auto& key : modelKeys) ASSERT_TRUE(testsupport::writeFakeGguf(modelPath(key)));
  }
  std::string modelPath(std::string_view key) const { return core::fs::joinPath(models(), findModel(key)->FileName); }

  std::map<std::string, std::string, std::less<>> settings() const { return {{"TLM_INFERENCE_PORT", port}}; }
  FakeLlamaRecord record() const { return testsupport::readFakeLlamaRecord(fakeInstall.record); }
  FakeLlamaControl control() const { return FakeLlamaControl("http://127.0.0.1:" + port); }
  std::vector<std::string> launchedModels() const {
    std::vector<std::string> out;
    for (const auto& l : record().launches) out.push_back(l.option("--model").value_or(""));
    return out;
  }

  // makeManager's manager, on a machine with an AMD GPU (a device file in its data folder),
  // running its smoke test's server on smokePort.
  void makeGpuManager(std::map<std::string, std::string, std::less<>> env, const std::string& smokePort) {
    const std::string device = core::fs::joinPath(dir(), "kfd");
    std::ofstream(device) << "";
    makeManager(std::move(env), std::nullopt, device, smokePort);
  }

  std::string port;
  testsupport::FakeLlamaInstall fakeInstall;
};

TEST_F(ManagerTest, LaunchesWithItsSettingsAtLowPriorityAndServesOnThePortItNames) {
  install({});
  auto env = settings();
  env.insert({{"TLM_INFERENCE_THREADS", "3"}, {"TLM_GPU_LAYERS", "7"}, {"TLM_CTX_SIZE", "2048"}});
  makeManager(env, std::vector<std::string>{"PATH=/usr/bin:/bin", "LD_LIBRARY_PATH=/opt/lib", "LLAMA_ARG_THREADS=1"});
  testsupport::LogCapture logs;
  startManager();
  ASSERT_TRUE(waitHealthy()) << core::textOf(startResult);
  EXPECT_EQ(manager->ServerURL(), "http://127.0.0.1:" + port);

  auto launches = record().launches;
  ASSERT_EQ(launches.size(), 1u);
  const auto& l = launches[0];
  EXPECT_EQ(l.argv, (std::vector<std::string>{manager->serverPath(), "--model", modelPath(DefaultModelKey), "--port",
                                              port, "--host", "127.0.0.1", "--threads", "3", "--ctx-size", "2048",
                                              "--log-disable", "--n-gpu-layers", "7"}));
  EXPECT_EQ(l.nice, ServerNice);
  EXPECT_EQ(l.envValue("PATH"), bin() + ":/usr/bin:/bin");
  EXPECT_EQ(l.envValue("LD_LIBRARY_PATH"), bin() + ":/opt/lib");
  EXPECT_EQ(l.envValue("LLAMA_ARG_THREADS"), "1");  // the rest of the given environment
  EXPECT_TRUE(fs::exists(manager->logPath()));

  auto launched = logs.withMessage("launching llama-server (native)");
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].attr("os"), platform::osName());
  EXPECT_EQ(launched[0].attr("arch"), platform::archName());

  // The health poller and a job find the server on that port.
  auto asked = control().requests("/health");
  ASSERT_TRUE(asked);
  EXPECT_FALSE(asked->empty());
  auto r = manager->RunStreamingJob(core::Context::background(), core::Context::background(), *client, "job-p",
                                    R"({"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(r) << r.error().text();
  auto chats = control().requests("/v1/chat/completions");
  ASSERT_TRUE(chats);
  ASSERT_EQ(chats->size(), 1u);
  EXPECT_EQ(chats->at(0).json()["max_tokens"], DefaultMaxTokens);
}

// Whoever acts on "llama-server is healthy" (an operator, a test driving the node) finds the
// manager healthy already: a job sent at that line is not turned away as "not healthy".
TEST_F(ManagerTest, TheHealthyLineComesOnceTheManagerIsHealthy) {
  install({});
  makeManager(settings());
  struct Watch final : core::log::Handler {
    explicit Watch(const Manager& m) : mgr(m) {}
    bool enabled(core::log::Level) const override { return true; }
    void handle(core::log::Level, std::string_view msg, const std::vector<core::log::Attr>&) override {
      if (msg == "llama-server is healthy") healthyAtLine.push_back(mgr.Healthy());
    }
    const Manager& mgr;
    std::vector<bool> healthyAtLine;  // written by the health poller only, read once it is stopped
  };
  auto watch = std::make_shared<Watch>(*manager);
  auto previous = core::log::defaultHandler();
  core::log::setDefault(watch);
  startManager();
  const bool healthy = waitHealthy();
  stopManager();
  core::log::setDefault(previous);
  ASSERT_TRUE(healthy) << core::textOf(startResult);
  EXPECT_EQ(watch->healthyAtLine, std::vector<bool>{true});
}

// A switch is done only when a server launched for it answers healthy: the replaced server's
// verdict, given before the switch, does not count.
TEST_F(ManagerTest, SwitchWaitsForAHealthyServerOfItsOwnModel) {
  FakeLlamaScript script;
  script.loadingGate = "ready";  // every new server loads until the test opens its gate
  install(script, {std::string(DefaultModelKey), "tinyllama"});
  makeManager(settings());
  startManager();
  ASSERT_TRUE(eventually([&] { return record().launches.size() == 1 && control().openGate("ready").has_value(); }));
  ASSERT_TRUE(waitHealthy());

  std::atomic<bool> switched{false};
  core::Result<void> result;
  std::thread job([&] {
    result = manager->EnsureModel(core::Context::background(), "tinyllama");
    switched = true;
  });
  // The new server is up and polled several times while it still loads.
  ASSERT_TRUE(eventually([&] { return record().launches.size() == 2; }));
  ASSERT_TRUE(eventually([&] { return control().waitForRequests("/health", 3, std::chrono::milliseconds(200)).has_value(); }));
  EXPECT_FALSE(switched.load());
  EXPECT_EQ(manager->ModelName(), "tinyllama");
  ASSERT_TRUE(control().openGate("ready"));
  job.join();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(manager->Healthy());
  EXPECT_EQ(launchedModels(), (std::vector<std::string>{modelPath(DefaultModelKey), modelPath("tinyllama")}));
}

// A switch that comes while a pass downloads another model: the pass launches the newest
// model, never the one it was downloading for.
TEST_F(ManagerTest, SwitchDuringADownloadLaunchesTheNewestModel) {
  install({}, {std::string(DefaultModelKey), "tinyllama"});
  TestServer hubFiles;
  Gate release;
  hubFiles.on("GET", "/api/v1/node/models/gemma-3-27b-it/download", [&](const testsupport::RecordedRequest&) {
    release.wait();
    return Reply{200, std::string("GGUF\x03\0\0\0", 8), "application/octet-stream", {}};
  });
  ASSERT_TRUE(hubFiles.start());
  makeManager(settings());
  manager->SetHubAuth(hubFiles.baseUrl(), [](std::int64_t) -> core::Result<std::string> { return std::string("tok"); });
  startManager();
  ASSERT_TRUE(waitHealthy());

  auto [gemmaCtx, cancelGemma] = core::withCancel(core::Context::background());
  core::Result<void> gemma;
  std::thread first([&, ctx = gemmaCtx] { gemma = manager->EnsureModel(ctx, "gemma-3-27b-it"); });
  ASSERT_TRUE(hubFiles.waitForRequests(1, kBound));
  EXPECT_EQ(hubFiles.requests().at(0).header("X-Node-Token"), "tok");

  core::Result<void> tiny;
  std::thread second([&] { tiny = manager->EnsureModel(core::Context::background(), "tinyllama"); });
  ASSERT_TRUE(eventually([&] { return manager->ModelName() == "tinyllama"; }));
  release.open();
  second.join();
  ASSERT_TRUE(tiny) << tiny.error().text();
  EXPECT_EQ(manager->ModelName(), "tinyllama");
  EXPECT_EQ(launchedModels(), (std::vector<std::string>{modelPath(DefaultModelKey), modelPath("tinyllama")}));

  cancelGemma();
  first.join();
  ASSERT_FALSE(gemma);
  EXPECT_TRUE(core::is(gemma.error(), core::errCanceled));
  hubFiles.stop();
}

TEST_F(ManagerTest, CustomModelsGetTheirOwnCheckedFilesAndFallBackWhenDeleted) {
  install({});
  TestServer files;
  files.on("GET", "/a.gguf", [](const testsupport::RecordedRequest&) { return Reply::text(200, "GGUF-a"); });
  files.on("GET", "/b.gguf", [](const testsupport::RecordedRequest&) { return Reply::text(200, "GGUF-b"); });
  files.on("GET", "/bad.gguf", [](const testsupport::RecordedRequest&) { return Reply::text(200, "NOTGGUF"); });
  ASSERT_TRUE(files.start());
  // The files come from a loopback server, which a job's URL may name only with the switch on.
  auto env = settings();
  env["TLM_ALLOW_LOOPBACK_DOWNLOADS"] = "1";
  makeManager(env);
  startManager();
  ASSERT_TRUE(waitHealthy());
  const auto ctx = core::Context::background();
  const std::string urlA = files.baseUrl() + "/a.gguf";
  const std::string nameA = "org_My_model-" + core::crypto::sha256Hex(urlA).substr(0, 16) + ".gguf";

  // A name with separators and a drive colon becomes one file name in the models folder.
  auto r = manager->EnsureCustomModel(ctx, "org/My:model", urlA);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(manager->ModelName(), nameA);
  EXPECT_EQ(launchedModels().back(), core::fs::joinPath(models(), nameA));
  EXPECT_EQ(slurp(core::fs::joinPath(models(), nameA)), "GGUF-a");

  // The same URL again: no download, no switch. Another URL: a file of its own.
  ASSERT_TRUE(manager->EnsureCustomModel(ctx, "org/My:model", urlA));
  EXPECT_EQ(files.requests("/a.gguf").size(), 1u);
  ASSERT_TRUE(manager->EnsureCustomModel(ctx, "org/My:model", files.baseUrl() + "/b.gguf"));
  EXPECT_TRUE(fs::exists(core::fs::joinPath(models(), nameA)));
  EXPECT_EQ(manager->ModelName().substr(0, 13), "org_My_model-");
  EXPECT_NE(manager->ModelName(), nameA);

  // A chat job's receipt names the custom file.
  const std::string spec = json{{"task", "custom_inference"},
                                {"model_name", " org/My:model "},
                                {"model_url", files.baseUrl() + "/b.gguf"},
                                {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}
                               .dump();
  r = manager->RunStreamingJob(ctx, ctx, *client, "job-custom", spec);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(hub.requests("/api/v1/node/receipt").at(0).json["metadata"]["model"], manager->ModelName());

  // A file that is not GGUF never takes its name.
  const std::string active = manager->ModelName();
  r = manager->EnsureCustomModel(ctx, "bad", files.baseUrl() + "/bad.gguf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid custom model file: invalid GGUF file: magic bytes 4e4f5447");
  for (const auto& e : fs::directory_iterator(models())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("bad-")) << e.path();
  }
  EXPECT_EQ(manager->ModelName(), active);

  // The active file goes away and its server ends: the default model is served, and named.
  fs::remove(core::fs::joinPath(models(), active));
  const auto before = record().launches.size();
  ASSERT_EQ(::kill(record().launches.back().pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return record().launches.size() > before && manager->Healthy(); }));
  EXPECT_EQ(launchedModels().back(), modelPath(DefaultModelKey));
  EXPECT_EQ(manager->ModelName(), DefaultModelKey);
  files.stop();
}

TEST_F(ManagerTest, CatalogModelIsDownloadedAgainAfterAFailure) {
  install({}, {});
  ModelHubTransport modelHub;
  const ModelConfig& entry = *findModel(DefaultModelKey);
  modelHub.answer(entry.URL, {{503, "busy"}, {200, std::string("GGUF\x03\0\0\0", 8)}});
  transport = &modelHub;
  auto env = settings();
  env.insert({"HF_TOKEN", "hf_secret"});
  makeManager(env);
  testsupport::LogCapture logs;
  startManager();
  ASSERT_TRUE(waitHealthy()) << core::textOf(startResult);
  ASSERT_EQ(logs.withMessage("failed to download model").size(), 1u);
  EXPECT_EQ(logs.withMessage("failed to download model")[0].attr("error"),
            "download " + entry.URL + ": HTTP 503");
  ASSERT_EQ(modelHub.hubRequests().size(), 2u);
  EXPECT_EQ(core::http::findHeader(modelHub.hubRequests()[1].headers, "Authorization"), "Bearer hf_secret");
  EXPECT_EQ(launchedModels(), (std::vector<std::string>{modelPath(DefaultModelKey)}));
}

// A catalog file is checked like a custom one before it takes its name: a page of HTML in its
// place is never kept (under either name) nor launched; the next good answer is.
TEST_F(ManagerTest, CatalogFileIsCheckedBeforeItTakesItsName) {
  install({}, {});
  ModelHubTransport modelHub;
  const ModelConfig& entry = *findModel(DefaultModelKey);
  const std::string gguf("GGUF\x03\0\0\0", 8);
  modelHub.answer(entry.URL, {{200, "<!DOCTYPE html><html><body>Sign in</body></html>"}, {200, gguf}});
  std::mutex mu;
  std::vector<bool> filesBefore;  // at each request: whether anything was under either name
  modelHub.onRequest = [&](const core::http::Request&) {
    std::lock_guard lk(mu);
    filesBefore.push_back(fs::exists(modelPath(DefaultModelKey)) || fs::exists(modelPath(DefaultModelKey) + ".tmp"));
  };
  transport = &modelHub;
  makeManager(settings());
  testsupport::LogCapture logs;
  startManager();
  ASSERT_TRUE(waitHealthy()) << core::textOf(startResult);
  auto failures = logs.withMessage("failed to download model");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].attr("error"), "invalid model file: invalid GGUF file: magic bytes 3c21444f");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(filesBefore, (std::vector<bool>{false, false}));
  }
  EXPECT_EQ(launchedModels(), (std::vector<std::string>{modelPath(DefaultModelKey)}));
  EXPECT_EQ(slurp(modelPath(DefaultModelKey)), gguf);
  EXPECT_FALSE(fs::exists(modelPath(DefaultModelKey) + ".tmp"));
}

// Nothing is launched where another server answers: llama-server would bind beside it and the
// two would share the requests out. Once the port is free, the next pass launches.
TEST_F(ManagerTest, NeverLaunchesWhereAnotherServerAnswers) {
  install({});
  TestServer squatter;
  ASSERT_TRUE(squatter.start());
  port = std::to_string(squatter.port());
  makeManager(settings());
  testsupport::LogCapture logs;
  startManager();
  ASSERT_TRUE(eventually([&] { return logs.withMessage("llama-server exited").size() >= 2; }));
  for (const auto& e : logs.withMessage("llama-server exited")) {
    EXPECT_EQ(e.attr("error"),
              "start llama-server: port " + port + " on 127.0.0.1 is already in use: another server answers there");
  }
  EXPECT_TRUE(record().launches.empty());
  EXPECT_FALSE(manager->Healthy());

  squatter.stop();
  ASSERT_TRUE(waitHealthy());
  EXPECT_EQ(launchedModels(), (std::vector<std::string>{modelPath(DefaultModelKey)}));
}

// A switch that fails returns the manager to the model it served before: when the new model
// cannot be fetched, or when the job ends before its server is healthy. A later switch wins
// over an earlier one's failure.
TEST_F(ManagerTest, AFailedSwitchReturnsToTheModelServedBefore) {
  FakeLlamaScript script;
  script.loadingGate = "ready";  // every new server loads until the test opens its gate
  const std::string embed(DefaultEmbeddingModelKey);
  install(script, {std::string(DefaultModelKey), "tinyllama", embed});
  ModelHubTransport modelHub;  // 404 for every model-hub file: phi-4's cannot be had
  transport = &modelHub;
  makeManager(settings());
  startManager();
  // Opens the gate of the n-th launch and waits until it serves.
  auto serves = [&](std::size_t n) {
    return eventually([&] { return record().launches.size() == n && control().openGate("ready").has_value(); }) &&
           waitHealthy();
  };
  ASSERT_TRUE(serves(1));

  // The model cannot be fetched: the switch fails with the download's error, and the default
  // model is launched again at once.
  auto r = manager->EnsureModel(core::Context::background(), "phi-4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "download " + findModel("phi-4")->URL + ": HTTP 404");
  EXPECT_EQ(manager->ModelName(), DefaultModelKey);
  ASSERT_TRUE(serves(2));
  EXPECT_FALSE(fs::exists(modelPath("phi-4")));

  // The job ends while the new model still loads.
  {
    auto [jobCtx, endJob] = core::withCancel(core::Context::background());
    std::thread job([&, ctx = jobCtx] { r = manager->EnsureModel(ctx, "tinyllama"); });
    ASSERT_TRUE(eventually([&] { return record().launches.size() == 3; }));
    endJob();
    job.join();
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), core::errCanceled)) << r.error().text();
  EXPECT_EQ(manager->ModelName(), DefaultModelKey);
  ASSERT_TRUE(serves(4));
  EXPECT_TRUE(manager->EnsureModel(core::Context::background(), DefaultModelKey));

  // A second switch comes while the first waits; the first one's end leaves it in force.
  {
    auto [firstCtx, endFirst] = core::withCancel(core::Context::background());
    core::Result<void> first, second;
    std::thread a([&, ctx = firstCtx] { first = manager->EnsureModel(ctx, "tinyllama"); });
    ASSERT_TRUE(eventually([&] { return record().launches.size() == 5; }));
    std::thread b([&] { second = manager->EnsureModel(core::Context::background(), embed); });
    ASSERT_TRUE(eventually([&] { return record().launches.size() == 6; }));
    endFirst();
    a.join();
    EXPECT_FALSE(first);
    EXPECT_EQ(manager->ModelName(), embed);
    ASSERT_TRUE(eventually([&] { return control().openGate("ready").has_value(); }));
    b.join();
    ASSERT_TRUE(second) << second.error().text();
  }
  EXPECT_EQ(manager->ModelName(), embed);
  EXPECT_TRUE(manager->Healthy());
  EXPECT_EQ(launchedModels(),
            (std::vector<std::string>{modelPath(DefaultModelKey), modelPath(DefaultModelKey), modelPath("tinyllama"),
                                      modelPath(DefaultModelKey), modelPath("tinyllama"), modelPath(embed)}));
}

TEST_F(ManagerTest, ServerThatEndsIsLaunchedAgainAndOneThatNeverLoadsStaysUnhealthy) {
  FakeLlamaScript exits;
  exits.exitAfterRequests = 1;  // exits with status 0 after its first answer
  install(exits);
  makeManager(settings());
  testsupport::LogCapture logs;
  startManager();
  ASSERT_TRUE(eventually([&] { return record().launches.size() >= 3; }));
  EXPECT_FALSE(logs.withMessage("restarting llama-server").empty());
  EXPECT_TRUE(logs.withMessage("llama-server process exited with error").empty());
  stopManager();

  freshDataDir();
  FakeLlamaScript stalls;
  stalls.loading = -1;
  install(stalls);
  timeFactor = 600;  // the 120 s start-up limit passes in a fraction of a second
  makeManager(settings());
  startReturned = false;
  startManager();
  ASSERT_TRUE(eventually([&] { return !logs.withMessage("llama-server failed to become healthy within timeout").empty(); }));
  EXPECT_FALSE(manager->Healthy());
}

TEST_F(ManagerTest, StartFailuresEndStartAndLeaveItUnhealthy) {
  TestServer files;
  files.on("GET", "/missing.tar.gz", [](const testsupport::RecordedRequest&) { return Reply::text(404, "no"); });
  const std::string archive = "not really an archive";
  files.on("GET", "/server.tar.gz", [&](const testsupport::RecordedRequest&) { return Reply::text(200, archive); });
  ASSERT_TRUE(files.start());
  struct Case {
    const char* name;
    std::string url;
    std::string digest;
    std::string error;
  };
  const Case cases[] = {
      {"archive missing", files.baseUrl() + "/missing.tar.gz?sig=1", std::string(64, 'a'),
       "download llama-server: download " + files.baseUrl() + "/missing.tar.gz?...: HTTP 404"},
      {"no digest set", files.baseUrl() + "/server.tar.gz?sig=1", "",
       "download llama-server: llama-server archive sha256 not set: expected digest is empty, refusing " +
           files.baseUrl() + "/server.tar.gz?..."},
      {"digest mismatch", files.baseUrl() + "/server.tar.gz", std::string(64, 'b'),
       "download llama-server: llama-server archive sha256 mismatch: expected \"" + std::string(64, 'b') +
           "\", got " + core::crypto::sha256Hex(archive)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeManager({{"TLM_SERVER_URL", c.url}, {"TLM_SERVER_SHA256", c.digest}});
    manager->Stop();  // before any launch: only clears the flag
    auto err = manager->Start(core::Context::background());
    EXPECT_EQ(err.text(), c.error);
    EXPECT_FALSE(manager->Healthy());
    EXPECT_FALSE(fs::exists(manager->serverPath()));
  }

  // A data folder that is a file.
  const std::string file = core::fs::joinPath(dir(), "plain-file");
  std::ofstream(file) << "x";
  Manager blocked(file, {.ambient = core::Ambient().withEnv(core::mapGetenv({}))});
  EXPECT_TRUE(blocked.Start(core::Context::background()).text().starts_with("create bin dir: mkdir "));

  // Nothing launched: a switch waits its 300 polls out.
  timeFactor = 600;
  makeManager({});
  auto r = manager->EnsureModel(core::Context::background(), "tinyllama");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "timeout waiting for tinyllama to start");
  files.stop();
}

TEST_F(ManagerTest, GpuSmokeTestRunsBeforeTheFirstLaunchAndNeverStopsStart) {
  install({}, {std::string(DefaultModelKey), "tinyllama"});
  const std::string smokePort = std::to_string(testsupport::freeLoopbackPort());
  makeGpuManager({{"TLM_INFERENCE_PORT", port}, {"HSA_OVERRIDE_GFX_VERSION", "10.3.0"}}, smokePort);
  testsupport::LogCapture logs;
  startManager();
  ASSERT_TRUE(waitHealthy()) << core::textOf(startResult);
  EXPECT_EQ(logs.withMessage("AMD GPU smoke test PASSED — ROCm inference is operational").size(), 1u);
  auto launches = record().launches;
  ASSERT_GE(launches.size(), 2u);
  const auto& smoke = launches[0];
  EXPECT_EQ(smoke.option("--model"), modelPath("tinyllama"));
  EXPECT_EQ(smoke.option("--port"), smokePort);
  EXPECT_EQ(smoke.option("--threads"), "2");
  EXPECT_EQ(smoke.option("--ctx-size"), "512");
  EXPECT_EQ(smoke.envValue("CUDA_VISIBLE_DEVICES"), "0");
  EXPECT_EQ(smoke.envValue("HSA_OVERRIDE_GFX_VERSION"), "10.3.0");
  EXPECT_EQ(launches[1].option("--model"), modelPath(DefaultModelKey));
  stopManager();

  // A server that cannot start fails the smoke test; the start-up goes on.
  freshDataDir();
  FakeLlamaScript aborts;
  aborts.atStart = testsupport::FakeLlamaStop::Abort;
  install(aborts, {std::string(DefaultModelKey), "tinyllama"});
  makeGpuManager(settings(), smokePort);
  startManager();
  ASSERT_TRUE(eventually([&] { return !logs.withMessage("AMD GPU smoke test FAILED — GPU inference may not work").empty(); }));
  auto failed = logs.withMessage("AMD GPU smoke test FAILED — GPU inference may not work")[0];
  EXPECT_EQ(failed.attr("hint"), "check ROCm version and gfx architecture compatibility");
  ASSERT_TRUE(eventually([&] { return !logs.withMessage("starting llama-server").empty(); }));
}

// The smoke test's server is never launched beside something that holds its port: the test is
// skipped with one warning that says why, neither passes nor fails, and the start-up goes on.
TEST_F(ManagerTest, GpuSmokeTestStepsAsideWhileItsPortIsInUse) {
  install({}, {std::string(DefaultModelKey), "tinyllama"});
  auto listener = testsupport::SilentListener::open("127.0.0.1");
  ASSERT_TRUE(listener) << listener.error().text();
  const std::string smokePort = std::to_string(listener->port());
  makeGpuManager(settings(), smokePort);
  testsupport::LogCapture logs;
  startManager();
  ASSERT_TRUE(waitHealthy()) << core::textOf(startResult);

  const auto launches = record().launches;
  EXPECT_EQ(launches.size(), 1u);
  for (const auto& l : launches) {
    EXPECT_EQ(l.option("--port"), port);
    EXPECT_EQ(l.option("--model"), modelPath(DefaultModelKey));
  }
  EXPECT_EQ(listener->connections(), 1);  // the port check's, and nothing else
  EXPECT_TRUE(logs.withMessage("AMD GPU smoke test PASSED — ROCm inference is operational").empty());
  EXPECT_TRUE(logs.withMessage("AMD GPU smoke test FAILED — GPU inference may not work").empty());
  const auto skipped = logs.withMessage("AMD GPU smoke test skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, core::log::Level::Warn);
  EXPECT_EQ(skipped[0].attr("reason"),
            "port " + smokePort + " on 127.0.0.1 is already in use: another server answers there");
}

}  // namespace
}  // namespace talmyr::inference::test
