// Work capsule runs with real git against local bare repositories (admitted through the test
// switch), commands through /bin/sh, the bundle read back with libarchive and the diff checked
// with `git apply --check`. A git wrapper records the command lines and files git sees and
// asks git's credential machinery what it would send to the code host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/crypto.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "runner/capsule.h"
#include "runner/capsule_bundle.h"
#include "support/container_fixtures.h"
#include "support/zip_reader.h"

using namespace talmyr;
using namespace talmyr::runner;
using testsupport::ScratchDir;
using namespace std::chrono_literals;
using testsupport::slurp;
namespace fs = std::filesystem;
namespace json = core::json;

namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::map<std::string, std::string> unzip(const std::string& path) { return testsupport::unzipEntries(slurp(path)); }

// A scratch world: a git configuration of its own, bare repositories under remotes/ (also
// reachable as https://github.com/<path> through a url rewrite), and a work base.
struct GitWorld {
  ScratchDir dir;
  std::string realGit;
  std::vector<std::string> env;

  GitWorld() {
    auto git = core::process::lookPath("git");
    realGit = git ? *git : "git";
    fs::create_directories(dir.file("home"));
    fs::create_directories(dir.file("remotes"));
    // Colour and an external diff tool in the user's configuration must not reach diff.patch.
    dir.write("gitconfig", "[init]\n\tdefaultBranch = main\n[advice]\n\tdetachedHead = false\n[color]\n\tui = always\n"
                           "[diff]\n\texternal = " + dir.write("bin/extdiff", "#!/bin/sh\necho EXTERNAL\n", 0755) +
                           "\n[url \"" + dir.file("remotes") + "/\"]\n\tinsteadOf = https://github.com/\n");
    const char* path = std::getenv("PATH");
    env = {"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
           "HOME=" + dir.file("home"),
           "GIT_CONFIG_NOSYSTEM=1",
           "GIT_CONFIG_GLOBAL=" + dir.file("gitconfig"),
           "TLM_WORK_DIR=" + dir.file("work"),
           "LC_ALL=C"};
  }

  core::Result<core::process::Outcome> run(const std::string& cwd, std::vector<std::string> args,
                                           std::vector<std::string> extra = {}) const {
    core::process::Spec spec;
    spec.program = realGit;
    spec.args = std::move(args);
    spec.env = env;
    spec.extraEnv = {"GIT_AUTHOR_NAME=Seed", "GIT_AUTHOR_EMAIL=seed@example.invalid", "GIT_COMMITTER_NAME=Seed",
                     "GIT_COMMITTER_EMAIL=seed@example.invalid"};
    spec.extraEnv.insert(spec.extraEnv.end(), extra.begin(), extra.end());
    spec.dir = cwd;
    spec.combinedOutput = true;
    return core::process::run(core::Context::background(), spec);
  }
  std::string git(const std::string& cwd, std::vector<std::string> args) const {
    auto r = run(cwd, args);
    EXPECT_TRUE(r && r->ok()) << "git " << args[0] << ": " << (r ? r->output : r.error().text());
    return r ? std::string(core::text::trimSpace(r->output)) : std::string();
  }

  // remotes/<name>.git with one commit on main holding files; returns its path.
  std::string bare(const std::string& name, const std::map<std::string, std::string>& files) const {
    const std::string repo = dir.file("remotes/" + name + ".git");
    fs::create_directories(repo);
    git(repo, {"init", "-q", "--bare", "-b", "main"});
    const std::string seed = dir.file("seed-" + std::to_string(std::hash<std::string>{}(name)));
    git(dir.path(), {"clone", "-q", repo, seed});
    for (const auto& [p, body] : files) {
      fs::create_directories(fs::path(seed + "/" + p).parent_path());
      std::ofstream(seed + "/" + p, std::ios::binary) << body;
    }
    git(seed, {"add", "-A"});
    git(seed, {"commit", "-q", "-m", "seed"});
    git(seed, {"push", "-q", "origin", "HEAD:refs/heads/main"});
    return repo;
  }

  WorkCapsuleOptions opts() const {
    WorkCapsuleOptions o;
    o.environ = env;
    o.allowLocalRemotes = true;
    return o;
  }

  // What the runs left in the work base besides bundle copies.
  std::vector<std::string> workDirsLeft() const {
    return testsupport::entriesIn(dir.file("work"), "tlm_work_capsule_artifact_");
  }

