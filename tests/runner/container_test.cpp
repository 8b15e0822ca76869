// The container runner against a stub engine: exact commands, exit codes, output capping,
// hostile files left in /work, a hung engine, input downloads.
#include "runner/container.h"
#include "runner/container_internal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/crypto.h"
#include "support/container_fixtures.h"
#include "support/log_capture.h"
#include "support/test_server.h"

using namespace talmyr;
using namespace talmyr::runner;
using namespace std::chrono_literals;
using testsupport::ScratchDir;
using testsupport::slurp;
using testsupport::StubEngine;
namespace fs = std::filesystem;

namespace {

// A work base, an empty PATH folder and an install root with nothing in it.
struct JobEnv {
  // Scratch folder holding the work base (dir/work), an empty bin folder used as the whole PATH,
  // and a never-created pf folder as the install root.
  ScratchDir dir;
  std::map<std::string, std::string, std::less<>> env;

  // PATH is only the empty bin folder, so no engine or nvidia-smi can be found by lookup; an
  // engine exists only when a stub is passed and named through TLM_RUNTIME_ENGINE_BINARY, and
  // without one a run fails with the not-found error checked in JobsThatCannotStart.
  explicit JobEnv(const StubEngine* engine = nullptr) {
    fs::create_directories(dir.file("bin"));
    env = {{"TLM_WORK_DIR", dir.file("work")}, {"PATH", dir.file("bin")}, {"ProgramFiles", dir.file("pf")}};
    if (engine) env["TLM_RUNTIME_ENGINE_BINARY"] = engine->path();
  }
  RunOptions opts() const {
    RunOptions o;
    o.ambient = o.ambient.withEnv(core::mapGetenv(env));
    // Points GPU detection at a file that is never created, so /dev/kfd counts as absent and no
    // AMD device flags are added.
    o.kfdPath = dir.file("no-kfd");
    return o;
  }
  // What is left in the work base besides artifact copies.
  std::vector<std::string> jobDirsLeft() const { return testsupport::entriesIn(dir.file("work"), "tlm_artifact_"); }
};

// Returns the argument right after the first occurrence of flag, or an empty string when the flag
// is missing or is the last element; e.g. {"-v", "/w/tlm_job_1:/work"} with "-v" gives
// "/w/tlm_job_1:/work".
std::string valueAfter(const std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return {};
}

}  // namespace

TEST(ContainerRun, CommandsJobFileAndCleanUp) {
  StubEngine engine({{"run", R"(cat "$WORK/job.json" > "$WORK/output"; stat -c %a "$WORK/job.json" > "$WORK/mode"; echo ran)"}});
  JobEnv s(&engine);
  // Surrounding spaces are trimmed, so the run gets "2g" for both --memory and --memory-swap.
  s.env["TLM_CONTAINER_MEMORY"] = " 2g ";
  s.env["TLM_CONTAINER_CPUS"] = "1.5";
  const std::string spec = R"({"task":"render","n":1})";
  // The image reference is trimmed as well before it reaches both pull and run.
  auto out = runner::Run(core::Context::background(), " localhost/job:1 ", spec, "none", s.opts());
  ASSERT_TRUE(out.result) << out.error->text();
  EXPECT_FALSE(out.error);

  auto calls = engine.calls();
  ASSERT_EQ(calls.size(), 2u) << "a run that ended normally was removed by the engine (--rm): no rm -f";
  EXPECT_EQ(calls[0], (std::vector<std::string>{"pull", "localhost/job:1"}));
  const auto& run = calls[1];
  auto volume = valueAfter(run, "-v");
  ASSERT_TRUE(volume.ends_with(":/work"));
  // Strips the 6-character ":/work" suffix, e.g. "/base/work/tlm_job_1:/work" becomes
  // "/base/work/tlm_job_1".
  auto workDir = volume.substr(0, volume.size() - 6);
  EXPECT_EQ(fs::path(workDir).parent_path().string(), s.dir.file("work"));
  auto jobName = fs::path(workDir).filename().string();
  EXPECT_TRUE(jobName.starts_with("tlm_job_"));
  // The full argument list in order: the container name is "tlm_" plus the job folder name, and
  // "none" becomes --network=none.
  EXPECT_EQ(run, (std::vector<std::string>{"run", "--name", "tlm_" + jobName, "--rm", "-v", workDir + ":/work",
                                           "--memory", "2g", "--memory-swap", "2g", "--cpus", "1.5", "--pids-limit",
                                           "256", "--cpu-shares", "256", "--cap-drop=ALL",
                                           "--security-opt=no-new-privileges:true", "--network=none",
                                           "localhost/job:1"}));

  const auto& r = *out.result;
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Logs, "ran\n");
  EXPECT_EQ(r.Hash, core::crypto::sha256Hex(std::string("ran\n")));
  ASSERT_FALSE(r.OutputPath.empty());
  EXPECT_EQ(slurp(r.OutputPath), spec);  // job.json holds the spec exactly
  EXPECT_EQ(fs::path(r.OutputPath).parent_path().string(), s.dir.file("work"));
  EXPECT_TRUE(fs::path(r.OutputPath).filename().string().starts_with("tlm_artifact_"));
  // No metrics.json was written, so the only metric is the runner's own duration_ms, stored as an
  // integer.
  ASSERT_EQ(r.Metrics.size(), 1u);
  EXPECT_EQ(r.Metrics.at("duration_ms").kind(), core::json::Value::Kind::Int);
  // jobDirsLeft ignores tlm_artifact_ copies, so an empty result means the job folder was removed
  // while the artifact copy stays in the work base.
  EXPECT_TRUE(s.jobDirsLeft().empty());  // the work directory is gone
}

