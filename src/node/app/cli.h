// The program's command line: the ten subcommands, the eight global flags, the usage text,
// TLM_MAX_GPU_UTIL, the version answer, and the entry point that picks one of the four roads
// (a subcommand, the version, the node as a console process, the node as a service).
//
// The flag grammar is the usual one of this program's command line: one or two leading
// dashes, the value after "=" or as the next argument, a boolean flag alone means true;
// parsing stops at the first non-flag argument or after a lone "--". Exit codes: 0 success,
// 1 failure (a node run that failed to start included), 2 a flag error.
//
// Everything here takes its input and output streams and environment from the caller, so the
// whole entry point runs in tests. maxGPUUtil is process-wide: written once by the entry
// point before the node starts, read by the node's tasks afterwards.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"

namespace talmyr::node {

// The hub's base address when neither the flag nor TLM_HUB_URL names one.
std::string_view defaultHubURL();

// The GPU utilisation cap in percent (0, negative or 100 and more: off).
extern std::atomic<double> maxGPUUtil;

// ---- Subcommands -------------------------------------------------------------------------

// Runs one job with the arguments after the subcommand's name; returns the exit code.
using SubcommandFn = std::function<int(const std::vector<std::string>& args, const core::Getenv& getenv,
                                       std::ostream& out, std::ostream& err)>;

struct Subcommand {
  std::string name;
  SubcommandFn run;
};

// The ten subcommands in their table order. One whose package has not landed yet prints
// "talmyr-node <name>: not available yet" on standard error and exits 1.
std::vector<Subcommand> defaultSubcommands();
// The table entry whose name equals `arg` exactly (case-sensitive), or null.
const Subcommand* findSubcommand(const std::vector<Subcommand>& table, std::string_view arg);

// ---- Global flags ------------------------------------------------------------------------

struct GlobalFlags {
  bool version = false;
  std::string hub{defaultHubURL()};
  std::string type;
  std::string country;
  std::string referral;
  std::string gpus = "auto";
  std::string uiPort = "45890";
  double maxGPUUtil = 90;
};

struct FlagParse {
  GlobalFlags flags;
  // Set when the process must end now: 0 after h/help, 2 after a parse error (the error
  // and the usage text have then been written to `err`).
  std::optional<int> exitCode;
  // The arguments left after parsing stopped (ignored by the node).
  std::vector<std::string> rest;
};

// Parses `args` (the arguments after the program name).
FlagParse parseGlobalFlags(std::string_view program, const std::vector<std::string>& args, std::ostream& err);

// "Usage of <program>:" and every flag in name order with its type, help and default.
std::string usageText(std::string_view program);

// TLM_MAX_GPU_UTIL (trimmed) when it parses as a number, else `flagValue`.
double resolveMaxGPUUtil(double flagValue, const core::Getenv& getenv);

// ---- Entry point -------------------------------------------------------------------------

// The node run: returns when the node has ended; an error means it could not start.
using NodeRun = std::function<core::Result<void>(const core::Context& ctx)>;

struct EntryHooks {
  std::vector<Subcommand> subcommands = defaultSubcommands();
  std::function<void(const core::Getenv&)> initLogger;
  std::function<bool()> isWindowsService;
  // Runs `run` under the service manager until the service stops; returns the exit code.
  std::function<int(const NodeRun& run)> runAsWindowsService;
  // Runs `run` under a context that the first interrupt or terminate signal cancels.
  std::function<int(const NodeRun& run)> runConsole;
  // The node itself, with the parsed flags.
  std::function<core::Result<void>(const core::Context&, const GlobalFlags&)> runNode;
};

// Process-wide registrations made once before the entry point runs (the tensor-plane
// self-test's provider resolver).
void initProcess();

// The real hooks: the node logger, platform service detection and signals, runNode.
EntryHooks defaultEntryHooks();

// The exit code of a node run: 0 when it ended normally, 1 when it could not start.
int nodeRunExitCode(const core::Result<void>& r);

// The whole entry point. argv[0] is the program path.
int runMain(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
            const core::Getenv& getenv, const EntryHooks& hooks);

}  // namespace talmyr::node
