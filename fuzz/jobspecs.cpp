// The job specs the engines read from an assignment, and what they derive from them before
// anything runs: the hosted agent's spec and its env file, the work capsule's spec and its
// command, adapter and branch rules, the image runtime's spec, the container job's spec
// (network need, input URLs fetched under a context that has already ended, so nothing leaves
// the process) and the files a container leaves behind (receipt.json, metrics.json), and the
// agent image policy (references, tags, cosign's answer).
//
// The first byte picks the decoder; the rest is its input.
//
// Properties:
//  - agent: the env file reads back (by an independent reader that behaves as the container
//    engine's: lines split on line feeds, a final carriage return dropped, leading white space
//    dropped, blank and "#" lines skipped, the first "=" splits, a key with blanks or an empty
//    key refuses the whole file) as exactly the entries kept, in order, with nothing else; no
//    entry from the spec arrives under the reserved "TALMYR_" prefix; an entry the file is said
//    to carry comes back exactly (its key without leading white space).
//  - capsule: an accepted branch name is at most 128 bytes, never starts with "-" or "/", has
//    no "..", control characters, blanks or ref specials, and a work branch starts with
//    "talmyr/"; an accepted branch policy has valid, different branches; accepted commands
//    each have no refusal reason, and a refusal does not depend on letter case or blanks.
//  - image runtime: an accepted spec has a runtime task, trimmed texts and sides in 256..2048.
//  - container: a job needs the network only for a "finetune" task; the artifact's name from
//    metrics.json is one path element; the metrics always carry the run's duration.
//  - image policy: tag comparison is antisymmetric; a pinned reference ends in its digest.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "support.h"
#include "core/context.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "node/engines/image.h"
#include "runner/agent.h"
#include "runner/agent_policy.h"
#include "runner/capsule.h"
#include "runner/capsule_common.h"
#include "runner/container.h"
#include "runner/container_internal.h"

namespace json = talmyr::core::json;
namespace node = talmyr::node;
namespace runner = talmyr::runner;
namespace text = talmyr::core::text;
using talmyr::fuzz::check;
using KV = std::pair<std::string, std::string>;

namespace {

std::string_view trimLeadingSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto r = text::decodeRune(s, i);
    if (r.len <= 0 || !text::isSpace(r.rune)) break;
    i += r.len;
  }
  return s.substr(i);
}

// The container engine's env-file reader; nullopt when it refuses the file.
std::optional<std::vector<KV>> readEnvFile(std::string_view file) {
  std::vector<KV> out;
  bool first = true;
  while (!file.empty()) {
    auto nl = file.find('\n');
    std::string_view line = file.substr(0, nl);
    file = nl == std::string_view::npos ? std::string_view() : file.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!text::validUtf8(line)) return std::nullopt;
    if (first && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    first = false;
    line = trimLeadingSpace(line);
    if (line.empty() || line.starts_with('#')) continue;
    auto eq = line.find('=');
    std::string_view key = text::trimLeft(line.substr(0, eq), " \t");
    if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    if (eq == std::string_view::npos) return std::nullopt;  // taken from the engine's own environment
    out.emplace_back(std::string(key), std::string(line.substr(eq + 1)));
  }
  return out;
}