// The network is bridge only when the task value is exactly the string "finetune"; the key matches
// regardless of case, but "Finetune", a number or a blank spec all give none, and a blank spec is
// written to job.json as "{}".
TEST(ContainerRun, DefaultsNetworkAndBlankSpec) {
  struct Case {
    std::string spec;
    std::string network;
  };
  std::vector<Case> cases = {
      {R"({"task":"finetune"})", "--network=bridge"},
      {R"({"TASK":"finetune"})", "--network=bridge"},
      {R"({"task":"Finetune"})", "--network=none"},
      {R"({"task":7})", "--network=none"},
      {"", "--network=none"},
  };
  for (const auto& c : cases) {
    StubEngine engine({{"run", R"(cp "$WORK/job.json" "$WORK/output")"}});
    JobEnv s(&engine);
    // A blank memory value and an unset cpu value fall back to the defaults 8g and 4.
    s.env["TLM_CONTAINER_MEMORY"] = "  ";
    auto out = runner::Run(core::Context::background(), "img", c.spec, "auto", s.opts());
    ASSERT_TRUE(out.result);
    auto run = engine.calls("run").at(0);
    // Position 18 is --network: run, --name, name, --rm, -v, volume, then --memory, --memory-swap,
    // --cpus, --pids-limit and --cpu-shares with their values, --cap-drop and --security-opt fill
    // positions 0 to 17, and the image ends the list at 19.
    EXPECT_EQ(run.at(18), c.network) << c.spec;
    EXPECT_EQ(valueAfter(run, "--memory"), "8g");
    EXPECT_EQ(valueAfter(run, "--memory-swap"), "8g");
    EXPECT_EQ(valueAfter(run, "--cpus"), "4");
    EXPECT_EQ(run.back(), "img");
    EXPECT_EQ(run.size(), 20u) << "no GPU entries without nvidia-smi or /dev/kfd";
    EXPECT_EQ(slurp(out.result->OutputPath), c.spec.empty() ? "{}" : c.spec);
  }
}

TEST(ContainerRun, GPUEntries) {
  ScratchDir dir;
  dir.write("gpu/nvidia-smi", "#!/bin/sh\n", 0755);
  auto withSMI = core::mapGetenv({{"PATH", dir.file("gpu")}});
  auto without = core::mapGetenv({{"PATH", dir.file("none")}});
  struct Case {
    std::string selection;
    bool smi;
    bool kfd;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"AUTO", true, false, {"--gpus", "all"}},
      {"auto", true, true, {"--gpus", "all"}},
      {"auto", false, true, {"--device=/dev/kfd", "--device=/dev/dri", "--group-add=video"}},
      {"AUTO", false, true, {}},
      {" auto ", false, true, {}},
      {"auto", false, false, {}},
      {"device=1", false, false, {"--gpus", "device=1"}},
      {" All ", false, false, {"--gpus", "all"}},
      {"none", true, true, {}},
      {"off", true, true, {}},
      {"", true, true, {}},
  };
  // Calls buildRunArgs directly, so each case is checked without an engine; the cases show
  // resolveGPUFlag ignoring case and spaces for "auto" and "all", while the kfd devices are added
  // only for the exact selection "auto" ("AUTO" or " auto " give nothing), and "none", "off" or
  // blank give nothing even with both GPUs present.
  for (const auto& c : cases) {
    runArgsInput in;
    in.containerName = "tlm_x";
    in.workDir = "/w";
    in.memory = "8g";
    in.cpus = "4";
    in.gpuFlag = resolveGPUFlag(c.selection, c.smi ? withSMI : without);
    in.gpuSelection = c.selection;
    in.kfdPresent = c.kfd;
    in.image = "img";
    auto args = buildRunArgs(in);
    // Skips the 19 fixed entries up to and including --network and drops the trailing image,
    // leaving only the GPU entries.
    std::vector<std::string> gpu(args.begin() + 19, args.end() - 1);
    EXPECT_EQ(gpu, c.want) << "'" << c.selection << "' smi=" << c.smi << " kfd=" << c.kfd;
    EXPECT_EQ(args.back(), "img");
  }
}

