// Artifact upload: stores a job's result file through an upload token from the hub.
//
// Upload hashes the file, asks the hub for an upload token, sends the file either straight to
// a presigned storage address (PUT, no node headers, 30 minutes for the whole transfer) or to
// a hub path with a signed POST (the hub client's 30 s), and then stores a small signed
// manifest beside the object ("<key>.manifest.json"). The manifest's signature covers the
// canonical JSON of its six other keys (SHA-256, Ed25519 over the digest).
//
// Thread-safety: Upload keeps no state; it shares only the hub client, which is thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ambient.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "hub/client.h"

namespace talmyr::blob {

inline const core::Error errClientRequired{"client required"};
inline const core::Error errJobIDRequired{"job_id required"};
inline const core::Error errFilePathRequired{"file path required"};
inline const core::Error errPathIsDirectory{"artifact path is a directory"};

// Time allowed for a presigned transfer.
inline constexpr core::Duration PresignedPutTimeout = std::chrono::minutes(30);
// At most this much of an answer is read.
inline constexpr std::size_t AnswerLimit = 8192;

struct UploadResult {
  std::string URL;   // where the object can be fetched
  std::string Key;   // the token's object key, as received (may be empty)
  std::string Hash;  // lowercase hex SHA-256 of the file
};

struct Options {
  // Its transport carries presigned transfers (the hub client's own transport carries
  // everything else); its clock dates the manifest and the signed upload headers.
  core::Ambient ambient;
};

core::Result<UploadResult> Upload(const core::Context& ctx, const hub::Client* client, std::string_view jobID,
                                  std::string_view filePath, const Options& opts = {});

// The lowercase hex SHA-256 of a file, read as a stream.
core::Result<std::string> hashFile(const std::string& path);

// Signs and stores the manifest of an uploaded object.
std::optional<core::Error> uploadManifest(const core::Context& ctx, const hub::Client& client,
                                          std::string_view objectKey, std::string_view jobID, std::uint64_t size,
                                          std::string_view hashHex, const Options& opts = {});

// The manifest's signed part: the canonical JSON of its six keys, sorted.
std::string manifestSignedBytes(std::string_view jobID, std::string_view nodePubkey, std::string_view objectKey,
                                std::string_view hashHex, std::uint64_t size, std::string_view submittedAt);

}  // namespace talmyr::blob