void checkAgent(std::string_view spec, std::string_view input) {
  auto parsed = runner::parseAgentSpec(spec);
  if (!parsed) return;
  const auto env = runner::agentEnvironment(*parsed);
  std::vector<std::string> dropped;
  const std::string file = runner::agentEnvFile(env, &dropped);
  auto back = readEnvFile(file);
  check(back.has_value(), "the container engine refuses the env file", input);
  std::vector<KV> kept;
  for (const auto& [k, v] : env) {
    if (runner::envFileCanCarry(k, v)) kept.emplace_back(std::string(trimLeadingSpace(k)), v);
  }
  check(kept.size() + dropped.size() == env.size(), "entries were neither kept nor dropped", input);
  check(*back == kept, "the env file reads back as other entries", input);
  // The node's own entries come first; nothing from the spec arrives under the prefix.
  const size_t own = 3 + !parsed->KBIDs.empty() + !parsed->Model.empty();
  for (size_t i = own; i < back->size(); ++i) {
    check(!text::toUpper((*back)[i].first).starts_with("TALMYR_"), "a spec entry took a reserved name", input);
  }

  // One entry from the input: key up to "=", value after it.
  auto eq = spec.find('=');
  if (eq != std::string_view::npos) {
    std::string key(spec.substr(0, eq)), value(spec.substr(eq + 1));
    if (runner::envFileCanCarry(key, value)) {
      auto one = readEnvFile(runner::agentEnvFile({{"TALMYR_HUB_URL", "h"}, {key, value}}));
      check(one && one->size() == 2 && (*one)[1] == KV(std::string(trimLeadingSpace(key)), value),
            "an entry said to be carried did not come back exactly", input);
    }
  }
}

