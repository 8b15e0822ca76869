// The sidecar manager driving the real llama-server (launch, attach, model switch, stop) and
// the fake llama-server program (a server that fails at its start), and the version query of
// the runtime inventory on the real programs.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "core/http.h"
#include "support/fake_llama.h"
#include "support/launched_sidecar.h"
#include "support/llama_env.h"
#include "v7/llamacpp/internal.h"
#include "v7/llamacpp/manager.h"
#include "v7/runtimeinventory/internal.h"

using namespace talmyr;
using namespace talmyr::llamacpp;
using namespace std::chrono_literals;

namespace {

const core::Context kBgSidecar = core::Context::background();

// Waits until every launched server has been reaped by its own exit.
bool waitAllReaped(core::Duration within = 10s) {
  auto [ctx, cancel] = core::withTimeout(kBgSidecar, within);
  core::CancelGuard guard(cancel);
  while (launchedServerCount() > 0 && !ctx.done()) ctx.sleepFor(5ms);
  return launchedServerCount() == 0;
}

std::string servedModel(const std::string& base) {
  core::http::Request req;
  req.url = base + "/v1/models";
  auto resp = core::http::sharedClient().send(kBgSidecar, req);
  if (!resp) return resp.error().text();
  auto node = core::json::parse(resp->body);
  if (!node) return resp->body;
  const auto* data = node->find("data");
  if (data == nullptr || data->items.empty()) return resp->body;
  const auto* id = data->items[0].find("id");
  return id != nullptr ? id->text : resp->body;
}

class RealSidecar : public ::testing::Test {
 protected:
  void TearDown() override { StopLaunchedServers(10s); }
};

}  // namespace

TEST_F(RealSidecar, LaunchAttachSwitchModelAndStop) {
  TALMYR_REQUIRE_LLAMA(tools);
  auto tmp = core::fs::TempDir::make("talmyr-sidecar-real-");
  ASSERT_TRUE(tmp);
  auto tiny = testsupport::copyModel(tools, "tiny.gguf", tmp->path());
  auto tiny2 = testsupport::copyModel(tools, "tiny2.gguf", tmp->path());
  ASSERT_TRUE(tiny && tiny2);
  LlamaCppSidecarConfig cfg;
  cfg.Enabled = true;
  cfg.ServerPath = tools.server;
  cfg.ModelPath = *tiny;
  cfg.Port = testsupport::freeLoopbackPort();
  cfg.Threads = 1;
  ASSERT_GT(cfg.Port, 0);

  // Disabled: nothing is launched.
  auto off = cfg;
  off.Enabled = false;
  EXPECT_FALSE(NewManager(off)->Start(kBgSidecar).Running);
  EXPECT_EQ(launchedServerCount(), 0u);

  // Start launches and returns at once; Status turns healthy.
  auto first = NewManager(cfg);
  auto st = first->Start(kBgSidecar);
  EXPECT_TRUE(st.Running);
  EXPECT_GT(st.PID, 0);
  EXPECT_EQ(launchedServerCount(), 1u);
  st = testsupport::waitSidecarHealthy(*first);
  ASSERT_TRUE(st.Healthy) << st.LastError << "\n" << first->ServerOutput();
  EXPECT_EQ(st.Reason, "managed llama.cpp sidecar healthy");
  EXPECT_EQ(st.LastError, "");
  EXPECT_EQ(servedModel(st.BaseURL), *tiny);

  // A dropped manager's server keeps running; a later manager attaches to it.
  first.reset();
  auto second = NewManager(cfg);
  auto attached = second->Start(kBgSidecar);
  EXPECT_TRUE(attached.Attached);
  EXPECT_TRUE(attached.Healthy);
  EXPECT_EQ(attached.PID, 0);
  EXPECT_EQ(attached.Reason, "attached to healthy llama.cpp server");
  EXPECT_EQ(launchedServerCount(), 1u);

  // Detaching leaves the server alone.
  EXPECT_FALSE(second->Stop(kBgSidecar).Running);
  EXPECT_TRUE(second->Status(kBgSidecar).Attached);

  // The operator's shared sidecar: its own server, then a switch to the second model.
  StopLaunchedServers(10s);
  auto shared = NewManager(cfg);
  shared->Start(kBgSidecar);
  ASSERT_TRUE(testsupport::waitSidecarHealthy(*shared).Healthy);
  auto switched = shared->RestartWithModel(kBgSidecar, *tiny2);
  EXPECT_EQ(switched.ModelPath, *tiny2);
  EXPECT_FALSE(switched.Attached);  // never the dying old server
  switched = testsupport::waitSidecarHealthy(*shared);
  ASSERT_TRUE(switched.Healthy) << switched.LastError;
  EXPECT_EQ(servedModel(switched.BaseURL), *tiny2);
  EXPECT_EQ(launchedServerCount(), 1u);

  auto stopped = shared->Stop(kBgSidecar);
  EXPECT_FALSE(stopped.Running);
  EXPECT_EQ(stopped.LastError, "");
  EXPECT_TRUE(waitAllReaped());
  EXPECT_EQ(peekStatus(*shared).LastError, "");  // the exit of a stopped server is no failure
}

