#include "runtimeexec/runtimeexec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/process.h"
#include "support/container_fixtures.h"

using namespace talmyr;
using namespace talmyr::runtimeexec;
using testsupport::ScratchDir;

namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// An environment with nothing installed: empty PATH folder, install root in a scratch folder.
Env bareEnv(const ScratchDir& dir) {
  return Env{{"PATH", dir.file("bin")}, {"ProgramFiles", dir.file("pf")}};
}

std::string exe(const ScratchDir& dir, const std::string& name, const std::string& body = "exit 0") {
  return dir.write(name, "#!/bin/sh\n" + body + "\n", 0755);
}

}  // namespace

TEST(RuntimeExec, DefaultPathsAndOverrides) {
  EXPECT_EQ(ResolveBinaryPath("linux", core::mapGetenv({})), "/opt/talmyr/runtime/talmyr-runtime");
  EXPECT_EQ(ResolveBackendPath("linux", core::mapGetenv({})), "/opt/talmyr/runtime/backend/talmyr-oci");
  EXPECT_EQ(ResolveBinaryPath("linux", core::mapGetenv({{"TLM_RUNTIME_BINARY", "  /x/wrap  "}})), "/x/wrap");
  EXPECT_EQ(ResolveBackendPath("linux", core::mapGetenv({{"TLM_RUNTIME_BACKEND_BINARY", " /x/oci "}})), "/x/oci");
  EXPECT_EQ(ResolveBinaryPath("linux", core::mapGetenv({{"ProgramFiles", "/pf"}})), "/pf/Talmyr/runtime/talmyr-runtime");
}

TEST(RuntimeExec, NothingInstalledGivesTheNotFoundMessages) {
  ScratchDir dir;
  exe(dir, "bin/docker");  // a docker on PATH is never used
  auto env = bareEnv(dir);
  auto r = ResolveExecutor("linux", core::mapGetenv(env));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Talmyr Runtime engine not found on linux; install Podman/nerdctl or set TLM_RUNTIME_ENGINE_BINARY "
            "(Docker compatibility requires TLM_ALLOW_DOCKER_FALLBACK=1)");

  env["TLM_ALLOW_DOCKER_FALLBACK"] = " YES ";
  r = ResolveExecutor("linux", core::mapGetenv(env));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Talmyr Runtime engine not found on linux; install Podman/nerdctl or set TLM_RUNTIME_ENGINE_BINARY");
  EXPECT_FALSE(ResolveEnginePath("linux", core::mapGetenv(env)));
}

TEST(RuntimeExec, ResolutionOrder) {
  ScratchDir dir;
  auto env = bareEnv(dir);
  auto podman = exe(dir, "bin/podman");

  // A configured engine that does not exist is passed over: podman on PATH is found.
  env["TLM_RUNTIME_ENGINE_BINARY"] = dir.file("missing/nerdctl");
  auto r = ResolveExecutor("linux", core::mapGetenv(env));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->program, podman);
  EXPECT_TRUE(r->leadingArgs.empty());
  EXPECT_FALSE(r->usesWrapper);

  // An existing configured engine wins over the search.
  auto nerdctl = exe(dir, "engines/nerdctl");
  env["TLM_RUNTIME_ENGINE_BINARY"] = nerdctl;
  EXPECT_EQ(ResolveEnginePath("linux", core::mapGetenv(env)).value(), nerdctl);
  EXPECT_EQ(ResolveExecutor("linux", core::mapGetenv(env))->program, nerdctl);

  // The managed backend wins over the engine.
  auto backend = exe(dir, "pf/Talmyr/runtime/backend/talmyr-oci");
  r = ResolveExecutor("linux", core::mapGetenv(env));
  EXPECT_EQ(r->program, backend);
  EXPECT_EQ(r->resolvedPath, backend);
  EXPECT_EQ(ResolveBackendCommand("linux", core::mapGetenv(env)).value(), backend);
  EXPECT_EQ(ResolveEnginePath("linux", core::mapGetenv(env)).value(), nerdctl);

  // The wrapper wins over everything, run with "oci" first.
  auto wrapper = exe(dir, "pf/Talmyr/runtime/talmyr-runtime");
  r = ResolveExecutor("linux", core::mapGetenv(env));
  EXPECT_EQ(r->program, wrapper);
  EXPECT_EQ(r->leadingArgs, std::vector<std::string>{"oci"});
  EXPECT_EQ(r->resolvedPath, wrapper);
  EXPECT_TRUE(r->usesWrapper);
  EXPECT_EQ(r->argv({"pull", "img"}), (std::vector<std::string>{"oci", "pull", "img"}));
}

