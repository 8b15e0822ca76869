// A fake hub for tests: the hub API the node speaks, on a loopback TestServer.
//
// Every request is recorded, decoded (JSON body, query, headers) and, for the endpoints that
// carry a node signature, checked exactly as the hub checks it: the signed fields are rebuilt
// from what arrived (texts as received, numbers as their canonical JSON number text, flags as
// "1"/"0", header timestamps re-printed in decimal), "TLM1|" + fields joined by "|" is hashed
// with SHA-256 and the Ed25519 signature is verified over the 32-byte digest with the public
// key the request names. The upload manifest is checked the same way over the canonical JSON
// of its six other keys.
//
// Answers come from a script with sensible defaults:
//   queueWork(json)            the next work polls answer 200 with these bodies, in order; an
//                              empty queue holds the poll up to setLongPollWait (1 s) and then
//                              answers 204
//   failNext(path, status, b)  the next request to path gets this answer (queued per path)
//   setAnswer(path, status, j) every later request to path gets this answer
//   setChallengeNonce(n)       the nonce of challenge requests (default: fresh random hex)
//   setAttestNonce(n)          the nonce of attestation challenges (default: random hex)
//   setUploadMode(m)           upload tokens point at the hub (POST, default) or at storage
//   expectPublicKey(hex)       signed requests naming another key count as invalid
//
// Default answers (where the hub's own answer is not fixed by the API, these are chosen here):
//   register, challenge solve, health, receipt, claim, payout save, inference stream:
//       200 {"ok":true}
//   challenge request: {"nonce": <nonce>, "expires_ms": <now + 60 s>}
//   attestation challenge: {"nonce": <64 hex digits>}
//   heartbeat: 200 {} (no newer version, nothing verified)
//   agent health: {"ok":true,"should_stop":false,"status":"running","job_status":"running"}
//   upload prepare: {"ok":true,"provider":"fake","put_url":U,"expires_at":"2099-01-01T00:00:00Z",
//       "key":"artifacts/<job id>/result"} where U is "/api/v1/blob/upload/<job id>" (hub
//       mode) or "<base>/storage/artifacts/<job id>/result" (presigned mode)
//   hub-path blob upload (POST /api/v1/blob/upload/<job id>):
//       {"ok":true,"key":<key>,"url":"/api/v1/blob/<job id>"}
//   blob presign: {"ok":true,"url":"<base>/storage/<key>","expires_at":"2099-01-01T00:00:00Z"}
//   storage: PUT /storage/<key> stores the body (200); GET returns it (404 when absent)
//   connect create: {"account_id":"acct_fake_1"}; onboarding link:
//       {"url":"https://connect.example.test/onboarding/<account id>"}; connect status:
//       {"account_id":<id>,"onboarded":false}
//   anything else: 404
//
// Thread-safe; handlers run on the server's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "support/test_server.h"

namespace talmyr::testsupport {

struct HubRequest {
  // The signed message's tag ("register", "heartbeat", "blob", ...), "manifest" for the upload
  // manifest, or a name for unsigned requests: "challenge_request", "attest_challenge",
  // "blob_presign", "storage_put", "storage_get", "unknown".
  std::string tag;
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  nlohmann::json json;  // the parsed body; null when it is not JSON

  bool isSigned = false;
  bool signatureValid = false;
  std::string signatureError;  // why it did not verify
  std::string publicKeyHex;    // the key the request named
  std::vector<std::string> signedFields;  // as rebuilt, tag first (the manifest: its canonical JSON)

  int answeredStatus = 0;

  std::optional<std::string> header(std::string_view name) const;
  std::string param(std::string_view name) const;
};

enum class UploadMode { HubPath, Presigned };

class FakeHub {
 public:
  FakeHub();
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  core::Result<void> start();
  void stop();
  std::string baseUrl() const { return server_.baseUrl(); }
  TestServer& server() { return server_; }

  // ---- Script ----
  void queueWork(nlohmann::json answer);
  void setLongPollWait(std::chrono::milliseconds wait);
  void failNext(std::string path, int status, std::string body = {});
  void setAnswer(std::string path, int status, nlohmann::json body);
  void setChallengeNonce(std::string nonce);
  void setAttestNonce(std::string nonce);
  void setUploadMode(UploadMode mode);
  void expectPublicKey(std::string hex);

  // ---- Observation ----
  std::vector<HubRequest> requests() const;
  // Requests to exactly this path (no query).
  std::vector<HubRequest> requests(std::string_view path) const;
  std::vector<HubRequest> requestsByTag(std::string_view tag) const;
  // The bodies of the receipt requests by their "job_id" (a later receipt of a job wins).
  std::map<std::string, nlohmann::json> receiptsByJob() const;
  // Every signed request so far verified (true when there was none).
  bool allSignaturesValid() const;
  std::size_t signedRequestCount() const;
  // Blocks until pred holds for the recorded requests (re-checked on every change, streamed
  // body pieces included); false when the time passed first.
  bool waitFor(const std::function<bool(const std::vector<HubRequest>&)>& pred,
               std::chrono::milliseconds timeout) const;
  bool waitForRequests(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const;
  std::optional<std::string> storedObject(const std::string& key) const;
  // Nonces handed out by challenge requests.
  std::vector<std::string> issuedChallengeNonces() const;
  // Forgets the recorded requests (the script and stored objects stay).
  void clearRequests();
  // Forgets requests, queued work, scripted answers, stored objects and issued nonces.
  void reset();

 private:
  struct Canned {
    int status;
    std::string body;
  };
  Reply handle(const RecordedRequest& r);
  void handleStream(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  std::size_t record(HubRequest req);
  void setAnswered(std::size_t index, int status);
  std::optional<Canned> scripted(const std::string& path);
  bool checkKey(HubRequest& h, const std::string& pubHex);

  TestServer server_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<HubRequest> requests_;
  std::deque<nlohmann::json> work_;
  std::chrono::milliseconds longPollWait_{1000};
  bool stopping_ = false;
  std::map<std::string, std::deque<Canned>> failNext_;
  std::map<std::string, Canned> answers_;
  std::optional<std::string> challengeNonce_;
  std::optional<std::string> attestNonce_;
  std::vector<std::string> issuedNonces_;
  UploadMode uploadMode_ = UploadMode::HubPath;
  std::optional<std::string> expectedKey_;
  std::map<std::string, std::string> storage_;
};

// ---- Signing helpers for tests ----

// "TLM1|" followed by the fields (tag first) joined with "|".
std::string signedMessage(const std::vector<std::string>& fields);
// Ed25519 over SHA-256 of signedMessage(fields).
core::crypto::Signature signFields(const core::crypto::Signer& signer, const std::vector<std::string>& fields);
bool verifyFields(core::crypto::ByteView publicKey, const std::vector<std::string>& fields,
                  core::crypto::ByteView signature);
// "<public key hex>:<ts>:<base64 signature of node_auth, key hex, ts>".
std::string nodeAuthToken(const core::crypto::Signer& signer, int64_t timestampMs);

// The canonical JSON text of a parsed value and of a number (through core/json.h), as the
// hub rebuilds signed bytes.
std::string canonicalJson(const nlohmann::json& v);
std::string canonicalNumber(double v);

}  // namespace talmyr::testsupport
