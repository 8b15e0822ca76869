// The operator API's benchmark routes with time-outs of any size: a request runs under a
// deadline that saturates instead of wrapping into the past and failing it at once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/fs.h"
#include "node/console/api.h"
#include "node/loop_test_util.h"
#include "support/fake_hub.h"
#include "support/launched_sidecar.h"

using namespace talmyr;
using namespace talmyr::node;

namespace {

// Time-outs in milliseconds, each large enough that adding it to the current time in int64_t
// arithmetic could overflow. The last is the largest int64_t value.
const std::vector<std::string> kHugeRouteTimeouts = {"9223372036854", "9223372036855", "9223372036854775807"};

// The API on a free port over a runtime whose shared sidecar runs the fake llama-server program
// (launched by its manager, healthy before the first request).
struct APIWithSidecar {
  // The hub client needs a live base URL even though these routes do not call it here.
  testsupport::FakeHub hub;
  core::fs::TempDir dir;
  std::shared_ptr<OperatorRuntime> rt;
  std::unique_ptr<OperatorAPIServer> server;
  std::thread serving;

  // The fake program's settings plus TLM_LLAMA_CPP_BENCH form the whole environment, shared by the
  // sidecar manager and the API.
  explicit APIWithSidecar(OperatorAPIBodies bodies) {
    EXPECT_TRUE(hub.start());
    dir = std::move(*core::fs::TempDir::make("talmyr-operator-timeouts-"));
    auto fake = testsupport::FakeProgramSidecar::make(dir.path());
    EXPECT_TRUE(fake) << fake.error().text();
    std::map<std::string, std::string, std::less<>> settings;
    if (fake) settings = fake->settings();
    settings["TLM_LLAMA_CPP_BENCH"] = "1";
    const auto ambient = core::Ambient().withEnv(core::mapGetenv(std::move(settings)));
    auto keys = looptest::testKeys();
    OperatorRuntimeArgs args;
    args.hub = std::make_shared<const hub::Client>(hub::New(hub.baseUrl(), keys.publicKey, keys.privateKey));
    args.sidecar = LlamaCppSidecar{llamacpp::NewManagerFromEnv(ambient), nullptr, ambient};
    // The sidecar is started and healthy before the runtime is built, so the first benchmark finds
    // a working server.
    const auto st = testsupport::startSidecarHealthy(*args.sidecar.manager);
    EXPECT_TRUE(st.Healthy) << st.Reason << "\n" << args.sidecar.manager->ServerOutput();
    rt = newOperatorRuntime(args);
    OperatorAPIOptions opts;
    opts.ambient = ambient;
    opts.bodies = std::move(bodies);
    auto bound = OperatorAPIServer::bind(rt, "0", std::move(opts));
    EXPECT_TRUE(bound);
    server = std::move(*bound);
    serving = std::thread([this] { EXPECT_FALSE(server->serve()); });
  }
  // Stops the server first, then the launched sidecar servers, then the hub.
  ~APIWithSidecar() {
    server->shutdown();
    serving.join();
    llamacpp::StopLaunchedServers();
    hub.stop();
  }

  httplib::Result post(const std::string& path, const std::string& body) const {
    httplib::Client c("127.0.0.1", server->port());
    // A deadline already in the past would fail at once; a 30 s read limit catches one that never
    // ends.
    c.set_read_timeout(30, 0);
    return c.Post(path.c_str(), body, "application/json");
  }
};

}  // namespace

TEST(OperatorAPIHugeTimeouts, BenchmarkRoutesRunUnderALiveContext) {
  OperatorAPIBodies bodies = defaultOperatorAPIBodies();
  std::vector<bool> liveAtStart;
  // Records whether the context was still live when the body began. It answers {"ok":true} so the
  // route returns 200.
  bodies.modelBenchmark = [&](const core::Context& ctx, OperatorRuntime&, std::string_view, int64_t, int64_t,
                              core::json::Writer& w) -> core::Result<void> {
    liveAtStart.push_back(!ctx.done());
    w.beginObject().field("ok", true).endObject();
    return {};
  };
  APIWithSidecar api(bodies);
  // Each time-out is sent to both benchmark routes. Neither may start under an already-expired
  // context.
  for (const auto& timeout : kHugeRouteTimeouts) {
    SCOPED_TRACE(timeout);
    auto bench = api.post("/api/v1/operator/llamacpp/benchmark",
                          R"({"max_tokens":4,"measured_runs":1,"warmup_runs":0,"timeout_ms":)" + timeout + "}");
    ASSERT_TRUE(bench);
    ASSERT_EQ(bench->status, 200);
    EXPECT_EQ(nlohmann::json::parse(bench->body)["status"], "completed") << bench->body;

    auto model = api.post("/api/v1/operator/v7/model-benchmark/run", R"({"timeout_ms":)" + timeout + "}");
    ASSERT_TRUE(model);
    EXPECT_EQ(model->status, 200) << model->body;
  }
  // One true per time-out: the model route ran once for each, always under a live context.
  EXPECT_EQ(liveAtStart, std::vector<bool>(kHugeRouteTimeouts.size(), true));
}