// A server that another program runs on the port is never used, however healthy: neither Start
// nor a restart with a model attaches to it or launches a second listener beside it (it stays
// as it is), while one this node launched (a dropped manager's) gives way.
TEST_F(RealSidecar, RestartWithAModelRunsItsOwnServerOnly) {
  TALMYR_REQUIRE_LLAMA(tools);
  auto tmp = core::fs::TempDir::make("talmyr-sidecar-real-");
  ASSERT_TRUE(tmp);
  auto tiny = testsupport::copyModel(tools, "tiny.gguf", tmp->path());
  auto tiny2 = testsupport::copyModel(tools, "tiny2.gguf", tmp->path());
  ASSERT_TRUE(tiny && tiny2);

  testsupport::RealLlamaServerOptions foreignOptions;
  foreignOptions.model = *tiny2;
  auto foreign = testsupport::RealLlamaServer::start(tools, foreignOptions);
  ASSERT_TRUE(foreign) << foreign.error().text();
  LlamaCppSidecarConfig cfg;
  cfg.Enabled = true;
  cfg.ServerPath = tools.server;
  cfg.ModelPath = *tiny;
  cfg.Port = foreign->port();
  cfg.Threads = 1;

  auto m = NewManager(cfg);
  auto served = m->ServedModels(kBgSidecar);
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_EQ(*served, std::vector<std::string>{*tiny2});
  const std::string inUse = "llama.cpp sidecar: port " + std::to_string(cfg.Port) +
                            " on 127.0.0.1 is already in use: a server this node did not launch answers there";
  for (auto st : {m->Start(kBgSidecar), m->Status(kBgSidecar), m->RestartWithModel(kBgSidecar, *tiny)}) {
    EXPECT_FALSE(st.Running);
    EXPECT_FALSE(st.Attached);
    EXPECT_FALSE(st.Healthy);
    EXPECT_EQ(st.Reason, inUse);
  }
  EXPECT_EQ(launchedServerCount(), 0u);
  EXPECT_EQ(servedModel(foreign->baseUrl()), *tiny2);
  EXPECT_EQ(::kill(foreign->pid(), 0), 0);  // untouched

  // Once the port is this node's own, a restart replaces the server there.
  ASSERT_TRUE(foreign->kill());
  {
    auto cfg2 = cfg;
    cfg2.ModelPath = *tiny2;
    auto dropped = NewManager(cfg2);
    dropped->Start(kBgSidecar);
    ASSERT_TRUE(testsupport::waitSidecarHealthy(*dropped).Healthy) << dropped->ServerOutput();
  }
  EXPECT_EQ(launchedServerCount(), 1u);
  auto st = m->RestartWithModel(kBgSidecar, *tiny);
  EXPECT_TRUE(st.Running);
  EXPECT_GT(st.PID, 0);
  st = testsupport::waitSidecarHealthy(*m);
  ASSERT_TRUE(st.Healthy) << st.LastError << "\n" << m->ServerOutput();
  EXPECT_EQ(servedModel(st.BaseURL), *tiny);
  EXPECT_EQ(launchedServerCount(), 1u);
}

