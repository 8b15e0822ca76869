/*
 * Shared pieces of a work-capsule run: spec decoding, command-record encoding, the capsuleSession
 * helpers, the environment filter for commands, secret redaction and the child-process wrappers.
 * runCommand runs agent, check and git commands with the filtered environment, writing each
 * redacted command line and output tail to the shared log. gitStream, gitRawOutput and gitOutput
 * run git with the full node environment to read its standard output, discarding standard error.
 * Every child gets GIT_CEILING_DIRECTORIES when the session has a ceiling, and has its process
 * group killed on exit.
 */
#include "runner/capsule_common.h"

#include <array>
#include <cctype>
#include <chrono>

#include "core/process.h"
#include "core/text.h"

namespace talmyr::runner {

namespace json = core::json;
namespace process = core::process;
namespace text = core::text;

// Maps the spec's JSON keys to fields; repository_connection_id fills RepositoryID.
void WorkCapsuleSpec::fromJson(const json::Node& n, WorkCapsuleSpec& out, json::DecodeState& st) {
  json::decodeObject(n,
                     {{"task", &out.Task},
                      {"work_type", &out.WorkType},
                      {"work_order_id", &out.WorkOrderID},
                      {"repository_connection_id", &out.RepositoryID},
                      {"goal", &out.Goal},
                      {"repo_url", &out.RepoURL},
                      {"repo_token", &out.RepoToken},
                      {"base_branch", &out.BaseBranch},
                      {"work_branch", &out.WorkBranch},
                      {"site_url", &out.SiteURL},
                      {"adapter", &out.Adapter},
                      {"policy_preset", &out.PolicyPreset},
                      {"commands", &out.Commands},
                      {"test_commands", &out.TestCommands},
                      {"allowed_paths", &out.AllowedPaths},
                      {"forbidden_paths", &out.ForbiddenPaths},
                      {"required_checks", &out.RequiredChecks},
                      {"git_push", &out.GitPush},
                      {"commit_message", &out.CommitMessage},
                      {"profile_only", &out.ProfileOnly}},
                     st);
}

void commandRecord::toJson(json::Writer& w) const {
  w.beginObject();
  w.field("phase", Phase);
  w.field("command", Command);
  w.field("exit_code", ExitCode);
  w.field("duration_ms", DurationMS);
  w.field("output_tail", OutputTail);
  w.endObject();
}

// ---- session ---------------------------------------------------------------------------

std::string capsuleSession::env(std::string_view key) const {
  // When a key appears more than once the last entry wins. An absent key and an empty value both
  // give "".
  std::string value;
  for (const auto& kv : nodeEnv) {
    auto eq = kv.find('=');
    if (eq != std::string::npos && std::string_view(kv).substr(0, eq) == key) value = kv.substr(eq + 1);
  }
  return value;
}

std::vector<std::string> capsuleSession::gitEnv() const {
  // GIT_ALLOW_PROTOCOL limits the transports git will use, and GIT_TERMINAL_PROMPT=0 makes git
  // fail instead of waiting for credentials at a terminal.
  return {"GIT_ALLOW_PROTOCOL=" + gitProtocols, "GIT_TERMINAL_PROMPT=0"};
}

const std::string& capsuleSession::programFor(const std::string& name) const {
  // For any program other than git, the returned reference is name itself, so it is valid only
  // while the caller's string lives.
  return name == "git" ? gitProgram : name;
}

std::string capsuleSession::redact(std::string_view text) const {
  // Known secret values are replaced first, so a token is hidden even where no marker such as
  // "token=" precedes it.
  return redactSecrets(redactValues(text, secrets));
}

// ---- environment filter ------------------------------------------------------------------

bool blockedWorkCapsuleEnvName(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kBlocked = {
      "GH_TOKEN",         "HUB_TOKEN",         "GITHUB_TOKEN",        "TALMYR_API_KEY",
      "NODE_PRIVATE_KEY", "TALMYR_NODE_TOKEN", "ED25519_PRIVATE_KEY", "TLM_WORK_GITHUB_TOKEN"};
  // Names are compared trimmed and upper-cased, so "github_token" is blocked, as is any name
  // beginning with TALMYR_SECRET_ or TLM_SECRET_.
  auto upper = text::toUpper(text::trimSpace(name));
  for (auto b : kBlocked) {
    if (upper == b) return true;
  }
  return upper.starts_with("TALMYR_SECRET_") || upper.starts_with("TLM_SECRET_");
}

std::vector<std::string> workCapsuleCommandEnv(std::span<const std::string> env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& kv : env) {
    auto eq = kv.find('=');
    // Entries without '=' are dropped along with blocked names.
    if (eq == std::string::npos) continue;
    if (blockedWorkCapsuleEnvName(std::string_view(kv).substr(0, eq))) continue;
    out.push_back(kv);
  }
  return out;
}

