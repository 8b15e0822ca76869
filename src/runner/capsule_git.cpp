/*
 * Commits and pushes a capsule's change and builds the remotes and credentials that clone and push
 * use. pushWorkBranch sets the commit author, stages everything and commits only when
 * hasStagedChanges reports something. When capsuleToken finds a token, it points origin at the
 * https form from githubRemote and pushes HEAD with the entries from gitCredentialEnv. Every git
 * step goes through runCommand in the "delivery" phase, so it lands in records and the log, and
 * the first failing step ends the push with an "error" in the record.
 */
#include "runner/capsule_git.h"

#include "core/process.h"
#include "core/text.h"

namespace talmyr::runner {

namespace json = core::json;
namespace process = core::process;
namespace text = core::text;

// The status is "not_requested" even when pushRequested is true, because this record stands for a
// run that attempted no push.
deliveryRecord defaultDeliveryRecord(bool pushRequested) {
  return json::Object{{"git_push_requested", pushRequested},
                      {"git_push_status", "not_requested"},
                      {"pushed_branch", ""},
                      {"pushed_commit", ""}};
}

// Trims each value in turn and returns the first that is not empty; e.g. {"  ", " abc "} gives
// "abc".
std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    auto t = text::trimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::string capsuleToken(const WorkCapsuleSpec& spec, const capsuleSession& s) {
  // A token in the spec overrides both variables, but a spec token of only blanks falls through to
  // TLM_WORK_GITHUB_TOKEN.
  return firstNonEmpty({spec.RepoToken, s.env("TLM_WORK_GITHUB_TOKEN"), s.env("GITHUB_TOKEN")});
}

std::string githubRemote(std::string_view repoURL, std::string_view host) {
  auto trimmed = text::trimSpace(text::trimSuffix(text::trimSpace(repoURL), ".git"));
  const std::string prefixes[] = {"https://" + std::string(host) + "/", "http://" + std::string(host) + "/",
                                  "git@" + std::string(host) + ":"};
  for (const auto& p : prefixes) {
    if (!trimmed.starts_with(p)) continue;
    auto path = trimmed.substr(p.size());
    if (path.find('/') == std::string_view::npos) return {};
    return "https://" + std::string(host) + "/" + std::string(path) + ".git";
  }
  return {};
}

std::string githubCloneRemote(std::string_view repoURL, std::string_view token, std::string_view host) {
  // Without a token, or when the URL is not recognised, the URL is returned exactly as given,
  // untrimmed, so the clone uses whatever access the node already has.
  if (!text::trimSpace(token).empty()) {
    auto remote = githubRemote(repoURL, host);
    if (!remote.empty()) return remote;
  }
  return std::string(repoURL);
}

std::vector<std::string> gitCredentialEnv(std::string_view token, std::string_view host) {
  auto t = text::trimSpace(token);
  if (t.empty()) return {};
  // The helper only answers "get"; "store" and "erase" go nowhere, so the token is never
  // written down by git. The empty helper first clears any helper configured elsewhere.
  std::string helper = std::string("!f() { test \"$1\" = get && printf 'username=x-access-token\\npassword=%s\\n' \"$") +
                       std::string(gitTokenEnvName) + "\"; }; f";
  // These config entries hold only for the git process that gets this environment, and the helper
  // names the variable rather than holding the token, so the token text sits only in the last
  // entry.
  return {"GIT_CONFIG_COUNT=2",
          "GIT_CONFIG_KEY_0=credential.helper",
          "GIT_CONFIG_VALUE_0=",
          "GIT_CONFIG_KEY_1=credential.https://" + std::string(host) + ".helper",
          "GIT_CONFIG_VALUE_1=" + helper,
          std::string(gitTokenEnvName) + "=" + std::string(t)};
}

std::string workCapsuleCommitMessage(const WorkCapsuleSpec& spec) {
  auto msg = text::trimSpace(spec.CommitMessage);
  if (!msg.empty()) return std::string(msg);
  // E.g. no commit_message and work order id " WO-7 " give "Talmyr certified change WO-7"; without
  // an id the fixed text stands alone.
  std::string out = "Talmyr certified change";
  auto id = text::trimSpace(spec.WorkOrderID);
  if (!id.empty()) {
    out.push_back(' ');
    out += id;
  }
  return out;
}

bool hasStagedChanges(const core::Context& ctx, const capsuleSession& s, const std::string& repoDir) {
  process::Spec spec;
  spec.program = s.gitProgram;
  // With --quiet, git exits 1 when the index differs from HEAD and 0 when it does not.
  spec.args = {"diff", "--cached", "--quiet"};
  // It uses the node's full environment, not the filtered one, and it writes no log or record,
  // since it only decides whether to commit.
  spec.env = s.nodeEnv;
  spec.extraEnv = s.gitEnv();
  if (!s.ceilingDir.empty()) spec.extraEnv.push_back("GIT_CEILING_DIRECTORIES=" + s.ceilingDir);
  spec.dir = repoDir;
  spec.out = process::Sink::discard();
  spec.err = process::Sink::discard();
  spec.killGroupOnExit = true;
  auto r = process::run(ctx, spec);
  // A start failure, a cancelled context or exit 1 all return true, so the commit is attempted and
  // its own record shows any error.
  return !(r && r->ok());
}

deliveryRecord pushWorkBranch(const core::Context& ctx, const capsuleSession& s, const std::string& repoDir,
                              std::vector<commandRecord>& records, cappedBuffer& log, const WorkCapsuleSpec& spec) {
  // The record reports the trimmed branch, and an empty branch fails before any git call.
  const std::string branch(text::trimSpace(spec.WorkBranch));
  deliveryRecord rec{{"git_push_requested", true},
                     {"git_push_status", "failed"},
                     {"pushed_branch", branch},
                     {"pushed_commit", ""}};
  // Each failure sets "error" and returns the record with the "failed" status set above, so
  // callers read the outcome from the record rather than from an error value.
  auto failWith = [&](std::string_view why) {
    rec["error"] = std::string(why);
    return rec;
  };
  if (branch.empty()) return failWith("missing work branch");

  // Each call gets the session's git environment plus extra (the credential entries, used by the
  // push only).
  auto git = [&](std::vector<std::string> args, const std::vector<std::string>& extra = {}) {
    auto env = s.gitEnv();
    env.insert(env.end(), extra.begin(), extra.end());
    return runCommand(ctx, s, repoDir, "git", args, "delivery", log, env);
  };

  // Blank author variables fall back to the fixed name and to the session's default email.
  std::string name = s.env("TLM_GIT_AUTHOR_NAME");
  if (text::trimSpace(name).empty()) name = std::string(defaultGitAuthorName);
  std::string email = s.env("TLM_GIT_AUTHOR_EMAIL");
  if (text::trimSpace(email).empty()) email = s.defaultAuthorEmail;

  // All three commands run before any exit code is checked; records are then appended in order up
  // to the first failure.
  commandRecord prep[] = {git({"config", "user.name", name}), git({"config", "user.email", email}),
                          git({"add", "-A"})};
  for (auto& p : prep) {
    records.push_back(p);
    if (p.ExitCode != 0) return failWith("git preparation failed");
  }

  // With nothing staged no commit is made, and the push sends HEAD as it is.
  if (hasStagedChanges(ctx, s, repoDir)) {
    auto commit = git({"commit", "-m", workCapsuleCommitMessage(spec)});
    records.push_back(commit);
    if (commit.ExitCode != 0) return failWith("git commit failed");
  }

  const std::string token = capsuleToken(spec, s);
  std::vector<std::string> credentials;
  // With a token, origin is rewritten to the plain https remote so that the host-scoped helper
  // matches it; without one, the push uses origin as cloned and gets no credential entries.
  if (!token.empty()) {
    auto remote = githubRemote(spec.RepoURL, s.githubHost);
    if (remote.empty()) return failWith("repository URL is not a supported GitHub remote");
    auto setURL = git({"remote", "set-url", "origin", remote});
    records.push_back(setURL);
    if (setURL.ExitCode != 0) return failWith("git remote auth configuration failed");
    credentials = gitCredentialEnv(token, s.githubHost);
  }

  // The refspec creates the branch when it is absent, and -u records it as upstream in the clone.
  auto push = git({"push", "-u", "origin", "HEAD:refs/heads/" + spec.WorkBranch}, credentials);
  records.push_back(push);
  if (push.ExitCode != 0) return failWith("git push failed");

  rec["git_push_status"] = "pushed";
  // The commit is read after the push, so if rev-parse fails the field is empty while the status
  // still says "pushed".
  rec["pushed_commit"] = gitOutput(ctx, s, repoDir, {"rev-parse", "HEAD"});
  return rec;
}

}  // namespace talmyr::runner
