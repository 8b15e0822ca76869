#include "runtimeexec/runtimeexec.h"

#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
#include "platform/platform.h"

namespace talmyr::runtimeexec {

namespace json = core::json;
namespace process = core::process;
namespace text = core::text;
using core::Error;
using core::fail;
using core::Result;
using core::fs::baseName;
using core::fs::joinPath;
using core::fs::pathExists;

namespace {

const core::Getenv& lookupOf(const core::Getenv& getenv) {
  static const core::Getenv os = core::osGetenv;
  return getenv ? getenv : os;
}

std::string runtimeDir(const core::Getenv& getenv) { return joinPath(platform::installRootDir(getenv), "runtime"); }

}  // namespace

void Status::fromJson(const json::Node& n, Status& out, json::DecodeState& st) {
  json::decodeObject(n,
                     {{"binary_path", &out.BinaryPath},
                      {"backend_path", &out.BackendPath},
                      {"engine_path", &out.EnginePath},
                      {"engine_kind", &out.EngineKind},
                      {"cli_installed", &out.CLIInstalled},
                      {"ready", &out.Ready},
                      {"gpu_ready", &out.GPUReady},
                      {"health", &out.Health}},
                     st);
}

std::vector<std::string> Executor::argv(std::vector<std::string> args) const {
  std::vector<std::string> out = leadingArgs;
  out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return out;
}

std::string ResolveBinaryPath(std::string_view /*os*/, const core::Getenv& getenv) {
  const auto& env = lookupOf(getenv);
  auto v = core::envTrimmed(env, "TLM_RUNTIME_BINARY");
  if (!v.empty()) return v;
  return joinPath(runtimeDir(env), "talmyr-runtime");
}

std::string ResolveBackendPath(std::string_view /*os*/, const core::Getenv& getenv) {
  const auto& env = lookupOf(getenv);
  auto v = core::envTrimmed(env, "TLM_RUNTIME_BACKEND_BINARY");
  if (!v.empty()) return v;
  return joinPath(joinPath(runtimeDir(env), "backend"), "talmyr-oci");
}

bool allowDockerFallback(const core::Getenv& getenv) {
  return core::switchOn(core::envTrimmed(lookupOf(getenv), "TLM_ALLOW_DOCKER_FALLBACK"));
}

Result<std::string> resolveOCIEngineCLI(std::string_view os, const core::Getenv& getenv) {
  const auto& env = lookupOf(getenv);
  auto configured = core::envTrimmed(env, "TLM_RUNTIME_ENGINE_BINARY");
  if (!configured.empty() && pathExists(configured)) return configured;
  if (auto found = process::lookPath("podman", env)) return *found;
  if (allowDockerFallback(env)) {
    return fail(Error("Talmyr Runtime engine not found on " + std::string(os) +
                      "; install Podman/nerdctl or set TLM_RUNTIME_ENGINE_BINARY"));
  }
  return fail(Error("Talmyr Runtime engine not found on " + std::string(os) +
                    "; install Podman/nerdctl or set TLM_RUNTIME_ENGINE_BINARY (Docker compatibility requires "
                    "TLM_ALLOW_DOCKER_FALLBACK=1)"));
}

Result<std::string> ResolveEnginePath(std::string_view os, const core::Getenv& getenv) {
  const auto& env = lookupOf(getenv);
  auto configured = core::envTrimmed(env, "TLM_RUNTIME_ENGINE_BINARY");
  if (!configured.empty() && pathExists(configured)) return configured;
  return resolveOCIEngineCLI(os, env);
}

Result<std::string> ResolveBackendCommand(std::string_view os, const core::Getenv& getenv) {
  const auto& env = lookupOf(getenv);
  auto backend = std::string(text::trimSpace(ResolveBackendPath(os, env)));
  if (!backend.empty() && pathExists(backend)) return backend;
  return resolveOCIEngineCLI(os, env);
}

Result<Command> wrapperCommand(std::string_view /*os*/, const core::Getenv& /*getenv*/, std::string_view wrapperPath,
                               std::string_view subcommand) {
  if (text::trimSpace(wrapperPath).empty()) return fail(errWrapperRequired);
  return Command{std::string(wrapperPath), {std::string(subcommand)}};
}

Result<Executor> ResolveExecutor(std::string_view os, const core::Getenv& getenv) {
  const auto& env = lookupOf(getenv);
  auto wrapper = ResolveBinaryPath(os, env);
  if (!text::trimSpace(wrapper).empty() && pathExists(wrapper)) {
    if (auto cmd = wrapperCommand(os, env, wrapper, "oci")) {
      return Executor{cmd->program, cmd->args, wrapper, true};
    }
  }
  auto backend = ResolveBackendCommand(os, env);
  if (!backend) return fail(backend.error());
  return Executor{*backend, {}, *backend, false};
}

std::optional<Status> ProbeStatus(const core::Context& ctx, std::string_view os, const core::Getenv& getenv,
                                  std::string_view wrapperPath) {
  const auto& env = lookupOf(getenv);
  std::string wrapper = text::trimSpace(wrapperPath).empty() ? ResolveBinaryPath(os, env) : std::string(wrapperPath);
  if (text::trimSpace(wrapper).empty() || !pathExists(wrapper)) return std::nullopt;
  auto cmd = wrapperCommand(os, env, wrapper, "status-json");
  if (!cmd) return std::nullopt;

  process::Spec spec;
  spec.program = cmd->program;
  spec.args = cmd->args;
  spec.out = process::Sink::capture();
  spec.err = process::Sink::discard();
  auto ran = process::run(ctx, spec);
  if (!ran || !ran->ok()) return std::nullopt;

  auto node = json::parse(ran->output);
  if (!node || node->kind != json::Node::Kind::Object) return std::nullopt;
  Status st;
  json::DecodeState ds("Status");
  json::decodeInto(*node, st, ds);
  if (ds.error()) return std::nullopt;

  if (text::trimSpace(st.BinaryPath).empty()) st.BinaryPath = wrapper;
  if (text::trimSpace(st.EnginePath).empty()) {
    auto engine = ResolveEnginePath(os, env);
    st.EnginePath = engine ? *engine : std::string();
  }
  if (text::trimSpace(st.EngineKind).empty()) st.EngineKind = EngineKind(st.EnginePath);
  st.Health = std::string(text::trimSpace(st.Health));
  if (st.Health.empty()) {
    st.Health = st.Ready ? "ready" : (st.CLIInstalled ? "degraded" : "missing");
  }
  return st;
}

std::string EngineKind(std::string_view path) {
  if (path.empty()) return {};
  auto name = text::toLower(text::trimSpace(baseName(path)));
  if (name.empty() || name == ".") return {};
  if (name.starts_with("podman")) return "podman";
  if (name.starts_with("docker")) return "docker";
  if (name.starts_with("nerdctl")) return "nerdctl";
  return "unknown";
}

}  // namespace talmyr::runtimeexec