// A non-zero exit or a signal is the run that did not end normally, so only those cases expect an
// "rm -f" of the container; a killed run reports -1 and "signal: killed".
TEST(ContainerRun, ExitCodesAndStartFailure) {
  // Only a run that did not end normally may have left its container: that one is removed.
  struct Case {
    std::string name;
    std::string body;
    int exitCode;
    std::string error;
    bool removed;
  };
  std::vector<Case> cases = {
      {"success", "echo fine", 0, "", false},
      {"exit status", "echo boom; exit 3", 3, "exit status 3", true},
      {"signal", "echo dying; kill -9 $$", -1, "signal: killed", true},
  };
  for (const auto& c : cases) {
    StubEngine engine({{"run", c.body}});
    JobEnv s(&engine);
    auto out = runner::Run(core::Context::background(), "img", "{}", "none", s.opts());
    ASSERT_TRUE(out.result) << c.name;
    EXPECT_EQ(out.result->ExitCode, c.exitCode) << c.name;
    EXPECT_EQ(core::textOf(out.error), c.error) << c.name;
    EXPECT_FALSE(out.result->Logs.empty()) << c.name;
    EXPECT_EQ(out.result->Hash, core::crypto::sha256Hex(out.result->Logs)) << c.name;
    // Element 2 of the run call is the value after --name, the container name that the removal
    // must target.
    const auto name = engine.calls("run").at(0).at(2);
    const auto wantRemoval =
        c.removed ? std::vector<std::vector<std::string>>{{"rm", "-f", name}} : std::vector<std::vector<std::string>>{};
    EXPECT_EQ(engine.calls("rm"), wantRemoval) << c.name;
  }

  // An engine that cannot be started at all: a complete Result with -1, empty logs and the
  // hash of empty output, returned with the start error.
  JobEnv s;
  // Mode 0644 leaves the file present but not executable, so the engine fails to start instead of
  // being reported as not found.
  auto notExecutable = s.dir.write("engine/podman", "#!/bin/sh\nexit 0\n", 0644);
  s.env["TLM_RUNTIME_ENGINE_BINARY"] = notExecutable;
  auto out = runner::Run(core::Context::background(), "img", "{}", "none", s.opts());
  ASSERT_TRUE(out.result);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.result->ExitCode, -1);
  EXPECT_EQ(out.result->Logs, "");
  EXPECT_EQ(out.result->Hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(out.result->OutputPath.empty());
  // The job folder is removed even though the engine never ran.
  EXPECT_TRUE(s.jobDirsLeft().empty());
}

TEST(ContainerRun, JobsThatCannotStart) {
  auto ctx = core::Context::background();
  {
    JobEnv s;
    // A blank image is rejected with errImageRequired and no Result.
    auto out = runner::Run(ctx, "   ", "{}", "none", s.opts());
    EXPECT_FALSE(out.result);
    EXPECT_TRUE(out.error && core::is(*out.error, errImageRequired));
  }
  {
    JobEnv s;  // no engine anywhere
    auto out = runner::Run(ctx, "img", "{}", "none", s.opts());
    EXPECT_FALSE(out.result);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->text().starts_with("OCI runtime not found: Talmyr Runtime engine not found on linux;"))
        << out.error->text();
    EXPECT_TRUE(s.jobDirsLeft().empty());
  }
  {
    StubEngine engine({});
    JobEnv s(&engine);
    s.dir.write("file", "x");
    // "file" is a regular file, so the work base beneath it cannot be created; the error comes
    // before any engine call, pull included.
    s.env["TLM_WORK_DIR"] = s.dir.file("file/work");
    auto out = runner::Run(ctx, "img", "{}", "none", s.opts());
    EXPECT_FALSE(out.result);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->text().starts_with("create work dir: ")) << out.error->text();
    EXPECT_TRUE(engine.calls().empty());
  }
}

