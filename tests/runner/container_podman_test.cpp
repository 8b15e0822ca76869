// The container runner with real podman and a local busybox image.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/crypto.h"
#include "runner/container.h"
#include "support/container_fixtures.h"
#include "support/test_server.h"

using namespace talmyr;
using namespace talmyr::runner;
using namespace std::chrono_literals;
using testsupport::ScratchDir;
using testsupport::slurp;
namespace fs = std::filesystem;

namespace {

// Serves the job's script as its payload.
struct PayloadJob {
  testsupport::TestServer srv;
  ScratchDir dir;
  std::map<std::string, std::string, std::less<>> env;

  explicit PayloadJob(std::string script) {
    srv.on("GET", "/payload.sh", [script](const testsupport::RecordedRequest&) {
      return testsupport::Reply::text(200, script);
    });
    EXPECT_TRUE(srv.start());
    env = {{"TLM_WORK_DIR", dir.file("work")},
           {"TLM_ALLOW_LOOPBACK_DOWNLOADS", "1"},
           {"TLM_CONTAINER_MEMORY", "256m"},
           {"TLM_CONTAINER_CPUS", "1"},
           {"PATH", std::getenv("PATH")}};
  }
  std::string spec(const std::string& extra = "") const {
    return R"({"payload_url":")" + srv.baseUrl() + R"(/payload.sh")" + extra + "}";
  }
  RunOptions opts() const {
    RunOptions o;
    o.ambient = o.ambient.withEnv(core::mapGetenv(env));
    return o;
  }
  // Containers (running or not) that still mount something under this job's work base.
  std::string leftovers() const {
    auto ps = testsupport::podman({"ps", "-a", "--format", "{{.Names}} {{.Mounts}}"});
    if (!ps) return ps.error().text();
    std::istringstream in(*ps);
    std::string found;
    for (std::string line; std::getline(in, line);) {
      if (line.find(dir.path()) != std::string::npos) found += line + "\n";
    }
    return found;
  }
};

}  // namespace

TEST(ContainerPodman, JobRunsHardenedAndLeavesItsOutputs) {
  TALMYR_REQUIRE_PODMAN(image);
  const std::string declared(64, 'c');
  PayloadJob job(R"(set -e
{ cat /work/job.json; echo; grep CapEff /proc/self/status; grep NoNewPrivs /proc/self/status; ls /sys/class/net; } > /work/report.txt
printf '{"output_hash":"sha256:)" + declared + R"("}' > /work/receipt.json
printf '{"frames":12,"output_name":"report.txt"}' > /work/metrics.json
echo "job done"
)");
  auto spec = job.spec(R"(,"note":"<&>")");
  auto out = runner::Run(core::Context::background(), image.ref, spec, "none", job.opts());
  ASSERT_TRUE(out.result) << core::textOf(out.error);
  EXPECT_FALSE(out.error) << out.error->text() << "\n" << out.result->Logs;
  const auto& r = *out.result;
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Logs, "job done\n");
  EXPECT_EQ(r.Hash, declared);
  EXPECT_EQ(r.Metrics.at("frames").asDouble(), 12.0);
  EXPECT_EQ(r.Metrics.at("output_name").asString(), "report.txt");
  EXPECT_TRUE(r.Metrics.contains("duration_ms"));
  EXPECT_GT(r.Duration, 0ns);

  ASSERT_FALSE(r.OutputPath.empty());
  auto report = slurp(r.OutputPath);
  EXPECT_NE(report.find(spec), std::string::npos) << report;
  EXPECT_NE(report.find("CapEff:\t0000000000000000"), std::string::npos) << report;
  EXPECT_NE(report.find("NoNewPrivs:\t1"), std::string::npos) << report;
  EXPECT_EQ(report.substr(report.find("NoNewPrivs:\t1") + 14), "lo\n") << "only loopback without network";
  fs::remove(r.OutputPath);
  EXPECT_TRUE(fs::is_empty(job.dir.file("work")));
  EXPECT_EQ(job.leftovers(), "");
}

TEST(ContainerPodman, FailingJobKeepsItsExitCodeAndPayloadIsTheArtifact) {
  TALMYR_REQUIRE_PODMAN(image);
  PayloadJob job("echo boom\nexit 3\n");
  auto out = runner::Run(core::Context::background(), image.ref, job.spec(), "none", job.opts());
  ASSERT_TRUE(out.result) << core::textOf(out.error);
  EXPECT_EQ(core::textOf(out.error), "exit status 3");
  EXPECT_EQ(out.result->ExitCode, 3);
  EXPECT_EQ(out.result->Logs, "boom\n");
  EXPECT_EQ(out.result->Hash, core::crypto::sha256Hex(std::string("boom\n")));
  ASSERT_FALSE(out.result->OutputPath.empty());
  EXPECT_EQ(slurp(out.result->OutputPath), "echo boom\nexit 3\n");
  fs::remove(out.result->OutputPath);
}

TEST(ContainerPodman, SampleJobWithoutPayload) {
  TALMYR_REQUIRE_PODMAN(image);
  ScratchDir dir;
  RunOptions o;
  o.ambient = o.ambient.withEnv(core::mapGetenv({{"TLM_WORK_DIR", dir.file("work")}, {"PATH", std::getenv("PATH")}}));
  const std::string spec = R"({"task":"sample"})";
  auto out = runner::Run(core::Context::background(), image.ref, spec, "none", o);
  ASSERT_TRUE(out.result) << core::textOf(out.error);
  EXPECT_FALSE(out.error) << out.result->Logs;
  EXPECT_EQ(out.result->Logs, "talmyr sample job\n");
  EXPECT_EQ(slurp(out.result->OutputPath), std::to_string(spec.size()) + "\n");
  EXPECT_EQ(out.result->Metrics.at("sample_job").asDouble(), 1.0);
  fs::remove(out.result->OutputPath);
}

TEST(ContainerPodman, JobThatOutlivesItsTimeIsKilledAndRemoved) {
  TALMYR_REQUIRE_PODMAN(image);
  PayloadJob job("echo waiting\nsleep 300\n");
  auto [ctx, cancel] = core::withTimeout(core::Context::background(), 4s);
  core::CancelGuard guard(cancel);
  auto start = std::chrono::steady_clock::now();
  auto out = runner::Run(ctx, image.ref, job.spec(), "none", job.opts());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  ASSERT_TRUE(out.result);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.result->ExitCode, -1);
  if (!out.result->OutputPath.empty()) fs::remove(out.result->OutputPath);
  EXPECT_EQ(job.leftovers(), "");
  EXPECT_TRUE(fs::is_empty(job.dir.file("work")));
}
