/*
 * Builds, checks and serialises artifact manifests. BuildArtifactManifestFromBytes fills defaults
 * from the options and runs hashChunks over the bytes to get the whole digest and the chunk list.
 * It derives the object id and hex digest from the whole digest, then passes its own result
 * through ValidateArtifactManifest. hashChunks pulls each chunk once through a ChunkReader; when
 * there are several chunks, it feeds every slice into two running hashers. Validation gathers
 * every problem rather than stopping at the first, with the chunk-list checks joined as one nested
 * error.
 */
#include "v7/artifact/artifact.h"

#include <algorithm>
#include <utility>

#include "core/text.h"
#include "v7/capability/secrets.h"
#include "v7/localcas/localcas.h"

namespace talmyr::artifact {

namespace text = core::text;
namespace crypto = core::crypto;
using core::Error;

namespace {

// Whole and chunk hashes are fed in slices of this size, so each slice is hashed twice while
// it is still in the processor's cache.
constexpr size_t kHashSlice = 64 << 10;

// The single source of the seven kinds and their default content types; defaultContentType scans
// it linearly, and isValidKind treats a non-empty type as membership.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kKinds = {{
    {KindText, "text/plain; charset=utf-8"},
    {KindImage, "application/octet-stream"},
    {KindRunnerLog, "text/plain; charset=utf-8"},
    {KindModelDelta, "application/octet-stream"},
    {KindResultJSON, "application/json"},
    {KindGenericBlob, "application/octet-stream"},
    {KindEvidenceBundle, "application/octet-stream"},
}};

// The text is the sentinel's text, ": " and the message, and the sentinel is wrapped so callers
// can still match it; invalidManifest("artifact_id required") reads "artifact: invalid manifest:
// artifact_id required".
Error wrapped(const Error& sentinel, std::string_view message) {
  return Error::wrapping(sentinel.text() + ": " + std::string(message), {sentinel});
}
Error invalidOptions(std::string_view message) { return wrapped(ErrInvalidOptions, message); }
Error invalidManifest(std::string_view message) { return wrapped(ErrInvalidManifest, message); }

// Whitespace-only values count as missing.
bool blank(std::string_view s) { return text::trimSpace(s).empty(); }

// Checks every chunk and keeps every problem, so one bad chunk can yield several messages. For
// chunk size 4 and size 10, the list 4,4,2 passes, while 4,2,4 fails the non-final rule at chunk 1
// and the offset rule at chunk 2.
std::optional<Error> chunkListProblems(const ArtifactManifest& m) {
  std::vector<Error> problems;
  int64_t running = 0;
  const size_t count = m.Chunks.size();
  for (size_t i = 0; i < count; ++i) {
    const ArtifactChunk& c = m.Chunks[i];
    const std::string idx = std::to_string(c.Index);
    // Indexes must run 0,1,2… in list order.
    if (c.Index != static_cast<int64_t>(i)) problems.push_back(invalidManifest("chunk index " + idx + " out of order"));
    // Each offset must equal the sum of the sizes before it, so chunks neither overlap nor leave
    // gaps.
    if (c.OffsetBytes != running) problems.push_back(invalidManifest("chunk " + idx + " offset mismatch"));
    if (c.SizeBytes < 1) problems.push_back(invalidManifest("chunk " + idx + " size must be greater than zero"));
    // Guarded by a positive chunk size because a zero or negative chunk size is reported on its
    // own by the caller.
    if (m.ChunkSizeBytes > 0 && c.SizeBytes > m.ChunkSizeBytes) {
      problems.push_back(invalidManifest("chunk " + idx + " exceeds chunk_size_bytes"));
    }
    // Only the last chunk may be short; every earlier one must be exactly the chunk size.
    if (i + 1 < count && m.ChunkSizeBytes > 0 && c.SizeBytes != m.ChunkSizeBytes) {
      problems.push_back(invalidManifest("chunk " + idx + " must equal chunk_size_bytes unless it is final"));
    }
    if (!localcas::IsSHA256Hex(c.SHA256Hex)) {
      problems.push_back(
          invalidManifest("chunks[" + std::to_string(i) + "].sha256_hex must be 64 lowercase hex characters"));
    }
    // Saturating: hostile sizes must not overflow the running total.
    if (c.SizeBytes > 0) running = c.SizeBytes > INT64_MAX - running ? INT64_MAX : running + c.SizeBytes;
  }
  // The chunks must cover exactly size_bytes; with no chunks the total is 0, so an empty list only
  // matches an empty artifact.
  if (running != m.SizeBytes) {
    problems.push_back(invalidManifest("chunk total " + std::to_string(running) + " does not match size_bytes " +
                                       std::to_string(m.SizeBytes)));
  }
  // Reported together with the total mismatch above, which also fires in this case.
  if (m.SizeBytes > 0 && count == 0) problems.push_back(invalidManifest("chunks required for non-empty artifact"));
  return core::join(problems);
}

}  // namespace

// ---- JSON ------------------------------------------------------------------------------------