TEST(ContainerRun, OutputIsCappedAtOneMiB) {
  // 3 MiB of a known pattern: the buffer keeps the last MiB, the logs its last 32 KiB.
  const std::string line = "0123456789abcdef\n";
  // 3 << 20 is 3145728 bytes, which is not a multiple of the 17-byte line, so the stream ends
  // partway through a line.
  const std::size_t total = 3u << 20;
  StubEngine engine({{"run", "yes 0123456789abcdef | head -c " + std::to_string(total)}});
  JobEnv s(&engine);
  auto out = runner::Run(core::Context::background(), "img", "{}", "none", s.opts());
  ASSERT_TRUE(out.result);
  std::string all;
  while (all.size() < total) all += line;
  all.resize(total);
  // The hash covers only the last 1 MiB the buffer kept, and the logs are its last 32768 bytes.
  EXPECT_EQ(out.result->Hash, core::crypto::sha256Hex(std::string_view(all).substr(total - (1u << 20))));
  EXPECT_EQ(out.result->Logs, all.substr(total - 32768));
}

TEST(ContainerRun, HostileFilesInWorkDirectory) {
  ScratchDir outside;
  auto secret = outside.write("secret", "do not upload");
  auto outsideMetrics = outside.write("metrics.json", R"({"output_name":"secret","stolen":1})");
  const std::string hash64(64, 'a');

  struct Case {
    std::string name;
    std::string body;  // shell run in the stub's "run"
    std::string artifact;  // expected content; empty: no artifact
    std::string hash;      // expected hash; empty: the output's
    // Set where a symlink leaving the work directory is found and the traversal warning must be
    // logged.
    bool traversalWarning = false;
    // duration_ms is always present, so 1 means the container's metrics.json added nothing.
    std::size_t metricsKeys = 1;
  };
  // Candidates are tried in order: output, output.bin, result.bin, the metrics output_name, then
  // the other files; symlinks outside, FIFOs and directories are skipped, an outside output_name
  // is cut to its base name ("mine" with 3 metric keys), a 2,000,000-byte receipt is over the read
  // limit, and a declared hash is trimmed of spaces and its "sha256:" prefix.
  std::vector<Case> cases = {
      {"link outside is refused, output.bin taken",
       "ln -s " + secret + " \"$WORK/output\"; printf bin > \"$WORK/output.bin\"", "bin", "", true},
      {"FIFOs are skipped without blocking",
       "mkfifo \"$WORK/output\" \"$WORK/receipt.json\" \"$WORK/output.bin\"; printf res > \"$WORK/result.bin\"",
       "res", ""},
      {"link to an outside metrics file is not read",
       "ln -s " + outsideMetrics + " \"$WORK/metrics.json\"; ln -s " + secret + " \"$WORK/secret\"", "", "", true},
      {"link inside the work directory is followed",
       "mkdir \"$WORK/sub\"; printf inner > \"$WORK/sub/real\"; ln -s sub/real \"$WORK/output\"", "inner", ""},
      {"a directory named output is passed over",
       "mkdir \"$WORK/output\"; printf late > \"$WORK/zzz\"", "late", ""},
      {"output_name is only a name inside the work directory",
       "printf '{\"output_name\":\"../../secret\",\"k\":2}' > \"$WORK/metrics.json\"; printf mine > \"$WORK/secret\"; "
       "printf first > \"$WORK/aaa\"",
       "mine", "", false, 3},
      {"oversized receipt is ignored",
       "head -c 2000000 /dev/zero > \"$WORK/receipt.json\"", "", ""},
      {"declared hash without prefix",
       "printf '{\"output_hash\":\" sha256:" + hash64 + " \"}' > \"$WORK/receipt.json\"", "", hash64},
      {"nothing left behind", "true", "", ""},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture logs;
    // Appending "echo done" makes the logs "done\n" in every case, so an empty expected hash means
    // the hash of those logs.
    StubEngine engine({{"run", c.body + "\necho done"}});
    JobEnv s(&engine);
    auto out = runner::Run(core::Context::background(), "img", "{}", "none", s.opts());
    ASSERT_TRUE(out.result) << c.name;
    const auto& r = *out.result;
    EXPECT_EQ(r.ExitCode, 0) << c.name;
    EXPECT_EQ(r.Hash, c.hash.empty() ? core::crypto::sha256Hex(std::string("done\n")) : c.hash) << c.name;
    if (c.artifact.empty()) {
      EXPECT_EQ(r.OutputPath, "") << c.name;
    } else {
      ASSERT_FALSE(r.OutputPath.empty()) << c.name;
      EXPECT_EQ(slurp(r.OutputPath), c.artifact) << c.name;
    }
    EXPECT_EQ(r.Metrics.size(), c.metricsKeys) << c.name;
    EXPECT_EQ(!logs.withMessage("artifact path traversal blocked").empty(), c.traversalWarning) << c.name;
    EXPECT_TRUE(s.jobDirsLeft().empty()) << c.name;
  }
}

