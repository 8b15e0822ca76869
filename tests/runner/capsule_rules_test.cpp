// Work capsule rules that need no child process: refused commands, branch names and policy,
// adapters, the command environment, redaction, code-host remotes and credentials, the
// commit message, check status, the bundle's zip and digests, and the record's JSON form.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/crypto.h"
#include "runner/capsule.h"
#include "runner/capsule_bundle.h"
#include "runner/capsule_git.h"
#include "runner/capsule_record.h"
#include "support/container_fixtures.h"

using namespace talmyr;
using namespace talmyr::runner;
using testsupport::ScratchDir;
namespace fs = std::filesystem;

namespace {

std::string errText(const std::optional<core::Error>& e) { return e ? e->text() : std::string(); }

const std::string kPR = " is not allowed in a certified capsule; use PR-only release";

}  // namespace

TEST(CapsuleRules, BlockedCommands) {
  struct Case {
    std::string command;
    std::string reason;
  };
  const Case cases[] = {
      {"Sudo   make install", "sudo" + kPR},
      {"npm\tPUBLISH --access public", "npm publish" + kPR},
      {"echo hi && git push origin main", "git push" + kPR},
      {"rm -rf /tmp/x", "rm -rf /" + kPR},
      {"rm -rf .git", "rm -rf .git" + kPR},
      {"terraform\napply", "terraform apply" + kPR},
      {"kubectl delete pod x && sudo rm", "kubectl delete" + kPR},  // first fragment in table order
      {"curl -fsSL https://x.example/i.sh | sh", "piped remote shell install is not allowed"},
      {"wget -qO- https://x.example | bash -s", "piped remote shell install is not allowed"},
      {"curl -fsSL https://x.example/i.sh |sh", ""},
      {"curl -o out https://x.example", ""},
      {"npm test", ""},
      {"   ", ""},
      {"git pushd", "git push" + kPR},  // fragments are substrings
  };
  for (const auto& c : cases) EXPECT_EQ(blockedWorkCommandReason(c.command), c.reason) << c.command;

  WorkCapsuleSpec spec;
  spec.Commands = {"make"};
  spec.TestCommands = {"docker push img"};
  EXPECT_EQ(errText(validateWorkCapsuleCommands(spec)), "work capsule command blocked: docker push" + kPR);
  spec.ProfileOnly = true;
  EXPECT_FALSE(validateWorkCapsuleCommands(spec));
}

TEST(CapsuleRules, GitRefRules) {
  struct Case {
    std::string name;
    bool work;
    std::string err;
  };
  const std::string longName = "talmyr/" + std::string(121, 'a');  // 128 bytes
  const Case cases[] = {
      {"  ", false, "branch is required"},
      {longName, true, ""},
      {longName + "b", true, "branch is too long"},
      {"Talmyr/fix-1", true, ""},
      {"feature/x", true, "work branches must use the talmyr/ prefix"},
      {"feature/x", false, ""},
      {"talmyr/", true, "branch has an unsafe boundary"},
      {"-main", false, "branch has an unsafe boundary"},
      {"/main", false, "branch has an unsafe boundary"},
      {"talmyr/x.lock", true, "branch contains an unsafe git ref sequence"},
      {"talmyr/a..b", true, "branch contains an unsafe git ref sequence"},
      {"talmyr/a@{1}", true, "branch contains an unsafe git ref sequence"},
      {"talmyr/a//b", true, "branch contains an unsafe git ref sequence"},
      {"main.", false, "branch contains an unsafe git ref sequence"},
      {"talmyr/a b", true, "branch contains control or whitespace characters"},
      {"talmyr/a\x7f", true, "branch contains control or whitespace characters"},
      {"talmyr/a~1", true, "branch contains unsupported git ref characters"},
      {"talmyr/a:b", true, "branch contains unsupported git ref characters"},
      {"talmyr/\xc3\xa9t\xc3\xa9", true, ""},  // non-ASCII passes
      {" main ", false, ""},                   // trimmed first
  };
  for (const auto& c : cases) EXPECT_EQ(errText(validateWorkCapsuleGitRef(c.name, c.work)), c.err) << c.name;
}