void ArtifactChunk::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.key("index").integer(Index);
  w.key("offset_bytes").integer(OffsetBytes);
  w.key("size_bytes").integer(SizeBytes);
  w.key("sha256_hex").string(SHA256Hex);
  w.endObject();
}

void ArtifactManifest::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.key("artifact_id").string(ArtifactID);
  w.key("kind").string(Kind);
  w.key("object_id").string(ObjectID);
  w.key("size_bytes").integer(SizeBytes);
  w.key("sha256_hex").string(SHA256Hex);
  w.key("content_type").string(ContentType);
  w.key("chunk_size_bytes").integer(ChunkSizeBytes);
  w.key("chunks");
  // An empty artifact has no chunks and writes "chunks": null rather than an empty array.
  if (Chunks.empty()) {
    w.null();
  } else {
    core::json::write(w, Chunks);
  }
  w.key("created_at_unix_ms").integer(CreatedAtUnixMs);
  // RuntimeID and ModelID keys are dropped entirely when empty.
  w.fieldOmitEmpty("runtime_id", RuntimeID);
  w.fieldOmitEmpty("model_id", ModelID);
  w.endObject();
}

// ---- Kinds ---------------------------------------------------------------------------------

bool isValidKind(std::string_view kind) { return !defaultContentType(kind).empty(); }

// Exact comparison only: "Text" or " text" finds nothing and yields the empty view.
std::string_view defaultContentType(std::string_view kind) {
  for (const auto& [k, type] : kKinds) {
    if (k == kind) return type;
  }
  return {};
}

// ---- Chunker -------------------------------------------------------------------------------

core::Result<ChunkedDigest> hashChunks(int64_t totalSize, int64_t chunkSize, const ChunkReader& read) {
  // Zero is allowed and produces the digest of no bytes with no chunks.
  if (totalSize < 0) return core::fail(invalidOptions("size_bytes must be non-negative"));
  if (chunkSize < 1) return core::fail(invalidOptions("chunk_size_bytes must be greater than zero"));
  ChunkedDigest out;
  // Rounds up: total 10 with chunk 4 gives 2 + 1 = 3 chunks at offsets 0, 4 and 8, of sizes 4, 4
  // and 2.
  const int64_t count = totalSize / chunkSize + (totalSize % chunkSize != 0 ? 1 : 0);
  // Only reached when totalSize is 0; the reader is never called.
  if (count == 0) {
    out.Whole = crypto::sha256(crypto::ByteView{});
    return out;
  }
  out.Chunks.reserve(static_cast<size_t>(count));
  crypto::Sha256 whole;
  crypto::Sha256 part;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t offset = i * chunkSize;
    const int64_t size = std::min(chunkSize, totalSize - offset);
    const std::string where = "artifact: read chunk " + std::to_string(i);
    auto view = read(i, offset, size);
    if (!view) return core::fail(core::wrap(where, view.error()));
    // The reader must return exactly the requested size; a short or long view fails with the chunk
    // number in the message.
    if (static_cast<int64_t>(view->size()) != size) {
      return core::fail(core::wrap(where, Error("got " + std::to_string(view->size()) + " of " +
                                                std::to_string(size) + " bytes")));
    }
    crypto::Digest d;
    // With one chunk, its digest is also the whole digest, so the streaming hashers stay unused.
    if (count == 1) {
      // A single chunk is the whole artifact: one hash serves both.
      d = crypto::sha256(*view);
      out.Whole = d;
    } else {
      // A 4 MiB chunk is fed in 64 slices of 64 KiB, each going to the whole hasher and the
      // chunk's own.
      for (size_t at = 0; at < view->size(); at += kHashSlice) {
        auto slice = view->subspan(at, std::min(kHashSlice, view->size() - at));
        whole.update(slice);
        part.update(slice);
      }
      d = part.finish();
    }
    out.Chunks.push_back(ArtifactChunk{i, offset, size, crypto::hexEncode(d)});
  }
  // The whole hasher is finished only after the last chunk, because it spans all of them.
  if (count > 1) out.Whole = whole.finish();
  return out;
}

// The in-memory reader returns sub-views of the caller's bytes, which must outlive this call.
core::Result<ChunkedDigest> hashChunks(crypto::ByteView bytes, int64_t chunkSize) {
  return hashChunks(static_cast<int64_t>(bytes.size()), chunkSize,
                    [bytes](int64_t, int64_t offset, int64_t size) -> core::Result<crypto::ByteView> {
                      return bytes.subspan(static_cast<size_t>(offset), static_cast<size_t>(size));
                    });
}

// ---- Building ------------------------------------------------------------------------------