  // `git apply --check` of patch on a fresh clone of the repository's main branch.
  std::string applyCheck(const std::string& repo, const std::string& patch) const {
    const std::string check = dir.file("apply-" + std::to_string(std::hash<std::string>{}(patch)));
    git(dir.path(), {"clone", "-q", "--branch", "main", repo, check});
    std::ofstream(check + "/.patch", std::ios::binary) << patch;
    auto r = run(check, {"apply", "--check", ".patch"});
    if (!r) return r.error().text();
    return r->ok() ? std::string() : r->output.empty() ? "apply failed" : r->output;
  }
};

std::string specText(const json::Object& o) { return json::encode(json::Value(o)); }

json::Node parseRecord(const std::string& text) {
  auto n = json::parse(text);
  EXPECT_TRUE(n) << text;
  return n ? *n : json::Node{};
}

std::string str(const json::Node& n, std::string_view key) {
  auto* v = n.find(key);
  return v ? v->text : std::string("<absent>");
}

std::vector<std::string> strings(const json::Node& n, std::string_view key) {
  std::vector<std::string> out;
  if (auto* v = n.find(key)) {
    for (const auto& item : v->items) out.push_back(item.text);
  }
  return out;
}

std::string metaString(const Result& r, std::string_view key) {
  auto it = r.Metadata.find(key);
  if (it == r.Metadata.end() || !it->second.isString()) return "<absent>";
  return it->second.asString();
}

const json::Value* deliveryOf(const Result& r) {
  auto it = r.Metadata.find("delivery");
  return it == r.Metadata.end() ? nullptr : &it->second;
}

std::string deliveryString(const Result& r, std::string_view key) {
  auto* d = deliveryOf(r);
  auto* v = d ? d->find(key) : nullptr;
  return v && v->isString() ? v->asString() : std::string("<absent>");
}

std::vector<std::string> phases(const json::Node& record) {
  std::vector<std::string> out;
  if (auto* checks = record.find("checks")) {
    for (const auto& c : checks->items) out.push_back(str(c, "phase"));
  }
  return out;
}

}  // namespace

TEST(CapsuleRun, ClonesRunsChecksPushesAndBundles) {
  GitWorld w;
  const auto repo = w.bare("acme/app", {{"README.md", "hello\n"}, {"src/app.js", "console.log(1)"}});
  const auto mainCommit = w.git(repo, {"rev-parse", "main"});
  const auto spec = specText({
      {"task", "work_capsule"},
      {"work_type", " certified_change "},
      {"work_order_id", "WO-12"},
      {"repository_connection_id", "rc-1"},
      {"goal", "Say hello to the world"},
      {"repo_url", repo},
      {"base_branch", "main"},
      {"work_branch", "talmyr/fix-1"},
      {"commands", json::Array{"printf 'hello world\\n' > README.md", "printf 'console.log(2)' > src/app.js",
                               "printf 'new\\n' > notes.txt", "printf '\\000\\001\\002\\377' > blob.bin"}},
      {"test_commands", json::Array{"test -f notes.txt", "grep -q world README.md"}},
      {"git_push", true},
  });

  auto out = RunWorkCapsule(core::Context::background(), spec, w.opts());
  ASSERT_TRUE(out.result) << out.error->text();
  EXPECT_FALSE(out.error);
  const Result& res = *out.result;
  EXPECT_EQ(res.ExitCode, 0) << res.Logs;

  // The push published the work branch at the commit the record names.
  const auto pushed = w.git(repo, {"rev-parse", "refs/heads/talmyr/fix-1"});
  EXPECT_EQ(deliveryString(res, "git_push_status"), "pushed");
  EXPECT_EQ(deliveryString(res, "pushed_commit"), pushed);
  EXPECT_EQ(deliveryString(res, "pushed_branch"), "talmyr/fix-1");
  EXPECT_EQ(w.git(repo, {"log", "-1", "--format=%s|%an <%ae>", pushed}),
            "Talmyr certified change WO-12|Talmyr Work Capsule <work-capsule@talmyr.local>");
  EXPECT_EQ(w.git(repo, {"rev-parse", pushed + "^"}), mainCommit);

  // The bundle copy is the Result's file, hashed; the work directory is gone.
  ASSERT_TRUE(fs::path(res.OutputPath).parent_path() == fs::path(w.dir.file("work")));
  EXPECT_EQ(res.Hash, core::crypto::sha256Hex(slurp(res.OutputPath)));
  EXPECT_TRUE(w.workDirsLeft().empty());

  auto entries = unzip(res.OutputPath);
  ASSERT_EQ(entries.size(), 3u);
  const auto& patch = entries["diff.patch"];
  const auto& log = entries["commands.log"];
  auto record = parseRecord(entries["work-capsule-result.json"]);
  EXPECT_EQ(record.members.size(), 28u);
  EXPECT_FALSE(record.find("stdout_tail"));
  EXPECT_TRUE(entries["work-capsule-result.json"].starts_with("{\n  \"adapter\": \"custom-command\",\n"));

  EXPECT_EQ(w.applyCheck(repo, patch), "");
  EXPECT_TRUE(contains(patch, "\\ No newline at end of file"));
  EXPECT_TRUE(contains(patch, "GIT binary patch"));
  EXPECT_EQ(str(record, "diff_hash"), sha256Hex(patch));
  EXPECT_EQ(record.find("diff_bytes")->text, std::to_string(patch.size()));
  EXPECT_EQ(strings(record, "changed_files"),
            (std::vector<std::string>{"README.md", "blob.bin", "notes.txt", "src/app.js"}));
  EXPECT_EQ(str(record, "commands_hash"), sha256Hex(log));
  EXPECT_EQ(str(record, "test_output_hash"), sha256Hex(log));
  EXPECT_EQ(str(record, "checks_status"), "passed");
  EXPECT_EQ(str(record, "base_commit"), mainCommit);
  EXPECT_EQ(str(record, "head_commit"), pushed);
  EXPECT_EQ(str(record, "work_type"), "certified_change");
  EXPECT_EQ(str(record, "execution_isolation"), "host_process_enterprise_only");
  EXPECT_EQ(phases(record), (std::vector<std::string>{"repo", "repo", "agent", "agent", "agent", "agent", "check",
                                                      "check", "delivery", "delivery", "delivery", "delivery",
                                                      "delivery"}));
  EXPECT_EQ(record.find("command_count")->text, "13");
  EXPECT_TRUE(strings(record, "commands")[0].starts_with("git clone --branch main -- " + repo + " /"));
  EXPECT_EQ(strings(record, "commands")[1], "git checkout -B talmyr/fix-1");
  EXPECT_TRUE(contains(log, "$ /bin/sh -c test -f notes.txt\n"));

  // The Result's metadata is the record plus the two equal log tails.
  EXPECT_EQ(metaString(res, "stdout_tail"), res.Logs);
  EXPECT_EQ(metaString(res, "stderr_tail"), res.Logs);
  EXPECT_EQ(res.Logs, log);
  EXPECT_EQ(res.Metadata.size(), 30u);
  EXPECT_EQ(res.Metrics.at("records"), json::Value(13));
  EXPECT_EQ(res.Metrics.at("changed_files"), json::Value(4));
}

