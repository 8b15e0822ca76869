// Which images a hosted agent may run, and when an image must carry a cosign signature.
//
// A hosted agent runs for days with network access and the hub's address in its environment,
// so before anything is pulled the runner checks the reference (validateAgentImageRef) and
// then, when a signature is required, has cosign verify it (verifyAgentImageSignature).
//
// References are judged trimmed and lower-cased:
//   pinned   contains "@sha256:"; accepted from any registry
//   managed  begins with one of the approved prefixes (TLM_ALLOWED_AGENT_IMAGE_PREFIXES,
//            comma-separated, else the built-in namespace); must carry a versioned tag
//            other than "latest" (or be pinned)
//   tag      the text after the last ":" when it stands after the last "/"
// A signature is required when TLM_REQUIRE_AGENT_SIGNATURES is set to anything but an off
// word ("0", "no", "off", "false"), or a cosign public key is configured, or a managed image
// is pinned or tagged at or above TLM_MANAGED_AGENT_SIGNATURE_MIN_TAG ("0.1.1").
//
// A verified image is run by the digest cosign verified ("name@sha256:..."), never by its
// tag again, so a tag moved after the check cannot bring in unverified content.
//
// Every function reads its settings (trimmed) through the given look-up on each call and
// keeps no state; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"

namespace talmyr::runner {

inline const core::Error errAgentImageNotApproved{"agent image must use a pinned digest or an approved managed prefix"};
inline const core::Error errManagedAgentTagRequired{"managed agent images must use a versioned tag or digest"};
inline const core::Error errManagedAgentLatest{"managed agent images must not use :latest"};
inline const core::Error errCosignNotFound{"cosign not found in PATH"};
inline const core::Error errCosignVerifyFailed{"cosign verify failed"};

// Built-in values of the deployment: the maker's agent-image namespace, the build workflow
// whose certificates are trusted in keyless mode, and the issuer of those certificates.
inline constexpr std::string_view defaultAgentImagePrefix = "ghcr.io/talmyr/";
inline constexpr std::string_view defaultAgentCosignIdentityRegex =
    R"(^https://github\.com/talmyr/agent-images/\.github/workflows/build\.yml@refs/(heads/main|tags/.+)$)";
inline constexpr std::string_view defaultAgentCosignOIDCIssuer = "https://token.actions.githubusercontent.com";
inline constexpr std::string_view defaultManagedAgentSignatureMinTag = "0.1.1";

inline constexpr core::Duration cosignTimeLimit = std::chrono::seconds(120);

// Refuses blank references, unapproved unpinned references and managed references without a
// versioned tag or with ":latest".
std::optional<core::Error> validateAgentImageRef(std::string_view image, const core::Getenv& getenv = {});

// When a signature is required, runs `cosign verify` (found on PATH through getenv) under ctx
// limited to timeLimit and answers the reference to pull and run: the verified digest form.
// When none is required, answers the image unchanged without running anything.
core::Result<std::string> verifyAgentImageSignature(const core::Context& ctx, std::string_view image,
                                                    const core::Getenv& getenv = {},
                                                    core::Duration timeLimit = cosignTimeLimit);

// The approved prefixes, trimmed and lower-cased; blank entries dropped.
std::vector<std::string> allowedAgentImagePrefixes(const core::Getenv& getenv = {});
bool shouldRequireAgentSignature(std::string_view image, const core::Getenv& getenv = {});
bool isManagedAgentImage(std::string_view image, const core::Getenv& getenv = {});
bool managedImageSignatureRequiredByDefault(std::string_view image, const core::Getenv& getenv = {});
// The tag of a reference, empty when it is pinned or has none.
std::string imageTag(std::string_view image);
// -1, 0 or 1: numerically when both are versions, else byte by byte.
int compareSemverTags(std::string_view a, std::string_view b);
// "major.minor.patch": three decimal integers (optional sign), nothing else.
struct semverTag {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
};
std::optional<semverTag> parseSemverTag(std::string_view tag);
std::string agentCosignIdentityRegex(const core::Getenv& getenv = {});
std::string agentCosignOIDCIssuer(const core::Getenv& getenv = {});

// The cosign arguments for one verification, the image last exactly as given.
std::vector<std::string> cosignVerifyArgs(std::string_view image, const core::Getenv& getenv = {});
// The one manifest digest ("sha256:" and 64 lowercase hex digits) that cosign's JSON output
// reports as verified; absent when the output names none, or names different ones.
std::optional<std::string> verifiedImageDigest(std::string_view cosignStdout);
// The reference that runs the verified content: a pinned image stays as it is (its digest
// must be the verified one); a tagged one becomes its name followed by "@" and the digest.
core::Result<std::string> pinnedImageRef(std::string_view image, std::string_view digest);

}  // namespace talmyr::runner