TEST(RuntimeExec, WrapperArgumentsArriveLiterally) {
  ScratchDir dir;
  auto out = dir.file("args");
  auto wrapper = exe(dir, "wrap", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + out + "'; done");
  auto env = bareEnv(dir);
  env["TLM_RUNTIME_BINARY"] = wrapper;
  auto ex = ResolveExecutor("linux", core::mapGetenv(env));
  ASSERT_TRUE(ex);
  std::vector<std::string> hostile = {"a&b", "%PATH%", "$(touch " + dir.file("pwned") + ")", "x;y|z", "\"q\" ^"};
  core::process::Spec spec{.program = ex->program, .args = ex->argv({"run", hostile[0], hostile[1], hostile[2],
                                                                      hostile[3], hostile[4]})};
  ASSERT_TRUE(core::process::run(core::Context::background(), spec));
  std::ifstream in(out);
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) got.push_back(line);
  std::vector<std::string> want = {"oci", "run"};
  want.insert(want.end(), hostile.begin(), hostile.end());
  EXPECT_EQ(got, want);
  EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));
  EXPECT_EQ(wrapperCommand("linux", {}, "  ", "oci").error().text(), "runtime wrapper binary required");
}

TEST(RuntimeExec, ProbeStatus) {
  ScratchDir dir;
  auto podman = exe(dir, "bin/podman");
  auto env = bareEnv(dir);
  auto ctx = core::Context::background();

  struct Case {
    std::string name;
    std::string body;
    std::optional<Status> want;
  };
  auto wrapperPath = dir.file("wrapper");
  std::vector<Case> cases = {
      {"degraded, blanks filled", R"(echo '{"ready":false,"cli_installed":true}')",
       Status{wrapperPath, "", podman, "podman", true, false, false, "degraded"}},
      {"ready by default health", R"(echo '{"ready":true,"cli_installed":true,"gpu_ready":true,"engine_path":"/e/Docker"}')",
       Status{wrapperPath, "", "/e/Docker", "docker", true, true, true, "ready"}},
      {"own health word kept, trimmed",
       R"(echo '{"binary_path":"/w","engine_kind":"nerdctl","health":"  starting ","cli_installed":false}')",
       Status{"/w", "", podman, "nerdctl", false, false, false, "starting"}},
      {"missing", R"(echo '{}')", Status{wrapperPath, "", podman, "podman", false, false, false, "missing"}},
      {"non-zero exit", R"(echo '{"ready":true}'; exit 1)", std::nullopt},
      {"not an object", R"(echo '[1]')", std::nullopt},
      {"wrong type", R"(echo '{"ready":"yes"}')", std::nullopt},
      {"not JSON", R"(echo 'ready')", std::nullopt},
  };
  for (const auto& c : cases) {
    exe(dir, "wrapper", "[ \"$1\" = status-json ] || exit 9\n" + c.body);
    auto got = ProbeStatus(ctx, "linux", core::mapGetenv(env), wrapperPath);
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_FALSE(ProbeStatus(ctx, "linux", core::mapGetenv(env), dir.file("absent")));
  // A blank path falls back to the default wrapper, absent here.
  EXPECT_FALSE(ProbeStatus(ctx, "linux", core::mapGetenv(env), ""));
}

TEST(RuntimeExec, EngineKind) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {".", ""},
      {"/usr/bin/podman", "podman"},
      {"/x/Podman.EXE", "podman"},
      {"/x/docker-compose.exe", "docker"},
      {"/x/nerdctl", "nerdctl"},
      {"/x/containerd.exe", "unknown"},
      {"/x/podman/", "podman"},
      {"   ", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(EngineKind(path), want) << path;
}
