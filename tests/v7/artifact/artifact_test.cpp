// Artifact manifests: chunking at the sizes that matter (digests computed independently with
// python3's hashlib), option defaults and failures, every validation rule, and the chunker's
// own argument and read checks.
#include "v7/artifact/artifact.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"

namespace talmyr::artifact {
namespace {

namespace crypto = core::crypto;

// Appears three times in the empty-input golden: after "sha256:" in the artifact id, after it in
// the object id, and as the whole-content digest.
constexpr std::string_view kEmptySHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// 4 << 20 is 4194304 bytes, the chunk_size_bytes that the manifests carry when the options leave
// the chunk size at zero.
constexpr int64_t kMiB4 = 4 << 20;

// Clock whose wall time is pinned, so a manifest built without CreatedAtUnixMs gets a predictable
// created_at_unix_ms; the monotonic time is returned default-constructed.
class FixedClock final : public core::Clock {
 public:
  explicit FixedClock(int64_t ms) : ms_(ms) {}
  core::WallTime now() const override { return core::WallTime(std::chrono::milliseconds(ms_)); }
  core::SteadyTime monotonic() const override { return {}; }

 private:
  int64_t ms_;
};

// Byte i is i mod 251, so neighbouring chunks differ.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> out(n);
  // 251 does not divide 4194304 (the remainder is 94), so a second 4 MiB chunk starts at byte
  // value 94 rather than 0 and hashes differently from the first.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i % 251);
  return out;
}

// value() assumes marshalling succeeds; the goldens compare the whole JSON text, so key order and
// which keys appear are checked too.
std::string encode(const ArtifactManifest& m) { return core::json::marshal(m).value(); }

TEST(ArtifactManifest, EmptyBytesWithEmptyOptions) {
  // 1700000000000 must come back as created_at_unix_ms, because the empty options leave the
  // creation time at zero and the clock supplies it.
  FixedClock clock(1700000000000);
  auto m = BuildArtifactManifestFromBytes({}, {}, clock);
  ASSERT_TRUE(m) << m.error().text();
  // With no bytes there are no chunks, and the list serializes as null; kind falls back to
  // generic_blob, the artifact id repeats the object id, and runtime_id and model_id are absent,
  // unlike the later golden where they are set.
  EXPECT_EQ(encode(*m), std::string(R"({"artifact_id":"sha256:)") + std::string(kEmptySHA) +
                            R"(","kind":"generic_blob","object_id":"sha256:)" + std::string(kEmptySHA) +
                            R"(","size_bytes":0,"sha256_hex":")" + std::string(kEmptySHA) +
                            R"(","content_type":"application/octet-stream","chunk_size_bytes":4194304,"chunks":null,)"
                            R"("created_at_unix_ms":1700000000000})");
}

