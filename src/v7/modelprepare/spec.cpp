/*
 * Turns a prepare task's JSON spec into a normalised, validated PrepareSpec, and hashes and checks
 * artifact files. DecodePrepareSpec parses and decodes the JSON, fills a blank family or format
 * from alias keys, then normalises and validates. ValidatePrepareSpec normalises its input again,
 * so it also accepts raw specs. Normalising trims and length-limits texts, makes the digest
 * canonical, defaults the timeout and infers family and format hints. HashFileSHA256 streams a
 * regular file through SHA-256, and VerifyFileSHA256 compares the result with the normalised
 * expected digest.
 */
#include "v7/modelprepare/spec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/url.h"
#include "v7/modeltask/modeltask.h"
#include "v7/sandbox/sandbox.h"
#include "v7/task/task.h"

namespace talmyr::modelprepare {

namespace text = core::text;
namespace json = core::json;
using core::Error;
using core::fail;
using modeltask::CleanText;

namespace {

using modeltask::kIDLimit;
// Length cap passed to CleanText for the artifact URI.
constexpr size_t kURILimit = 2048;
// Length cap for the family and format hints.
constexpr size_t kHintLimit = 64;

Error specProblem(std::string_view problem) { return v7::Problem(ErrInvalidPrepareSpec, problem); }

// Lower case only; NormalizeSHA256 lowercases the digest before testing it.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The family named in a model id: "llama", "phi", "qwen", "gemma" (first found), else empty.
std::string familyInID(std::string_view modelId) {
  // This is a substring search in list order, so the first family found wins. For example,
  // "Qwen2-Llama" lowercases to "qwen2-llama", and "llama" is found first.
  std::string lower = text::toLower(modelId);
  for (std::string_view family : {"llama", "phi", "qwen", "gemma"}) {
    if (lower.find(family) != std::string::npos) return std::string(family);
  }
  return {};
}

// The extension (lower case, without the dot) of a text, or of the last element of its path
// when it parses as a URI with a path.
std::string formatIn(std::string_view s) {
  std::string subject(text::trimSpace(s));
  if (auto u = core::url::parse(subject); u && !u->path.empty()) subject = core::fs::baseName(u->path);
  // Takes the last element after either separator, so plain paths and Windows paths work as well.
  auto sep = subject.find_last_of("/\\");
  std::string_view last = sep == std::string::npos ? std::string_view(subject) : std::string_view(subject).substr(sep + 1);
  auto dot = last.rfind('.');
  // No dot in the last element means no format.
  if (dot == std::string_view::npos) return {};
  return text::toLower(last.substr(dot + 1));
}

// A model id's extension counts only when it names a model format the node knows.
std::string formatInModelID(std::string_view modelId) {
  // Without this check, a dotted version in an id such as "llama-3.1-8b" would give "1-8b" as its
  // format.
  if (sandbox::inferModelFormatFromName(modelId) == sandbox::FormatUnknown) return {};
  return formatIn(modelId);
}

}  // namespace

// ---- record ----------------------------------------------------------------------------------

void PrepareSpec::toJson(json::Writer& w) const {
  w.beginObject();
  w.field("task", Task);
  w.field("prepare_id", PrepareID);
  w.field("request_id", RequestID);
  w.field("job_id", JobID);
  w.field("model_id", ModelID);
  w.field("artifact_uri", ArtifactURI);
  w.field("artifact_sha256", ArtifactSHA256);
  w.field("artifact_size_bytes", ArtifactSizeBytes);
  w.field("backend", Backend);
  w.field("keep_warm", KeepWarm);
  w.field("run_benchmark_after_prepare", RunBenchmarkAfterPrepare);
  w.field("timeout_ms", TimeoutMs);
  // Left out of the JSON when empty.
  w.fieldOmitEmpty("model_family", ModelFamily);
  w.fieldOmitEmpty("artifact_format", ArtifactFormat);
  w.endObject();
}

void PrepareSpec::fromJson(const json::Node& n, PrepareSpec& out, json::DecodeState& st) {
  json::decodeObject(n,
                     {{"task", &out.Task},
                      {"prepare_id", &out.PrepareID},
                      {"request_id", &out.RequestID},
                      {"job_id", &out.JobID},
                      {"model_id", &out.ModelID},
                      {"artifact_uri", &out.ArtifactURI},
                      {"artifact_sha256", &out.ArtifactSHA256},
                      {"artifact_size_bytes", &out.ArtifactSizeBytes},
                      {"backend", &out.Backend},
                      {"keep_warm", &out.KeepWarm},
                      {"run_benchmark_after_prepare", &out.RunBenchmarkAfterPrepare},
                      {"timeout_ms", &out.TimeoutMs},
                      {"model_family", &out.ModelFamily},
                      {"artifact_format", &out.ArtifactFormat}},
                     st);
}

// ---- switches and identity -------------------------------------------------------------------

bool PrepareEnabledFromEnv(const core::Getenv& getenv) {
  return v7::SwitchEnabled(getenv, "TLM_NODE_V7_MODEL_PREPARE");
}

bool FileURIAllowedFromEnv(const core::Getenv& getenv) {
  return v7::SwitchEnabled(getenv, "TLM_NODE_V7_MODEL_PREPARE_ALLOW_FILE_URI");
}

PrepareIdentity PrepareAssignmentIdentityFromJSON(std::string_view specJson) {
  // Reads only the identity fields, so a rejection receipt can still name the task when the full
  // spec fails to decode or validate.
  auto id = modeltask::PeekSpecIdentity(specJson, kTaskName, "prepare_id");
  return {std::move(id.TaskID), std::move(id.RequestID), std::move(id.JobID), std::move(id.ModelID), id.OK};
}

// ---- decoding, normalisation, validation -----------------------------------------------------

core::Result<PrepareSpec> DecodePrepareSpec(std::string_view specJson) {
  auto trimmed = text::trimSpace(specJson);
  // A blank spec is refused before parsing.
  if (trimmed.empty()) return fail(specProblem("spec_json required"));
  auto node = json::parse(trimmed);
  PrepareSpec spec;
  // A parse failure and a decode failure both end up in err, and both are wrapped the same way
  // below.
  std::optional<Error> err = node ? std::nullopt : std::optional<Error>(node.error());
  if (node) {
    json::DecodeState st("PrepareSpec");
    json::decodeInto(*node, spec, st);
    err = st.error();
  }
  if (err) return fail(modeltask::SpecDecodeError(ErrInvalidPrepareSpec, *err));
  // Aliases, by their exact keys; a value that is not a text counts as absent.
  if (node->kind == json::Node::Kind::Object) {
    auto textOf = [&](std::string_view key) -> std::string {
      const json::Node* v = node->find(key);
      return v && v->kind == json::Node::Kind::String ? v->text : std::string();
    };
    if (text::trimSpace(spec.ModelFamily).empty()) {
      if (const json::Node* v = node->find("family"); v && v->kind == json::Node::Kind::String) spec.ModelFamily = v->text;
    }
    if (text::trimSpace(spec.ArtifactFormat).empty()) {
      // "format" is taken before "model_format" when both are non-blank.
      spec.ArtifactFormat = text::firstNonBlank({textOf("format"), textOf("model_format")});
    }
  }
  // Normalising comes before validating, so the checks see the trimmed and defaulted values.
  spec = NormalizePrepareSpec(std::move(spec));
  if (auto invalid = ValidatePrepareSpec(spec)) return fail(*invalid);
  return spec;
}

PrepareSpec NormalizePrepareSpec(PrepareSpec s) {
  s.Task = std::string(text::trimSpace(s.Task));
  s.PrepareID = CleanText(s.PrepareID, kIDLimit);
  s.RequestID = CleanText(s.RequestID, kIDLimit);
  s.JobID = CleanText(s.JobID, kIDLimit);
  s.ModelID = CleanText(s.ModelID, kIDLimit);
  s.ArtifactURI = CleanText(s.ArtifactURI, kURILimit);
  // A valid digest becomes "sha256:<lower hex>". An invalid one is only trimmed and kept, so
  // validation can still reject it.
  if (auto digest = NormalizeSHA256(s.ArtifactSHA256); !digest.empty()) {
    s.ArtifactSHA256 = std::move(digest);
  } else {
    s.ArtifactSHA256 = std::string(text::trimSpace(s.ArtifactSHA256));
  }
  s.Backend = modeltask::NormalizeBackend(s.Backend);
  // Only zero gets the default; other values are left for validation.
  if (s.TimeoutMs == 0) s.TimeoutMs = kDefaultTimeoutMs;
  // A family given in the spec wins over one inferred from the model id.
  std::string family = text::trimSpace(s.ModelFamily).empty() ? familyInID(s.ModelID) : s.ModelFamily;
  s.ModelFamily = CleanText(text::toLower(family), kHintLimit);
  // The first non-blank source wins: the spec's own format, then the model id's known extension,
  // then the URI's extension.
  std::string format = text::firstNonBlank({s.ArtifactFormat, formatInModelID(s.ModelID), formatIn(s.ArtifactURI)});
  s.ArtifactFormat = CleanText(text::toLower(format), kHintLimit);
  return s;
}

std::optional<Error> ValidatePrepareSpec(const PrepareSpec& given) {
  // Normalised here as well, so callers may pass a spec as it was decoded.
  const PrepareSpec s = NormalizePrepareSpec(given);
  v7::SpecProblems problems(ErrInvalidPrepareSpec);
  problems.mustBe("task", s.Task, kTaskName);
  problems.required("prepare_id", s.PrepareID);
  problems.required("request_id", s.RequestID);
  problems.required("job_id", s.JobID);
  problems.required("model_id", s.ModelID);
  problems.required("artifact_uri", s.ArtifactURI);
  // The parse check runs only on a non-empty URI, so an empty one is reported only as missing.
  if (!s.ArtifactURI.empty() && !core::url::parse(s.ArtifactURI)) problems.add("artifact_uri invalid");
  problems.positive("artifact_size_bytes", s.ArtifactSizeBytes);
  // Catches a digest that normalising kept but could not make canonical.
  if (!s.ArtifactSHA256.empty() && NormalizeSHA256(s.ArtifactSHA256).empty()) {
    problems.add("artifact_sha256 must be sha256:<64 hex>");
  }
  problems.mustBe("backend", s.Backend, modeltask::kLlamaCppBackend);
  problems.upTo("timeout_ms", s.TimeoutMs, kMaxTimeoutMs);
  return problems.joined();
}

// ---- SHA-256 ---------------------------------------------------------------------------------

std::string NormalizeSHA256(std::string_view digest) {
  // For example, " SHA256:AB…(64 hex) " becomes "sha256:ab…". A bare 64-hex digest passes too,
  // because trimPrefix leaves it as it is.
  std::string d = text::toLower(text::trimSpace(digest));
  std::string_view hex = text::trimPrefix(d, "sha256:");
  // Empty output means the digest is invalid, and callers test for that.
  if (hex.size() != 64 || !std::all_of(hex.begin(), hex.end(), isHex)) return {};
  return "sha256:" + std::string(hex);
}

core::Result<std::string> HashFileSHA256(const std::string& path) {
  // Non-blocking open: a FIFO put in the file's place cannot hold the caller up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(core::fs::sysError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The check runs on the opened descriptor, so it looks at the object actually being read.
  if (::fstat(fd, &st) != 0) return fail(core::fs::sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error("read " + path + ": not a regular file"));
  core::crypto::Sha256 hasher;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is retried rather than failed.
      if (errno == EINTR) continue;
      return fail(core::fs::sysError("read", path, errno));
    }
    if (n == 0) break;
    hasher.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  auto digest = hasher.finish();
  return "sha256:" + core::crypto::hexEncode(digest);
}

core::Result<VerifyResult> VerifyFileSHA256(const std::string& path, std::string_view expected) {
  std::string want = NormalizeSHA256(expected);
  auto actual = HashFileSHA256(path);
  if (!actual) return fail(actual.error());
  // An expected digest that is empty or invalid never matches. The actual digest is returned
  // either way.
  return VerifyResult{!want.empty() && text::equalFold(want, *actual), *actual};
}

}  // namespace talmyr::modelprepare