TEST(CapsuleRun, DiffJoinsCommittedAndWorkingTreeChanges) {
  GitWorld w;
  const auto repo = w.bare("acme/tree", {{"a.txt", "one\n"}, {"b.txt", "two\n"}});
  const auto spec = specText({
      {"repo_url", repo},
      {"base_branch", "main"},
      {"work_branch", "talmyr/tree"},
      {"commands", json::Array{"printf 'one!\\n' > a.txt && git -c user.name=A -c user.email=a@x commit -qam a",
                               "printf 'two!' > b.txt", "printf 'staged\\n' > staged.txt && git add staged.txt",
                               "printf 'loose\\n' > untracked.txt"}},
  });
  auto out = RunWorkCapsule(core::Context::background(), spec, w.opts());
  ASSERT_TRUE(out.result) << out.error->text();
  EXPECT_EQ(out.result->ExitCode, 0) << out.result->Logs;
  auto entries = unzip(out.result->OutputPath);
  auto record = parseRecord(entries["work-capsule-result.json"]);
  EXPECT_NE(str(record, "base_commit"), str(record, "head_commit"));
  EXPECT_EQ(strings(record, "changed_files"),
            (std::vector<std::string>{"a.txt", "b.txt", "staged.txt", "untracked.txt"}));
  EXPECT_EQ(deliveryString(*out.result, "git_push_status"), "not_requested");
  EXPECT_EQ(w.applyCheck(repo, entries["diff.patch"]), "");
  // The record describes the very bytes of diff.patch, streamed there from git.
  EXPECT_EQ(str(record, "diff_hash"), "sha256:" + core::crypto::sha256Hex(entries["diff.patch"]));
  EXPECT_EQ(record.find("diff_bytes")->text, std::to_string(entries["diff.patch"].size()));
}