TEST(ArtifactManifest, ChunkingAtTheBoundaries) {
  struct Chunk {
    int64_t offset, size;
    std::string sha;
  };
  struct Case {
    std::string name;
    size_t size;
    int64_t chunkSize;
    std::string sha;
    std::vector<Chunk> chunks;
  };
  const std::string a4 = "a117210941a0b00dcb2d8577e680d84b6fa0eaf760d2afc654c953b9859d54fa";
  // 2 * 4194304 + 1 = 8388609 bytes splits at offsets 0, 4194304 and 8388608 into chunks of
  // 4194304, 4194304 and 1 bytes; both cases start with the same 4 MiB, so a4 is their first chunk
  // digest and also the whole digest when that chunk is everything.
  const std::vector<Case> cases = {
      {"exactly one default chunk", size_t(kMiB4), 0, a4, {{0, kMiB4, a4}}},
      {"two chunks and one byte",
       size_t(2 * kMiB4 + 1),
       0,
       "0e060c393a4a670e1b7d48e0cd88cc75c5071866690c80c1dfd70807b02c191a",
       {{0, kMiB4, a4},
        {kMiB4, kMiB4, "9889e2ef8bd7d8fea5ef99243b7784ecd8deaf613bdb7a6c0b3ac56f23078303"},
        {2 * kMiB4, 1, "26e5bfe4b0686167e3e4e0aac40cbae03515171d375f91ea563c9c044e9c5cc7"}}},
  };
  for (const auto& c : cases) {
    const auto bytes = pattern(c.size);
    ArtifactManifestOptions o;
    o.ChunkSizeBytes = c.chunkSize;
    auto m = BuildArtifactManifestFromBytes(bytes, o);
    ASSERT_TRUE(m) << c.name << ": " << m.error().text();
    EXPECT_EQ(m->SHA256Hex, c.sha) << c.name;
    EXPECT_EQ(m->ObjectID, "sha256:" + c.sha) << c.name;
    EXPECT_EQ(m->SizeBytes, static_cast<int64_t>(c.size)) << c.name;
    EXPECT_EQ(m->ChunkSizeBytes, kMiB4) << c.name;
    ASSERT_EQ(m->Chunks.size(), c.chunks.size()) << c.name;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      // Each chunk's Index is expected to equal its position in the list.
      EXPECT_EQ(m->Chunks[i], (ArtifactChunk{static_cast<int64_t>(i), c.chunks[i].offset, c.chunks[i].size,
                                             c.chunks[i].sha}))
          << c.name << " chunk " << i;
    }
  }
}

TEST(ArtifactManifest, GoldenWithOneByteChunksAndIds) {
  ArtifactManifestOptions o;
  // Blanks around the artifact, runtime and model ids are trimmed in the output, kind result_json
  // selects application/json, and a chunk size of 1 turns "abc" into three one-byte chunks at
  // offsets 0, 1 and 2.
  o.ArtifactID = " out-1 ";
  o.Kind = "result_json";
  o.ChunkSizeBytes = 1;
  o.CreatedAtUnixMs = 42;
  o.RuntimeID = " native_streaming ";
  o.ModelID = " tiny.gguf ";
  auto m = BuildArtifactManifestFromBytes(crypto::asBytes("abc"), o);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(
      encode(*m),
      R"({"artifact_id":"out-1","kind":"result_json","object_id":"sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
      R"("size_bytes":3,"sha256_hex":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","content_type":"application/json",)"
      R"("chunk_size_bytes":1,"chunks":[)"
      R"({"index":0,"offset_bytes":0,"size_bytes":1,"sha256_hex":"ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},)"
      R"({"index":1,"offset_bytes":1,"size_bytes":1,"sha256_hex":"3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d"},)"
      R"({"index":2,"offset_bytes":2,"size_bytes":1,"sha256_hex":"2e7d2c03a9507ae265ecf5b5356885a53393a2029d241394997265a1a25aefc6"}],)"
      R"("created_at_unix_ms":42,"runtime_id":"native_streaming","model_id":"tiny.gguf"})");
}

TEST(ArtifactManifest, ContentTypeByKind) {
  struct Case {
    std::string kind, contentType, want;
  };
  // Kinds with no text or JSON default get application/octet-stream; the last case shows an
  // explicit content type wins over the kind and is trimmed.
  const std::vector<Case> cases = {
      {"text", "", "text/plain; charset=utf-8"},
      {"runner_log", "", "text/plain; charset=utf-8"},
      {"result_json", "", "application/json"},
      {"image", "", "application/octet-stream"},
      {"model_delta", "", "application/octet-stream"},
      {"generic_blob", "", "application/octet-stream"},
      {"evidence_bundle", "", "application/octet-stream"},
      {"image", " image/png ", "image/png"},
  };
  for (const auto& c : cases) {
    ArtifactManifestOptions o;
    o.Kind = c.kind;
    o.ContentType = c.contentType;
    auto m = BuildArtifactManifestFromBytes(crypto::asBytes("x"), o);
    ASSERT_TRUE(m) << c.kind;
    EXPECT_EQ(m->ContentType, c.want) << c.kind;
  }
}

