/*
 * Parses health report messages into comma-separated tokens, and turns runtime health and trust
 * signals into the postures the operator screens show. Each free token reader builds a
 * StatusTokens for one call, while a caller with many questions builds one and reuses it.
 * StatusTokens keeps trimmed views into the message alongside lower-cased copies. It matches on
 * the copies and slices values from the originals, so values keep their case. Both posture
 * functions are ordered ladders in which the first matching condition decides the result.
 */
#include "node/console/posture.h"

#include <fmt/format.h>

#include "core/text.h"
#include "node/console/runtime.h"

namespace talmyr::node {

namespace text = core::text;

namespace {

// The message's "," separated pieces, trimmed (empty ones kept).
std::vector<std::string_view> pieces(std::string_view message) {
  std::vector<std::string_view> out;
  // The last piece is pushed before returning, so "a,,b" yields "a", "" and "b", and an empty
  // message yields one empty piece.
  for (;;) {
    const auto comma = message.find(',');
    out.push_back(text::trimSpace(message.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    message.remove_prefix(comma + 1);
  }
}

// Queries are normalised the same way as the stored lower-cased pieces, so matching ignores case
// and surrounding spaces.
std::string normalQuery(std::string_view q) { return text::toLower(text::trimSpace(q)); }

}  // namespace

StatusTokens::StatusTokens(std::string_view message) : pieces_(pieces(message)) {
  lower_.reserve(pieces_.size());
  for (auto p : pieces_) lower_.push_back(text::toLower(p));
}

bool StatusTokens::has(std::string_view token) const {
  const std::string q = normalQuery(token);
  // Without this, an empty or all-space token would equal an empty piece, such as the one between
  // two commas.
  if (q.empty()) return false;
  for (const auto& p : lower_) {
    if (p == q) return true;
  }
  return false;
}

std::string StatusTokens::value(std::string_view prefix) const {
  const std::string q = normalQuery(prefix);
  if (q.empty()) return {};
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    // The match is tested on the lower-cased copy, but the rest is cut from the original piece at
    // the query's length. So "Runtime-Health: Warming" with prefix "runtime-health:" returns
    // "Warming". This relies on lower-casing keeping each piece's length.
    if (lower_[i].starts_with(q)) return std::string(text::trimSpace(pieces_[i].substr(q.size())));
  }
  return {};
}

uint64_t StatusTokens::number(std::string_view prefix) const {
  const std::string q = normalQuery(prefix);
  if (q.empty()) return 0;
  // Unlike value, a piece whose rest is not a number is skipped and the search goes on:
  // "disk_gb:n/a,disk_gb:120" with "disk_gb:" gives 120.
  for (std::string_view p : lower_) {
    if (!p.starts_with(q)) continue;
    if (auto n = text::parseUint(text::trimSpace(p.substr(q.size())))) return *n;
  }
  // 0 also stands for no match, so a real 0 and a missing token look the same to the caller.
  return 0;
}

bool statusToken(std::string_view message, std::string_view token) { return StatusTokens(message).has(token); }

std::string statusTokenValue(std::string_view message, std::string_view prefix) {
  return StatusTokens(message).value(prefix);
}

uint64_t statusTokenUint(std::string_view message, std::string_view prefix) {
  return StatusTokens(message).number(prefix);
}

std::vector<std::string> splitStatusTokens(std::string_view message) {
  std::vector<std::string> out;
  for (auto p : pieces(message)) {
    // Empty pieces are dropped here, though StatusTokens keeps them. Each kept piece is copied
    // out, so the result outlives the message.
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

RuntimePosture deriveRuntimePosture(bool runtimeReady, std::string_view runtimeHealth) {
  const std::string h = normalQuery(runtimeHealth);
  // An explicit readiness flag outranks any health text, so runtimeReady true with health
  // "degraded" still reads ready.
  if (runtimeReady || h == "ready") {
    return {"ready", "Managed OCI runtime is ready for container-backed workloads.", false};
  }
  if (h == "warming") {
    // Only the warming posture sets the warming flag.
    return {"warming", "Managed OCI runtime is installed and still finishing background startup.", true};
  }
  if (h == "degraded") {
    return {"degraded", "Managed OCI runtime is installed but not yet healthy for OCI workloads.", false};
  }
  // A blank health is treated like "missing".
  if (h == "missing" || h.empty()) {
    return {"unavailable", "Managed OCI runtime is not available on this machine.", false};
  }
  // Any other health text becomes the posture name, trimmed and lower-cased: " Paused " becomes
  // "paused".
  return {h, fmt::format("Managed OCI runtime health is reported as {}.", h), false};
}

SovereignPosture deriveSovereignPosture(bool registered, std::string_view declaredCountry,
                                        std::string_view verifiedCountry, bool locationApproved,
                                        bool sovereignVerified, std::string_view trustReason,
                                        const SovereignSignals& signals) {
  const std::string d = normalizeDeclaredCountry(declaredCountry);
  const std::string v = normalizeDeclaredCountry(verifiedCountry);
  // With no hub-verified country there is nothing to approve, so trust holds; with one, both
  // location approval and sovereign verification are needed.
  const bool trusted = v.empty() || (locationApproved && sovereignVerified);
  const bool runtimeUp = signals.runtimeReady || signals.nativeInferenceReady;
  // The checks run in a fixed order and the first failing one wins, so a country mismatch is
  // reported even for an unregistered node.
  if (!d.empty() && !v.empty() && d != v) {
    return {false, "country_mismatch",
            fmt::format("Declared country {} does not match hub-verified country {}. Fix the local setting or "
                        "investigate location verification before sovereign routing.",
                        d, v)};
  }
  // Missing is reported only when both countries are empty; either one is enough to continue.
  if (d.empty() && v.empty()) {
    return {false, "country_missing",
            "Country has not been verified by the hub yet. Talmyr should infer it automatically from network "
            "verification, but you can set TLM_DECLARED_COUNTRY=CA or save the ISO country code in Operator "
            "Settings as a fallback hint."};
  }
  if (!registered) {
    return {false, "registration_pending",
            "The node must register successfully before sovereign routing review can proceed."};
  }
  // Reached only when a hub-verified country is present, since trusted holds whenever v is empty.
  // A non-blank hub reason replaces the stock message.
  if (!trusted) {
    const std::string_view reason = text::trimSpace(trustReason);
    if (!reason.empty()) return {false, "trust_review_pending", std::string(trustReason)};
    return {false, "trust_review_pending",
            "Hub location verification is present, but sovereign approval has not been granted yet."};
  }
  // Either native inference or the managed runtime being ready is enough; the message names the
  // verified country only when there is one.
  if (runtimeUp && v.empty()) {
    return {true, "review_ready",
            "Local prerequisites are satisfied. Final sovereign eligibility still depends on hub trust review and "
            "jurisdiction policy."};
  }
  if (runtimeUp) {
    return {true, "review_ready",
            fmt::format("Hub-verified country {} is present and local runtime prerequisites are satisfied. Final "
                        "sovereign eligibility still depends on hub trust review and jurisdiction policy.",
                        v)};
  }
  // Without a ready runtime, a warming health (trimmed and lower-cased before comparing) gets its
  // own status instead of runtime_unavailable.
  if (normalQuery(signals.runtimeHealth) == "warming") {
    return {false, "runtime_warming",
            "Managed execution runtime is still warming in the background. Sovereign review can continue once local "
            "runtime readiness turns green, or sooner if native inference becomes healthy."};
  }
  return {false, "runtime_unavailable",
          "Bring either the native inference path or the managed execution runtime online before sovereign workloads "
          "can be considered."};
}

}  // namespace talmyr::node
