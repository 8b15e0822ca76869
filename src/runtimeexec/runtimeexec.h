// How the node runs commands of its OCI container engine.
//
// Engine commands go either through the managed runtime's wrapper (an executable installed
// with the managed runtime, started with "oci" and then the engine's own arguments) or
// straight to an engine program: the managed backend when it is installed, otherwise an
// engine found by the search (TLM_RUNTIME_ENGINE_BINARY, then "podman" on PATH). Every
// command is an argument list handed to the program directly; no command interpreter stands
// between the node and the wrapper, so image references and other job texts stay single
// literal arguments.
//
// Default places (nothing is tested for existence until a caller asks):
//   wrapper  <install root>/runtime/talmyr-runtime
//   backend  <install root>/runtime/backend/talmyr-oci
// where the install root is platform::installRootDir.
//
// Every operation takes the OS name (platform::osName()) and an environment look-up; an
// empty look-up means the process environment. Values read through it are trimmed.
// Nothing here keeps state: any thread may call anything at any time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/json.h"

namespace talmyr::runtimeexec {

inline const core::Error errWrapperRequired{"runtime wrapper binary required"};

// What the wrapper prints as one JSON object for "status-json".
struct Status {
  std::string BinaryPath;   // "binary_path"
  std::string BackendPath;  // "backend_path"
  std::string EnginePath;   // "engine_path"
  std::string EngineKind;   // "engine_kind"
  bool CLIInstalled = false;  // "cli_installed"
  bool Ready = false;         // "ready"
  bool GPUReady = false;      // "gpu_ready"
  std::string Health;         // "health"

  static void fromJson(const core::json::Node& n, Status& out, core::json::DecodeState& st);
  friend bool operator==(const Status&, const Status&) = default;
};

// How to start engine commands: program, then leadingArgs, then the engine arguments.
struct Executor {
  std::string program;
  std::vector<std::string> leadingArgs;  // empty for a direct engine; {"oci"} for the wrapper
  std::string resolvedPath;              // the wrapper's or the engine program's path
  bool usesWrapper = false;

  // program's arguments for one engine command: leadingArgs followed by args.
  std::vector<std::string> argv(std::vector<std::string> args) const;
};

// A program and its arguments, as wrapperCommand builds them.
struct Command {
  std::string program;
  std::vector<std::string> args;
};

// TLM_RUNTIME_BINARY, else the default wrapper path.
std::string ResolveBinaryPath(std::string_view os, const core::Getenv& getenv = {});
// TLM_RUNTIME_BACKEND_BINARY, else the default backend path.
std::string ResolveBackendPath(std::string_view os, const core::Getenv& getenv = {});
// TLM_RUNTIME_ENGINE_BINARY when it exists, else the engine search.
core::Result<std::string> ResolveEnginePath(std::string_view os, const core::Getenv& getenv = {});
// The backend path when it exists, else the engine search.
core::Result<std::string> ResolveBackendCommand(std::string_view os, const core::Getenv& getenv = {});
// The wrapper with "oci" when the wrapper file exists, else the backend command directly.
core::Result<Executor> ResolveExecutor(std::string_view os, const core::Getenv& getenv = {});

// Runs the wrapper (wrapperPath, or ResolveBinaryPath when blank) with "status-json" under
// ctx and decodes its report, filling blanks as the runtime manager expects. Absent on any
// failure (no wrapper, start failure, non-zero exit, output that is not a JSON object).
std::optional<Status> ProbeStatus(const core::Context& ctx, std::string_view os, const core::Getenv& getenv,
                                  std::string_view wrapperPath);

// "podman", "docker", "nerdctl" or "unknown" from the last element of the path (trimmed,
// any case); empty for an empty path or ".".
std::string EngineKind(std::string_view path);

// TLM_ALLOW_DOCKER_FALLBACK is an on-switch; it only changes the not-found message.
bool allowDockerFallback(const core::Getenv& getenv = {});

// The wrapper started directly with the subcommand as its one argument. Engine arguments
// are appended by the caller, each a separate argument.
core::Result<Command> wrapperCommand(std::string_view os, const core::Getenv& getenv, std::string_view wrapperPath,
                                     std::string_view subcommand);

// The engine search: TLM_RUNTIME_ENGINE_BINARY when it names an existing path, then "podman"
// on PATH. Docker and nerdctl are never searched for.
core::Result<std::string> resolveOCIEngineCLI(std::string_view os, const core::Getenv& getenv = {});

}  // namespace talmyr::runtimeexec