// Every engine command hangs for 600 s: the pull gives up after 100 ms and the run goes ahead with
// a warning, the run is cancelled once it has started, the kill gives up after 1 s with a warning,
// and rm -f is still issued, all well under 10 s in total.
TEST(ContainerRun, HungEngineIsBoundedEverywhere) {
  testsupport::LogCapture logs;
  ScratchDir marks;
  const std::string running = marks.file("running");
  StubEngine engine({{"pull", "exec sleep 600"},
                     {"run", "echo started; : > '" + running + "'; exec sleep 600"},
                     {"kill", "exec sleep 600"},
                     {"rm", "exec sleep 600"}});
  JobEnv s(&engine);
  auto opts = s.opts();
  // Short limits, yet long enough for the stub to record each call on a loaded machine.
  opts.pullTimeout = 100ms;
  opts.killTimeout = 1s;
  opts.removeTimeout = 1s;
  // The job's time ends once the container runs, however long getting there took.
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  // Waits for the running mark for at most 12000 × 5 ms = 60 s, then cancels either way, so a run
  // that never starts cannot hang the test.
  std::thread stopper([&, cancel = cancel] {
    for (int i = 0; i < 12000 && !fs::exists(running); ++i) std::this_thread::sleep_for(5ms);
    cancel();
  });

  auto start = std::chrono::steady_clock::now();
  auto out = runner::Run(ctx, "img", "{}", "none", opts);
  auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_LT(took, 10s);
  ASSERT_TRUE(out.result);
  // The engine's run command was killed, which the runner reports as -1 and "signal: killed", with
  // the output printed before the kill kept as logs.
  EXPECT_EQ(out.result->ExitCode, -1);
  EXPECT_EQ(core::textOf(out.error), "signal: killed");
  EXPECT_EQ(out.result->Logs, "started\n");

  auto name = engine.calls("run").at(0).at(2);
  EXPECT_EQ(engine.calls("kill"), (std::vector<std::vector<std::string>>{{"kill", name}}));
  EXPECT_EQ(engine.calls("rm"), (std::vector<std::vector<std::string>>{{"rm", "-f", name}}));
  EXPECT_EQ(logs.withMessage("managed OCI image pull failed (will try cached image)").size(), 1u);
  auto killWarn = logs.withMessage("failed to kill timed-out container");
  ASSERT_EQ(killWarn.size(), 1u);
  EXPECT_EQ(killWarn[0].attr("name"), name);
  EXPECT_TRUE(s.jobDirsLeft().empty());
}

TEST(ContainerRun, FailedPullLogsHowItsOutputBegins) {
  // The engine names the failure first and may print any amount of progress after it.
  testsupport::LogCapture logs;
  const std::string head = "Error: initializing source docker://registry.example/app:1: manifest unknown";
  // Prints one error line, then 400 progress lines, and exits 125; the run itself still succeeds
  // because a failed pull only logs.
  StubEngine engine({{"pull", "echo '" + head + "'; i=0; while [ $i -lt 400 ]; do echo \"progress line $i ......\"; "
                                                "i=$((i+1)); done; exit 125"},
                     {"run", "echo ran"}});
  JobEnv s(&engine);
  auto out = runner::Run(core::Context::background(), "registry.example/app:1", "{}", "none", s.opts());
  ASSERT_TRUE(out.result) << core::textOf(out.error);
  auto warned = logs.withMessage("managed OCI image pull failed (will try cached image)");
  ASSERT_EQ(warned.size(), 1u);
  std::string want = head + "\n";
  // The warning's output attribute is the first 200 bytes of the pull output: the error line
  // followed by as many progress lines as reach 200, cut at 200.
  for (int i = 0; want.size() < 200; ++i) want += "progress line " + std::to_string(i) + " ......\n";
  EXPECT_EQ(warned[0].attr("output"), want.substr(0, 200));
  EXPECT_EQ(warned[0].attr("error"), "exit status 125");
  EXPECT_EQ(out.result->Logs, "ran\n");
}

