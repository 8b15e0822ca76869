/*
 * Tests the node's cleanup of leftover job containers, the check that spots "container daemon
 * unreachable" errors, the immediate degraded-runtime health report and the managed OCI backend
 * probes. Most tests drive the code against StubEngine scripts, which answer each engine
 * subcommand with a shell snippet and record every argument list they receive. engineEnv makes
 * such a stub the only binary the code can find. Two tests instead run real podman on a private
 * store through PrivatePodman. DegradedHarness pairs a fake hub with a runtime whose backend
 * readiness is fixed.
 */
#include "node/loops/oci_health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "node/loop_test_util.h"
#include "node/ociruntime/probes.h"
#include "runner/container.h"
#include "runner/shared.h"
#include "support/container_fixtures.h"
#include "support/fake_hub.h"
#include "support/log_capture.h"
#include "support/test_server.h"

namespace talmyr::node {
namespace {

using testsupport::LogCapture;
using testsupport::ScratchDir;
using testsupport::StubEngine;
using Calls = std::vector<std::vector<std::string>>;

// An environment in which the engine is `engine` and no managed runtime is installed.
core::Getenv engineEnv(const ScratchDir& dir, const std::string& engine, const std::string& wrapper = "") {
  // An empty wrapper becomes a path that does not exist, as do the backend and PATH entries, so
  // the code under test can reach only `engine`, or the wrapper when one is passed.
  return core::mapGetenv({{"TLM_RUNTIME_ENGINE_BINARY", engine},
                          {"TLM_RUNTIME_BINARY", wrapper.empty() ? dir.file("no-wrapper") : wrapper},
                          {"TLM_RUNTIME_BACKEND_BINARY", dir.file("no-backend")},
                          {"PATH", dir.file("no-bin")}});
}

// The stubs ignore the name filter and print whatever their script prints, so a listing containing
// "my_tlm_db" shows that the cleanup also filters names on its own side.
const std::vector<std::string> kListArgs = {"ps", "--filter", "name=^tlm_", "--format", "{{.ID}}\t{{.Names}}"};
// The look at one container's work directory.
std::vector<std::string> inspectArgs(const std::string& id) {
  // The template prints the host source of the mount at /work, that is, the job's work directory;
  // the id is the fourth argument, which the inspect stubs below read as $4.
  return {"inspect", "--format", R"({{range .Mounts}}{{if eq .Destination "/work"}}{{.Source}}{{end}}{{end}})", id};
}

// The listing: blank lines, surrounding blanks, a foreign container, an engine's leading "/",
// a container with a foreign second name and a line without a name.
const char* kListing = R"(printf '  abc123\ttlm_job_1  \n\n   \ndef456\tmy_tlm_db\n  0a1b   /tlm_agent_2\nc0de\ttlm_x,db\n1111\n')";

// Traced through kListing: "  abc123\ttlm_job_1  " is trimmed and kept; blank lines are skipped;
// def456 is foreign; "0a1b   /tlm_agent_2" is split on blanks and the leading slash is dropped;
// c0de is skipped for its foreign second name; 1111 has no name. Each kept container gets inspect,
// kill and rm -f before the next one starts, even though this stub has no inspect answer.
TEST(OrphanCleanup, KillsAndRemovesOnlyListedContainersNamedByTheNode) {
  ScratchDir dir;
  StubEngine engine({{"ps", kListing}});
  LogCapture logs;
  cleanupOrphanedContainers(core::Context::background(), engineEnv(dir, engine.path()));
  EXPECT_EQ(engine.calls(), (Calls{kListArgs,
                                   inspectArgs("abc123"),
                                   {"kill", "abc123"},
                                   {"rm", "-f", "abc123"},
                                   inspectArgs("0a1b"),
                                   {"kill", "0a1b"},
                                   {"rm", "-f", "0a1b"}}));
  // One log line is written per killed container, in listing order, carrying its id.
  auto killed = logs.withMessage("killing orphaned container");
  ASSERT_EQ(killed.size(), 2u);
  EXPECT_EQ(killed[0].attr("id"), "abc123");
  EXPECT_EQ(killed[1].attr("id"), "0a1b");
}

// The engine names each container's work directory: a running node's (its lock held) is left
// alone; one whose lock file nobody holds (its node died), one without a lock file and one
// the engine cannot inspect are left over.
TEST(OrphanCleanup, LeavesTheContainersOfARunningNodeAlone) {
  ScratchDir dir;
  // Each container name is "tlm_" followed by the work directory's name, which is why the listing
  // below shows tlm_tlm_job_running.
  const std::string running = dir.file("work/tlm_job_running");
  const std::string died = dir.file("work/tlm_job_died");
  // The lock file exists, but no one holds it.
  dir.write("work/tlm_job_died.lock", "");
  // c3's directory has no lock file, and d4 makes inspect fail with exit 125; both are still
  // killed, so only a held lock spares a container.
  StubEngine engine({{"ps", "printf 'a1\\ttlm_tlm_job_running\\nb2\\ttlm_tlm_job_died\\nc3\\ttlm_x\\nd4\\ttlm_y\\n'"},
                     {"inspect",
                      "case \"$4\" in a1) echo '" + running + "';; b2) echo '" + died + "';; c3) echo '" +
                          dir.file("work/tlm_job_other") + "';; *) echo 'no such container' >&2; exit 125;; esac"}});
  LogCapture logs;
  {
    // The lock is held only for the duration of the cleanup call and is released when this scope
    // ends.
    runner::WorkDirLock held(running);
    cleanupOrphanedContainers(core::Context::background(), engineEnv(dir, engine.path()));
  }
  // a1 is inspected but never killed or removed.
  EXPECT_EQ(engine.calls(), (Calls{kListArgs,
                                   inspectArgs("a1"),
                                   inspectArgs("b2"),
                                   {"kill", "b2"},
                                   {"rm", "-f", "b2"},
                                   inspectArgs("c3"),
                                   {"kill", "c3"},
                                   {"rm", "-f", "c3"},
                                   inspectArgs("d4"),
                                   {"kill", "d4"},
                                   {"rm", "-f", "d4"}}));
  // Only the spared container gets this log line.
  auto spared = logs.withMessage("container of a running node left alone");
  ASSERT_EQ(spared.size(), 1u);
  EXPECT_EQ(spared[0].attr("id"), "a1");
}

TEST(OrphanCleanup, GoesThroughTheRuntimeWrapper) {
  ScratchDir dir;
  // The wrapper answers only its "oci" subcommand and prints the listing only when the second
  // argument is ps, so inspect prints nothing here.
  StubEngine wrapper({{"oci", std::string("[ \"$2\" = ps ] && ") + kListing}}, "talmyr-runtime");
  cleanupOrphanedContainers(core::Context::background(), engineEnv(dir, dir.file("none"), wrapper.path()));
  auto calls = wrapper.calls();
  // Seven calls: the listing, then inspect, kill and rm for each of the two node containers, each
  // prefixed with "oci".
  ASSERT_EQ(calls.size(), 7u);
  auto list = kListArgs;
  list.insert(list.begin(), "oci");
  EXPECT_EQ(calls[0], list);
  auto inspect = inspectArgs("abc123");
  inspect.insert(inspect.begin(), "oci");
  EXPECT_EQ(calls[1], inspect);
  EXPECT_EQ(calls[2], (std::vector<std::string>{"oci", "kill", "abc123"}));
  EXPECT_EQ(calls[6], (std::vector<std::string>{"oci", "rm", "-f", "0a1b"}));
}

// None of these three cases may throw or kill anything; the last one asserts only that the call
// returns.
TEST(OrphanCleanup, GivesUpSilently) {
  ScratchDir dir;
  // The listing fails (whatever it printed) or finds nothing: nothing is killed.
  StubEngine failing({{"ps", std::string(kListing) + "; exit 125"}});
  cleanupOrphanedContainers(core::Context::background(), engineEnv(dir, failing.path()));
  EXPECT_EQ(failing.calls(), Calls{kListArgs});
  StubEngine empty({{"ps", "printf '\\n  \\n'"}});
  cleanupOrphanedContainers(core::Context::background(), engineEnv(dir, empty.path()));
  EXPECT_EQ(empty.calls(), Calls{kListArgs});
  // No engine at all.
  cleanupOrphanedContainers(core::Context::background(), engineEnv(dir, dir.file("none")));
}

TEST(OrphanCleanup, NodeContainerNames) {
  // Exactly one leading slash and the surrounding blanks are stripped, and the prefix is
  // case-sensitive, so "//tlm_a" and "TLM_job" are rejected.
  for (const char* yes : {"tlm_job_1", "/tlm_agent_x", " tlm_a "}) EXPECT_TRUE(isNodeContainerName(yes)) << yes;
  for (const char* no : {"my_tlm_db", "TLM_job", "xtlm_", "", "/", "//tlm_a"}) {
    EXPECT_FALSE(isNodeContainerName(no)) << no;
  }
}

// Real podman on a store of its own (so containers of tests running beside this one are never
// listed and never removed), with the test image loaded; every container goes at the end.
struct PrivatePodman {
  ScratchDir dir;
  std::string engine;

