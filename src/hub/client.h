// The node's client of the hub API.
//
// A Client is built once by New from the hub's base address and the node's key pair, plus
// options (user agent, bind token, wallet, admin key), and never changes afterwards. Every
// request that speaks for the node carries a signature made with the node's Ed25519 key over
// a signed message: "TLM1|" followed by the request's tag and its fields joined with "|",
// hashed with SHA-256, the 32-byte digest signed (plain Ed25519). The signature travels in the
// JSON body (standard base64), in headers (X-Node-Pubkey, X-Node-Timestamp and
// X-Node-Signature, hex) or inside the node auth token ("<key hex>:<ms>:<base64 signature>",
// header X-Node-Token).
//
// Ordinary requests go through one shared HTTP client with 30 s for the whole exchange; the
// work poll allows 35 s and the inference stream has no time limit (only its context ends
// it). A status outside 200-299 becomes "POST <url>: <code> <text>" / "GET <url>: <code>
// <text>" with at most 8192 bytes of the answer. A success answer is read up to a cap far
// above what the hub sends (1 MiB; 16 MiB for the work poll, whose assignment carries its job
// spec): a longer one fails the call with ErrAnswerTooLarge, "POST <url>: answer larger than
// <cap> bytes", and nothing of it is decoded. The client never retries.
//
// Credential headers (X-Bind-Token, X-Wallet, X-Admin-Key, X-Node-Token) go only to the hub's
// own origin: a redirect elsewhere is followed without them. Ids the hub hands out that end
// up in a URL path are escaped as one path segment. Bodies are written by the canonical JSON
// writer; a number that is not finite fails the request before anything is sent.
//
// A Client is immutable and safe to use from any number of threads at once; copies are cheap
// and share the signing key.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/context.h"
#include "core/crypto.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "hub/types.h"
#include "hw/hw.h"

namespace talmyr::hub {

// The hub's default base address (the flag `hub` and the subcommands fall back to it).
inline constexpr std::string_view DefaultBaseURL = "https://hub.talmyr.net";
inline constexpr std::string_view DefaultUserAgent = "talmyr-node/1.0";

// Time allowed for one ordinary request, and for one work poll.
inline constexpr core::Duration RequestTimeout = std::chrono::seconds(30);
inline constexpr core::Duration WorkPollTimeout = std::chrono::seconds(35);
// At most this much of a failed answer goes into the error text (the stream keeps less).
inline constexpr std::size_t ErrorBodyLimit = 8192;
inline constexpr std::size_t StreamErrorBodyLimit = 4096;
// The longest success answer read: of the work poll, and of every other JSON request.
inline constexpr std::size_t WorkAnswerLimit = std::size_t{16} << 20;
inline constexpr std::size_t AnswerLimit = std::size_t{1} << 20;
inline const core::Error ErrAnswerTooLarge{"hub answer too large"};

// "TLM1|" followed by the fields (the tag first) joined with "|"; no escaping.
std::string signedMessage(std::span<const std::string_view> fields);
inline std::string signedMessage(std::initializer_list<std::string_view> fields) {
  return signedMessage(std::span<const std::string_view>(fields.begin(), fields.size()));
}

class Client;
using Option = std::function<void(Client&)>;

// The inference event stream of one job as an upload its caller writes on its own thread (see
// core::http::Upload): Open signs the request and sends its head, Write hands over events and
// returns once they are on the connection, Finish ends the stream and checks the hub's answer
// as StreamInference does. No time limit: each call's context bounds its wait. It must not
// outlive its client's transport. One thread at a time.
class InferenceStream {
 public:
  std::optional<core::Error> Open(const core::Context& ctx);
  std::optional<core::Error> Write(const core::Context& ctx, std::string_view events);
  core::Result<void> Finish(const core::Context& ctx);

 private:
  friend class Client;
  InferenceStream(const Client& client, std::string jobID, std::unique_ptr<core::http::Upload> upload)
      : client_(&client), jobID_(std::move(jobID)), upload_(std::move(upload)) {}