TEST(ArtifactManifest, OptionFailuresReportTheFirstProblem) {
  struct Case {
    std::string name;
    ArtifactManifestOptions options;
    std::string want;
  };
  // Only one message comes back: kind is checked before the chunk size, as the third case shows.
  // Kind is neither trimmed nor case-folded, unlike the ids, and a zero chunk size is accepted as
  // the default while a negative one fails.
  const std::vector<Case> cases = {
      {"kind with a capital", {.Kind = "Text"}, "invalid kind \"Text\""},
      {"kind with blanks", {.Kind = " text"}, "invalid kind \" text\""},
      {"kind checked before the chunk size", {.Kind = "video", .ChunkSizeBytes = -1}, "invalid kind \"video\""},
      {"negative chunk size", {.ChunkSizeBytes = -1}, "chunk_size_bytes must be non-negative"},
      {"negative creation time", {.CreatedAtUnixMs = -1}, "created_at_unix_ms must be non-negative"},
  };
  for (const auto& c : cases) {
    auto m = BuildArtifactManifestFromBytes(crypto::asBytes("x"), c.options);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().text(), "artifact: invalid options: " + c.want) << c.name;
    EXPECT_TRUE(core::is(m.error(), ErrInvalidOptions)) << c.name;
    EXPECT_FALSE(core::is(m.error(), ErrInvalidManifest)) << c.name;
  }
}

// A valid manifest of "abcd" in chunks of 4 (or as the case cuts it).
ArtifactManifest validManifest() {
  // "abcd" with chunk size 4 gives one chunk {index 0, offset 0, size 4} whose digest equals
  // SHA256Hex, so cases can reuse m.SHA256Hex as a well-formed chunk digest.
  ArtifactManifestOptions o;
  o.ChunkSizeBytes = 4;
  o.CreatedAtUnixMs = 1;
  return BuildArtifactManifestFromBytes(crypto::asBytes("abcd"), o).value();
}

