/*
 * Runs one work capsule from start to finish. RunWorkCapsule decodes the spec and builds a
 * capsuleSession from the node environment: a filtered command environment, the git settings and
 * the secrets to redact. It makes a unique work directory, which a scope guard removes on every
 * return, and validates commands, adapter and branch policy before any process starts. With a
 * repository it clones, records the base commit and checks out the work branch. It then runs agent
 * and check commands through the shell and may push, handing every record, the redacted log tail
 * and the exit code to workCapsuleResult.
 */
#include "runner/capsule.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>

#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/platform.h"
#include "runner/capsule_git.h"
#include "runner/internal.h"

// The process environment that processEnviron reads when the options give none.
extern char** environ;

namespace talmyr::runner {

namespace fs = std::filesystem;
namespace json = core::json;
namespace log = core::log;
namespace text = core::text;
using core::Error;

namespace {

// Each entry is matched as a substring of the whitespace-collapsed, lower-cased command, so "echo
// GIT  Push" is refused too. Entries must therefore be lower case. "sudo " keeps its space so that
// a word that only begins with sudo, such as sudoku, is not matched.
constexpr std::array<std::string_view, 29> kBlockedFragments = {
    "vercel deploy",   "netlify deploy",  "fly deploy",   "railway up",
    "firebase deploy", "kubectl apply",   "kubectl delete", "helm install",
    "helm upgrade",    "terraform apply", "tofu apply",   "pulumi up",
    "aws cloudformation deploy", "npm publish", "pnpm publish", "yarn publish",
    "cargo publish",   "git push",        "docker push",  "gh release create",
    "git reset --hard", "git clean -fd",  "git clean -xdf", "sudo ",
    "chmod -r 777",    "rm -rf /",        "rm -fr /",     "rm -rf .git",
    "rm -fr .git"};

// A blank or all-space adapter becomes "custom-command", so later checks and messages never see an
// empty name.
std::string resolvedAdapter(std::string_view adapter) {
  auto a = text::trimSpace(adapter);
  return a.empty() ? std::string("custom-command") : std::string(a);
}

// Copies the environment as KEY=value entries, stopping at the null terminator; yields nothing
// when environ itself is null.
std::vector<std::string> processEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// When a key appears more than once the last entry wins, and entries without '=' are ignored. The
// lambda holds a reference to entries, which must outlive it.
core::Getenv entriesGetenv(const std::vector<std::string>& entries) {
  return [&entries](std::string_view key) -> std::optional<std::string> {
    std::optional<std::string> value;
    for (const auto& kv : entries) {
      auto eq = kv.find('=');
      if (eq != std::string::npos && std::string_view(kv).substr(0, eq) == key) value = kv.substr(eq + 1);
    }
    return value;
  };
}

}  // namespace

// ---- validation ----------------------------------------------------------------------------

std::string blockedWorkCommandReason(std::string_view command) {
  // Joins the whitespace-separated fields with single spaces, so "git" and "push" separated by a
  // tab or by several spaces both become "git push".
  std::string normalized;
  for (const auto& f : text::fields(command)) {
    if (!normalized.empty()) normalized.push_back(' ');
    normalized += f;
  }
  normalized = text::toLower(normalized);
  // A blank command has nothing to refuse.
  if (normalized.empty()) return {};
  for (auto fragment : kBlockedFragments) {
    if (normalized.find(fragment) != std::string::npos) {
      // The message uses the trimmed fragment, so "sudo " is reported as "sudo is not allowed in a
      // certified capsule...".
      return std::string(text::trimSpace(fragment)) + " is not allowed in a certified capsule; use PR-only release";
    }
  }
  // A fetch and a pipe into a shell anywhere in the same command together count as a remote
  // install; either one alone is allowed.
  bool fetches = normalized.find("curl ") != std::string::npos || normalized.find("wget ") != std::string::npos;
  bool pipes = normalized.find("| sh") != std::string::npos || normalized.find("| bash") != std::string::npos;
  if (fetches && pipes) return "piped remote shell install is not allowed";
  return {};
}

std::optional<Error> validateWorkCapsuleCommands(const WorkCapsuleSpec& spec) {
  // A profile-only run executes no commands, so none is checked.
  if (spec.ProfileOnly) return std::nullopt;
  // Agent commands are checked before check commands, and the first refused one ends the scan.
  for (const auto* list : {&spec.Commands, &spec.TestCommands}) {
    for (const auto& c : *list) {
      auto reason = blockedWorkCommandReason(c);
      if (!reason.empty()) return Error("work capsule command blocked: " + reason);
    }
  }
  return std::nullopt;
}

bool supportedWorkCapsuleAdapter(std::string_view adapter) {
  auto a = text::toLower(text::trimSpace(adapter));
  return a.empty() || a == "custom-command" || a == "none" || a == "noop" || a == "codex" || a == "gemini-cli" ||
         a == "claude-code";
}

bool adapterRunsWithoutCommands(std::string_view adapter) {
  auto a = text::toLower(text::trimSpace(adapter));
  return a.empty() || a == "custom-command" || a == "none" || a == "noop";
}

std::optional<Error> validateWorkCapsuleGitRef(std::string_view nameIn, bool workBranch) {
  auto name = text::trimSpace(nameIn);
  if (name.empty()) return Error("branch is required");
  // The length is counted in bytes of the trimmed name.
  if (name.size() > 128) return Error("branch is too long");
  // The prefix check ignores case, so "Talmyr/fix" passes.
  if (workBranch && !text::toLower(name).starts_with("talmyr/")) {
    return Error("work branches must use the talmyr/ prefix");
  }
  if (name.starts_with('/') || name.starts_with('-') || name.ends_with('/')) {
    return Error("branch has an unsafe boundary");
  }
  if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos ||
      name.find("@{") != std::string_view::npos || name.ends_with('.') || name.ends_with(".lock")) {
    return Error("branch contains an unsafe git ref sequence");
  }
  for (std::size_t i = 0; i < name.size();) {
    auto r = text::decodeRune(name, i);
    // An undecodable byte (length 0) still advances by one, so the scan always ends.
    i += r.len > 0 ? r.len : 1;
    // Rune 32 is the space, so whitespace, every control character below it and DEL are refused.
    if (r.rune <= 32 || r.rune == 127) return Error("branch contains control or whitespace characters");
    switch (r.rune) {
      case U'*':
      case U':':
      case U'?':
      case U'[':
      case U'\\':
      case U']':
      case U'^':
      case U'~': return Error("branch contains unsupported git ref characters");
      default: break;
    }
  }
  return std::nullopt;
}

