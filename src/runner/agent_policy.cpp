/*
 * Applies the agent image policy: it normalises references, decides which images count as managed
 * from a prefix list, checks a reference before use, and decides whether a cosign signature is
 * required. verifyAgentImageSignature ties these together. It asks shouldRequireAgentSignature,
 * runs cosign with cosignVerifyArgs, extracts the single verified digest with verifiedImageDigest,
 * and returns the reference pinned to that digest through pinnedImageRef. Every setting is read
 * from the given environment on each call, and no state is kept between calls.
 */
#include "runner/agent_policy.h"

#include <algorithm>

#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "runner/container.h"

namespace talmyr::runner {

namespace json = core::json;
namespace process = core::process;
namespace text = core::text;
using core::Error;
using core::fail;

namespace {

// A reference holding this text anywhere counts as pinned to a digest.
constexpr std::string_view kPinned = "@sha256:";


// Lower-casing here and in allowedAgentImagePrefixes makes prefix matching ignore case.
std::string normalizedRef(std::string_view image) { return text::toLower(text::trimSpace(image)); }

bool isPinned(std::string_view ref) { return ref.find(kPinned) != std::string_view::npos; }

bool isSha256Digest(std::string_view d) {
  // Seven characters for "sha256:" plus 64 hex digits. Upper-case hex is refused, so two equal
  // digests always compare equal as text.
  if (!d.starts_with("sha256:") || d.size() != 7 + 64) return false;
  return std::all_of(d.begin() + 7, d.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "cosign verify failed: <detail>", recognisable as errCosignVerifyFailed (and as its cause).
Error cosignFailed(const std::string& detail, const std::optional<Error>& cause = std::nullopt) {
  // errCosignVerifyFailed is listed first so callers can match it. The underlying process error,
  // when there is one, follows as a second cause.
  std::vector<Error> causes{errCosignVerifyFailed};
  if (cause) causes.push_back(*cause);
  return Error::wrapping(errCosignVerifyFailed.text() + ": " + detail, std::move(causes));
}

}  // namespace

std::vector<std::string> allowedAgentImagePrefixes(const core::Getenv& getenv) {
  auto raw = core::envTrimmed(core::orProcessEnv(getenv), "TLM_ALLOWED_AGENT_IMAGE_PREFIXES");
  // Blank or unset gives the single default prefix. A value of only commas and blanks gives an
  // empty list, so no image is managed.
  if (raw.empty()) return {std::string(defaultAgentImagePrefix)};
  std::vector<std::string> out;
  for (const auto& part : text::splitN(raw, ",", -1)) {
    auto p = text::toLower(text::trimSpace(part));
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

bool isManagedAgentImage(std::string_view image, const core::Getenv& getenv) {
  const auto ref = normalizedRef(image);
  for (const auto& prefix : allowedAgentImagePrefixes(getenv)) {
    // This is a plain text prefix match, not one bounded at a path separator.
    if (ref.starts_with(prefix)) return true;
  }
  return false;
}

std::optional<Error> validateAgentImageRef(std::string_view image, const core::Getenv& getenv) {
  const auto ref = normalizedRef(image);
  if (ref.empty()) return errImageRequired;
  // Digest-pinned references pass before the prefix check, whatever their registry.
  if (isPinned(ref)) return std::nullopt;
  if (!isManagedAgentImage(ref, getenv)) return errAgentImageNotApproved;
  auto slash = ref.rfind('/');
  // The tag is sought only after the last slash, so a registry port such as "host:5000/img" is not
  // taken for a tag.
  std::string_view last = slash == std::string::npos ? std::string_view(ref) : std::string_view(ref).substr(slash + 1);
  if (last.find(':') == std::string_view::npos) return errManagedAgentTagRequired;
  if (ref.ends_with(":latest")) return errManagedAgentLatest;
  return std::nullopt;
}

// Gives "1.2.3" for "host:5000/img:1.2.3" and nothing for "host:5000/img", because there the colon
// lies before the last slash.
std::string imageTag(std::string_view image) {
  if (isPinned(image)) return {};
  auto colon = image.rfind(':');
  if (colon == std::string_view::npos) return {};
  auto slash = image.rfind('/');
  if (slash != std::string_view::npos && colon < slash) return {};
  return std::string(image.substr(colon + 1));
}

std::optional<semverTag> parseSemverTag(std::string_view tag) {
  auto parts = text::splitN(text::trimSpace(tag), ".", -1);
  // Exactly three dot-separated parts are needed: "1.2" fails here, before any parsing.
  if (parts.size() != 3) return std::nullopt;
  std::int64_t nums[3];
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = text::parseInt(parts[i], 64);
    if (!n) return std::nullopt;
    nums[i] = *n;
  }
  return semverTag{nums[0], nums[1], nums[2]};
}

int compareSemverTags(std::string_view a, std::string_view b) {
  auto va = parseSemverTag(a);
  auto vb = parseSemverTag(b);
  if (va && vb) {
    const std::int64_t x[] = {va->major, va->minor, va->patch};
    const std::int64_t y[] = {vb->major, vb->minor, vb->patch};
    for (int i = 0; i < 3; ++i) {
      if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return 0;
  }
  // If either side is not a three-part integer tag, plain byte order decides. "1.10.0" against
  // "1.9.0" compares numerically and gives 1, but mixed forms compare as text.
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool managedImageSignatureRequiredByDefault(std::string_view image, const core::Getenv& getenv) {
  const auto ref = normalizedRef(image);
  if (isPinned(ref)) return true;
  const auto tag = imageTag(ref);
  // An untagged reference to a managed image does not require a signature by default.
  if (tag.empty()) return false;
  auto minTag = core::envTrimmed(core::orProcessEnv(getenv), "TLM_MANAGED_AGENT_SIGNATURE_MIN_TAG");
  if (minTag.empty()) minTag = std::string(defaultManagedAgentSignatureMinTag);
  // Tags equal to or above the minimum tag require a signature.
  return compareSemverTags(tag, minTag) >= 0;
}

bool shouldRequireAgentSignature(std::string_view image, const core::Getenv& getenv) {
  const auto env = core::orProcessEnv(getenv);
  // Only a recognised off word waives signatures; a value that is neither on nor off (a typo)
  // keeps them required.
  auto forced = core::envTrimmed(env, "TLM_REQUIRE_AGENT_SIGNATURES");
  // An explicit setting overrides every later rule.
  if (!forced.empty()) return !core::switchOff(forced);
  // Configuring a public key means signatures are checked for every image, managed or not.
  if (!core::envTrimmed(env, "TLM_AGENT_COSIGN_PUBLIC_KEY").empty()) return true;
  if (isManagedAgentImage(image, env)) return managedImageSignatureRequiredByDefault(image, env);
  return false;
}

std::string agentCosignIdentityRegex(const core::Getenv& getenv) {
  auto v = core::envTrimmed(core::orProcessEnv(getenv), "TLM_AGENT_COSIGN_IDENTITY_REGEX");
  return v.empty() ? std::string(defaultAgentCosignIdentityRegex) : v;
}

std::string agentCosignOIDCIssuer(const core::Getenv& getenv) {
  auto v = core::envTrimmed(core::orProcessEnv(getenv), "TLM_AGENT_COSIGN_OIDC_ISSUER");
  return v.empty() ? std::string(defaultAgentCosignOIDCIssuer) : v;
}

std::vector<std::string> cosignVerifyArgs(std::string_view image, const core::Getenv& getenv) {
  const auto env = core::orProcessEnv(getenv);
  std::vector<std::string> args = {"verify", "--output", "json"};
  auto key = core::envTrimmed(env, "TLM_AGENT_COSIGN_PUBLIC_KEY");
  if (!key.empty()) {
    // Key mode verifies against the given key. Otherwise keyless mode checks the certificate
    // identity pattern and the OIDC issuer.
    args.insert(args.end(), {"--key", key});
  } else {
    args.insert(args.end(), {"--certificate-identity-regexp", agentCosignIdentityRegex(env),
                             "--certificate-oidc-issuer", agentCosignOIDCIssuer(env)});
  }
  // The image is passed as given, without trimming or lower-casing.
  args.emplace_back(image);
  return args;
}

std::optional<std::string> verifiedImageDigest(std::string_view cosignStdout) {
  // cosign prints one JSON array of the verified signature payloads; each names the manifest
  // digest it covers under critical.image["docker-manifest-digest"].
  auto node = json::parseFirst(text::trimSpace(cosignStdout));
  // Output that is not an array, or an empty array, yields no digest.
  if (!node || node->kind != json::Node::Kind::Array || node->items.empty()) return std::nullopt;
  std::optional<std::string> digest;
  for (const auto& item : node->items) {
    const json::Node* critical = item.find("critical");
    const json::Node* img = critical ? critical->find("image") : nullptr;
    const json::Node* d = img ? img->find("docker-manifest-digest") : nullptr;
    if (d == nullptr || d->kind != json::Node::Kind::String || !isSha256Digest(d->text)) return std::nullopt;
    // Every payload must name the same valid digest. One missing, malformed or differing entry
    // rejects the whole output.
    if (digest && *digest != d->text) return std::nullopt;
    digest = d->text;
  }
  return digest;
}

core::Result<std::string> pinnedImageRef(std::string_view image, std::string_view digest) {
  const std::string ref(text::trimSpace(image));
  auto at = ref.find(kPinned);
  if (at != std::string::npos) {
    // Only the text after "@" is lower-cased. "img@SHA256:AB…" therefore matches the verified
    // "sha256:ab…".
    if (text::toLower(ref.substr(at + 1)) != digest) {
      return fail(cosignFailed("verified digest " + std::string(digest) + " is not the pinned one"));
    }
    return ref;
  }
  std::string name = ref;
  auto colon = name.rfind(':');
  auto slash = name.rfind('/');
  // The tag is stripped only when the colon follows the last slash. "host:5000/img:1.2" becomes
  // "host:5000/img@sha256:…".
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) name.resize(colon);
  return name + "@" + std::string(digest);
}

core::Result<std::string> verifyAgentImageSignature(const core::Context& ctx, std::string_view image,
                                                    const core::Getenv& getenv, core::Duration timeLimit) {
  const auto env = core::orProcessEnv(getenv);
  // When no signature is required, the image comes back exactly as passed, neither trimmed nor
  // pinned.
  if (!shouldRequireAgentSignature(image, env)) return std::string(image);
  auto cosign = process::lookPath("cosign", env);
  if (!cosign) return fail(errCosignNotFound);

  process::Spec spec;
  spec.program = *cosign;
  spec.args = cosignVerifyArgs(image, env);
  spec.out = process::Sink::capture();
  spec.err = process::Sink::capture();
  spec.timeLimit = timeLimit;
  auto ran = process::run(ctx, spec);
  if (auto err = process::errorOf(ran)) {
    std::string output;
    // Standard error comes first, then standard output, trimmed. If both are empty, the process
    // error's text is used instead.
    if (ran) output = std::string(text::trimSpace(ran->errorOutput + ran->output));
    return fail(cosignFailed(output.empty() ? err->text() : output, *err));
  }
  auto digest = verifiedImageDigest(ran->output);
  if (!digest) return fail(cosignFailed("no verified image digest in its output"));
  return pinnedImageRef(image, *digest);
}

}  // namespace talmyr::runner