// downloadToFile accepts plain http to the loopback test server only when allowLoopback is set,
// otherwise failing with "download url must use https"; any failure, including a 404 or a
// truncated body, leaves no file at the destination.
TEST(ContainerRun, DownloadsUnderTheEgressPolicy) {
  testsupport::TestServer srv;
  ASSERT_TRUE(srv.start());
  srv.on("GET", "/payload", [](const testsupport::RecordedRequest&) { return testsupport::Reply::text(200, "PAYLOAD"); });
  srv.on("GET", "/missing", [](const testsupport::RecordedRequest&) { return testsupport::Reply::text(404, "no"); });
  srv.on("GET", "/empty", [](const testsupport::RecordedRequest&) { return testsupport::Reply::text(200, ""); });
  srv.onRaw("GET", "/cut", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
    // Announces 1 MiB and ends the connection after a few bytes.
    res.set_content_provider(1 << 20, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               // Ends the response after the first 7 bytes, far short of the
                               // announced 1 MiB, so the client sees a broken transfer and reports
                               // a GET error.
                               if (offset > 0) return false;
                               sink.write("partial", 7);
                               return true;
                             });
  });
  ScratchDir dir;
  auto ctx = core::Context::background();
  auto base = srv.baseUrl();

  struct Case {
    std::string path;
    bool allowLoopback;
    std::string error;    // empty: success
    std::string content;  // when it succeeded
  };
  std::vector<Case> cases = {
      {"/payload", true, "", "PAYLOAD"},
      {"/empty", true, "", ""},
      {"/missing", true, "HTTP 404", ""},
      {"/payload", false, "download url must use https", ""},
      {"/cut", true, "GET", ""},
  };
  for (const auto& c : cases) {
    auto dest = dir.file("dest.bin");
    // The destination starts absent in each case, so a file there afterwards can only come from
    // this download.
    dir.write("dest.bin", "stale");
    fs::remove(dest);
    auto err = downloadToFile(ctx, base + c.path, dest, c.allowLoopback);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.path << ": " << err->text();
      EXPECT_EQ(slurp(dest), c.content) << c.path;
    } else {
      ASSERT_TRUE(err) << c.path;
      EXPECT_TRUE(err->text().starts_with(c.error)) << c.path << ": " << err->text();
      EXPECT_FALSE(fs::exists(dest)) << c.path << ": no file, not even a partial one";
    }
  }
}

TEST(ContainerRun, PrefetchedInputsReachTheContainer) {
  testsupport::TestServer srv;
  ASSERT_TRUE(srv.start());
  srv.on("GET", "/payload", [](const testsupport::RecordedRequest&) { return testsupport::Reply::text(200, "P"); });
  srv.on("GET", "/model", [](const testsupport::RecordedRequest&) { return testsupport::Reply::text(200, "M"); });
  srv.on("GET", "/gone", [](const testsupport::RecordedRequest&) { return testsupport::Reply::text(410, ""); });
  StubEngine engine({{"run", R"(ls "$WORK" | tr '\n' ' ')"}});
  JobEnv s(&engine);
  s.env["TLM_ALLOW_LOOPBACK_DOWNLOADS"] = "1";
  auto b = srv.baseUrl();
  // payload_url and model_url are downloaded as payload.bin and model.bin; input_url fails with
  // HTTP 410 and is logged, while audio_url (not a string) and the blank training_data_url are
  // skipped without a failure log.
  std::string spec = R"({"payload_url":")" + b + R"(/payload","model_url":")" + b + R"(/model","input_url":")" + b +
                     R"(/gone","audio_url":7,"training_data_url":"  "})";
  testsupport::LogCapture logs;
  auto out = runner::Run(core::Context::background(), "img", spec, "none", s.opts());
  ASSERT_TRUE(out.result);
  // The stub's ls shows the work folder as the container saw it: the spec plus the two downloaded
  // inputs.
  EXPECT_EQ(out.result->Logs, "job.json model.bin payload.bin ");
  // The container wrote nothing, so the first downloaded input by name is the artifact.
  EXPECT_EQ(slurp(out.result->OutputPath), "M");
  auto failed = logs.withMessage("prefetch download failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].attr("field"), "input_url");
  EXPECT_EQ(failed[0].attr("error"), "HTTP 410");
  // One success log for each of the two inputs that were downloaded.
  EXPECT_EQ(logs.withMessage("prefetched input file").size(), 2u);
}

