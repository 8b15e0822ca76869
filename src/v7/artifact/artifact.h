// Artifact manifests: one stored output of a job described by content (kind, content object
// id, SHA-256, size, content type) and cut into fixed-size chunks, each with its own SHA-256,
// so that a receiver can fetch and verify it chunk by chunk. The proof-carrying output builds
// the manifest of a job's output; the manifest travels in the receipt metadata.
//
// BuildArtifactManifestFromBytes checks the options (first failure only, wrapping
// ErrInvalidOptions), hashes the bytes in one pass (whole and per-chunk SHA-256 together) and
// validates the result. ValidateArtifactManifest reports every problem in one joined error
// (each wrapping ErrInvalidManifest, the chunk list's problems as one nested join). Failed
// builds return no manifest.
//
// hashChunks is the chunker underneath: it reads each chunk once through a reader (from
// memory without copying) and hashes it into both the whole digest and the chunk's own.
//
// Pure functions (building reads the clock only when no creation time is given); safe from
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/crypto.h"
#include "core/error.h"
#include "core/json.h"

namespace talmyr::artifact {

inline const core::Error ErrInvalidManifest{"artifact: invalid manifest"};
inline const core::Error ErrInvalidOptions{"artifact: invalid options"};

// One of the seven kinds below; compared exactly (no trimming, no case folding).
using ArtifactKind = std::string;
inline constexpr std::string_view KindText = "text";
inline constexpr std::string_view KindImage = "image";
inline constexpr std::string_view KindRunnerLog = "runner_log";
inline constexpr std::string_view KindModelDelta = "model_delta";
inline constexpr std::string_view KindResultJSON = "result_json";
inline constexpr std::string_view KindGenericBlob = "generic_blob";
inline constexpr std::string_view KindEvidenceBundle = "evidence_bundle";

inline constexpr int64_t kDefaultChunkSizeBytes = 4 << 20;

struct ArtifactChunk {
  int64_t Index = 0;
  int64_t OffsetBytes = 0;
  int64_t SizeBytes = 0;
  std::string SHA256Hex;

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const ArtifactChunk&, const ArtifactChunk&) = default;
};

struct ArtifactManifest {
  std::string ArtifactID;
  ArtifactKind Kind;
  std::string ObjectID;  // "sha256:" and 64 lowercase hex digits
  int64_t SizeBytes = 0;
  std::string SHA256Hex;
  std::string ContentType;
  int64_t ChunkSizeBytes = 0;
  std::vector<ArtifactChunk> Chunks;  // written as null when empty
  int64_t CreatedAtUnixMs = 0;        // ms since the Unix epoch
  std::string RuntimeID;              // left out when empty
  std::string ModelID;                // left out when empty

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const ArtifactManifest&, const ArtifactManifest&) = default;
};

// What the caller wants in a new manifest; every field may stay empty or 0: the artifact id
// defaults to the object id, the kind to "generic_blob", the content type to the kind's, the
// chunk size to 4 MiB and the creation time to now.
struct ArtifactManifestOptions {
  std::string ArtifactID;
  ArtifactKind Kind;
  std::string ContentType;
  int64_t ChunkSizeBytes = 0;
  int64_t CreatedAtUnixMs = 0;
  std::string RuntimeID;
  std::string ModelID;
};

core::Result<ArtifactManifest> BuildArtifactManifestFromBytes(core::crypto::ByteView bytes,
                                                              const ArtifactManifestOptions& options,
                                                              const core::Clock& clock = core::systemClock());

std::optional<core::Error> ValidateArtifactManifest(const ArtifactManifest& m);

bool isValidKind(std::string_view kind);
// The kind's content type; empty for a kind outside the seven.
std::string_view defaultContentType(std::string_view kind);

// ---- Chunker -------------------------------------------------------------------------------

struct ChunkedDigest {
  core::crypto::Digest Whole{};
  std::vector<ArtifactChunk> Chunks;
};

// Delivers `size` bytes of chunk `index`, which start at `offset`. The view must stay valid
// until the next call; a reader over a stream keeps one reusable buffer of one chunk.
using ChunkReader = std::function<core::Result<core::crypto::ByteView>(int64_t index, int64_t offset, int64_t size)>;

// Cuts totalSize bytes into chunks of chunkSize (the last holds the rest) and hashes each once
// into the whole digest and its own. Fails on a negative total or a chunk size below 1
// (ErrInvalidOptions), and with "artifact: read chunk %d: ..." when the reader fails or
// delivers another size.
core::Result<ChunkedDigest> hashChunks(int64_t totalSize, int64_t chunkSize, const ChunkReader& read);
core::Result<ChunkedDigest> hashChunks(core::crypto::ByteView bytes, int64_t chunkSize);

}  // namespace talmyr::artifact
