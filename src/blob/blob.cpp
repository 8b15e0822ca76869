/*
 * Uploads a job's result file and then a signed manifest for it. Upload trims and checks its
 * arguments, stats and hashes the file and obtains an upload token. It then sends the file either
 * as a signed POST through the hub client or as a PUT through the ambient transport. The body is
 * streamed by a producer that shares the open file handle and a byte counter with its copies.
 * After a successful send, uploadManifest signs manifestSignedBytes and stores the manifest beside
 * the object.
 */
#include "blob/blob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"

namespace talmyr::blob {

namespace crypto = core::crypto;
namespace http = core::http;
namespace json = core::json;
namespace text = core::text;
using core::Error;
using core::fail;
using core::Result;

namespace {

// Largest read per body chunk, 1 MiB. A 2.5 MiB file is sent as at most 1 MiB, 1 MiB and 0.5 MiB
// pieces, or smaller ones on short reads.
constexpr std::size_t kChunk = std::size_t{1} << 20;

// Closes the descriptor when the last holder lets go (the body producer may outlive a copy).
struct FileHandle {
  // -1 means no descriptor is open, and the destructor then closes nothing.
  int fd = -1;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

// Streams exactly `size` bytes of the file; a file that shrank in the meantime fails the call.
http::BodyProducer fileBody(std::shared_ptr<FileHandle> file, std::uint64_t size, std::string path) {
  // The remaining count sits behind a shared pointer, so every copy of the producer advances the
  // same count. An empty optional signals the end of the body once it reaches zero. Bytes added to
  // the file after stat are never sent.
  auto left = std::make_shared<std::uint64_t>(size);
  return [file, left, path](const core::Context&) -> Result<std::optional<std::string>> {
    if (*left == 0) return std::optional<std::string>();
    // The buffer is never larger than what is still owed. With 300 bytes left, the read asks for
    // 300 bytes, not 1 MiB.
    std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(*left, kChunk)), '\0');
    for (;;) {
      ssize_t n = ::read(file->fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(core::fs::sysError("read", path, errno));
      // End of file before the stat size was reached means the file got shorter.
      if (n == 0) return fail(Error("read " + path + ": file shrank during upload"));
      // A short read sends what arrived; the rest is read on the next call.
      buf.resize(static_cast<std::size_t>(n));
      *left -= static_cast<std::uint64_t>(n);
      return std::optional<std::string>(std::move(buf));
    }
  };
}

// Answer text for error messages, trimmed. Each request sets bodyLimit to AnswerLimit.
std::string answerText(const http::Response& r) { return std::string(text::trimSpace(r.body)); }

}  // namespace

Result<std::string> hashFile(const std::string& path) {
  auto digest = crypto::sha256File(path);
  if (!digest) return fail(digest.error());
  return crypto::hexEncode(*digest);
}

// The six keys are written in alphabetical order. uploadManifest writes the same values, with
// signature_b64 in its sorted place.
std::string manifestSignedBytes(std::string_view jobID, std::string_view nodePubkey, std::string_view objectKey,
                                std::string_view hashHex, std::uint64_t size, std::string_view submittedAt) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.field("job_id", jobID);
  w.field("node_pubkey", nodePubkey);
  w.field("object_key", objectKey);
  w.field("sha256", hashHex);
  w.field("size_bytes", size);
  w.field("submitted_at", submittedAt);
  w.endObject();
  return out;
}

std::optional<Error> uploadManifest(const core::Context& ctx, const hub::Client& client, std::string_view objectKey,
                                    std::string_view jobID, std::uint64_t size, std::string_view hashHex,
                                    const Options& opts) {
  const core::Clock& clock = opts.ambient.clock();
  // Taken once, so the signed bytes and the body carry the identical timestamp.
  const std::string submittedAt = text::formatRFC3339(clock.now(), true);
  // Trimmed here so that the signed job ID and the sent job ID agree.
  const std::string job(text::trimSpace(jobID));
  const std::string signedBytes =
      manifestSignedBytes(job, client.PublicKeyHex(), objectKey, hashHex, size, submittedAt);
  // The signature covers the SHA-256 digest of the signed bytes, not the bytes themselves.
  auto sig = client.SignDigest(crypto::sha256(signedBytes));
  if (!sig) return sig.error();

  std::string body;
  json::Writer w(body);
  w.beginObject();
  w.field("job_id", job);
  w.field("node_pubkey", client.PublicKeyHex());
  w.field("object_key", objectKey);
  w.field("sha256", hashHex);
  w.field("signature_b64", crypto::base64Encode(*sig));
  w.field("size_bytes", size);
  w.field("submitted_at", submittedAt);
  w.endObject();

  // The manifest key is the object key plus ".manifest.json", e.g. "jobs/a.bin" becomes
  // "jobs/a.bin.manifest.json". It is sent through the hub client, not the ambient transport.
  auto url = client.PresignManifest(ctx, std::string(objectKey) + ".manifest.json");
  if (!url) return url.error();
  http::Request req;
  req.method = "PUT";
  req.url = client.AbsoluteURL(*url);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  req.bodyLimit = AnswerLimit;
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return resp.error();
  if (!resp->ok()) {
    return Error("manifest PUT failed: " + std::to_string(resp->status) + " " + answerText(*resp));
  }
  return std::nullopt;
}