TEST(ArtifactManifest, Validation) {
  const std::string hexA(64, 'a');
  struct Case {
    std::string name;
    std::function<void(ArtifactManifest&)> set;
    std::vector<std::string> want;  // each after "artifact: invalid manifest: "
  };
  // Validation reports every problem, one prefixed line each, instead of stopping at the first. A
  // malformed object_id also fails the match with sha256_hex, so those cases expect two lines;
  // "sha512:" plus 64 hex is 71 bytes, and popping one byte off a valid id leaves 70. An index
  // error names the chunk by its Index value (7), while a hash error names it by position
  // (chunks[0]). The hub-token case expects no error.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, {}},
      {"blank artifact id", [](auto& m) { m.ArtifactID = " "; }, {"artifact_id required"}},
      {"empty kind", [](auto& m) { m.Kind = ""; }, {"invalid kind \"\""}},
      {"71 bytes with another prefix",
       [](auto& m) { m.ObjectID = "sha512:" + m.SHA256Hex; },
       {"object_id missing sha256 prefix", "object_id must match sha256_hex"}},
      {"70 bytes",
       [](auto& m) { m.ObjectID.pop_back(); },
       {"object_id must be sha256:<64 lowercase hex>", "object_id must match sha256_hex"}},
      {"upper-case object id digits",
       [](auto& m) { m.ObjectID = "sha256:" + std::string(64, 'A'); },
       {"object_id must be 64 lowercase hex characters", "object_id must match sha256_hex"}},
      {"object id of another digest",
       [hexA](auto& m) { m.ObjectID = "sha256:" + hexA; },
       {"object_id must match sha256_hex"}},
      {"bad sha256 hex",
       [](auto& m) { m.SHA256Hex = "xyz"; },
       {"sha256_hex must be 64 lowercase hex characters", "object_id must match sha256_hex"}},
      {"negative size",
       [](auto& m) { m.SizeBytes = -1; },
       {"size_bytes must be non-negative", "chunk total 4 does not match size_bytes -1"}},
      {"blank content type", [](auto& m) { m.ContentType = " "; }, {"content_type required"}},
      {"zero chunk size", [](auto& m) { m.ChunkSizeBytes = 0; }, {"chunk_size_bytes must be greater than zero"}},
      {"negative creation time", [](auto& m) { m.CreatedAtUnixMs = -1; }, {"created_at_unix_ms must be non-negative"}},
      {"a short chunk that is not the last",
       [](auto& m) {
         // Both chunks reuse the whole digest, since validation sees only the manifest; the totals
         // agree (3 + 1 = 4), so only the short non-final chunk is reported.
         m.Chunks = {{0, 0, 3, m.SHA256Hex}, {1, 3, 1, m.SHA256Hex}};
       },
       {"chunk 0 must equal chunk_size_bytes unless it is final"}},
      {"index out of order, named by its own value",
       [](auto& m) { m.Chunks[0].Index = 7; },
       {"chunk index 7 out of order"}},
      {"offset mismatch", [](auto& m) { m.Chunks[0].OffsetBytes = 1; }, {"chunk 0 offset mismatch"}},
      {"empty chunk",
       [](auto& m) { m.Chunks.push_back({1, 4, 0, m.SHA256Hex}); },
       {"chunk 1 size must be greater than zero"}},
      {"oversized chunk",
       [](auto& m) {
         // SizeBytes is raised to 5 as well, so the chunk total still matches and only the
         // oversize against a chunk size of 4 is reported.
         m.Chunks[0].SizeBytes = 5;
         m.SizeBytes = 5;
       },
       {"chunk 0 exceeds chunk_size_bytes"}},
      {"chunk hash named by position",
       [](auto& m) { m.Chunks[0].SHA256Hex = "00"; },
       {"chunks[0].sha256_hex must be 64 lowercase hex characters"}},
      {"chunks missing",
       [](auto& m) { m.Chunks.clear(); },
       {"chunk total 0 does not match size_bytes 4", "chunks required for non-empty artifact"}},
      {"api key in the model id", [](auto& m) { m.ModelID = "llama?api_key=1"; }, {"secret-like value in model_id"}},
      {"hub token after a blank is not checked here", [](auto& m) { m.ModelID = "org/m hf_abc"; }, {}},
      {"every secret field, in order",
       [](auto& m) {
         // The fields are set in a different order, yet the one message lists them as artifact_id,
         // content_type, runtime_id; the content type is non-blank, so only the secret check fires
         // for it.
         m.RuntimeID = "Bearer x";
         m.ArtifactID = "sk-123";
         m.ContentType = "text/plain; password=1";
       },
       {"secret-like value in artifact_id, content_type, runtime_id"}},
  };
  for (const auto& c : cases) {
    auto m = validManifest();
    c.set(m);
    auto err = ValidateArtifactManifest(m);
    std::string want;
    // The prefix repeats on each line and lines join with "\n"; an empty list gives "", which must
    // equal textOf of no error in the valid case.
    for (const auto& line : c.want) want += (want.empty() ? "" : "\n") + std::string("artifact: invalid manifest: ") + line;
    EXPECT_EQ(core::textOf(err), want) << c.name;
    // Only a returned error can be checked against ErrInvalidManifest; the valid and hub-token
    // cases have none.
    if (err) {
      EXPECT_TRUE(core::is(*err, ErrInvalidManifest)) << c.name;
    }
  }
}

TEST(ArtifactManifest, ChunkProblemsFormOneNestedErrorAtTheirPlace) {
  auto m = validManifest();
  // Index 1 and offset 2 on the only chunk make two chunk problems, and the offset message names
  // the chunk by its Index value 1, not its position 0.
  m.Chunks[0].Index = 1;
  m.Chunks[0].OffsetBytes = 2;
  m.CreatedAtUnixMs = -1;
  m.ModelID = "access_token";
  auto err = ValidateArtifactManifest(m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(),
            "artifact: invalid manifest: created_at_unix_ms must be non-negative\n"
            "artifact: invalid manifest: chunk index 1 out of order\n"
            "artifact: invalid manifest: chunk 1 offset mismatch\n"
            "artifact: invalid manifest: secret-like value in model_id");
  // Three causes: the creation time, one join holding both chunk messages, and the model id. The
  // join keeps its place between them in the flattened text and still matches ErrInvalidManifest.
  ASSERT_EQ(err->causes().size(), 3u);
  EXPECT_TRUE(err->causes()[1].isJoin());
  EXPECT_TRUE(core::is(err->causes()[1], ErrInvalidManifest));
}

