// Upload preparation, the manifest presign and the inference event stream.
#include <fmt/format.h>

#include "core/text.h"
#include "hub/client.h"
#include "hub/wire.h"

namespace talmyr::hub {

namespace crypto = core::crypto;
namespace http = core::http;
namespace json = core::json;
namespace text = core::text;
using core::Error;
using core::fail;
using core::Result;

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

struct blobPresignResponse {
  bool ok = false;
  std::string url;
  std::string expires_at;
  static void fromJson(const json::Node& n, blobPresignResponse& out, json::DecodeState& st) {
    json::decodeObject(n, {{"ok", &out.ok}, {"url", &out.url}, {"expires_at", &out.expires_at}}, st);
  }
};

}  // namespace

Result<UploadToken> Client::PrepareUpload(const core::Context& ctx, std::string_view jobID,
                                          std::uint64_t sizeBytes) const {
  const std::string job(text::trimSpace(jobID));
  if (job.empty()) return fail(Error("job_id required"));
  // The job id comes before the public key here, unlike most requests.
  auto sig = sign({"upload_prep", job, pubHex_, kOctetStream, std::to_string(sizeBytes)});
  if (!sig) return fail(sig.error());

  UploadToken token;
  auto sent = postWithHeaders(ctx, "/api/v1/node/upload/prepare", detail::body([&](json::Writer& w) {
                                w.key("pubkey").bytes(pub_);
                                w.field("job_id", job);
                                w.field("content_type", kOctetStream);
                                w.field("size_bytes", sizeBytes);
                                w.key("signature").bytes(*sig);
                              }),
                              into(token, "UploadToken"));
  if (!sent) return fail(sent.error());
  if (text::trimSpace(token.PutURL).empty()) return fail(Error("upload prepare response missing put_url"));
  return token;
}

Result<std::string> Client::PresignManifest(const core::Context& ctx, std::string_view objectKey) const {
  const std::string key(text::trimSpace(objectKey));
  if (key.empty()) return fail(Error("key required"));
  blobPresignResponse answer;
  auto sent = postWithHeaders(ctx, "/api/v1/blob/presign", detail::body([&](json::Writer& w) {
                                w.field("key", key);
                                w.field("method", "PUT");
                                w.field("expiry_seconds", 900);
                              }),
                              into(answer, "blobPresignResponse"), {{"X-Admin-Key", adminKey_}});
  if (!sent) return fail(sent.error());
  if (text::trimSpace(answer.url).empty()) return fail(Error("presign response missing url"));
  return answer.url;
}

Result<http::Request> Client::streamRequest(std::string_view job) const {
  const std::string ts = std::to_string(nowMs());
  auto sig = sign({"stream", job, pubHex_, ts});
  if (!sig) return fail(sig.error());
  http::Request req;
  req.method = "POST";
  req.url = AbsoluteURL("/api/v1/node/inference/stream/" + text::pathEscape(job));
  req.headers = {{"Content-Type", "text/event-stream"},
                 {"Transfer-Encoding", "chunked"},
                 {"User-Agent", userAgent_},
                 {"X-Node-Pubkey", pubHex_},
                 {"X-Node-Timestamp", ts},
                 {"X-Node-Signature", crypto::hexEncode(*sig)}};
  req.timeout = core::Duration::zero();  // only the context ends a stream
  req.bodyLimit = StreamErrorBodyLimit;  // a success answer is not read; an error keeps this much
  return req;
}

Result<void> Client::streamAnswer(std::string_view job, Result<http::Response> resp) const {
  if (!resp) return fail(core::wrap("stream inference", resp.error()));
  if (!resp->ok()) {
    return fail(Error(fmt::format("stream inference /api/v1/node/inference/stream/{}: {} {}", text::pathEscape(job),
                                  resp->status, text::trimSpace(resp->body))));
  }
  return {};
}

Result<void> Client::StreamInference(const core::Context& ctx, std::string_view jobID,
                                     http::BodyProducer body) const {
  const std::string job(text::trimSpace(jobID));
  if (job.empty()) return fail(Error("job_id required"));
  auto req = streamRequest(job);
  if (!req) return fail(req.error());
  req->bodyStream = std::move(body);
  if (!req->bodyStream) req->bodyStream = [](const core::Context&) -> Result<std::optional<std::string>> {
    return std::optional<std::string>();
  };
  return streamAnswer(job, http_->send(ctx, *req));
}

Result<InferenceStream> Client::InferenceStreamUpload(std::string_view jobID) const {
  std::string job(text::trimSpace(jobID));
  if (job.empty()) return fail(Error("job_id required"));
  auto upload = http_->upload();
  if (!upload) return fail(core::wrap("stream inference", upload.error()));
  return InferenceStream(*this, std::move(job), std::move(*upload));
}

std::optional<Error> InferenceStream::Open(const core::Context& ctx) {
  auto req = client_->streamRequest(jobID_);
  if (!req) {
    openErr_ = req.error();
    return req.error();
  }
  if (auto err = upload_->open(ctx, *req)) return core::wrap("stream inference", *err);
  return std::nullopt;
}

std::optional<Error> InferenceStream::Write(const core::Context& ctx, std::string_view events) {
  return upload_->write(ctx, events);
}

Result<void> InferenceStream::Finish(const core::Context& ctx) {
  if (openErr_) return fail(*openErr_);
  return client_->streamAnswer(jobID_, upload_->finish(ctx));
}

}  // namespace talmyr::hub
