// What the pieces of a work capsule share: the decoded work order, the record of one child
// process, the per-run session (environments, git's guard rails, the secret values to hide)
// and the helpers that run children, read git's output and redact text.
//
// Every child of a run gets the node's environment without its credentials
// (workCapsuleCommandEnv) and GIT_CEILING_DIRECTORIES set to the work base, so git never
// acts on a repository that encloses it. Git children also get git's protocol allow-list
// (https, http, ssh and git; never file, ext or any other transport, unless the session admits
// local remotes for tests) and no terminal prompt.
// Redaction removes credential values after known markers and every occurrence of the
// session's secret values (the code-host tokens).
//
// Thread-safety: a session is built once per run and only read afterwards; the functions
// keep no state. A run is driven from one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/json.h"
#include "runner/shared.h"

namespace talmyr::runner {

// The assignment's spec as a work capsule reads it. Every field is optional.
struct WorkCapsuleSpec {
  std::string Task;                         // "task"
  std::string WorkType;                     // "work_type"
  std::string WorkOrderID;                  // "work_order_id"
  std::string RepositoryID;                 // "repository_connection_id"
  std::string Goal;                         // "goal"
  std::string RepoURL;                      // "repo_url"
  std::string RepoToken;                    // "repo_token" (never recorded)
  std::string BaseBranch;                   // "base_branch"
  std::string WorkBranch;                   // "work_branch"
  std::string SiteURL;                      // "site_url"
  std::string Adapter;                      // "adapter"
  std::string PolicyPreset;                 // "policy_preset"
  std::vector<std::string> Commands;        // "commands"
  std::vector<std::string> TestCommands;    // "test_commands"
  std::vector<std::string> AllowedPaths;    // "allowed_paths"
  std::vector<std::string> ForbiddenPaths;  // "forbidden_paths"
  std::vector<std::string> RequiredChecks;  // "required_checks"
  bool GitPush = false;                     // "git_push"
  std::string CommitMessage;                // "commit_message"
  bool ProfileOnly = false;                 // "profile_only"

  static constexpr std::string_view kTypeName = "runner.WorkCapsuleSpec";
  static void fromJson(const core::json::Node& n, WorkCapsuleSpec& out, core::json::DecodeState& st);
};

// One child process of a run, as the result record lists it.
struct commandRecord {
  std::string Phase;       // "repo", "agent", "check" or "delivery"
  std::string Command;     // program and arguments joined by blanks, redacted
  std::int64_t ExitCode = 0;  // 0 success, the exit status, -1 when it did not run or was killed
  std::int64_t DurationMS = 0;
  std::string OutputTail;  // last 32 KiB of the combined output, redacted

  void toJson(core::json::Writer& w) const;
};

// How much of a child's output is recorded, and of the command log handed on.
inline constexpr std::size_t commandTailBytes = 32 * 1024;

// The code host and the commit author used when the environment names none.
inline constexpr std::string_view defaultGitHubHost = "github.com";
inline constexpr std::string_view defaultGitAuthorName = "Talmyr Work Capsule";
inline constexpr std::string_view defaultGitAuthorEmail = "work-capsule@talmyr.local";

// The environment variable through which the code-host token reaches the credential helper
// of the clone and push processes (never the commands, never a command line or a file).
inline constexpr std::string_view gitTokenEnvName = "TALMYR_SECRET_GIT_TOKEN";

// The transports git may use for a capsule's remotes (GIT_ALLOW_PROTOCOL): the network ones a
// code host offers. Local paths, file:// and ext:: (which runs a command) are refused.
inline constexpr std::string_view networkGitProtocols = "https:http:ssh:git";

// The per-run settings every child of a capsule is started with.
struct capsuleSession {
  // The node's environment ("KEY=value" entries) and the same without its credentials.
  std::vector<std::string> nodeEnv;
  std::vector<std::string> commandEnv;
  // Programs: git (looked up on PATH when it has no "/") and the command interpreter.
  std::string gitProgram = "git";
  std::string shellProgram = "/bin/sh";
  // GIT_CEILING_DIRECTORIES for every child; empty leaves it unset.
  std::string ceilingDir;
  // GIT_ALLOW_PROTOCOL for git children.
  std::string gitProtocols = std::string(networkGitProtocols);
  // Values replaced by "[redacted]" wherever text is recorded (blank ones are ignored).
  std::vector<std::string> secrets;
  std::string githubHost = std::string(defaultGitHubHost);
  std::string defaultAuthorEmail = std::string(defaultGitAuthorEmail);
  // Limit of each git call the result builder makes after the commands.
  core::Duration recordGitTimeLimit = std::chrono::minutes(2);