TEST_F(RealSidecar, TwoConcurrentStartsLaunchOneServer) {
  TALMYR_REQUIRE_LLAMA(tools);
  LlamaCppSidecarConfig cfg;
  cfg.Enabled = true;
  cfg.ServerPath = tools.server;
  cfg.ModelPath = tools.model("tiny.gguf");
  cfg.Port = testsupport::freeLoopbackPort();
  cfg.Threads = 1;
  auto m = NewManager(cfg);
  std::thread a([&] { m->Start(kBgSidecar); });
  std::thread b([&] { m->Start(kBgSidecar); });
  a.join();
  b.join();
  EXPECT_EQ(launchedServerCount(), 1u);
  EXPECT_TRUE(testsupport::waitSidecarHealthy(*m).Healthy);
}

TEST_F(RealSidecar, AServerThatFailsAtItsStart) {
  auto tmp = core::fs::TempDir::make("talmyr-sidecar-fake-");
  ASSERT_TRUE(tmp);
  testsupport::FakeLlamaScript script;
  script.atStart = testsupport::FakeLlamaStop::Exit;
  script.startExitStatus = 1;
  auto fake = testsupport::installFakeLlamaServer(tmp->path(), script);
  ASSERT_TRUE(fake) << fake.error().text();
  auto model = testsupport::writeFakeGguf(tmp->path() + "/m.gguf");
  ASSERT_TRUE(model);
  LlamaCppSidecarConfig cfg;
  cfg.Enabled = true;
  cfg.ServerPath = fake->program;
  cfg.ModelPath = *model;
  cfg.Port = testsupport::freeLoopbackPort();
  auto m = NewManager(cfg);
  m->Start(kBgSidecar);
  ASSERT_TRUE(waitAllReaped());
  auto st = peekStatus(*m);
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.LastError, "exit status 1");
  EXPECT_EQ(st.Reason, "exit status 1");
  auto launches = testsupport::readFakeLlamaRecord(fake->record).launches;
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].option("--model"), *model);
  EXPECT_EQ(launches[0].option("--port"), std::to_string(cfg.Port));
  EXPECT_EQ(launches[0].option("--ctx-size"), "4096");
}

TEST(RuntimeVersion, RealPrograms) {
  TALMYR_REQUIRE_LLAMA(tools);
  auto server = runtimeinventory::versionCommand(tools.server, 10s);
  ASSERT_TRUE(server) << server.error().text();
  EXPECT_TRUE(server->starts_with("version: 4748 (c392e5094) built with")) << *server;
  EXPECT_LE(server->size(), 128u);
  // llama-bench knows no --version: its complaint (exit status 1) is still the answer.
  auto bench = runtimeinventory::versionCommand(tools.bench, 10s);
  ASSERT_TRUE(bench) << bench.error().text();
  EXPECT_TRUE(bench->starts_with("error: invalid parameter for argument: --version")) << *bench;
  EXPECT_EQ(bench->find('\n'), std::string::npos);
  EXPECT_FALSE(runtimeinventory::versionCommand(" ", 1s));
  EXPECT_FALSE(runtimeinventory::versionCommand(tools.dir + "/missing", 1s));

  // Detection over the tools' folder: the server's version, read once.
  runtimeinventory::CandidateBackendDetector d;
  d.LookPath = [](std::string_view) -> core::Result<std::string> { return core::fail(core::Error("not found")); };
  d.Getenv = core::mapGetenv({{"TLM_LLAMA_CPP_DIR", tools.dir}});
  d.UserHomeDir = []() -> core::Result<std::string> { return core::fail(core::Error("no home")); };
  auto c = runtimeinventory::DetectLlamaCPPBackendCandidate(d);
  EXPECT_EQ(c.BinaryPath, tools.cli);
  EXPECT_EQ(c.ServerBinaryPath, tools.server);
  EXPECT_EQ(c.Version, *server);
}