  const Client* client_;
  std::string jobID_;  // trimmed
  std::unique_ptr<core::http::Upload> upload_;
  std::optional<core::Error> openErr_;  // the request could not be signed
};

// Replaces the user agent when the value, trimmed, is not empty (stored as given).
Option WithUserAgent(std::string value);
// Store the trimmed value; an all-blank value stores nothing.
Option WithAdminKey(std::string_view value);
Option WithWallet(std::string_view value);
Option WithBindToken(std::string_view value);
// Seams for tests and benchmarks: the HTTP transport (kept by reference; it must outlive the
// client), the clock behind every "now", and the system time-zone look-up of heartbeats.
Option WithTransport(core::http::Transport& transport);
Option WithClock(const core::Clock& clock);
Option WithTimezone(std::function<std::string()> detect);

// Builds the client: the base address trimmed and stripped of trailing "/", then the options
// in the order given.
Client New(std::string_view baseURL, const core::crypto::PublicKey& publicKey,
           const core::crypto::PrivateKey& privateKey, std::vector<Option> options = {});

// The v7 capability block of a heartbeat, written as the value of the key "v7"; the client
// neither reads nor signs it. An empty function means no block.
using V7Block = std::function<void(core::json::Writer&)>;

// Decodes a success answer's body (called only when the body is not blank).
using Answer = std::function<std::optional<core::Error>(std::string_view body)>;

// An Answer that decodes the body into holder (Go's decoding rules; unknown keys ignored).
template <class T>
Answer into(T& holder, std::string_view typeName = {}) {
  return [&holder, typeName](std::string_view body) { return core::json::unmarshal(body, holder, typeName); };
}

class Client {
 public:
  // ---- Identity and helpers ----

  const std::string& baseURL() const { return baseURL_; }
  const std::string& userAgent() const { return userAgent_; }
  // The public key as 64 lowercase hex digits.
  const std::string& PublicKeyHex() const { return pubHex_; }
  // Absolute paths ("http://", "https://") unchanged; "/x" appended to the base address;
  // anything else appended after a "/".
  std::string AbsoluteURL(std::string_view path) const;
  // "<key hex>:<ms>:<base64 signature of node_auth, key hex, ms>"; 0 means now.
  core::Result<std::string> NodeAuthToken(std::int64_t timestampMs) const;
  // The hub's snapshot URL of a model; empty when the id is blank.
  std::string NodeModelSnapshotURL(std::string_view modelID) const;
  // The Ed25519 signature of the bytes as they are (callers pass a digest); empty input gives
  // an empty result.
  core::Result<core::crypto::Bytes> SignDigest(core::crypto::ByteView digest) const;
  // Sends a request built by the caller through the shared client with the 30 s limit; adds
  // no header.
  core::Result<core::http::Response> Do(const core::Context& ctx, core::http::Request request) const;
  // X-Node-Pubkey, X-Node-Timestamp and X-Node-Signature over blob, job id, key hex, size, ms.
  core::Result<core::http::Headers> BlobUploadHeaders(std::string_view jobID, std::int64_t sizeBytes,
                                                      std::int64_t timestampMs) const;

  // ---- Registration, challenge, attestation ----

  core::Result<void> Register(const core::Context& ctx, std::string_view deviceType, std::string_view referralCode,
                              std::string_view declaredCountry, const hw::CapSet& caps) const;
  core::Result<void> SolveChallenge(const core::Context& ctx) const;
  core::Result<void> Attest(const core::Context& ctx, const hw::CapSet& caps) const;

  // ---- Heartbeat, health, agent health ----

  // timestampMs 0 means now. The four utilisation values are signed as their JSON number
  // text; the throttle flag, the time zone and the v7 block are not signed.
  core::Result<HeartbeatResponse> Heartbeat(const core::Context& ctx, std::int64_t timestampMs, double cpuUtil,
                                            double memUtil, double gpuUtil, double powerWatts, bool gpuThrottled,
                                            const V7Block& v7 = {}) const;
  core::Result<void> SendHealthReport(const core::Context& ctx, const HealthReport& report) const;
  core::Result<AgentHealthResponse> ReportAgentHealth(const core::Context& ctx, std::string_view deploymentID,
                                                      std::int64_t uptimeSeconds) const;

  // ---- Work poll and receipts ----

  // One long poll; an empty optional means there is no work now.
  core::Result<std::optional<WorkAssignment>> FetchWork(const core::Context& ctx) const;
  // One attempt. Units of 0 are sent (and signed) as 1; an empty metadata map is left out.
  core::Result<void> SubmitReceipt(const core::Context& ctx, std::string_view jobID, std::string_view resultHashHex,
                                   std::uint64_t meteringUnits, const core::json::Object& metadata = {}) const;