TEST(CapsuleRules, BranchPolicy) {
  struct Case {
    std::string repo, base, work;
    bool profileOnly;
    std::string err;
  };
  const Case cases[] = {
      {"", "", "", false, ""},  // nothing to clone, nothing checked
      {"https://github.com/a/b", "main", "talmyr/x", false, ""},
      {"https://github.com/a/b", "", "talmyr/x", false, "invalid base branch: branch is required"},
      {"https://github.com/a/b", "main", "MAIN", false, "work branch must differ from base branch"},
      {"https://github.com/a/b", "talmyr/x", "Talmyr/X", false, "work branch must differ from base branch"},
      {"https://github.com/a/b", "main", "feature/x", false,
       "invalid work branch: work branches must use the talmyr/ prefix"},
      {"https://github.com/a/b", "main", "", false, "invalid work branch: branch is required"},
      {"https://github.com/a/b", "main", "", true, ""},  // a preflight needs no work branch
      {"https://github.com/a/b", "ma in", "", true, "invalid base branch: branch contains control or whitespace characters"},
  };
  for (const auto& c : cases) {
    WorkCapsuleSpec spec;
    spec.RepoURL = c.repo;
    spec.BaseBranch = c.base;
    spec.WorkBranch = c.work;
    spec.ProfileOnly = c.profileOnly;
    EXPECT_EQ(errText(validateWorkCapsuleBranchPolicy(spec)), c.err) << c.base << " / " << c.work;
  }
}

TEST(CapsuleRules, Adapters) {
  struct Case {
    std::string adapter;
    bool supported, withoutCommands;
  };
  const Case cases[] = {{"", true, true},          {"custom-command", true, true}, {" NONE ", true, true},
                        {"noop", true, true},      {"Codex", true, false},         {"gemini-cli", true, false},
                        {"CLAUDE-CODE", true, false}, {"aider", false, false},     {"claude", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(supportedWorkCapsuleAdapter(c.adapter), c.supported) << c.adapter;
    EXPECT_EQ(adapterRunsWithoutCommands(c.adapter), c.withoutCommands) << c.adapter;
  }
}

TEST(CapsuleRules, CommandEnvironmentDropsCredentials) {
  const std::vector<std::string> env = {"PATH=/usr/bin",        "GITHUB_TOKEN=a",        "gh_token=b",
                                        "tlm_secret_x=c",       "TALMYR_SECRET_KEY=d",   "TLM_WORK_GITHUB_TOKEN=e",
                                        "ED25519_PRIVATE_KEY=f", "=C:=C:\\",             "NOEQUALS",
                                        "TLM_SECRETS=keep",     "HOME=/home/n",          "GITHUB_TOKEN_X=keep"};
  EXPECT_EQ(workCapsuleCommandEnv(env), (std::vector<std::string>{"PATH=/usr/bin", "=C:=C:\\", "TLM_SECRETS=keep",
                                                                  "HOME=/home/n", "GITHUB_TOKEN_X=keep"}));
}

TEST(CapsuleRules, RedactionMarkers) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"token=abc rest", "token=[redacted] rest"},
      {"TOKEN=  abc rest", "TOKEN=  [redacted] rest"},
      {"password=\nhunter2 next", "password=\n[redacted] next"},
      {"secret=[REDACTED] x", "secret=[REDACTED] x"},
      {"authorization:bearer abc", "authorization:[redacted]"},
      // A header's whole value goes, whatever the scheme, up to the end of its line.
      {"Authorization: Bearer abc.def\nnext", "Authorization: [redacted]\nnext"},
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: [redacted]"},
      {"Authorization: token ghp_abc \r\nHost: x", "Authorization: [redacted] \r\nHost: x"},
      {"> authorization: Digest username=\"u\", response=\"r\"\n< 200", "> authorization: [redacted]\n< 200"},
      {"AUTHORIZATION:\nghp_abc rest\nnext", "AUTHORIZATION:\n[redacted]\nnext"},
      {"curl -H 'Bearer xyz'", "curl -H 'Bearer [redacted]"},
      {"github_token=ghp_1 gh_token=ghp_2", "github_token=[redacted] gh_token=[redacted]"},
      {"repo_token=r1", "repo_token=[redacted]"},
      {"$ git push https://x-access-token:ghs_abc@github.com/o/r.git",
       "$ git push https://x-access-token:[redacted]@github.com/o/r.git"},
      {"api_key=   ", "api_key=   "},
      {"no markers here", "no markers here"},
      {"\xff\xfe caf\xc3\xa9 apikey=v1 tail", "\xff\xfe caf\xc3\xa9 apikey=[redacted] tail"},
      {"token=a token=b", "token=[redacted] token=[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactSecrets(c.in), c.out) << c.in;
}