core::Result<ArtifactManifest> BuildArtifactManifestFromBytes(crypto::ByteView bytes,
                                                              const ArtifactManifestOptions& options,
                                                              const core::Clock& clock) {
  ArtifactManifest m;
  // An empty kind becomes generic_blob; any other value must be one of the seven exactly.
  m.Kind = options.Kind.empty() ? std::string(KindGenericBlob) : options.Kind;
  if (!isValidKind(m.Kind)) return core::fail(invalidOptions("invalid kind " + text::quote(m.Kind)));
  // Zero selects the 4 MiB default (4194304 bytes); a negative size is kept so the next line can
  // reject it.
  m.ChunkSizeBytes = options.ChunkSizeBytes == 0 ? kDefaultChunkSizeBytes : options.ChunkSizeBytes;
  if (m.ChunkSizeBytes < 0) return core::fail(invalidOptions("chunk_size_bytes must be non-negative"));
  if (options.CreatedAtUnixMs < 0) return core::fail(invalidOptions("created_at_unix_ms must be non-negative"));
  // Zero means no time was given, and only then is the clock read.
  m.CreatedAtUnixMs = options.CreatedAtUnixMs != 0 ? options.CreatedAtUnixMs : core::unixMillis(clock.now());
  m.ContentType = std::string(text::trimSpace(options.ContentType));
  // A blank content type falls back to the kind's default.
  if (m.ContentType.empty()) m.ContentType = std::string(defaultContentType(m.Kind));
  m.RuntimeID = std::string(text::trimSpace(options.RuntimeID));
  m.ModelID = std::string(text::trimSpace(options.ModelID));

  auto digest = hashChunks(bytes, m.ChunkSizeBytes);
  if (!digest) return core::fail(digest.error());
  m.ObjectID = localcas::ObjectIDForDigest(digest->Whole);
  // Strips the object-id prefix so that sha256_hex and object_id agree, as the validation
  // requires.
  m.SHA256Hex = m.ObjectID.substr(localcas::ObjectIDPrefix.size());
  m.ArtifactID = std::string(text::trimSpace(options.ArtifactID));
  // Without a given id, the artifact is named by its content.
  if (m.ArtifactID.empty()) m.ArtifactID = m.ObjectID;
  m.SizeBytes = static_cast<int64_t>(bytes.size());
  m.Chunks = std::move(digest->Chunks);

  // The built manifest passes the same checks as a received one, and any problem fails the build.
  if (auto err = ValidateArtifactManifest(m)) return core::fail(*err);
  return m;
}

// ---- Validation ----------------------------------------------------------------------------

std::optional<Error> ValidateArtifactManifest(const ArtifactManifest& m) {
  std::vector<Error> problems;
  if (blank(m.ArtifactID)) problems.push_back(invalidManifest("artifact_id required"));
  if (!isValidKind(m.Kind)) problems.push_back(invalidManifest("invalid kind " + text::quote(m.Kind)));
  // The length check comes first so the prefix and hex checks work on a correctly sized value; a
  // wrong length gets one message.
  if (m.ObjectID.size() == localcas::ObjectIDLength) {
    if (!m.ObjectID.starts_with(localcas::ObjectIDPrefix)) {
      problems.push_back(invalidManifest("object_id missing sha256 prefix"));
    } else if (!localcas::IsSHA256Hex(std::string_view(m.ObjectID).substr(localcas::ObjectIDPrefix.size()))) {
      problems.push_back(invalidManifest("object_id must be 64 lowercase hex characters"));
    }
  } else {
    problems.push_back(invalidManifest("object_id must be sha256:<64 lowercase hex>"));
  }
  if (m.SizeBytes < 0) problems.push_back(invalidManifest("size_bytes must be non-negative"));
  if (!localcas::IsSHA256Hex(m.SHA256Hex)) {
    problems.push_back(invalidManifest("sha256_hex must be 64 lowercase hex characters"));
  }
  // Compared only when both are present, so a missing field gets its own message without a
  // redundant mismatch.
  if (!m.ObjectID.empty() && !m.SHA256Hex.empty() &&
      m.ObjectID != std::string(localcas::ObjectIDPrefix) + m.SHA256Hex) {
    problems.push_back(invalidManifest("object_id must match sha256_hex"));
  }
  if (blank(m.ContentType)) problems.push_back(invalidManifest("content_type required"));
  if (m.ChunkSizeBytes < 1) problems.push_back(invalidManifest("chunk_size_bytes must be greater than zero"));
  if (m.CreatedAtUnixMs < 0) problems.push_back(invalidManifest("created_at_unix_ms must be non-negative"));
  if (auto chunks = chunkListProblems(m)) problems.push_back(*chunks);

  // Scans five text fields and lists every flagged field name in one problem, e.g. "secret-like
  // value in artifact_id, model_id".
  std::string secretFields;
  for (const auto& [name, value] : {std::pair<std::string_view, const std::string*>{"artifact_id", &m.ArtifactID},
                                    {"object_id", &m.ObjectID},
                                    {"content_type", &m.ContentType},
                                    {"runtime_id", &m.RuntimeID},
                                    {"model_id", &m.ModelID}}) {
    if (!capability::looksLikeSecret(*value, capability::SecretRules::Markers)) continue;
    if (!secretFields.empty()) secretFields += ", ";
    secretFields += name;
  }
  if (!secretFields.empty()) problems.push_back(invalidManifest("secret-like value in " + secretFields));
  return core::join(problems);
}

}  // namespace talmyr::artifact