  // ---- Uploads and the inference stream ----

  core::Result<UploadToken> PrepareUpload(const core::Context& ctx, std::string_view jobID,
                                          std::uint64_t sizeBytes) const;
  // The PUT address of an object key (as received; it may be relative to the hub).
  core::Result<std::string> PresignManifest(const core::Context& ctx, std::string_view objectKey) const;
  // Posts the event stream chunked, each piece as soon as the producer yields it, until the
  // producer ends and the hub has answered. No time limit: only ctx ends it.
  core::Result<void> StreamInference(const core::Context& ctx, std::string_view jobID,
                                     core::http::BodyProducer body) const;
  // The same stream written by the caller's own thread (InferenceStream below): the upload is
  // taken from the transport now, and signed and sent only when opened.
  core::Result<InferenceStream> InferenceStreamUpload(std::string_view jobID) const;

  // ---- Operator account ----

  core::Result<void> SavePayout(const core::Context& ctx, std::string_view payoutAccountID,
                                std::string_view currency) const;
  core::Result<void> RedeemClaimCode(const core::Context& ctx, std::string_view code) const;
  core::Result<std::string> CreateConnectAccount(const core::Context& ctx, std::string_view email,
                                                 std::string_view country) const;
  core::Result<std::string> ConnectOnboardingLink(const core::Context& ctx, std::string_view accountID) const;
  core::Result<bool> ConnectStatus(const core::Context& ctx, std::string_view accountID) const;

  // ---- Transport ----

  // The signature of the signed message over fields (the tag first).
  core::Result<core::crypto::Signature> sign(std::span<const std::string_view> fields) const;
  core::Result<core::crypto::Signature> sign(std::initializer_list<std::string_view> fields) const {
    return sign(std::span<const std::string_view>(fields.begin(), fields.size()));
  }

  // JSON POST: Content-Type and Accept "application/json", User-Agent, X-Bind-Token and
  // X-Wallet when set, then each extra header whose value is not blank (name canonicalised,
  // value as given). A success answer that is not 204 and not blank goes to answer.
  template <class T>
    requires(!std::is_convertible_v<const T&, std::string_view>)
  core::Result<void> postWithHeaders(const core::Context& ctx, std::string_view path, const T& request,
                                     const Answer& answer = {}, const core::http::Headers& extra = {}) const {
    auto body = core::json::marshal(request);
    if (!body) return core::fail(body.error());
    return postEncoded(ctx, path, *body, answer, extra);
  }
  // The same as a GET without body and Content-Type.
  core::Result<void> getWithHeaders(const core::Context& ctx, std::string_view path, const Answer& answer = {},
                                    const core::http::Headers& extra = {}) const;

 private:
  friend Client New(std::string_view, const core::crypto::PublicKey&, const core::crypto::PrivateKey&,
                    std::vector<Option>);
  friend Option WithUserAgent(std::string);
  friend Option WithAdminKey(std::string_view);
  friend Option WithWallet(std::string_view);
  friend Option WithBindToken(std::string_view);
  friend Option WithTransport(core::http::Transport&);
  friend Option WithClock(const core::Clock&);
  friend Option WithTimezone(std::function<std::string()>);
  friend class InferenceStream;

  Client() = default;

  core::Result<void> postEncoded(const core::Context& ctx, std::string_view path, std::string_view body,
                                 const Answer& answer, const core::http::Headers& extra) const;
  core::Result<void> exchange(const core::Context& ctx, core::http::Request req, const Answer& answer) const;
  // The signed request of a job's inference stream (its body left to the caller), and the
  // check of the hub's answer to it.
  core::Result<core::http::Request> streamRequest(std::string_view job) const;
  core::Result<void> streamAnswer(std::string_view job, core::Result<core::http::Response> resp) const;
  std::int64_t nowMs() const;

  std::string baseURL_;
  core::crypto::PublicKey pub_{};
  std::string pubHex_;
  std::optional<core::crypto::Signer> signer_;
  std::optional<core::Error> signerErr_;
  core::http::Transport* http_ = nullptr;
  std::string bindToken_;
  std::string wallet_;
  std::string adminKey_;
  std::string userAgent_{DefaultUserAgent};
  const core::Clock* clock_ = nullptr;
  std::function<std::string()> timezone_;
};

}  // namespace talmyr::hub
