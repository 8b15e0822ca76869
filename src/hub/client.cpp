#include "hub/client.h"

#include <fmt/format.h>

#include "core/text.h"
#include "hub/timezone.h"
#include "hub/wire.h"

namespace talmyr::hub {

namespace crypto = core::crypto;
namespace http = core::http;
namespace text = core::text;
using core::Error;
using core::fail;
using core::Result;

std::string signedMessage(std::span<const std::string_view> fields) {
  std::size_t size = 4;
  for (auto f : fields) size += f.size() + 1;
  std::string msg;
  msg.reserve(size);
  msg = "TLM1";
  for (auto f : fields) {
    msg.push_back('|');
    msg.append(f);
  }
  return msg;
}

// ---- Construction ------------------------------------------------------------------------

Option WithUserAgent(std::string value) {
  return [value = std::move(value)](Client& c) {
    if (!text::trimSpace(value).empty()) c.userAgent_ = value;
  };
}

Option WithAdminKey(std::string_view value) {
  return [v = std::string(text::trimSpace(value))](Client& c) { c.adminKey_ = v; };
}

Option WithWallet(std::string_view value) {
  return [v = std::string(text::trimSpace(value))](Client& c) { c.wallet_ = v; };
}

Option WithBindToken(std::string_view value) {
  return [v = std::string(text::trimSpace(value))](Client& c) { c.bindToken_ = v; };
}

Option WithTransport(http::Transport& transport) {
  return [t = &transport](Client& c) { c.http_ = t; };
}

Option WithClock(const core::Clock& clock) {
  return [k = &clock](Client& c) { c.clock_ = k; };
}

Option WithTimezone(std::function<std::string()> detect) {
  return [d = std::move(detect)](Client& c) {
    if (d) c.timezone_ = d;
  };
}

Client New(std::string_view baseURL, const crypto::PublicKey& publicKey, const crypto::PrivateKey& privateKey,
           std::vector<Option> options) {
  Client c;
  c.baseURL_ = std::string(text::trimRight(text::trimSpace(baseURL), "/"));
  c.pub_ = publicKey;
  c.pubHex_ = crypto::hexEncode(publicKey);
  // Signing uses the seed; a key file whose public half is not the seed's gives signatures
  // that the hub, checking them against that public half, rejects.
  if (auto s = crypto::Signer::fromSeed(crypto::ByteView(privateKey).first(crypto::kSeedSize))) {
    c.signer_ = std::move(*s);
  } else {
    c.signerErr_ = s.error();
  }
  c.http_ = &http::sharedClient();
  c.clock_ = &core::systemClock();
  c.timezone_ = [] { return detectIANATimezone(); };
  for (const auto& opt : options) {
    if (opt) opt(c);
  }
  return c;
}

// ---- Helpers -----------------------------------------------------------------------------

std::int64_t Client::nowMs() const { return core::unixMillis(clock_->now()); }

std::string Client::AbsoluteURL(std::string_view path) const {
  if (path.starts_with("http://") || path.starts_with("https://")) return std::string(path);
  if (path.starts_with("/")) return baseURL_ + std::string(path);
  return baseURL_ + "/" + std::string(path);
}

Result<crypto::Signature> Client::sign(std::span<const std::string_view> fields) const {
  if (!signer_) return fail(signerErr_.value_or(Error("ed25519: no signing key")));
  return signer_->sign(crypto::sha256(signedMessage(fields)));
}

Result<std::string> Client::NodeAuthToken(std::int64_t timestampMs) const {
  const std::int64_t ts = timestampMs == 0 ? nowMs() : timestampMs;
  const std::string tsText = std::to_string(ts);
  auto sig = sign({"node_auth", pubHex_, tsText});
  if (!sig) return fail(sig.error());
  return pubHex_ + ":" + tsText + ":" + crypto::base64Encode(*sig);
}

std::string Client::NodeModelSnapshotURL(std::string_view modelID) const {
  auto id = text::trimSpace(modelID);
  if (id.empty()) return {};
  return AbsoluteURL("/api/v1/node/models/" + text::pathEscape(id) + "/snapshot.tar.gz");
}

Result<crypto::Bytes> Client::SignDigest(crypto::ByteView digest) const {
  if (digest.empty()) return crypto::Bytes{};
  if (!signer_) return fail(signerErr_.value_or(Error("ed25519: no signing key")));
  auto sig = signer_->sign(digest);
  return crypto::Bytes(sig.begin(), sig.end());
}

Result<http::Response> Client::Do(const core::Context& ctx, http::Request request) const {
  request.timeout = RequestTimeout;
  return http_->send(ctx, request);
}

Result<http::Headers> Client::BlobUploadHeaders(std::string_view jobID, std::int64_t sizeBytes,
                                                std::int64_t timestampMs) const {
  const std::string ts = std::to_string(timestampMs);
  auto sig = sign({"blob", jobID, pubHex_, std::to_string(sizeBytes), ts});
  if (!sig) return fail(sig.error());
  return http::Headers{{"X-Node-Pubkey", pubHex_}, {"X-Node-Timestamp", ts}, {"X-Node-Signature", crypto::hexEncode(*sig)}};
}

// ---- Transport ---------------------------------------------------------------------------

namespace {

// Sets a header to one value, replacing an earlier one of the same canonical name.
void setHeader(http::Headers& headers, std::string name, std::string value) {
  for (auto& h : headers) {
    if (h.name == name) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

void addCommonHeaders(http::Headers& headers, const std::string& userAgent, const std::string& bindToken,
                      const std::string& wallet, const http::Headers& extra) {
  setHeader(headers, "Accept", "application/json");
  setHeader(headers, "User-Agent", userAgent);
  if (!bindToken.empty()) setHeader(headers, "X-Bind-Token", bindToken);
  if (!wallet.empty()) setHeader(headers, "X-Wallet", wallet);
  for (const auto& h : extra) {
    if (text::trimSpace(h.value).empty()) continue;
    setHeader(headers, text::canonicalHeaderKey(h.name), h.value);
  }
}

}  // namespace

Error detail::answerTooLarge(std::string_view method, std::string_view url, std::size_t limit) {
  return Error::wrapping(fmt::format("{} {}: answer larger than {} bytes", method, url, limit), {ErrAnswerTooLarge});
}

Result<void> Client::exchange(const core::Context& ctx, http::Request req, const Answer& answer) const {
  req.timeout = RequestTimeout;
  req.errorBodyLimit = ErrorBodyLimit;
  req.bodyLimit = AnswerLimit;
  auto resp = http_->send(ctx, req);
  if (!resp) return fail(resp.error());
  if (!resp->ok()) {
    return fail(Error(fmt::format("{} {}: {} {}", req.method, req.url, resp->status, text::trimSpace(resp->body))));
  }
  if (resp->truncated) return fail(detail::answerTooLarge(req.method, req.url, AnswerLimit));
  if (answer && resp->status != 204 && !text::trimSpace(resp->body).empty()) {
    if (auto err = answer(resp->body)) return fail(*err);
  }
  return {};
}

Result<void> Client::postEncoded(const core::Context& ctx, std::string_view path, std::string_view body,
                                 const Answer& answer, const http::Headers& extra) const {
  http::Request req;
  req.method = "POST";
  req.url = AbsoluteURL(path);
  req.body = std::string(body);
  req.headers.push_back({"Content-Type", "application/json"});
  addCommonHeaders(req.headers, userAgent_, bindToken_, wallet_, extra);
  return exchange(ctx, std::move(req), answer);
}

Result<void> Client::getWithHeaders(const core::Context& ctx, std::string_view path, const Answer& answer,
                                    const http::Headers& extra) const {
  http::Request req;
  req.method = "GET";
  req.url = AbsoluteURL(path);
  addCommonHeaders(req.headers, userAgent_, bindToken_, wallet_, extra);
  return exchange(ctx, std::move(req), answer);
}

}  // namespace talmyr::hub
