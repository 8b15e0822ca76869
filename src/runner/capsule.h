// The work capsule: one "certified change" job run on the host.
//
// RunWorkCapsule makes a fresh work directory under the job work base, clones the work
// order's repository into it (https, http, ssh and git remotes), checks out the work branch,
// runs the agent commands and then the check commands through /bin/sh -c in the clone,
// optionally commits and pushes the work branch, and hands everything to the result builder,
// which writes the bundle and returns the Result. The commands run with the node's rights;
// what keeps them in bounds is decided here: refused command fragments, branch-name rules, an
// environment without the node's credentials, redaction of everything recorded, and one work
// directory per run, removed on every way out. Every child runs under the job's context; its
// process group is killed when the context ends and as soon as the child itself has ended,
// so nothing a command started in the background outlives it.
//
// Thread-safety: no state is kept between calls; runs for different jobs may run at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "runner/capsule_common.h"
#include "runner/capsule_record.h"

namespace talmyr::runner {

// What a run reads from outside; the defaults are the real ones.
struct WorkCapsuleOptions {
  // The node's environment as "KEY=value" entries; absent means the process environment.
  std::optional<std::vector<std::string>> environ;
  // Tests only: admit local repositories (plain paths and file:// addresses) as remotes
  // besides the network transports. Off in the node.
  bool allowLocalRemotes = false;
  std::string gitProgram = "git";
  std::string shellProgram = "/bin/sh";
  std::string githubHost = std::string(defaultGitHubHost);
  std::string defaultAuthorEmail = std::string(defaultGitAuthorEmail);
  core::Duration recordGitTimeLimit = std::chrono::minutes(2);
};

// Runs one work capsule for the spec JSON. See WorkCapsuleOutput for what comes back.
WorkCapsuleOutput RunWorkCapsule(const core::Context& ctx, std::string_view specJSON,
                                 const WorkCapsuleOptions& opts = {});

// The command check: the first refused agent or check command (none with profile_only).
std::optional<core::Error> validateWorkCapsuleCommands(const WorkCapsuleSpec& spec);
// Why a command is refused; empty when it is allowed.
std::string blockedWorkCommandReason(std::string_view command);

// The adapters: "custom-command" (or blank), "none", "noop", "codex", "gemini-cli",
// "claude-code" (trimmed, any case); only the first three may run without commands.
bool supportedWorkCapsuleAdapter(std::string_view adapter);
bool adapterRunsWithoutCommands(std::string_view adapter);

// The branch policy of a spec with a repository, and the rules of one branch name.
std::optional<core::Error> validateWorkCapsuleBranchPolicy(const WorkCapsuleSpec& spec);
std::optional<core::Error> validateWorkCapsuleGitRef(std::string_view name, bool workBranch);

}  // namespace talmyr::runner