TEST(CapsuleRun, DiffCutByItsTimeLimitFailsTheRun) {
  // git as it is, except that the working-tree diff writes the start of the patch and hangs:
  // the run is recorded as failed, with the part that was written, never as an empty diff
  // beside the list of changed files.
  GitWorld w;
  const auto repo = w.bare("acme/slow", {{"a.txt", "a\n"}});
  const std::string partial = "diff --git a/a.txt b/a.txt\n";
  const std::string slowGit = w.dir.write(
      "bin/slow-git",
      "#!/bin/sh\nif [ \"$1\" = diff ] && [ \"$2\" = --binary ]; then printf '" + partial.substr(0, partial.size() - 1) +
          "\\n'; exec sleep 300; fi\nexec '" + w.realGit + "' \"$@\"\n",
      0755);
  auto opts = w.opts();
  opts.gitProgram = slowGit;
  opts.recordGitTimeLimit = 2s;
  auto out = RunWorkCapsule(core::Context::background(),
                            specText({{"repo_url", repo},
                                      {"base_branch", "main"},
                                      {"work_branch", "talmyr/slow"},
                                      {"commands", json::Array{"echo b > a.txt"}}}),
                            opts);
  ASSERT_TRUE(out.result);
  ASSERT_TRUE(out.error);
  const std::string why = "diff incomplete: git diff did not finish within 2s";
  EXPECT_EQ(out.error->text(), why);
  EXPECT_EQ(out.result->ExitCode, -1);
  EXPECT_TRUE(out.result->Logs.ends_with(why + "\n")) << out.result->Logs;
  auto entries = unzip(out.result->OutputPath);
  EXPECT_EQ(entries["diff.patch"], partial);
  EXPECT_TRUE(entries["commands.log"].ends_with(why + "\n"));
  auto record = parseRecord(entries["work-capsule-result.json"]);
  EXPECT_EQ(strings(record, "changed_files"), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(record.find("diff_bytes")->text, std::to_string(partial.size()));
  EXPECT_EQ(str(record, "diff_hash"), "sha256:" + core::crypto::sha256Hex(partial));
  EXPECT_EQ(str(record, "risk_level"), "high");
  EXPECT_EQ(metaString(*out.result, "stderr_tail"), out.result->Logs);
  EXPECT_TRUE(w.workDirsLeft().empty());
}

TEST(CapsuleRun, TokenStaysOutOfCommandLinesAndConfig) {
  GitWorld w;
  const auto repo = w.bare("acme/app", {{"README.md", "hello\n"}});
  const std::string token = "ghp-SpecToken-123";
  const std::string envToken = "ghp-NodeEnvToken-456";
  const std::string root = w.dir.path();
  // Stands in for git: records what git is given, asks git's credential machinery what it
  // would send to the code host and to another host, keeps the clone's configuration at push.
  const auto wrapper = w.dir.write("bin/git",
                                   "#!/bin/sh\n"
                                   "printf '%s\\n' \"$*\" >> " + root + "/argv.log\n"
                                   "env > " + root + "/env-$1.txt\n"
                                   "case \"$1\" in clone|push)\n"
                                   "  printf 'protocol=https\\nhost=github.com\\n\\n' | " + w.realGit +
                                       " credential fill >> " + root + "/creds-$1.txt 2>/dev/null\n"
                                   "  printf 'protocol=https\\nhost=elsewhere.example\\n\\n' | " + w.realGit +
                                       " credential fill >> " + root + "/creds-other.txt 2>&1\n"
                                   "esac\n"
                                   "case \"$1\" in push) cat .git/config > " + root + "/push-config.txt ;; esac\n"
                                   "exec " + w.realGit + " \"$@\"\n",
                                   0755);
  auto opts = w.opts();
  opts.gitProgram = wrapper;
  opts.environ->push_back("GITHUB_TOKEN=" + envToken);
  opts.environ->push_back("tlm_secret_x=hidden-value");
  const auto spec = specText({
      {"repo_url", "https://github.com/acme/app.git"},
      {"repo_token", " " + token + " "},
      {"base_branch", "main"},
      {"work_branch", "talmyr/token"},
      {"goal", "uses " + token},
      {"commands", json::Array{"env > " + root + "/cmd-env.txt; cp .git/config " + root + "/clone-config.txt",
                               "echo " + token + " " + envToken + " Authorization: Bearer abc; echo change > c.txt"}},
      {"git_push", true},
  });

  auto out = RunWorkCapsule(core::Context::background(), spec, opts);
  ASSERT_TRUE(out.result) << out.error->text();
  EXPECT_EQ(out.result->ExitCode, 0) << out.result->Logs;
  EXPECT_EQ(deliveryString(*out.result, "git_push_status"), "pushed");
  EXPECT_EQ(w.git(repo, {"rev-parse", "refs/heads/talmyr/token"}), deliveryString(*out.result, "pushed_commit"));

  // Command lines and the clone's configuration never hold the token; the remote is plain https.
  const auto argv = slurp(root + "/argv.log");
  EXPECT_TRUE(contains(argv, "clone --branch main -- https://github.com/acme/app.git "));
  EXPECT_TRUE(contains(argv, "remote set-url origin https://github.com/acme/app.git"));
  EXPECT_FALSE(contains(argv, token));
  EXPECT_FALSE(contains(argv, "x-access-token"));
  for (const auto* f : {"/clone-config.txt", "/push-config.txt"}) {
    const auto config = slurp(root + f);
    EXPECT_TRUE(contains(config, "url = https://github.com/acme/app.git")) << f << config;
    EXPECT_FALSE(contains(config, token)) << f;
  }
  // Clone and push can hand the token to the code host, and to no other host.
  for (const auto* f : {"/creds-clone.txt", "/creds-push.txt"}) {
    EXPECT_TRUE(contains(slurp(root + f), "username=x-access-token\npassword=" + token + "\n")) << f;
  }
  EXPECT_FALSE(contains(slurp(root + "/creds-other.txt"), "password="));
  // Other git calls and the commands never get it, nor the node's credentials.
  EXPECT_FALSE(contains(slurp(root + "/env-commit.txt"), token));
  EXPECT_FALSE(contains(slurp(root + "/env-checkout.txt"), token));
  const auto cmdEnv = slurp(root + "/cmd-env.txt");
  EXPECT_FALSE(contains(cmdEnv, token));
  EXPECT_FALSE(contains(cmdEnv, envToken));
  EXPECT_FALSE(contains(cmdEnv, "hidden-value"));
  EXPECT_TRUE(contains(cmdEnv, "PATH="));
  EXPECT_TRUE(contains(cmdEnv, "GIT_CEILING_DIRECTORIES=" + w.dir.file("work") + "\n"));
  EXPECT_TRUE(contains(slurp(root + "/env-clone.txt"), "GIT_ALLOW_PROTOCOL=https:http:ssh:git:file\n"));

  // Nothing recorded holds either token.
  auto entries = unzip(out.result->OutputPath);
  for (const auto& [name, body] : entries) {
    EXPECT_FALSE(contains(body, token)) << name;
    EXPECT_FALSE(contains(body, envToken)) << name;
  }
  const auto meta = json::encode(json::Value(out.result->Metadata));
  EXPECT_FALSE(contains(meta, token));
  EXPECT_FALSE(contains(meta, envToken));
  EXPECT_TRUE(contains(out.result->Logs, "[redacted] [redacted] Authorization: [redacted]\n"));
  EXPECT_EQ(metaString(*out.result, "goal"), "uses [redacted]");
}

TEST(CapsuleRun, SshRemotesAreClonedThroughGitsSshCommand) {
  // The code host's ssh forms reach the ssh program git is configured with; here a stand-in
  // that records how it was called and serves the request from the local bare repositories.
  GitWorld w;
  w.bare("acme/app", {{"README.md", "hello\n"}});
  const std::string log = w.dir.file("ssh.log");
  const std::string ssh = w.dir.write("bin/fake-ssh",
                                      "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log +
                                          "'\nfor last; do :; done\ncd '" + w.dir.file("remotes") +
                                          "' && exec sh -c \"$(printf '%s' \"$last\" | sed \"s#'/#'#\")\"\n",
                                      0755);
  for (const std::string url : {"git@github.com:acme/app.git", "ssh://git@github.com/acme/app.git"}) {
    SCOPED_TRACE(url);
    std::filesystem::remove(log);
    auto opts = w.opts();
    opts.allowLocalRemotes = false;  // the node's own setting
    opts.environ->push_back("GIT_SSH_COMMAND=" + ssh);
    opts.environ->push_back("GIT_SSH_VARIANT=simple");
    auto out = RunWorkCapsule(core::Context::background(),
                              specText({{"repo_url", url},
                                        {"base_branch", "main"},
                                        {"work_branch", "talmyr/ssh"},
                                        {"commands", json::Array{"cat README.md"}}}),
                              opts);
    ASSERT_TRUE(out.result);
    EXPECT_FALSE(out.error) << out.error->text() << "\n" << out.result->Logs;
    EXPECT_EQ(out.result->ExitCode, 0) << out.result->Logs;
    EXPECT_TRUE(contains(out.result->Logs, "$ /bin/sh -c cat README.md\nhello\n")) << out.result->Logs;
    const auto calls = slurp(log);
    EXPECT_TRUE(contains(calls, "git@github.com\n")) << calls;
    EXPECT_TRUE(contains(calls, "git-upload-pack '")) << calls;
    EXPECT_TRUE(contains(calls, "acme/app.git'\n")) << calls;
  }
}

TEST(CapsuleRun, LocalAndCommandRemotesAreRefused) {
  GitWorld w;
  const auto repo = w.bare("acme/local", {{"a", "a\n"}});
  const auto marker = w.dir.file("pwned");
  struct Case {
    std::string url;
    bool allowLocal;
    std::string says;
  };
  const Case cases[] = {
      {repo, false, "transport 'file' not allowed"},
      {"file://" + repo, false, "transport 'file' not allowed"},
      {"ext::sh -c touch% " + marker, false, "transport 'ext' not allowed"},
      {"ext::sh -c touch% " + marker, true, "transport 'ext' not allowed"},
      {"--upload-pack=touch " + marker, true, ""},  // a path after "--", never an option
  };
  for (const auto& c : cases) {
    auto opts = w.opts();
    opts.allowLocalRemotes = c.allowLocal;
    auto out = RunWorkCapsule(core::Context::background(),
                              specText({{"repo_url", c.url},
                                        {"base_branch", "main"},
                                        {"work_branch", "talmyr/x"},
                                        {"commands", json::Array{"touch " + marker + "-cmd"}}}),
                              opts);
    ASSERT_TRUE(out.result) << c.url;
    ASSERT_TRUE(out.error) << c.url;
    EXPECT_EQ(out.error->text(), "git clone failed");
    EXPECT_EQ(out.result->ExitCode, 128) << c.url;
    EXPECT_TRUE(contains(out.result->Logs, c.says)) << out.result->Logs;
    EXPECT_EQ(out.result->Metrics.at("records"), json::Value(1));
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(marker + "-cmd"));
  // The default switch is off: the same local remote fails without the test switch.
  WorkCapsuleOptions defaults;
  EXPECT_FALSE(defaults.allowLocalRemotes);
}

TEST(CapsuleRun, PushOutcomes) {
  GitWorld w;
  struct Case {
    std::string name;
    std::string token;
    std::vector<std::string> commands;
    bool rejectPushes;
    std::string status, error;
    int exitCode;
  };
  const Case cases[] = {
      // Nothing staged: the branch is still published, at the base commit.
      {"clean", "", {}, false, "pushed", "<absent>", 0},
      {"rejecting", "", {"echo x > x.txt"}, true, "failed", "git push failed", 3},
      {"token-unrecognised", "tok-777", {"echo x > x.txt"}, false, "failed",
       "repository URL is not a supported GitHub remote", 3},
      {"failed-earlier", "", {"exit 4"}, true, "failed", "git push failed", 4},
  };
  for (const auto& c : cases) {
    const auto repo = w.bare("push/" + c.name, {{"a", "a\n"}});
    if (c.rejectPushes) {
      w.dir.write("remotes/push/" + c.name + ".git/hooks/pre-receive", "#!/bin/sh\necho no pushes >&2\nexit 1\n",
                  0755);
    }
    json::Array cmds;
    for (const auto& cmd : c.commands) cmds.emplace_back(cmd);
    auto out = RunWorkCapsule(core::Context::background(),
                              specText({{"repo_url", repo},
                                        {"repo_token", c.token},
                                        {"base_branch", "main"},
                                        {"work_branch", "talmyr/p"},
                                        {"commands", cmds},
                                        {"git_push", true}}),
                              w.opts());
    ASSERT_TRUE(out.result) << c.name << ": " << out.error->text();
    EXPECT_FALSE(out.error) << c.name;
    const auto& res = *out.result;
    EXPECT_EQ(res.ExitCode, c.exitCode) << c.name << res.Logs;
    EXPECT_EQ(deliveryString(res, "git_push_status"), c.status) << c.name;
    EXPECT_EQ(deliveryString(res, "error"), c.error) << c.name;
    if (c.status == "pushed") {
      EXPECT_EQ(deliveryString(res, "pushed_commit"), w.git(repo, {"rev-parse", "main"})) << c.name;
      EXPECT_EQ(w.git(repo, {"rev-parse", "talmyr/p"}), w.git(repo, {"rev-parse", "main"}));
    } else {
      EXPECT_EQ(deliveryString(res, "pushed_commit"), "") << c.name;
    }
    // Without a token, or with an unrecognised URL, the remote is left as the clone set it.
    EXPECT_FALSE(contains(res.Logs, "remote set-url")) << c.name;
    EXPECT_FALSE(contains(res.Logs, "tok-777")) << c.name;
  }
}

TEST(CapsuleRun, ExitCodesAdaptersAndPhasesWithoutRepository) {
  GitWorld w;
  struct Case {
    std::string name;
    json::Object spec;
    int exitCode;
    std::string checksStatus;
    std::size_t records;
    std::string logHas;
  };
  const Case cases[] = {
      {"first failure wins",
       {{"commands", json::Array{"true", "exit 5", "exit 7"}}, {"test_commands", json::Array{"exit 1", "true"}}},
       5, "failed", 5, "$ /bin/sh -c exit 7\n\n"},
      {"checks alone",
       {{"adapter", " NOOP "}, {"test_commands", json::Array{"echo ok"}}, {"git_push", true}},
       0, "passed", 1, "$ /bin/sh -c echo ok\nok\n\n"},
      {"adapter needs commands",
       {{"adapter", "claude-code"}, {"test_commands", json::Array{"true"}}, {"git_push", true}},
       2, "passed", 1, "adapter claude-code requires explicit commands in this MVP\n"},
      {"check fails only", {{"test_commands", json::Array{"exit 9"}}}, 9, "failed", 1, ""},
  };
  for (const auto& c : cases) {
    auto out = RunWorkCapsule(core::Context::background(), specText(c.spec), w.opts());
    ASSERT_TRUE(out.result) << c.name;
    EXPECT_FALSE(out.error) << c.name;
    const auto& res = *out.result;
    EXPECT_EQ(res.ExitCode, c.exitCode) << c.name;
    EXPECT_EQ(metaString(res, "checks_status"), c.checksStatus) << c.name;
    EXPECT_EQ(res.Metrics.at("records"), json::Value(static_cast<std::int64_t>(c.records))) << c.name;
    EXPECT_TRUE(contains(res.Logs, c.logHas)) << c.name << "\n" << res.Logs;
    // No repository: no diff, no push, no commits.
    EXPECT_EQ(metaString(res, "diff_hash"), sha256Hex(""));
    EXPECT_EQ(metaString(res, "base_commit"), "");
    EXPECT_EQ(deliveryString(res, "git_push_status"), "not_requested");
    EXPECT_TRUE(res.Metadata.at("changed_files").asArray().empty());
  }
  auto out = RunWorkCapsule(core::Context::background(), "  ", w.opts());
  ASSERT_TRUE(out.result);
  EXPECT_EQ(metaString(*out.result, "adapter"), "custom-command");
  EXPECT_EQ(metaString(*out.result, "work_type"), "certified_change");
  EXPECT_TRUE(w.workDirsLeft().empty());
}

TEST(CapsuleRun, RejectedSpecsStillYieldEvidence) {
  GitWorld w;
  struct Case {
    json::Object spec;
    std::string error;
  };
  const Case cases[] = {
      {{{"repo_url", "https://github.com/a/b"},
        {"base_branch", "main"},
        {"work_branch", "talmyr/x"},
        {"commands", json::Array{"make", "Sudo   make install"}},
        {"git_push", true}},
       "work capsule command blocked: sudo is not allowed in a certified capsule; use PR-only release"},
      {{{"repo_url", "https://github.com/a/b"}, {"adapter", " Aider "}}, "unsupported work capsule adapter: Aider"},
      {{{"repo_url", "https://github.com/a/b"}, {"base_branch", "main"}, {"work_branch", "MAIN"}},
       "work branch must differ from base branch"},
  };
  for (const auto& c : cases) {
    auto out = RunWorkCapsule(core::Context::background(), specText(c.spec), w.opts());
    ASSERT_TRUE(out.result) << c.error;
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text(), c.error);
    const auto& res = *out.result;
    EXPECT_EQ(res.ExitCode, 2);
    EXPECT_EQ(res.Logs, c.error + "\n");
    EXPECT_EQ(metaString(res, "checks_status"), "not_run");
    EXPECT_EQ(metaString(res, "head_commit"), "");
    EXPECT_EQ(res.Metrics.at("records"), json::Value(0));
    EXPECT_EQ(deliveryString(res, "git_push_status"), "not_requested");
    EXPECT_EQ(deliveryOf(res)->find("git_push_requested")->asBool(), c.spec.contains("git_push"));
    EXPECT_EQ(unzip(res.OutputPath).size(), 3u);
  }

  const std::pair<std::string, std::string> undecodable[] = {
      {"{", "unexpected end of JSON input"},
      {R"({"commands":"make"})",
       "json: cannot unmarshal string into Go struct field WorkCapsuleSpec.commands of type []string"},
      {R"({"test_commands":["make",1]})",
       "json: cannot unmarshal number into Go struct field WorkCapsuleSpec.test_commands of type string"},
      {"[1]", "json: cannot unmarshal array into Go value of type runner.WorkCapsuleSpec"},
  };
  for (const auto& [bad, why] : undecodable) {
    auto out = RunWorkCapsule(core::Context::background(), bad, w.opts());
    EXPECT_FALSE(out.result) << bad;
    ASSERT_TRUE(out.error) << bad;
    EXPECT_EQ(out.error->text(), "parse work capsule spec: " + why);
  }
  EXPECT_TRUE(w.workDirsLeft().empty());
}

