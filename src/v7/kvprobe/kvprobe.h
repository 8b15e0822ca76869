// The KV and tensor access capability of the native runtime: which tensor-level hooks it
// offers (KV cache, KV snapshots, hidden states, logits, attention hooks; in this node none),
// its backend, its model and whether that model is loaded. The heartbeat's v7 block carries it
// as "kv_capability".
//
// Every text is cleaned (trimmed, control characters other than C1 dropped, at most 256 bytes
// without splitting a character), the backend is "llama.cpp", "native" or "unknown", the
// runtime kind "native" or "unknown", and an empty reason is filled from the flags.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace talmyr::kvprobe {

struct Capability {
  bool KVAccessSupported = false;
  bool KVSnapshotSupported = false;
  bool HiddenStateAccessSupported = false;
  bool LogitsAccessSupported = false;
  bool AttentionHookSupported = false;
  std::string Backend;      // "llama.cpp", "native" or "unknown"
  std::string ModelID;
  bool ModelLoaded = false;
  std::string RuntimeKind;  // "native" or "unknown"
  std::string Reason;

  // Any of the five access flags.
  bool hasAnyTensorHook() const;
  void toJson(core::json::Writer& w) const;
  friend bool operator==(const Capability&, const Capability&) = default;
};

// What the heartbeat builder knows of the native runtime.
struct NativeRuntimeProbeInput {
  bool Available = false;
  std::string RuntimeKind;
  std::string Backend;  // empty counts as "llama.cpp" when available
  std::string ModelID;
  bool ModelLoaded = false;  // counts only when available
  bool KVAccessSupported = false;
  bool KVSnapshotSupported = false;
  bool HiddenStateAccessSupported = false;
  bool LogitsAccessSupported = false;
  bool AttentionHookSupported = false;
  std::string Reason;
};

// The capability of the input, normalised.
Capability ProbeNativeRuntime(const NativeRuntimeProbeInput& input);
// The cleaned copy: an empty backend counts as "unknown", an unknown backend's model is not
// loaded, an empty reason is filled. Idempotent.
Capability NormalizeCapability(Capability capability);

// The package's text cleaner (see the top of this file).
std::string cleanCapabilityText(std::string_view text);

}  // namespace talmyr::kvprobe