  // A variable of nodeEnv (the last entry wins); empty when unset.
  std::string env(std::string_view key) const;
  // The "KEY=value" entries git children get on top of their base environment.
  std::vector<std::string> gitEnv() const;
  // The program to start for a logical name ("git", anything else as given).
  const std::string& programFor(const std::string& name) const;
  // redactSecrets, then every secret value replaced.
  std::string redact(std::string_view text) const;
};

// The entries of env that the commands may see: entries with "=" whose name is not blocked.
std::vector<std::string> workCapsuleCommandEnv(std::span<const std::string> env);
// GH_TOKEN, HUB_TOKEN, GITHUB_TOKEN, TALMYR_API_KEY, NODE_PRIVATE_KEY, TALMYR_NODE_TOKEN,
// ED25519_PRIVATE_KEY, TLM_WORK_GITHUB_TOKEN and the prefixes TALMYR_SECRET_ and TLM_SECRET_
// (trimmed, any case).
bool blockedWorkCapsuleEnvName(std::string_view name);

// Replaces credential values after the markers "token=", "api_key=", "apikey=",
// "authorization:", "bearer ", "password=", "secret=", "github_token=", "gh_token=",
// "repo_token=" (then "x-access-token:" up to a blank or "@") with "[redacted]". A value
// runs to the next blank, except after "authorization:", where it is the rest of the line
// (the header's value, whatever its scheme).
std::string redactSecrets(std::string_view text);
// Every occurrence of each non-blank value replaced by "[redacted]".
std::string redactValues(std::string_view text, std::span<const std::string> values);

// Runs one child in dir with the filtered environment (plus extraEnv), no input and its
// combined output captured; appends "$ <command>\n<tail>\n" to log and returns the record.
// What the child left running in its process group is killed when it ends.
// program "git" starts the session's git program.
commandRecord runCommand(const core::Context& ctx, const capsuleSession& s, const std::string& dir,
                         const std::string& program, const std::vector<std::string>& args, std::string_view phase,
                         cappedBuffer& log, const std::vector<std::string>& extraEnv = {});

// git's standard output, trimmed; empty when git cannot start or fails. Runs with the node's
// full environment under ctx, logs nothing.
std::string gitOutput(const core::Context& ctx, const capsuleSession& s, const std::string& dir,
                      const std::vector<std::string>& args);
// The same, byte for byte (no trimming), with a time limit of its own when positive.
std::string gitRawOutput(const core::Context& ctx, const capsuleSession& s, const std::string& dir,
                         const std::vector<std::string>& args, core::Duration timeLimit = {});
// Runs git as gitRawOutput does, handing its standard output to out as it arrives (nothing is
// kept here); returns how git ended, or why it did not start.
core::Result<core::process::Outcome> gitStream(const core::Context& ctx, const capsuleSession& s,
                                               const std::string& dir, const std::vector<std::string>& args,
                                               std::function<void(std::string_view)> out,
                                               core::Duration timeLimit = {});

// Splits on "\n", trims each piece and drops the empty ones.
std::vector<std::string> splitLines(std::string_view text);

}  // namespace talmyr::runner
