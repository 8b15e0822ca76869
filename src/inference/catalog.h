// The fixed catalog of models the node's own llama.cpp server can serve, which chat models
// fit the node's graphics memory, and the rules around model downloads that depend only on
// addresses and the environment (the model-hub token, the hub's gated-model switch, which
// URLs belong to the model hub or to the hub's own model artifacts, redaction for logs).
//
// The catalog is built once and never changes; everything here is a pure function of its
// arguments (and of the environment look-up handed in) and safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace talmyr::inference {

// How a model is launched: "embedding" for an embedding model, empty for a chat model.
using ModelMode = std::string;
inline constexpr std::string_view ModeEmbedding = "embedding";

struct ModelConfig {
  std::string FileName;      // file name in the models directory
  std::string URL;           // public download address on the model hub
  std::string PlatformPath;  // path of the hub's own download of the model; empty for most
  ModelMode Mode;
  std::uint64_t MinVRAMBytes = 0;  // graphics memory the model needs; 0 = no requirement
  bool RequiresHuggingFaceAuth = false;
};

using Catalog = std::map<std::string, ModelConfig, std::less<>>;

inline constexpr std::string_view DefaultModelKey = "talmyr-llama-3.2-3b";
inline constexpr std::string_view DefaultEmbeddingModelKey = "nomic-embed-text-v1.5";
// The smoke test's model.
inline constexpr std::string_view SmokeTestModelKey = "tinyllama";
// Scheme and host of the public model hub that serves the catalog files.
inline constexpr std::string_view ModelHubAddress = "https://huggingface.co";

// The five catalog entries by key.
const Catalog& NativeCatalog();
// The entry of a key; nullptr when the key is not in the catalog.
const ModelConfig* findModel(std::string_view key);

// The chat models this node can serve with `vramBytes` of graphics memory, keys in ascending
// byte order: embedding models never; a model with a memory need only when the memory
// reaches it, or falls short by at most 256 MiB of a need above 256 MiB; a gated model only
// with a model-hub token or while the hub's gated downloads are on.
std::vector<std::string> SupportedNativeChatModels(std::uint64_t vramBytes,
                                                   const core::Getenv& getenv = core::osGetenv);

// The variable's value trimmed, or fallback when that is empty.
std::string envOr(const core::Getenv& getenv, std::string_view name, std::string_view fallback);
// HF_TOKEN trimmed; when that is empty, HUGGINGFACE_TOKEN trimmed.
std::string huggingFaceToken(const core::Getenv& getenv);
// False exactly when TLM_DISABLE_PLATFORM_MODEL_DOWNLOADS, trimmed, is "1".
bool platformManagedGatedModelsEnabled(const core::Getenv& getenv);

// The URL (trimmed) has the model hub's scheme, host and port (host in any letter case).
bool isHuggingFaceURL(std::string_view url);
// The URL (trimmed, lower-cased) contains both "/api/v1/node/models/" and "/download".
bool isTalmyrModelArtifactURL(std::string_view url);
// The text before the first "?" followed by "?..." (a signed query is a credential); a URL
// without "?" unchanged.
std::string redactDownloadURL(std::string_view url);

}  // namespace talmyr::inference