std::optional<Error> validateWorkCapsuleBranchPolicy(const WorkCapsuleSpec& spec) {
  // Without a repository no branch is used, so no branch rule applies.
  if (text::trimSpace(spec.RepoURL).empty()) return std::nullopt;
  // The base branch is checked even for profile-only runs, and a blank one is refused as "branch
  // is required".
  if (auto err = validateWorkCapsuleGitRef(spec.BaseBranch, false)) return core::wrap("invalid base branch", *err);
  if (spec.ProfileOnly) return std::nullopt;
  // Compared trimmed and ignoring case, so a work branch " MAIN " against base "main" is refused.
  if (text::equalFold(text::trimSpace(spec.BaseBranch), text::trimSpace(spec.WorkBranch))) {
    return Error("work branch must differ from base branch");
  }
  if (auto err = validateWorkCapsuleGitRef(spec.WorkBranch, true)) return core::wrap("invalid work branch", *err);
  return std::nullopt;
}

// ---- the run -------------------------------------------------------------------------------

WorkCapsuleOutput RunWorkCapsule(const core::Context& ctx, std::string_view specJSON,
                                 const WorkCapsuleOptions& opts) {
  const auto start = std::chrono::steady_clock::now();

  WorkCapsuleSpec spec;
  // A blank spec decodes as an empty object, so every field keeps its default.
  std::string_view body = text::trimSpace(specJSON).empty() ? std::string_view("{}") : specJSON;
  if (auto err = json::unmarshal(body, spec)) {
    return {std::nullopt, core::wrap("parse work capsule spec", *err)};
  }
  spec.Adapter = resolvedAdapter(spec.Adapter);

  capsuleSession s;
  // commandEnv is the node environment without credential names; agent and check commands receive
  // it.
  s.nodeEnv = opts.environ ? *opts.environ : processEnviron();
  s.commandEnv = workCapsuleCommandEnv(s.nodeEnv);
  s.gitProgram = opts.gitProgram;
  s.shellProgram = opts.shellProgram;
  // Git may use only the network transports; tests may add file.
  s.gitProtocols = std::string(networkGitProtocols) + (opts.allowLocalRemotes ? ":file" : "");
  s.githubHost = opts.githubHost;
  s.defaultAuthorEmail = opts.defaultAuthorEmail;
  s.recordGitTimeLimit = opts.recordGitTimeLimit;
  // Every non-blank token the run could see is registered as a secret, so redact replaces it
  // wherever it appears in commands, output and notices.
  const std::string candidates[] = {spec.RepoToken, s.env("TLM_WORK_GITHUB_TOKEN"), s.env("GITHUB_TOKEN")};
  for (const auto& v : candidates) {
    auto t = text::trimSpace(v);
    if (!t.empty()) s.secrets.emplace_back(t);
  }

  // An empty work base falls back to the system temporary folder below. A configured one is made
  // absolute and created first.
  std::string workBase = resolveWorkBase(platform::osName(), entriesGetenv(s.nodeEnv));
  if (!workBase.empty()) {
    workBase = core::fs::absoluteClean(workBase);
    if (auto err = core::fs::mkdirAll(workBase, 0755)) return {std::nullopt, core::wrap("create work base", *err)};
  }
  std::string dirBase = workBase;
  if (dirBase.empty()) {
    std::error_code ec;
    dirBase = core::fs::absoluteClean(fs::temp_directory_path(ec).string());
    // If the temporary folder cannot be found, /tmp is used.
    if (ec) dirBase = "/tmp";
  }
  auto made = core::fs::makeUniqueDir(dirBase, "tlm_work_capsule_");
  if (!made) return {std::nullopt, core::wrap("create work dir", made.error())};
  const std::string workDir = *made;
  // Removes the work directory, clone included, on every return. A failed removal is only logged,
  // not reported.
  ScopeExit removeWorkDir([&] {
    std::error_code ec;
    fs::remove_all(workDir, ec);
    if (ec) log::warn("failed to remove work capsule dir", {{"path", workDir}, {"error", ec.message()}});
  });
  // Git stops looking for a repository at the work base: nothing here acts on one around it.
  s.ceilingDir = dirBase;

  cappedBuffer cmdLog;
  std::vector<commandRecord> records;
  // The tail is cut from the whole command log at the moment a result is built.
  auto logTail = [&] { return tailBytes(cmdLog.Bytes(), commandTailBytes); };
  auto notice = [&](std::string_view line) {
    // Notices are redacted before they reach the log, like command records.
    cmdLog.Write(s.redact(line));
    cmdLog.Write("\n");
  };

  // A validation failure ends the run with exit code 2, no commits and no delivery record, with
  // the error text as the last notice. The work directory stands in as the repo directory because
  // nothing was cloned.
  auto validationExit = [&](const Error& err) -> WorkCapsuleOutput {
    notice(err.text());
    auto out = workCapsuleResult(s, workDir, workDir, records, "", spec, "", 2, start, logTail(), std::nullopt, err,
                                 workBase);
    return out;
  };

  // The checks run in this order and only the first failure is reported; none of them starts a
  // process.
  if (auto err = validateWorkCapsuleCommands(spec)) return validationExit(*err);
  if (!supportedWorkCapsuleAdapter(spec.Adapter)) {
    // The adapter name comes from the spec, so the message is redacted in case it holds a secret.
    return validationExit(Error(s.redact("unsupported work capsule adapter: " + spec.Adapter)));
  }
  if (auto err = validateWorkCapsuleBranchPolicy(spec)) return validationExit(*err);

  const bool hasRepo = !text::trimSpace(spec.RepoURL).empty();
  std::string repoDir = workDir;
  std::string baseCommit;
  std::int64_t exitCode = 0;
  if (hasRepo) {
    // Commands run in the clone; without a repository they run in the work directory itself.
    repoDir = workDir + "/repo";
    const std::string token = capsuleToken(spec, s);
    const std::string remote = githubCloneRemote(spec.RepoURL, token, s.githubHost);
    std::vector<std::string> args = {"clone"};
    if (!text::trimSpace(spec.BaseBranch).empty()) {
      args.push_back("--branch");
      args.push_back(spec.BaseBranch);
    }
    // "--" ends git's options, so a remote or path beginning with "-" is taken as an argument.
    args.push_back("--");
    args.push_back(remote);
    args.push_back(repoDir);
    auto env = s.gitEnv();
    // Credential variables are added only for a remote on the GitHub host, and only to the clone's
    // environment.
    if (!token.empty() && !githubRemote(spec.RepoURL, s.githubHost).empty()) {
      auto cred = gitCredentialEnv(token, s.githubHost);
      env.insert(env.end(), cred.begin(), cred.end());
    }
    auto clone = runCommand(ctx, s, workDir, "git", args, "repo", cmdLog, env);
    records.push_back(clone);
    // A failed clone ends the run with git's exit code, and nothing else runs.
    if (clone.ExitCode != 0) {
      return workCapsuleResult(s, workDir, repoDir, records, "", spec, "", clone.ExitCode, start, logTail(),
                               std::nullopt, Error("git clone failed"), workBase);
    }
    // Empty if rev-parse fails, since gitOutput returns an empty string on any failure.
    baseCommit = gitOutput(ctx, s, repoDir, {"rev-parse", "HEAD"});
    if (!text::trimSpace(spec.WorkBranch).empty() && !spec.ProfileOnly) {
      // "-B" creates the work branch at the cloned HEAD, or resets it there if the name already
      // exists.
      auto checkout = runCommand(ctx, s, repoDir, "git", {"checkout", "-B", spec.WorkBranch}, "repo", cmdLog,
                                 s.gitEnv());
      records.push_back(checkout);
      // A failed checkout becomes the run's exit code, yet the commands below still run.
      exitCode = checkout.ExitCode;
    }
  }

  // Keeps the first non-zero exit code: agent 0, then check 1, then check 2 gives 1. Every command
  // is recorded whatever its result.
  auto runShell = [&](const std::string& command, std::string_view phase) {
    auto rec = runCommand(ctx, s, repoDir, s.shellProgram, {"-c", command}, phase, cmdLog);
    if (exitCode == 0 && rec.ExitCode != 0) exitCode = rec.ExitCode;
    records.push_back(std::move(rec));
  };

  if (spec.ProfileOnly) {
    notice("profile-only preflight: agent commands skipped");
  } else {
    // Adapters other than custom-command, none and noop need commands. Lacking them gives exit
    // code 2, though the check commands still run.
    if (spec.Commands.empty() && !adapterRunsWithoutCommands(spec.Adapter)) {
      notice("adapter " + spec.Adapter + " requires explicit commands in this MVP");
      exitCode = 2;
    } else {
      for (const auto& c : spec.Commands) runShell(c, "agent");
    }
    for (const auto& c : spec.TestCommands) runShell(c, "check");
  }

  // The default record stands for a push that did not happen, unless the push below replaces it.
  deliveryRecord delivery = defaultDeliveryRecord(spec.GitPush);
  if (hasRepo && spec.GitPush && !spec.ProfileOnly) {
    delivery = pushWorkBranch(ctx, s, repoDir, records, cmdLog, spec);
    auto status = delivery.find("git_push_status");
    // A failed push gives exit code 3 only when every earlier step succeeded, so an earlier
    // failure's code is kept.
    if (status != delivery.end() && status->second == json::Value("failed") && exitCode == 0) exitCode = 3;
  }

  // Read after all commands and the push step; empty without a repository or when rev-parse fails.
  std::string headCommit = hasRepo ? gitOutput(ctx, s, repoDir, {"rev-parse", "HEAD"}) : std::string();
  return workCapsuleResult(s, workDir, repoDir, records, baseCommit, spec, headCommit, exitCode, start, logTail(),
                           delivery, std::nullopt, workBase);
}

}  // namespace talmyr::runner