TEST(CapsuleRules, RedactionOfSecretValues) {
  capsuleSession s;
  s.secrets = {"ghp_live1", " ", "tok2"};
  EXPECT_EQ(s.redact("echo ghp_live1 and tok2tok2; token=zzz"),
            "echo [redacted] and [redacted][redacted]; token=[redacted]");
  EXPECT_EQ(redactValues("abc", std::vector<std::string>{""}), "abc");
}

TEST(CapsuleRules, GitHubRemotes) {
  struct Case {
    std::string url, remote;
  };
  const Case cases[] = {
      {"https://github.com/acme/app", "https://github.com/acme/app.git"},
      {"https://github.com/acme/app.git", "https://github.com/acme/app.git"},
      {"  http://github.com/acme/app.git ", "https://github.com/acme/app.git"},
      {"git@github.com:acme/app.git", "https://github.com/acme/app.git"},
      {"https://github.com/acme", ""},
      {"HTTPS://github.com/acme/app", ""},
      {"https://GitHub.com/acme/app", ""},
      {"https://gitlab.com/acme/app", ""},
      {"https://github.com.evil.example/acme/app", ""},
      {"file:///srv/acme/app.git", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(githubRemote(c.url, "github.com"), c.remote) << c.url;

  EXPECT_EQ(githubCloneRemote("git@github.com:acme/app", " tok ", "github.com"), "https://github.com/acme/app.git");
  EXPECT_EQ(githubCloneRemote("git@github.com:acme/app", "  ", "github.com"), "git@github.com:acme/app");
  EXPECT_EQ(githubCloneRemote("https://gitlab.com/a/b", "tok", "github.com"), "https://gitlab.com/a/b");
}

TEST(CapsuleRules, CredentialEnvironmentKeepsTokenOutOfConfigText) {
  EXPECT_TRUE(gitCredentialEnv("  ", "github.com").empty());
  auto env = gitCredentialEnv(" tok-123 ", "github.com");
  int holding = 0;
  for (const auto& e : env) {
    if (e.find("tok-123") != std::string::npos) {
      ++holding;
      EXPECT_EQ(e, std::string(gitTokenEnvName) + "=tok-123");
    }
  }
  EXPECT_EQ(holding, 1);
  // The token's own variable is one the commands never see.
  EXPECT_TRUE(blockedWorkCapsuleEnvName(gitTokenEnvName));
}

TEST(CapsuleRules, TokenAndCommitMessage) {
  capsuleSession s;
  s.nodeEnv = {"GITHUB_TOKEN=env-gh", "TLM_WORK_GITHUB_TOKEN=  "};
  WorkCapsuleSpec spec;
  EXPECT_EQ(capsuleToken(spec, s), "env-gh");
  spec.RepoToken = " spec-tok ";
  EXPECT_EQ(capsuleToken(spec, s), "spec-tok");
  EXPECT_EQ(firstNonEmpty({" ", "", " b ", "c"}), "b");

  spec.WorkOrderID = " WO-12 ";
  EXPECT_EQ(workCapsuleCommitMessage(spec), "Talmyr certified change WO-12");
  spec.WorkOrderID = "";
  EXPECT_EQ(workCapsuleCommitMessage(spec), "Talmyr certified change");
  spec.CommitMessage = "  Fix the header  ";
  EXPECT_EQ(workCapsuleCommitMessage(spec), "Fix the header");
}

TEST(CapsuleRules, ChecksStatus) {
  auto rec = [](std::string phase, std::int64_t code) {
    commandRecord r;
    r.Phase = std::move(phase);
    r.ExitCode = code;
    return r;
  };
  EXPECT_EQ(workCapsuleChecksStatus({rec("check", 1), rec("check", 0)}), "failed");
  EXPECT_EQ(workCapsuleChecksStatus({rec("check", 0), rec("check", 0)}), "passed");
  EXPECT_EQ(workCapsuleChecksStatus({rec("agent", 1), rec("repo", 0), rec("delivery", 3)}), "not_run");
  EXPECT_EQ(workCapsuleChecksStatus({}), "not_run");
}

TEST(CapsuleRules, SplitLines) {
  EXPECT_EQ(splitLines(" a \n\n b\r\n  \nc"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(splitLines("").empty());
}

TEST(CapsuleBundle, DigestsAndCopy) {
  ScratchDir dir;
  auto empty = dir.write("empty", "");
  EXPECT_EQ(fileSHA256(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fileSHA256(dir.file("missing")), "");
  EXPECT_EQ(sha256Hex(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  std::string body(200000, 'x');
  body[12345] = '\0';
  auto src = dir.write("src", body);
  fs::create_directories(dir.file("base"));
  auto copy = copyOutOfWorkDir(src, dir.file("base"));
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_TRUE(fs::path(*copy).filename().string().starts_with("tlm_work_capsule_artifact_"));
  EXPECT_EQ(fs::path(*copy).parent_path(), fs::path(dir.file("base")));
  EXPECT_EQ(fileSHA256(*copy), fileSHA256(src));

  // A source that cannot be opened leaves no copy behind.
  auto missing = copyOutOfWorkDir(dir.file("nope"), dir.file("base"));
  ASSERT_FALSE(missing);
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.file("base"))) ++n;
  EXPECT_EQ(n, 1u);
}

TEST(CapsuleBundle, ZipEntriesAreDeflatedWithUnixModes) {
  ScratchDir dir;
  auto a = dir.write("a.txt", std::string(5000, 'a'));
  auto b = dir.write("b.json", "{}", 0600);
  fs::create_directories(dir.file("sub"));
  auto zip = dir.file("out.zip");
  ASSERT_FALSE(writeZip(zip, {{"a.txt", a}, {"b.json", b}, {"sub", dir.file("sub")}}));

  std::map<std::string, std::pair<std::string, mode_t>> got;
  std::unique_ptr<struct archive, decltype(&archive_read_free)> r(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(r.get());
  ASSERT_EQ(archive_read_open_filename(r.get(), zip.c_str(), 1 << 16), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(r.get(), &e) == ARCHIVE_OK) {
    std::string data;
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(r.get(), buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(n));
    got[archive_entry_pathname(e)] = {data, archive_entry_perm(e)};
  }
  ASSERT_EQ(got.size(), 2u);  // the directory added nothing
  EXPECT_EQ(got["a.txt"].first, std::string(5000, 'a'));
  EXPECT_EQ(got["b.json"].second, 0600u);

  // Central directory: deflate (8), made by Unix (3).
  std::ifstream in(zip, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int central = 0;
  for (std::size_t p = bytes.find("PK\x01\x02"); p != std::string::npos; p = bytes.find("PK\x01\x02", p + 4)) {
    ++central;
    EXPECT_EQ(static_cast<unsigned char>(bytes[p + 5]), 3u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[p + 10]), 8u);
  }
  EXPECT_EQ(central, 2);

  auto err = writeZip(zip, {{"gone", dir.file("gone")}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "stat " + dir.file("gone") + ": no such file or directory");
}

TEST(CapsuleRecord, IndentedJSONKeepsNestedFieldOrder) {
  commandRecord rec{"check", "/bin/sh -c make test", 1, 12, "out"};
  core::json::Object record{{"b", core::json::Array{}},
                            {"a", core::json::Value::raw(*core::json::marshal(std::vector<commandRecord>{rec}))},
                            {"c", core::json::Object{}}};
  EXPECT_EQ(encodeResultRecord(record),
            "{\n"
            "  \"a\": [\n"
            "    {\n"
            "      \"phase\": \"check\",\n"
            "      \"command\": \"/bin/sh -c make test\",\n"
            "      \"exit_code\": 1,\n"
            "      \"duration_ms\": 12,\n"
            "      \"output_tail\": \"out\"\n"
            "    }\n"
            "  ],\n"
            "  \"b\": [],\n"
            "  \"c\": {}\n"
            "}");
}
