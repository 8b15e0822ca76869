// The container runner with real podman and a local busybox image.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/crypto.h"
#include "core/process.h"
#include "core/text.h"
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
  // The engine killed the container; its run command reports that as the container's end.
  EXPECT_NE(out.result->ExitCode, 0);
  if (!out.result->OutputPath.empty()) fs::remove(out.result->OutputPath);
  EXPECT_EQ(job.leftovers(), "");
  EXPECT_TRUE(fs::is_empty(job.dir.file("work")));
}

namespace {

// Processes besides this one whose working folder is dir ("<pid> <name>" lines): what a run
// started from there left behind, the engine's supervisor processes included.
std::string processesIn(const std::string& dir) {
  std::string found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "cwd", ec).string() != dir || ec) continue;
    found += pid + " " + std::string(core::text::trimSpace(slurp(e.path().string() + "/comm"))) + "\n";
  }
  return found;
}

}  // namespace

TEST(ContainerPodman, JobWhoseTimeEndsWhileItsContainerStartsLeavesNothingBehind) {
  TALMYR_REQUIRE_PODMAN(image);
  PayloadJob job("echo waiting\nsleep 300\n");
  // A runtime that holds each container for a moment after creating it and says so: the job's
  // time runs out while the engine is still bringing the container up, before it has noted
  // the container as created. (Killing the engine's command just then left the container's
  // supervisor and its half-started process behind for good.)
  auto runc = core::process::lookPath("runc");
  ASSERT_TRUE(runc) << runc.error().text();
  const std::string starting = job.dir.file("starting");
  const std::string slowRunc = job.dir.write(
      "slow-runc",
      "#!/bin/sh\nfor a in \"$@\"; do if [ \"$a\" = create ]; then '" + *runc + "' \"$@\"; rc=$?; : > '" + starting +
          "'; sleep 2; exit $rc; fi; done\nexec '" + *runc + "' \"$@\"\n",
      0755);
  const char* confEnv = std::getenv("CONTAINERS_CONF");
  ASSERT_TRUE(confEnv);
  // The runtime keeps its name ("runc"), so that the podman commands of other tests, which
  // know runc by its usual path, can still list this container.
  std::string conf = slurp(confEnv);
  ASSERT_NE(conf.find("runtime = \"runc\""), std::string::npos) << conf;
  conf += "\n[engine.runtimes]\nrunc = [\"" + slowRunc + "\"]\n";
  const std::string cwd = job.dir.file("cwd");
  fs::create_directories(cwd);
  struct Restore {
    std::string conf;
    fs::path cwd = fs::current_path();
    ~Restore() {
      ::setenv("CONTAINERS_CONF", conf.c_str(), 1);
      fs::current_path(cwd);
    }
  } restore{confEnv};
  ::setenv("CONTAINERS_CONF", job.dir.write("containers.conf", conf).c_str(), 1);
  fs::current_path(cwd);

  auto [ctx, cancel] = core::withCancel(core::Context::background());
  std::thread stopper([&, cancel = cancel] {
    for (int i = 0; i < 12000 && !fs::exists(starting); ++i) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto out = runner::Run(ctx, image.ref, job.spec(), "none", job.opts());
  stopper.join();
  ASSERT_TRUE(fs::exists(starting)) << "the container's creation was never reached";
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(out.error);
  EXPECT_NE(out.result->ExitCode, 0);
  if (!out.result->OutputPath.empty()) fs::remove(out.result->OutputPath);
  EXPECT_EQ(job.leftovers(), "");
  EXPECT_TRUE(fs::is_empty(job.dir.file("work")));
  // Nothing the run started is still there: no engine command, no container supervisor and
  // no half-started container (each leaves once its container is gone, within moments).
  std::string left = processesIn(cwd);
  for (int i = 0; i < 1000 && !left.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    left = processesIn(cwd);
  }
  EXPECT_EQ(left, "");
  // What a failed run left is ended here (children first), not left on the machine.
  std::istringstream leftovers(left);
  for (std::string line; std::getline(leftovers, line);) {
    const std::string pid = line.substr(0, line.find(' '));
    std::istringstream children(slurp("/proc/" + pid + "/task/" + pid + "/children"));
    for (std::string child; children >> child;) ::kill(std::stoi(child), SIGKILL);
    ::kill(std::stoi(pid), SIGKILL);
  }
}