TEST(ContainerRun, WorkFileReaders) {
  ScratchDir dir;
  struct ReceiptCase {
    std::string body;
    std::string want;
  };
  // The hash key matches regardless of case and its value is trimmed; text up to the first colon
  // is removed unless the colon comes first; a non-string value, a missing key, invalid JSON or
  // trailing text give "".
  std::vector<ReceiptCase> receipts = {
      {R"({"output_hash":"sha256:abc"})", "abc"},
      {R"({"OUTPUT_HASH":"  blake3:def  "})", "def"},
      {R"({"output_hash":":abc"})", ":abc"},
      {R"({"output_hash":"plain"})", "plain"},
      {R"({"output_hash":5})", ""},
      {R"({"other":"x"})", ""},
      {"not json", ""},
      {R"({"output_hash":"a"} trailing)", ""},
  };
  for (const auto& c : receipts) EXPECT_EQ(readReceiptHash(dir.write("receipt.json", c.body)), c.want) << c.body;
  // A missing receipt reads as no declared hash.
  EXPECT_EQ(readReceiptHash(dir.file("absent.json")), "");

  // 1234567 µs becomes duration_ms 1234, truncated to whole milliseconds.
  auto d = 1234567us;
  struct MetricsCase {
    std::string body;
    std::string want;  // canonical JSON
  };
  // A duration_ms already in the file is kept over the measured one; null, an array, broken JSON
  // or an out-of-range number anywhere leave only the measured duration, while an underflowing
  // 1e-400 decodes as 0.
  std::vector<MetricsCase> metrics = {
      {R"({"duration_ms":5})", R"({"duration_ms":5})"},
      {R"({"frames":3,"name":"x"})", R"({"duration_ms":1234,"frames":3,"name":"x"})"},
      {"null", R"({"duration_ms":1234})"},
      {"[1,2]", R"({"duration_ms":1234})"},
      {"{", R"({"duration_ms":1234})"},
      // A number no double holds makes the file undecodable, wherever it sits: never an
      // infinity that no receipt can carry.
      {R"({"x":1e400,"frames":3})", R"({"duration_ms":1234})"},
      {R"({"nested":{"list":[1,-2e308]}})", R"({"duration_ms":1234})"},
      {R"({"tiny":1e-400})", R"({"duration_ms":1234,"tiny":0})"},
  };
  for (const auto& c : metrics) {
    EXPECT_EQ(core::json::encode(readMetrics(dir.write("metrics.json", c.body), d)), c.want) << c.body;
  }
  // Numbers read from the file are Double even when written as integers, unlike the runner's own
  // integer duration_ms.
  EXPECT_EQ(readMetrics(dir.write("metrics.json", R"({"frames":3})"), d).at("frames").kind(),
            core::json::Value::Kind::Double);
  EXPECT_EQ(core::json::encode(readMetrics(dir.file("absent"), d)), R"({"duration_ms":1234})");

  // A work file is read whole up to the limit and not at all past it.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, workFileReadLimit - 1, workFileReadLimit}) {
    std::string body = R"({"frames":3})";
    body.resize(std::max(size, body.size()), ' ');
    body.resize(size);
    auto read = readRegularFileCapped(dir.write("sized.json", body), workFileReadLimit);
    ASSERT_TRUE(read.has_value()) << size;
    EXPECT_EQ(*read, body) << size;
  }
  // One byte past the limit yields no value at all, not a truncated read.
  EXPECT_FALSE(readRegularFileCapped(dir.write("sized.json", std::string(workFileReadLimit + 1, ' ')), workFileReadLimit));
}