TEST(ArtifactChunker, ChecksItsArgumentsAndReads) {
  const auto bytes = pattern(10);
  const crypto::ByteView view(bytes);
  // Serves any requested range straight from the 10-byte pattern and ignores the index.
  auto fromMemory = [view](int64_t, int64_t offset, int64_t size) -> core::Result<crypto::ByteView> {
    return view.subspan(static_cast<size_t>(offset), static_cast<size_t>(size));
  };
  struct Case {
    std::string name;
    int64_t total, chunk;
    ChunkReader read;
    std::string want;
    const core::Error* sentinel;
  };
  const core::Error diskError("disk on fire");
  // 10 bytes in chunks of 4 are read as index 0 at offset 0, index 1 at offset 4, and index 2 at
  // offset 8 with 2 bytes. Unlike the builder options, a zero chunk size is rejected here, and
  // both argument errors match ErrInvalidOptions.
  const std::vector<Case> cases = {
      {"negative size", -1, 4, fromMemory, "artifact: invalid options: size_bytes must be non-negative",
       &ErrInvalidOptions},
      {"zero chunk size", 10, 0, fromMemory, "artifact: invalid options: chunk_size_bytes must be greater than zero",
       &ErrInvalidOptions},
      {"failing read names the chunk", 10, 4,
       [&](int64_t index, int64_t offset, int64_t size) -> core::Result<crypto::ByteView> {
         // The chunker's wrapped error adds the chunk index to the text and keeps diskError
         // reachable through core::is.
         if (index == 2) return core::fail(diskError);
         return fromMemory(index, offset, size);
       },
       "artifact: read chunk 2: disk on fire", &diskError},
      {"short read", 10, 4,
       [&](int64_t index, int64_t offset, int64_t) -> core::Result<crypto::ByteView> {
         // Chunk 1 returns 3 bytes for a 4-byte request; that mismatch is its own error, with no
         // sentinel to match.
         return view.subspan(static_cast<size_t>(offset), index == 1 ? 3 : 4);
       },
       "artifact: read chunk 1: got 3 of 4 bytes", nullptr},
  };
  for (const auto& c : cases) {
    auto d = hashChunks(c.total, c.chunk, c.read);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().text(), c.want) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(core::is(d.error(), *c.sentinel)) << c.name;
    }
  }

  // A streaming reader gives the same digests as memory.
  std::vector<uint8_t> buffer;
  // One buffer is overwritten on every call, so matching digests depend on each view being hashed
  // before the next read replaces its bytes.
  auto streamed = hashChunks(10, 4, [&](int64_t, int64_t offset, int64_t size) -> core::Result<crypto::ByteView> {
    buffer.assign(bytes.begin() + offset, bytes.begin() + offset + size);
    return crypto::ByteView(buffer);
  });
  // The in-memory overload takes the view and the chunk size directly, and must agree with the
  // reader path on the whole digest and chunk by chunk.
  auto inMemory = hashChunks(view, 4);
  ASSERT_TRUE(streamed && inMemory);
  EXPECT_EQ(streamed->Whole, inMemory->Whole);
  EXPECT_EQ(streamed->Chunks, inMemory->Chunks);
  // The whole digest is a plain SHA-256 of all 10 bytes, whatever the chunking.
  EXPECT_EQ(inMemory->Whole, crypto::sha256(view));
}

}  // namespace
}  // namespace talmyr::artifact