bool refSafe(std::string_view raw, bool workBranch) {
  std::string_view n = text::trimSpace(raw);
  if (n.empty() || n.size() > 128 || n.starts_with('-') || n.starts_with('/') || n.ends_with('/') ||
      n.ends_with('.') || n.ends_with(".lock") || n.find("..") != std::string_view::npos ||
      n.find("//") != std::string_view::npos || n.find("@{") != std::string_view::npos) {
    return false;
  }
  for (unsigned char c : n) {
    if (c <= 32 || c == 127 || std::string_view("*:?[\\]^~").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return !workBranch || text::toLower(n).starts_with("talmyr/");
}

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void checkCapsule(std::string_view specText, std::string_view input) {
  runner::WorkCapsuleSpec spec;
  std::string_view body = text::trimSpace(specText).empty() ? std::string_view("{}") : specText;
  if (json::unmarshal(body, spec, "runner.WorkCapsuleSpec")) {
    // Not a spec: the text itself as a branch name and a command.
    for (bool work : {false, true}) {
      if (!runner::validateWorkCapsuleGitRef(specText, work)) {
        check(refSafe(specText, work), "an unsafe branch name was accepted", input);
      }
    }
    spec.Commands = {std::string(specText)};
  }
  for (bool work : {false, true}) {
    for (const std::string* b : {&spec.BaseBranch, &spec.WorkBranch}) {
      if (!runner::validateWorkCapsuleGitRef(*b, work)) check(refSafe(*b, work), "an unsafe branch name was accepted", input);
    }
  }
  if (!runner::validateWorkCapsuleBranchPolicy(spec) && !text::trimSpace(spec.RepoURL).empty()) {
    check(refSafe(spec.BaseBranch, false), "a policy passed with an unsafe base branch", input);
    if (!spec.ProfileOnly) {
      check(refSafe(spec.WorkBranch, true), "a policy passed with an unsafe work branch", input);
      check(!text::equalFold(text::trimSpace(spec.BaseBranch), text::trimSpace(spec.WorkBranch)),
            "a policy passed with the work branch equal to the base", input);
    }
  }
  const bool commandsOK = !runner::validateWorkCapsuleCommands(spec);
  for (const auto* list : {&spec.Commands, &spec.TestCommands}) {
    for (const auto& c : *list) {
      const std::string reason = runner::blockedWorkCommandReason(c);
      if (commandsOK && !spec.ProfileOnly) check(reason.empty(), "a refused command passed the check", input);
      check(runner::blockedWorkCommandReason(upperASCII(c)) == reason, "a refusal depends on letter case", input);
      std::string spaced;
      for (char ch : c) {
        if (ch == ' ') {
          spaced += " \t ";
        } else {
          spaced.push_back(ch);
        }
      }
      check(runner::blockedWorkCommandReason(spaced).empty() == reason.empty(), "a refusal depends on blanks", input);
    }
  }
  (void)runner::supportedWorkCapsuleAdapter(spec.Adapter);
  (void)runner::adapterRunsWithoutCommands(spec.Adapter);
}

void checkRuntime(std::string_view spec, std::string_view input) {
  auto s = node::parseTalmyrRuntimeSpec(spec);
  if (!s) return;
  check(!s->RuntimeTask.empty(), "a runtime spec without a task was accepted", input);
  for (const std::string* f : {&s->ExecutorKind, &s->RuntimeTask, &s->RuntimeFamily, &s->Model, &s->Prompt,
                               &s->OutputFile}) {
    check(text::trimSpace(*f) == *f, "a runtime spec text is not trimmed", input);
  }
  check(s->Width >= 256 && s->Width <= 2048 && s->Height >= 256 && s->Height <= 2048,
        "a runtime spec size is out of range", input);
}

// A file for the container's leftovers, rewritten for each input, in a private folder in
// memory (/dev/shm where there is one).
const std::string& workFile() {
  static const std::string path = talmyr::fuzz::privateDir("fuzz_jobspecs_") + "/work.json";
  return path;
}

void checkContainer(std::string_view spec, std::string_view input) {
  if (runner::needsNetwork(spec)) {
    bool finetune = false;
    if (auto n = json::parse(spec); n && n->kind == json::Node::Kind::Object) {
      for (const auto& m : n->members) {
        finetune = finetune || (text::equalFold(m.name, "task") && m.value.kind == json::Node::Kind::String &&
                                m.value.text == "finetune");
      }
    }
    check(finetune, "a job needs the network without a finetune task", input);
  }

  // Input URLs: the egress check runs, the download cannot start.
  auto [ended, cancel] = talmyr::core::withCancel(talmyr::core::Context::background());
  cancel();
  runner::egressOptions egress;
  egress.resolve = [](const talmyr::core::Context&,
                      const std::string&) -> talmyr::core::Result<std::vector<std::vector<uint8_t>>> {
    return std::vector<std::vector<uint8_t>>{{93, 184, 215, 14}};
  };
  runner::prefetchPayloadURL(ended, spec, "/nonexistent-fuzz-dir", spec.size() % 2 == 0, egress);

  const std::string& path = workFile();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (size_t off = 0; off < spec.size();) {
    ssize_t n = ::write(fd, spec.data() + off, spec.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  (void)runner::readReceiptHash(path);
  const std::string name = runner::metricsOutputName(path);
  check(name == "/" || name.find('/') == std::string::npos, "the artifact name has more than one path element",
        input);
  auto metrics = runner::readMetrics(path, std::chrono::milliseconds(1500));
  check(metrics.contains("duration_ms"), "the metrics have no duration", input);
}

void checkImagePolicy(std::string_view in, std::string_view input) {
  auto nl = in.find('\n');
  std::string_view image = in.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  const talmyr::core::Getenv noEnv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  (void)runner::validateAgentImageRef(image, noEnv);
  (void)runner::shouldRequireAgentSignature(image, noEnv);
  const std::string tag = runner::imageTag(image);
  auto nl2 = rest.find('\n');
  std::string_view other = rest.substr(0, nl2);
  check(runner::compareSemverTags(tag, other) == -runner::compareSemverTags(other, tag),
        "tag comparison is not antisymmetric", input);
  check(runner::compareSemverTags(other, other) == 0, "a tag differs from itself", input);
  if (auto v = runner::parseSemverTag(other)) (void)v;
  if (auto digest = runner::verifiedImageDigest(rest)) {
    check(digest->size() == 71 && digest->starts_with("sha256:"), "a verified digest is malformed", input);
    if (auto pinned = runner::pinnedImageRef(image, *digest)) {
      check(pinned->ends_with("@" + *digest), "a pinned reference does not end in its digest", input);
    }
  }
  (void)runner::cosignVerifyArgs(image, noEnv);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talmyr::fuzz::silenceLogs();
  if (size < 1) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view rest = input.substr(1);
  switch (data[0] % 5) {
    case 0: checkAgent(rest, input); break;
    case 1: checkCapsule(rest, input); break;
    case 2: checkRuntime(rest, input); break;
    case 3: checkContainer(rest, input); break;
    case 4: checkImagePolicy(rest, input); break;
  }
  return 0;
}