// ---- redaction -----------------------------------------------------------------------------

namespace {

constexpr std::string_view kRedacted = "[redacted]";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether s at pos begins with the lower-case ASCII word w, ignoring the case of ASCII letters.
bool hasWordAt(std::string_view s, std::size_t pos, std::string_view w) {
  // The first test keeps size() - pos from wrapping around when pos is past the end.
  if (pos > s.size() || s.size() - pos < w.size()) return false;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (asciiLower(s[pos + i]) != w[i]) return false;
  }
  return true;
}

std::size_t findWord(std::string_view s, std::string_view w, std::size_t from) {
  // Matches inside words too: "mytoken=x" is found for "token=".
  for (std::size_t i = from; i + w.size() <= s.size(); ++i) {
    if (hasWordAt(s, i, w)) return i;
  }
  return std::string_view::npos;
}

std::size_t skipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && isBlank(s[i])) ++i;
  return i;
}

std::size_t nextBlank(std::string_view s, std::size_t i) {
  while (i < s.size() && !isBlank(s[i])) ++i;
  return i;
}

}  // namespace

std::string redactSecrets(std::string_view input) {
  static constexpr std::array<std::string_view, 10> kMarkers = {
      "token=",  "api_key=", "apikey=",       "authorization:", "bearer ",
      "password=", "secret=", "github_token=", "gh_token=",      "repo_token="};
  std::string s(input);
  for (auto marker : kMarkers) {
    std::size_t pos = 0;
    while (true) {
      auto at = findWord(s, marker, pos);
      if (at == std::string::npos) break;
      // Blanks after the marker are skipped, so in "password= abc" the value abc is still reached.
      auto start = skipBlanks(s, at + marker.size());
      // An already redacted value is stepped over. "token=" turns "github_token=abc" into
      // "github_token=[redacted]", and the later "github_token=" marker then finds [redacted] and
      // moves on.
      if (hasWordAt(s, start, kRedacted)) {
        pos = start + kRedacted.size();
        continue;
      }
      // Otherwise the value ends at the next blank: "token=abc def" becomes "token=[redacted]
      // def".
      std::size_t end = nextBlank(s, start);
      if (marker == "authorization:") {
        // A header's value is everything up to the end of its line: the scheme ("Bearer",
        // "Basic", "token", ...) and the credential go together.
        end = s.find_first_of("\r\n", start);
        if (end == std::string::npos) end = s.size();
        while (end > start && (s[end - 1] == ' ' || s[end - 1] == '\t')) --end;
      }
      // Nothing to replace here; the search resumes at this point.
      if (end == start) {
        pos = start;
        continue;
      }
      s.replace(start, end - start, kRedacted);
      pos = start + kRedacted.size();
    }
  }
  constexpr std::string_view kAccess = "x-access-token:";
  std::size_t pos = 0;
  while (true) {
    auto at = findWord(s, kAccess, pos);
    if (at == std::string::npos) break;
    auto start = at + kAccess.size();
    auto end = start;
    while (end < s.size() && !isBlank(s[end]) && s[end] != '@') ++end;
    if (end == start) {
      pos = start;
      continue;
    }
    s.replace(start, end - start, kRedacted);
    pos = start + kRedacted.size();
  }
  return s;
}

// Each non-blank value is trimmed, then replaced at every occurrence.
std::string redactValues(std::string_view input, std::span<const std::string> values) {
  std::string s(input);
  for (const auto& raw : values) {
    auto v = text::trimSpace(raw);
    if (v.empty()) continue;
    std::size_t pos = 0;
    while ((pos = s.find(v, pos)) != std::string::npos) {
      s.replace(pos, v.size(), kRedacted);
      // Resuming after the replacement keeps a value that occurs inside "[redacted]", such as
      // "act", from being found again forever.
      pos += kRedacted.size();
    }
  }
  return s;
}