TEST(CapsuleRun, ProfileOnlyClonesAndRunsNothing) {
  GitWorld w;
  const auto repo = w.bare("acme/profile", {{"package.json", R"({"scripts":{"test":"jest"}})"}, {"a.ts", "x\n"}});
  auto out = RunWorkCapsule(core::Context::background(),
                            specText({{"repo_url", repo},
                                      {"base_branch", "main"},
                                      {"profile_only", true},
                                      {"git_push", true},
                                      {"commands", json::Array{"sudo rm -rf /"}},
                                      {"test_commands", json::Array{"touch ran"}}}),
                            w.opts());
  ASSERT_TRUE(out.result);
  EXPECT_FALSE(out.error);
  const auto& res = *out.result;
  EXPECT_EQ(res.ExitCode, 0);
  EXPECT_EQ(res.Metrics.at("records"), json::Value(1));
  EXPECT_TRUE(res.Logs.starts_with("$ git clone --branch main -- "));
  EXPECT_TRUE(res.Logs.ends_with("\nprofile-only preflight: agent commands skipped\n"));
  EXPECT_EQ(deliveryString(res, "git_push_status"), "not_requested");
  auto record = parseRecord(unzip(res.OutputPath)["work-capsule-result.json"]);
  EXPECT_EQ(strings(*record.find("repo_profile"), "languages"), (std::vector<std::string>{"TypeScript"}));
  EXPECT_EQ(record.find("repo_profile")->members.front().name, "languages");
}

