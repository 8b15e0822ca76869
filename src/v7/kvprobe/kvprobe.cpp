/*
 * Builds and normalises the runtime capability record the heartbeat reports. ProbeNativeRuntime
 * copies the probe input, fills in the backend, model state and reason, then passes the record
 * through NormalizeCapability, which callers can also use on its own. cleanCapabilityText is the
 * shared text cleaner, and toJson writes the ten fields under fixed keys.
 */
#include "v7/kvprobe/kvprobe.h"

#include <algorithm>

#include "core/text.h"

namespace talmyr::kvprobe {

namespace text = core::text;

namespace {

constexpr std::size_t kTextLimitBytes = 256;

std::string normalizeRuntimeKind(std::string_view s) {
  const std::string v = text::toLower(text::trimSpace(s));
  // "Native " lowers and trims to "native"; an empty value also counts as native, and anything
  // else such as "remote" gives "unknown".
  return v.empty() || v == "native" ? "native" : "unknown";
}

std::string normalizeBackend(std::string_view s, bool emptyIsLlamaCPP) {
  const std::string v = text::toLower(text::trimSpace(s));
  // ProbeNativeRuntime passes in.Available while NormalizeCapability passes false. Because the
  // probe's result reaches NormalizeCapability already as "llama.cpp", an empty backend survives
  // as llama.cpp only through the probe.
  if (v.empty()) return emptyIsLlamaCPP ? "llama.cpp" : "unknown";
  if (v == "native") return "native";
  if (v == "llamacpp" || v == "llama-cpp" || v == "llama.cpp" || v == "llama-server" || v == "llama_server") {
    return "llama.cpp";
  }
  return "unknown";
}

std::string defaultReason(const Capability& c, bool available) {
  // Hooks are checked first, so the reason speaks of hooks even when the runtime is not available.
  if (c.hasAnyTensorHook()) return "native runtime exposes safe tensor access hooks";
  if (available) return "native runtime currently exposes text generation only";
  return "native runtime is not available";
}

}  // namespace

bool Capability::hasAnyTensorHook() const {
  return KVAccessSupported || KVSnapshotSupported || HiddenStateAccessSupported || LogitsAccessSupported ||
         AttentionHookSupported;
}

void Capability::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("kv_access_supported", KVAccessSupported);
  w.field("kv_snapshot_supported", KVSnapshotSupported);
  w.field("hidden_state_access_supported", HiddenStateAccessSupported);
  w.field("logits_access_supported", LogitsAccessSupported);
  w.field("attention_hook_supported", AttentionHookSupported);
  w.field("backend", Backend);
  w.field("model_id", ModelID);
  w.field("model_loaded", ModelLoaded);
  w.field("runtime_kind", RuntimeKind);
  w.field("reason", Reason);
  w.endObject();
}

std::string cleanCapabilityText(std::string_view in) {
  const std::string_view s = text::trimSpace(in);
  std::string out;
  // The extra 4 bytes leave room for the last multi-byte character that crosses the limit.
  out.reserve(std::min(s.size(), kTextLimitBytes + 4));
  // The loop stops only once out holds 256 bytes or more: at 255 bytes, a 3-byte character is
  // still appended, giving 258.
  for (std::size_t i = 0; i < s.size() && out.size() < kTextLimitBytes;) {
    const auto r = text::decodeRune(s, i);
    i += r.len;
    // Drops C0 controls and DEL. Since dropping them can expose inner spaces at the ends, the
    // result is trimmed again.
    if (r.rune < 0x20 || r.rune == 0x7F) continue;
    // The character that reaches the limit is kept whole.
    text::appendRune(out, r.rune);
  }
  return std::string(text::trimSpace(out));
}

Capability ProbeNativeRuntime(const NativeRuntimeProbeInput& in) {
  Capability c;
  c.Backend = normalizeBackend(in.Backend, in.Available);
  c.ModelID = cleanCapabilityText(in.ModelID);
  c.Reason = cleanCapabilityText(in.Reason);
  c.RuntimeKind = normalizeRuntimeKind(in.RuntimeKind);
  c.KVAccessSupported = in.KVAccessSupported;
  c.KVSnapshotSupported = in.KVSnapshotSupported;
  c.HiddenStateAccessSupported = in.HiddenStateAccessSupported;
  c.LogitsAccessSupported = in.LogitsAccessSupported;
  c.AttentionHookSupported = in.AttentionHookSupported;
  // A model counts as loaded only when the runtime is available.
  c.ModelLoaded = in.Available && in.ModelLoaded;
  if (c.Reason.empty()) c.Reason = defaultReason(c, in.Available);
  return NormalizeCapability(std::move(c));
}

Capability NormalizeCapability(Capability c) {
  c.Backend = normalizeBackend(c.Backend, false);
  c.ModelID = cleanCapabilityText(c.ModelID);
  c.Reason = cleanCapabilityText(c.Reason);
  c.RuntimeKind = normalizeRuntimeKind(c.RuntimeKind);
  // Any recognised backend counts as available when choosing the default reason.
  if (c.Reason.empty()) c.Reason = defaultReason(c, c.Backend != "unknown");
  if (c.Backend == "unknown") c.ModelLoaded = false;
  return c;
}

}  // namespace talmyr::kvprobe