TEST(ContainerRun, CandidatesAndPathRules) {
  ScratchDir dir;
  auto wd = dir.path();
  dir.write("metrics.json", R"({"output_name":" ../../secret "})");
  for (auto n : {"b", "a", "JOB.JSON", "Receipt.json", "output.bin", "secret"}) dir.write(n, "x");
  fs::create_directories(dir.file("subdir"));
  // The three fixed names come first whether or not they exist, then the metrics output_name, then
  // other regular files in sorted order; job.json, receipt.json and metrics.json are left out
  // regardless of case, and output.bin and the subdirectory are not listed again.
  EXPECT_EQ(artifactCandidates(wd), (std::vector<std::string>{wd + "/output", wd + "/output.bin", wd + "/result.bin",
                                                              wd + "/secret", wd + "/a", wd + "/b"}));
  // The output_name is trimmed and reduced to its last path component, so " ../../secret " gives
  // "secret".
  EXPECT_EQ(metricsOutputName(dir.file("metrics.json")), "secret");

  struct WithinCase {
    std::string base, target;
    bool want;
  };
  // Containment is by whole path components: "/w/..data" is inside, "/w/../x" resolves outside,
  // "/wx" is not inside "/w", an empty base or target is never inside, and trailing slashes do not
  // matter.
  std::vector<WithinCase> within = {
      {"/w", "/w", true},        {"/w", "/w/a", true},       {"/w", "/w/..data", true}, {"/w", "/w/../x", false},
      {"/w", "/wx", false},      {"/w", "/", false},         {"", "/w", false},         {"/w", "", false},
      {"/", "/etc", true},       {"/w/", "/w/a/", true},
  };
  for (const auto& c : within) EXPECT_EQ(isPathWithin(c.base, c.target), c.want) << c.base << " " << c.target;

  EXPECT_EQ(trimDigestPrefix("sha256:ab"), "ab");
  EXPECT_EQ(trimDigestPrefix(":ab"), ":ab");
  // Only the part up to the first colon is removed, so "a:b:c" keeps "b:c".
  EXPECT_EQ(trimDigestPrefix("a:b:c"), "b:c");
  EXPECT_EQ(fileSize(dir.write("seven", "1234567")), 7);
  // A missing file reports size 0.
  EXPECT_EQ(fileSize(dir.file("nothing")), 0);
}

TEST(ContainerRun, CappedBufferKeepsTheTail) {
  cappedBuffer b;
  std::string chunk(300 * 1024, 'a');
  for (char c = 'a'; c < 'f'; ++c) {
    std::fill(chunk.begin(), chunk.end(), c);
    // Each Write reports the whole chunk as written, even when older bytes are dropped to stay
    // within the limit.
    EXPECT_EQ(b.Write(chunk), chunk.size());
  }
  auto bytes = b.Bytes();
  ASSERT_EQ(bytes.size(), cappedBufferLimit);
  std::string want;
  for (char c = 'a'; c < 'f'; ++c) want += std::string(300 * 1024, c);
  // Five chunks of 300 KiB exceed the limit, so the buffer holds the newest cappedBufferLimit
  // bytes, with the oldest letters dropped first.
  EXPECT_EQ(bytes, want.substr(want.size() - cappedBufferLimit));
  EXPECT_EQ(resolveWorkBase("linux", core::mapGetenv({{"TLM_WORK_DIR", " /srv/w "}})), "/srv/w");
  // Without TLM_WORK_DIR, the work base is ProgramData followed by "/Talmyr/work".
  EXPECT_EQ(resolveWorkBase("linux", core::mapGetenv({{"ProgramData", "/pd"}})), "/pd/Talmyr/work");
}

// From before the container is created until it is gone, the job's work directory is marked in
// use: the run and, after a failed run, the removal both find its lock held by the node.
TEST(ContainerRun, WorkDirIsInUseUntilTheContainerIsGone) {
  struct Case {
    std::string runExit;
    std::string want;  // what the run and any removal found
  };
  // A run that exits 0 is removed by --rm, so only the run checks the lock; exit 3 adds an rm -f,
  // which must also find the lock held.
  for (const Case& c : {Case{"0", "run held\n"}, Case{"3", "run held\nrm held\n"}}) {
    ScratchDir notes;
    // flock -n succeeds only if no one holds "<job folder>.lock"; the job folder path comes from
    // the note the run stub writes, so the rm stub can find the same lock.
    const std::string check = "if flock -n \"$(cat '" + notes.file("work") + "').lock\" true; then echo \"$1 free\"; " +
                              "else echo \"$1 held\"; fi >> '" + notes.file("seen") + "'";
    StubEngine engine({{"run", "echo \"$WORK\" > '" + notes.file("work") + "'\n" + check + "\nexit " + c.runExit},
                       {"rm", check}});
    JobEnv s(&engine);
    auto out = runner::Run(core::Context::background(), "img", "{}", "none", s.opts());
    ASSERT_TRUE(out.result) << core::textOf(out.error);
    EXPECT_EQ(slurp(notes.file("seen")), c.want) << "exit " << c.runExit;
    // The lock file sits beside the job folder in the work base, so an empty listing also shows
    // that it was removed.
    EXPECT_TRUE(s.jobDirsLeft().empty()) << "the lock file goes with the run";
  }
}