  explicit PrivatePodman(const testsupport::PodmanImage& image) {
    // The script points podman at the scratch directory's root, runroot and tmpdir and forwards
    // all its arguments; mode 0755 makes it executable for the code under test.
    engine = dir.write("bin/podman",
                       "#!/bin/sh\nexec '" + image.podman + "' --root '" + dir.file("root") + "' --runroot '" +
                           dir.file("run") + "' --tmpdir '" + dir.file("tmp") +
                           "' --storage-driver vfs --events-backend none \"$@\"\n",
                       0755);
    // The private store starts empty, so the image is exported from the default store and loaded
    // here.
    EXPECT_TRUE(testsupport::podman({"save", "-o", dir.file("image.tar"), image.ref}));
    run({"load", "-i", dir.file("image.tar")});
  }
  // -t 0 stops containers without a grace period, so the `sleep 600` containers do not delay
  // teardown.
  ~PrivatePodman() { run({"rm", "-a", "-f", "-t", "0"}); }

  // A failed run is recorded as a non-fatal expectation and yields an empty string, so callers
  // keep going.
  std::string run(std::vector<std::string> args) const {
    core::process::Spec spec;
    spec.program = engine;
    spec.args = std::move(args);
    spec.combinedOutput = true;
    spec.timeLimit = std::chrono::minutes(2);
    auto r = core::process::run(core::Context::background(), spec);
    EXPECT_TRUE(r && r->ok()) << (r ? r->output : r.error().text());
    return r ? r->output : std::string();
  }
};

// A leftover node container goes, a foreign one whose name contains "tlm_" stays.
TEST(OrphanCleanup, RealPodmanSparesForeignContainers) {
  TALMYR_REQUIRE_PODMAN(image);
  PrivatePodman podman(image);
  // Both containers sleep, so they are still running when the cleanup lists them.
  podman.run({"run", "-d", "--name", "tlm_job_leftover", image.ref, "sleep", "600"});
  podman.run({"run", "-d", "--name", "my_tlm_db", image.ref, "sleep", "600"});

  cleanupOrphanedContainers(core::Context::background(), engineEnv(podman.dir, podman.engine));

  auto names = podman.run({"ps", "-a", "--format", "{{.Names}}"});
  // The leftover node container is gone even though it was running; the foreign one is untouched.
  EXPECT_EQ(names, "my_tlm_db\n");
}

// A second node starting while the first runs a container job: the job's container lives on
// and the job ends whole, not killed (exit code 137) with its output cut short; the container
// of a node that died (its lock file left behind, held by nobody) goes.
TEST(OrphanCleanup, RealPodmanLeavesTheJobOfARunningNodeAlone) {
  TALMYR_REQUIRE_PODMAN(image);
  PrivatePodman podman(image);
  const std::string workBase = podman.dir.file("work");
  const std::string died = podman.dir.file("died");
  std::filesystem::create_directories(died);
  podman.dir.write("died.lock", "");
  // died.lock sits beside the mounted directory, unheld, which the cleanup reads as a dead node.
  podman.run({"run", "-d", "--name", "tlm_job_died", "-v", died + ":/work", image.ref, "sleep", "600"});

  testsupport::TestServer payload;
  payload.on("GET", "/payload.sh", [](const testsupport::RecordedRequest&) {
    // The payload marks /work/started and then blocks until /work/go appears, which keeps the job
    // running while the cleanup runs.
    return testsupport::Reply::text(200, ": > /work/started\nwhile [ ! -e /work/go ]; do sleep 0.05; done\necho done\n");
  });
  ASSERT_TRUE(payload.start());
  runner::RunOptions opts;
  // Loopback downloads are allowed so the job can fetch its payload from the local TestServer.
  opts.ambient = opts.ambient.withEnv(core::mapGetenv({{"TLM_RUNTIME_ENGINE_BINARY", podman.engine},
                                                       {"TLM_RUNTIME_BINARY", podman.dir.file("no-wrapper")},
                                                       {"TLM_RUNTIME_BACKEND_BINARY", podman.dir.file("no-backend")},
                                                       {"PATH", podman.dir.file("no-bin")},
                                                       {"TLM_WORK_DIR", workBase},
                                                       {"TLM_ALLOW_LOOPBACK_DOWNLOADS", "1"},
                                                       {"TLM_CONTAINER_MEMORY", "256m"},
                                                       {"TLM_CONTAINER_CPUS", "1"}}));
  const std::string spec = R"({"payload_url":")" + payload.baseUrl() + R"(/payload.sh"})";
  runner::RunOutput out;
  // Run blocks until the payload ends, so it runs on its own thread while this thread runs the
  // cleanup.
  std::thread job([&] { out = runner::Run(core::Context::background(), image.ref, spec, "none", opts); });
  // The job's work directory, once its container has started.
  auto jobDirs = [&] {
    std::vector<std::string> dirs;
    for (const auto& name : testsupport::entriesIn(workBase)) {
      if (name.starts_with("tlm_job_") && std::filesystem::is_directory(workBase + "/" + name)) {
        dirs.push_back(workBase + "/" + name);
      }
    }
    return dirs;
  };
  auto started = [&] {
    for (const auto& d : jobDirs()) {
      if (std::filesystem::exists(d + "/started")) return true;
    }
    return false;
  };
  // The loop waits at most 6000 × 10 ms, that is 60 s, for the payload's marker.
  for (int i = 0; i < 6000 && !started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool jobStarted = started();

  // The cleanup runs while the job holds its work-directory lock.
  cleanupOrphanedContainers(core::Context::background(), engineEnv(podman.dir, podman.engine));
  const std::string namesAfter = podman.run({"ps", "-a", "--format", "{{.Names}}"});

  // The go marker is written before any assertion and before join, so the job thread always
  // finishes and is joined even when the job never started.
  for (const auto& d : jobDirs()) std::ofstream(d + "/go").flush();
  job.join();
  ASSERT_TRUE(jobStarted) << "the job's container never started";
  EXPECT_EQ(namesAfter.find("tlm_job_died"), std::string::npos) << namesAfter;
  // The job's container, named "tlm_" plus its tlm_job_ directory, survived the cleanup.
  EXPECT_NE(namesAfter.find("tlm_tlm_job_"), std::string::npos) << namesAfter;
  ASSERT_TRUE(out.result) << core::textOf(out.error);
  EXPECT_FALSE(out.error) << out.error->text() << "\n" << out.result->Logs;
  EXPECT_EQ(out.result->ExitCode, 0);
  EXPECT_EQ(out.result->Logs, "done\n");
  // The output file lies outside workBase, so it is removed here before the emptiness check below.
  if (!out.result->OutputPath.empty()) std::filesystem::remove(out.result->OutputPath);
  // The run let go of its lock and removed it with its work directory.
  EXPECT_EQ(testsupport::entriesIn(workBase), std::vector<std::string>{});
}

TEST(ManagedOCIRuntime, UnavailableErrorTexts) {
  struct Case {
    std::optional<core::Error> err;
    std::string output;
    bool want;
  };
  // Matches are case-insensitive and may come from either the error text or the output, including
  // output with leading blanks; a plain exit status, or an empty error and empty output, is not a
  // match.
  const std::vector<Case> cases = {
      {core::Error("exit status 125"), "Cannot connect to the Docker daemon at unix:///var/run/docker.sock", true},
      {core::Error("CANNOT CONNECT TO THE DOCKER DAEMON"), "", true},
      {std::nullopt, "  error during connect: this error may indicate ...", true},
      {core::Error("open //./pipe/docker_engine: the system cannot find the file"), "", true},
      {core::Error("failed to connect to the docker API at npipe"), "", true},
      {std::nullopt, "docker daemon is not running", true},
      {core::Error("exit status 1"), "python: can't open file", false},
      {std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(managedOCIRuntimeUnavailableError(c.err, c.output), c.want) << core::textOf(c.err) << " | " << c.output;
  }
}

// This helper lets DegradedHarness start its hub inside the client's initialiser; that relies on
// hub being declared before client.
std::string startedURL(testsupport::FakeHub& hub) {
  EXPECT_TRUE(hub.start());
  return hub.baseUrl();
}

struct DegradedHarness {
  testsupport::FakeHub hub;
  hub::Client client = looptest::fakeHubClient(startedURL(hub));
  std::vector<hub::HealthReport> recorded;
  // -1 means detectBackend was never called; otherwise it holds the wantGPU value of the last
  // call, 0 or 1.
  std::atomic<int> lastWantGPU{-1};
  HealthDeps deps;

  DegradedHarness() {
    // No host tool, Python module or disk size leaks into the report: nothing is found and the
    // disk always shows 100 GB.
    deps.onPath = [](std::string_view) { return false; };
    deps.pythonModule = [](std::string_view) { return false; };
    deps.diskGB = [] { return std::int64_t{100}; };
    // Every report handed to the operator hook is kept, so tests can compare it with what the hub
    // received.
    deps.op.recordHealthReport = [this](const hub::HealthReport& r) { recorded.push_back(r); };
  }
  ~DegradedHarness() { hub.stop(); }

  // A runtime without a wrapper whose backend probes answer `ready`.
  RuntimeManager runtime(bool ready) {
    RuntimeManagerOptions o;
    o.ambient = o.ambient.withEnv(core::mapGetenv({}));
    // The wrapper probe returns no status, so the runtime has no wrapper.
    o.probeWrapper = [](const core::Context&, std::string_view) { return std::optional<runtimeexec::Status>(); };
    o.detectBackend = [this, ready](bool wantGPU) {
      lastWantGPU = wantGPU ? 1 : 0;
      // This is always "backend found, GPU test failed", with readiness taken from `ready`.
      return BackendProbeResult{true, ready, false};
    };
    RuntimeContractMetadata c;
    c.Engine = "/usr/bin/podman";
    return RuntimeManager("v1", c, o);
  }
};

TEST(DegradedRuntimeReport, SentOnlyWhenTheRuntimeIsNotReady) {
  {  // Still ready: nothing recorded or sent.
    DegradedHarness h;
    auto rt = h.runtime(true);
    // A ready runtime is never probed for a downgrade.
    reportManagedOCIRuntimeDegraded(&h.client, {}, &rt, h.deps);
    EXPECT_TRUE(h.recorded.empty());
    EXPECT_TRUE(h.hub.requests("/api/v1/node/health").empty());
  }
  {  // Down, no operator runtime: an empty capability set, so no GPU and no GPU test.
    DegradedHarness h;
    auto rt = h.runtime(false);
    LogCapture logs;
    reportManagedOCIRuntimeDegraded(&h.client, {}, &rt, h.deps);
    ASSERT_EQ(h.recorded.size(), 1u);
    // With no operator capability set, the message starts with GPU detection "missing" and
    // runtime-ready 0.
    EXPECT_TRUE(h.recorded[0].Message.starts_with("gpu-detect:missing,runtime-ready:0,"));
    EXPECT_EQ(h.lastWantGPU, 0);
    auto sent = h.hub.requests("/api/v1/node/health");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json["message"], h.recorded[0].Message);
    // The report went through the signed client, just as a normal health request does.
    EXPECT_TRUE(h.hub.allSignaturesValid());
    EXPECT_EQ(logs.withMessage("reported degraded managed OCI runtime health").size(), 1u);
  }
  {  // The operator runtime's capability set decides the GPU; a refused report is logged.
    DegradedHarness h;
    auto rt = h.runtime(false);
    // A GPU model in the operator's capability set makes the probe ask for a GPU test (wantGPU 1)
    // and turns the prefix into "gpu-detect:ok".
    h.deps.op.caps = [] {
      hw::CapSet caps;
      caps.GPUModel = "RTX 4090";
      return std::optional<hw::CapSet>(caps);
    };
    // The hub refuses this report with a 500, yet it is still recorded locally, and the error is
    // logged with that status.
    h.hub.failNext("/api/v1/node/health", 500, "down");
    LogCapture logs;
    reportManagedOCIRuntimeDegraded(&h.client, {}, &rt, h.deps);
    EXPECT_EQ(h.lastWantGPU, 1);
    ASSERT_EQ(h.recorded.size(), 1u);
    EXPECT_TRUE(h.recorded[0].Message.starts_with("gpu-detect:ok,"));
    auto failed = logs.withMessage("immediate managed OCI runtime downgrade failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].attr("error").find("500"), std::string::npos);
  }
  {  // No client: nothing at all.
    DegradedHarness h;
    auto rt = h.runtime(false);
    // With no client, not even the backend probe runs, as lastWantGPU stays -1.
    reportManagedOCIRuntimeDegraded(nullptr, {}, &rt, h.deps);
    EXPECT_TRUE(h.recorded.empty());
    EXPECT_EQ(h.lastWantGPU, -1);
  }
}

TEST(OCIBackendProbes, DetectWithProbes) {
  std::vector<std::string> seen;
  auto ready = [&](bool answer) {
    return [&seen, answer](const std::string& p) {
      seen.push_back("ready " + p);
      return answer;
    };
  };
  auto gpu = [&](const std::string& p) {
    seen.push_back("gpu " + p);
    return true;
  };
  // Only the path counts, not an error beside it; the path is trimmed.
  auto withError = [] { return std::pair<std::string, std::optional<core::Error>>(" /x/podman ", core::Error("odd")); };
  auto none = [] { return std::pair<std::string, std::optional<core::Error>>("  ", std::nullopt); };

  // The path is trimmed to "/x/podman", readiness is tested first, and the GPU test runs only when
  // a GPU is wanted and the backend is ready.
  EXPECT_EQ(detectManagedOCIBackendWithProbes(true, withError, ready(true), gpu), (BackendProbeResult{true, true, true}));
  EXPECT_EQ(seen, (std::vector<std::string>{"ready /x/podman", "gpu /x/podman"}));
  seen.clear();
  EXPECT_EQ(detectManagedOCIBackendWithProbes(false, withError, ready(true), gpu),
            (BackendProbeResult{true, true, false}));
  EXPECT_EQ(seen, (std::vector<std::string>{"ready /x/podman"}));
  seen.clear();
  EXPECT_EQ(detectManagedOCIBackendWithProbes(true, withError, ready(false), gpu),
            (BackendProbeResult{true, false, false}));
  EXPECT_EQ(seen, (std::vector<std::string>{"ready /x/podman"}));
  seen.clear();
  // A blank path gives the all-false result without calling any probe.
  EXPECT_EQ(detectManagedOCIBackendWithProbes(true, none, ready(true), gpu), (BackendProbeResult{}));
  EXPECT_TRUE(seen.empty());
}

TEST(OCIBackendProbes, ReadinessAndGPUTests) {
  StubEngine answers({{"version", "echo 4.9.3"}, {"run", "echo 'NVIDIA RTX A6000'"}});
  EXPECT_TRUE(testOCIBackendReady(answers.path()));
  // Readiness runs only `version` with the server-version template.
  EXPECT_EQ(answers.calls("version"), (Calls{{"version", "--format", "{{.Server.Version}}"}}));
  EXPECT_TRUE(testManagedOCIGPU(answers.path()));
  auto run = answers.calls("run");
  ASSERT_EQ(run.size(), 1u);
  // The GPU test container runs with the hardening of job containers.
  for (const char* f : {"--rm", "--cap-drop=ALL", "--security-opt=no-new-privileges:true", "--pids-limit", "--gpus",
                        "nvidia/cuda:12.4.1-base-ubuntu22.04", "nvidia-smi"}) {
    // Each hardening flag and the CUDA image must appear somewhere in the single run's arguments.
    EXPECT_NE(std::find(run[0].begin(), run[0].end(), f), run[0].end()) << f;
  }

  // A daemon that answers with nothing, or fails, is not ready.
  StubEngine silent({{"version", "true"}, {"run", "true"}});
  // A zero exit with empty output still counts as not ready, as do an exit of 125 and a blank
  // path.
  EXPECT_FALSE(testOCIBackendReady(silent.path()));
  StubEngine broken({{"version", "echo 'Cannot connect'; exit 125"}});
  EXPECT_FALSE(testOCIBackendReady(broken.path()));
  EXPECT_FALSE(testOCIBackendReady("  "));

  // NVIDIA test passing with empty output: logged as passed, but false; ROCm is tried only when
  // its device exists.
  LogCapture logs;
  // The NVIDIA test's empty output gives false even though the run passed.
  EXPECT_FALSE(testManagedOCIGPUNvidia(silent.path()));
  EXPECT_EQ(logs.withMessage("managed OCI NVIDIA GPU test passed").size(), 1u);
  ScratchDir dir;
  // The kfd path does not exist, so no ROCm container runs; the one run counted is the NVIDIA
  // test's.
  EXPECT_FALSE(testManagedOCIGPURocm(silent.path(), dir.file("kfd")));
  EXPECT_EQ(silent.calls("run").size(), 1u);
  StubEngine rocm({{"run", "echo 'Card series: Radeon RX 7900 XTX'"}});
  // Once the device file exists, the ROCm container runs with the kfd and dri devices.
  EXPECT_TRUE(testManagedOCIGPURocm(rocm.path(), dir.write("kfd", "")));
  auto rocmRun = rocm.calls("run");
  ASSERT_EQ(rocmRun.size(), 1u);
  for (const char* f : {"--device=/dev/kfd", "--device=/dev/dri", "rocm/rocm-terminal:latest", "rocm-smi",
                        "--showproductname", "--cap-drop=ALL"}) {
    EXPECT_NE(std::find(rocmRun[0].begin(), rocmRun[0].end(), f), rocmRun[0].end()) << f;
  }
  EXPECT_FALSE(testManagedOCIGPU("  "));
}

}  // namespace
}  // namespace talmyr::node