Result<UploadResult> Upload(const core::Context& ctx, const hub::Client* client, std::string_view jobIDIn,
                            std::string_view filePathIn, const Options& opts) {
  if (client == nullptr) return fail(errClientRequired);
  const std::string jobID(text::trimSpace(jobIDIn));
  if (jobID.empty()) return fail(errJobIDRequired);
  const std::string path(text::trimSpace(filePathIn));
  if (path.empty()) return fail(errFilePathRequired);

  // The stat size is the one declared to the hub, put in the signed headers and used as the stream
  // length. All of them therefore agree.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(core::fs::sysError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return fail(errPathIsDirectory);
  const auto size = static_cast<std::uint64_t>(st.st_size);

  // Hashed before asking for a token, so an unreadable file fails without contacting the hub.
  auto hash = hashFile(path);
  if (!hash) return fail(core::wrap("hash artifact", hash.error()));

  auto token = client->PrepareUpload(ctx, jobID, size);
  if (!token) return fail(token.error());

  // The handle is shared with the body producer. The descriptor closes when the last holder goes,
  // including on the early returns below.
  auto file = std::make_shared<FileHandle>();
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) return fail(core::fs::sysError("open", path, errno));

  // A PutURL starting with "/" is a hub path. Anything else is sent as a presigned PUT with no
  // node headers.
  const bool hubPath = token->PutURL.starts_with("/");
  const std::string dest = client->AbsoluteURL(token->PutURL);
  http::Request req;
  req.method = hubPath ? "POST" : "PUT";
  req.url = dest;
  req.headers = {{"Content-Type", "application/octet-stream"}};
  if (hubPath) {
    const core::Clock& clock = opts.ambient.clock();
    auto signedHeaders =
        client->BlobUploadHeaders(jobID, static_cast<std::int64_t>(size), core::unixMillis(clock.now()));
    if (!signedHeaders) return fail(signedHeaders.error());
    req.headers.insert(req.headers.end(), signedHeaders->begin(), signedHeaders->end());
  }
  req.bodyStream = fileBody(file, size, path);
  req.streamLength = size;
  req.bodyLimit = AnswerLimit;

  // Placeholder only; both branches below overwrite it.
  Result<http::Response> resp = fail(Error("not sent"));
  if (hubPath) {
    resp = client->Do(ctx, std::move(req));
  } else {
    // The presigned transfer gets the 30-minute timeout and goes through the ambient transport,
    // not the hub client.
    req.timeout = PresignedPutTimeout;
    http::Transport& t = opts.ambient.transport();
    resp = t.send(ctx, req);
  }
  if (!resp) return fail(resp.error());
  if (!resp->ok()) return fail(Error("artifact PUT failed: " + std::to_string(resp->status) + " " + answerText(*resp)));

  UploadResult out;
  out.Key = token->Key;
  out.Hash = *hash;
  out.URL = dest;
  // For hub paths, the answer's "url" is used when the body is a JSON object that decodes with a
  // non-blank url. Otherwise the URL falls back to /api/v1/blob/<jobID>.
  if (hubPath) {
    std::string url;
    auto node = json::parse(resp->body);
    bool usable = node && node->kind == json::Node::Kind::Object &&
                  !json::decodeObject(*node, "blobUploadResponse", {{"url", &url}}) &&
                  !text::trimSpace(url).empty();
    out.URL = usable ? client->AbsoluteURL(url) : client->AbsoluteURL("/api/v1/blob/" + jobID);
  }
  // The manifest is written only for a non-blank key. Its error is dropped, so the upload still
  // reports success.
  if (!text::trimSpace(token->Key).empty()) {
    (void)uploadManifest(ctx, *client, token->Key, jobID, size, *hash, opts);
  }
  return out;
}

}  // namespace talmyr::blob
