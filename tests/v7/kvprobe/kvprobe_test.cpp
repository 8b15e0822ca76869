// The KV capability: the native runtime probe, the normaliser, the cleaner and the JSON form.
#include "v7/kvprobe/kvprobe.h"

#include <gtest/gtest.h>

#include "core/json.h"

using namespace talmyr;
using namespace talmyr::kvprobe;

// Tests the KV capability code. ProbeNativeRuntime builds a Capability from a probe input.
// NormalizeCapability maps backend spellings, cleans text, settles the loaded flag and fills the
// reason. cleanCapabilityText trims text, drops controls and caps its length. The probe's output
// must already be normal, so normalising it again changes nothing, and the JSON form of the zero
// capability is pinned exactly.
TEST(KVProbe, ProbeNativeRuntime) {
  struct Case {
    const char* name;
    NativeRuntimeProbeInput in;
    const char* backend;
    bool loaded;
    const char* reason;
  };
  // Each row gives an input, then the expected backend, loaded flag and reason. An available
  // runtime with no backend reads as llama.cpp and an unavailable one as unknown. ModelLoaded
  // survives only when the runtime is available and the backend is recognised. A reason supplied
  // in the input is cleaned and kept.
  const Case cases[] = {
      {"available, no backend", {.Available = true, .ModelLoaded = true}, "llama.cpp", true,
       "native runtime currently exposes text generation only"},
      {"available, model not loaded", {.Available = true, .Backend = "native"}, "native", false,
       "native runtime currently exposes text generation only"},
      {"not available: the flag does not count", {.Backend = "llama.cpp", .ModelLoaded = true}, "llama.cpp", false,
       "native runtime is not available"},
      {"not available, no backend", {.ModelLoaded = true}, "unknown", false, "native runtime is not available"},
      {"an unknown backend clears loaded", {.Available = true, .Backend = "vllm", .ModelLoaded = true}, "unknown",
       false, "native runtime currently exposes text generation only"},
      {"llama_server in capitals", {.Available = true, .Backend = " LLAMA_SERVER ", .ModelLoaded = true}, "llama.cpp",
       true, "native runtime currently exposes text generation only"},
      {"a hook", {.Available = true, .LogitsAccessSupported = true}, "llama.cpp", false,
       "native runtime exposes safe tensor access hooks"},
      {"a reason of its own", {.Available = true, .Reason = " busy\tloading "}, "llama.cpp", false, "busyloading"},
  };
  for (const auto& c : cases) {
    const Capability got = ProbeNativeRuntime(c.in);
    EXPECT_EQ(got.Backend, c.backend) << c.name;
    EXPECT_EQ(got.ModelLoaded, c.loaded) << c.name;
    EXPECT_EQ(got.Reason, c.reason) << c.name;
    EXPECT_EQ(got.RuntimeKind, "native") << c.name;
    // Probe output must already be normalised, so normalising it again returns it unchanged.
    EXPECT_EQ(NormalizeCapability(got), got) << c.name;
  }
  // A runtime kind other than native is reported as unknown.
  EXPECT_EQ(ProbeNativeRuntime({.RuntimeKind = "container"}).RuntimeKind, "unknown");
  // Hook flags pass through even though this input does not mark the runtime available.
  EXPECT_TRUE(ProbeNativeRuntime({.AttentionHookSupported = true}).AttentionHookSupported);
}

TEST(KVProbe, NormalizeCapability) {
  const Capability zero = NormalizeCapability({});
  EXPECT_EQ(zero.Backend, "unknown");
  EXPECT_EQ(zero.RuntimeKind, "native");
  EXPECT_FALSE(zero.ModelLoaded);
  EXPECT_EQ(zero.Reason, "native runtime is not available");
  // The JSON lists the five access flags first, then the descriptive fields, in this fixed order
  // rather than sorted.
  EXPECT_EQ(*core::json::marshal(zero),
            R"({"kv_access_supported":false,"kv_snapshot_supported":false,"hidden_state_access_supported":false,)"
            R"("logits_access_supported":false,"attention_hook_supported":false,"backend":"unknown","model_id":"",)"
            R"("model_loaded":false,"runtime_kind":"native","reason":"native runtime is not available"})");

  Capability c;
  c.Backend = "Llama-CPP";
  c.ModelLoaded = true;
  // The embedded newline is dropped and the surrounding spaces are trimmed, giving tiny.gguf.
  c.ModelID = " tiny\n.gguf ";
  c.RuntimeKind = "NATIVE";
  const Capability n = NormalizeCapability(c);
  EXPECT_EQ(n.Backend, "llama.cpp");
  EXPECT_TRUE(n.ModelLoaded);
  EXPECT_EQ(n.ModelID, "tiny.gguf");
  EXPECT_EQ(n.Reason, "native runtime currently exposes text generation only");

  // vllm is not a recognised backend, so ModelLoaded is forced false.
  c.Backend = "vllm";
  EXPECT_FALSE(NormalizeCapability(c).ModelLoaded);
}

TEST(KVProbe, CleanCapabilityText) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The limit counts characters, not bytes: 255 x's plus two é make 257 characters, and the cut to
  // 256 keeps one whole é. In the trimming row the leading spaces go first, the remaining 257
  // characters are cut to 255 y's and a space, and that trailing space is trimmed as well.
  const Case cases[] = {
      {"300 ASCII characters cut to 256", std::string(300, 'r'), std::string(256, 'r')},
      {"a tab and DEL dropped", "a\tb\x7f" "c", "abc"},
      {"C1 controls stay", "a\u0085b", "a\u0085b"},
      {"the character that reaches the limit stays whole", std::string(255, 'x') + "\u00e9\u00e9",
       std::string(255, 'x') + "\u00e9"},
      {"trimmed before and after", "  " + std::string(255, 'y') + " z", std::string(255, 'y')},
      {"invalid UTF-8 becomes U+FFFD", "a\xff", "a\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanCapabilityText(c.in), c.want) << c.name;
}