// ---- children ------------------------------------------------------------------------------

namespace {

std::vector<std::string> childExtraEnv(const capsuleSession& s, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  // The ceiling variable comes first, then the caller's extra entries.
  if (!s.ceilingDir.empty()) env.push_back("GIT_CEILING_DIRECTORIES=" + s.ceilingDir);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

commandRecord runCommand(const core::Context& ctx, const capsuleSession& s, const std::string& dir,
                         const std::string& program, const std::vector<std::string>& args, std::string_view phase,
                         cappedBuffer& log, const std::vector<std::string>& extraEnv) {
  auto start = std::chrono::steady_clock::now();
  cappedBuffer out;
  process::Spec spec;
  spec.program = s.programFor(program);
  spec.args = args;
  // Commands get the filtered environment; git's protocol and prompt settings arrive only when the
  // caller passes them in extraEnv.
  spec.env = s.commandEnv;
  spec.extraEnv = childExtraEnv(s, extraEnv);
  spec.dir = dir;
  // Standard output and error are captured together into one bounded buffer.
  spec.combinedOutput = true;
  spec.out = out.sink();
  // A command's background work ("server &") ends with the command.
  spec.killGroupOnExit = true;
  auto r = process::run(ctx, spec);
  auto elapsed = std::chrono::steady_clock::now() - start;

  // The recorded line uses the name the caller gave ("git", not gitProgram) and is built from the
  // raw arguments, then redacted as a whole, which hides a token embedded in a clone URL.
  std::string line = program;
  line.push_back(' ');
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += args[i];
  }

  commandRecord rec;
  rec.Phase = std::string(phase);
  rec.Command = s.redact(line);
  rec.ExitCode = process::exitCodeOf(r);
  rec.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // The record and the log keep only the redacted last commandTailBytes of output.
  rec.OutputTail = s.redact(tailBytes(out.Bytes(), commandTailBytes));

  // The log gets "$ " and the command, then the output tail, each followed by a newline.
  log.Write("$ ");
  log.Write(rec.Command);
  log.Write("\n");
  log.Write(rec.OutputTail);
  log.Write("\n");
  return rec;
}

core::Result<process::Outcome> gitStream(const core::Context& ctx, const capsuleSession& s, const std::string& dir,
                                         const std::vector<std::string>& args,
                                         std::function<void(std::string_view)> out, core::Duration timeLimit) {
  process::Spec spec;
  spec.program = s.gitProgram;
  spec.args = args;
  // Git here gets the full node environment plus the session's git settings. Only standard output
  // is kept, and timeLimit bounds the run.
  spec.env = s.nodeEnv;
  spec.extraEnv = childExtraEnv(s, s.gitEnv());
  spec.dir = dir;
  spec.out = process::Sink::stream(std::move(out));
  spec.err = process::Sink::discard();
  spec.timeLimit = timeLimit;
  spec.killGroupOnExit = true;
  return process::run(ctx, spec);
}

std::string gitRawOutput(const core::Context& ctx, const capsuleSession& s, const std::string& dir,
                         const std::vector<std::string>& args, core::Duration timeLimit) {
  std::string out;
  auto r = gitStream(ctx, s, dir, args, [&out](std::string_view chunk) { out.append(chunk); }, timeLimit);
  // A launch failure and a non-ok outcome both give "", which cannot be told apart from empty
  // output.
  if (!r || !r->ok()) return {};
  return out;
}

std::string gitOutput(const core::Context& ctx, const capsuleSession& s, const std::string& dir,
                      const std::vector<std::string>& args) {
  return std::string(text::trimSpace(gitRawOutput(ctx, s, dir, args)));
}

// Splits on newlines, trims each piece and drops blank ones: "a", an empty line and " b " give
// {"a", "b"}.
std::vector<std::string> splitLines(std::string_view input) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // The <= lets the piece after the last newline be read; a text with no newline is one piece.
  while (pos <= input.size()) {
    auto nl = input.find('\n', pos);
    auto piece = input.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    auto t = text::trimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace talmyr::runner