TEST(CapsuleRun, GitNeverReachesAnEnclosingRepository) {
  GitWorld w;
  // The work base lies inside a repository of its own.
  fs::create_directories(w.dir.file("outer"));
  w.git(w.dir.file("outer"), {"init", "-q"});
  auto opts = w.opts();
  opts.environ->push_back("TLM_WORK_DIR=" + w.dir.file("outer/work"));
  auto out = RunWorkCapsule(core::Context::background(),
                            specText({{"commands", json::Array{"git rev-parse --show-toplevel"}}}), opts);
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->ExitCode, 128) << out.result->Logs;
  EXPECT_TRUE(contains(out.result->Logs, "not a git repository")) << out.result->Logs;

  // A rejected spec with a repository: the record's git calls run in the work directory and
  // must neither read nor stage anything of the outer repository.
  w.dir.write("outer/tracked.txt", "x\n");
  w.git(w.dir.file("outer"), {"add", "tracked.txt"});
  w.git(w.dir.file("outer"), {"commit", "-q", "-m", "outer"});
  w.dir.write("outer/tracked.txt", "changed\n");
  out = RunWorkCapsule(core::Context::background(),
                       specText({{"repo_url", "https://github.com/a/b"}, {"adapter", "bogus"}}), opts);
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(out.result->Metadata.at("changed_files").asArray().empty());
  EXPECT_EQ(w.git(w.dir.file("outer"), {"status", "--porcelain"}), "M tracked.txt\n?? work/");
}

TEST(CapsuleRun, EndedContextStillReportsEvidence) {
  GitWorld w;
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  cancel();
  const auto repo = w.bare("acme/late", {{"a", "a\n"}});
  auto out = RunWorkCapsule(ctx, specText({{"commands", json::Array{"true"}}}), w.opts());
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->ExitCode, -1);
  EXPECT_EQ(unzip(out.result->OutputPath).size(), 3u);

  out = RunWorkCapsule(ctx, specText({{"repo_url", repo}, {"base_branch", "main"}, {"work_branch", "talmyr/l"}}),
                       w.opts());
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.error->text(), "git clone failed");
  EXPECT_EQ(out.result->ExitCode, -1);
  EXPECT_TRUE(w.workDirsLeft().empty());
}
