/*
 * Runs an in-process HTTP server standing in for the hub. Each request is parsed into a
 * HubRequest, tagged by route, checked against that route's node-signature scheme, recorded and
 * then answered. A signed message is "TLM1" followed by "|"-joined fields, hashed with SHA-256 and
 * verified against a lowercase-hex public key; Check collects the fields and keeps only the first
 * failure reason. handle serves the routes registered for every method, and handleStream is
 * registered for POSTs under the inference stream prefix, appending that body to the recorded
 * request as it arrives. Tests queue work, script replies per path and read the recorded requests,
 * all guarded by mu_, with cv_ waking waiters on each change.
 */
#include "support/fake_hub.h"

#include <charconv>

#include "core/json.h"

namespace talmyr::testsupport {

namespace crypto = core::crypto;
using nlohmann::json;

namespace {

// The prefix routes in handle take the rest of the path as their parameter (agent id, job id or
// storage key) and match only when something follows the prefix.
constexpr std::string_view kAgentHealthPrefix = "/api/v1/node/agent-health/";
constexpr std::string_view kStreamPrefix = "/api/v1/node/inference/stream/";
constexpr std::string_view kBlobUploadPrefix = "/api/v1/blob/upload/";
constexpr std::string_view kStoragePrefix = "/storage/";
constexpr std::string_view kManifestSuffix = ".manifest.json";

// Compares ASCII case-insensitively through unsigned char, because HTTP header names are
// case-insensitive.
bool fakeHubIequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns the first matching header's value; later duplicates are ignored.
std::optional<std::string> headerOf(const std::vector<std::pair<std::string, std::string>>& headers,
                                    std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (fakeHubIequals(k, name)) return v;
  }
  return std::nullopt;
}

// Accepts exactly len characters from 0-9 and a-f, so uppercase hex is rejected for keys and
// signatures.
bool isLowerHex(std::string_view s, std::size_t len) {
  if (s.size() != len) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The text a JSON value contributes to a signed field list.
std::optional<std::string> fieldText(const json& v) {
  // The unsigned test comes first because nlohmann reports unsigned numbers as integers too.
  // Booleans sign as "1" or "0", and null, arrays and objects give no text, which fails the check.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) return canonicalNumber(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  return std::nullopt;
}

// A header's decimal timestamp, re-printed from its value (leading zeros or junk fail).
std::optional<std::string> decimalHeader(const std::optional<std::string>& text) {
  // Empty or absent text fails, and from_chars must consume the whole text, so "12a" and "+5"
  // fail. Re-printing turns "007" into "7", so a signature made over "007" does not verify.
  if (!text || text->empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return std::to_string(v);
}

// Parses without exceptions. A body that is empty or not JSON leaves json null, which the checks
// then treat as missing fields.
HubRequest fromRecorded(const RecordedRequest& r) {
  HubRequest h;
  h.method = r.method;
  h.path = r.path;
  h.query = r.query;
  h.headers = r.headers;
  h.body = r.body;
  h.json = json::parse(r.body, nullptr, false);
  if (h.json.is_discarded()) h.json = nullptr;
  return h;
}

// Encodes bytes random bytes as hex, so 16 gives 32 digits.
std::string randomHex(std::size_t bytes) {
  auto b = crypto::randomBytes(bytes);
  return b ? crypto::hexEncode(*b) : std::string(bytes * 2, '0');
}

// nlohmann's value as the canonical writer's value (numbers keep their kind).
core::json::Value toValue(const json& v) {
  // Recurses through arrays and objects; null and any other type become the default Value.
  switch (v.type()) {
    case json::value_t::boolean: return core::json::Value(v.get<bool>());
    case json::value_t::number_unsigned: return core::json::Value(v.get<std::uint64_t>());
    case json::value_t::number_integer: return core::json::Value(v.get<std::int64_t>());
    case json::value_t::number_float: return core::json::Value(v.get<double>());
    case json::value_t::string: return core::json::Value(v.get<std::string>());
    case json::value_t::array: {
      core::json::Array a;
      for (const auto& e : v) a.push_back(toValue(e));
      return core::json::Value(std::move(a));
    }
    case json::value_t::object: {
      core::json::Object o;
      for (const auto& [k, e] : v.items()) o.emplace(k, toValue(e));
      return core::json::Value(std::move(o));
    }
    default: return core::json::Value();
  }
}

Reply jsonReply(int status, const json& body) { return Reply::json(status, body.dump()); }

}  // namespace

// ---- Helpers -----------------------------------------------------------------------------

std::string canonicalNumber(double v) { return core::json::numberText(v); }

// Goes through toValue so that the text is core::json's encoding, which is the text the manifest
// signature is checked against.
std::string canonicalJson(const json& v) { return core::json::encode(toValue(v)); }

// For example, {"heartbeat", "ab", "12"} gives "TLM1|heartbeat|ab|12", and an empty list gives
// "TLM1".
std::string signedMessage(const std::vector<std::string>& fields) {
  std::string msg = "TLM1";
  for (const auto& f : fields) {
    msg.push_back('|');
    msg += f;
  }
  return msg;
}

// The signer signs the SHA-256 of the message rather than the message itself; verifyFields hashes
// the same way, so the two agree on any field list.
crypto::Signature signFields(const crypto::Signer& signer, const std::vector<std::string>& fields) {
  return signer.sign(crypto::sha256(signedMessage(fields)));
}

bool verifyFields(crypto::ByteView publicKey, const std::vector<std::string>& fields, crypto::ByteView signature) {
  return crypto::verify(publicKey, crypto::sha256(signedMessage(fields)), signature);
}

// Builds the "<public key hex>:<ms>:<base64 signature>" token that tokenAuth parses, signing
// node_auth, the key hex and the decimal timestamp.
std::string nodeAuthToken(const crypto::Signer& signer, int64_t timestampMs) {
  auto pub = crypto::hexEncode(signer.publicKey());
  auto ts = std::to_string(timestampMs);
  return pub + ":" + ts + ":" + crypto::base64Encode(signFields(signer, {"node_auth", pub, ts}));
}

std::optional<std::string> HubRequest::header(std::string_view name) const { return headerOf(headers, name); }

// Reuses RecordedRequest's query parsing by placing the query in an otherwise empty
// RecordedRequest.
std::string HubRequest::param(std::string_view name) const {
  RecordedRequest r;
  r.query = query;
  return r.param(name);
}

// ---- Signature checks --------------------------------------------------------------------

namespace {

// Holds a reference to the request being checked, so it must not outlive it. failWith clears
// signatureValid and keeps only the first reason, and verify stops early once any reason is set.
struct Check {
  HubRequest& h;

  void failWith(std::string why) {
    h.signatureValid = false;
    if (h.signatureError.empty()) h.signatureError = std::move(why);
  }

  // The fields named by keys, read from the JSON body, after the tag.
  bool fieldsFromBody(const std::vector<std::string>& keys) {
    // Stops at the first missing or unsignable key and keeps the fields gathered so far; callers
    // skip their path-derived fields when this returns false.
    for (const auto& k : keys) {
      if (!h.json.is_object() || !h.json.contains(k)) {
        failWith("missing field " + k);
        return false;
      }
      auto text = fieldText(h.json[k]);
      if (!text) {
        failWith("field " + k + " has no signable value");
        return false;
      }
      h.signedFields.push_back(*text);
    }
    return true;
  }

  // The signature must be a standard-base64 string in the "signature" field that decodes to
  // exactly kSignatureSize bytes; anything else records a reason and returns nothing.
  std::optional<crypto::Bytes> bodySignature() {
    if (!h.json.is_object() || !h.json.contains("signature") || !h.json["signature"].is_string()) {
      failWith("missing signature");
      return std::nullopt;
    }
    auto sig = crypto::base64Decode(h.json["signature"].get<std::string>());
    if (!sig || sig->size() != crypto::kSignatureSize) {
      failWith("signature is not 64 bytes of standard base64");
      return std::nullopt;
    }
    return std::move(*sig);
  }

  // The header must hold twice kSignatureSize lowercase hex digits, which the check confirms
  // before the call, so value() on hexDecode's result does not fail.
  std::optional<crypto::Bytes> headerSignature() {
    auto text = h.header("X-Node-Signature");
    if (!text || !isLowerHex(*text, 2 * crypto::kSignatureSize)) {
      failWith("X-Node-Signature is not 128 lowercase hex digits");
      return std::nullopt;
    }
    return crypto::hexDecode(*text).value();
  }

  // Records the claimed key even when verification fails. Checks run in order: an earlier reason,
  // the key format (twice kPublicKeySize lowercase hex), the expected key when one is set, a
  // present signature, and only then the cryptographic check.
  void verify(const std::string& pubHex, const std::optional<crypto::Bytes>& sig,
              const std::optional<std::string>& expectedKey) {
    h.publicKeyHex = pubHex;
    if (!h.signatureError.empty()) return;
    if (!isLowerHex(pubHex, 2 * crypto::kPublicKeySize)) return failWith("public key is not 64 lowercase hex digits");
    if (expectedKey && *expectedKey != pubHex) return failWith("unexpected public key " + pubHex);
    if (!sig) return failWith("missing signature");
    auto pub = crypto::hexDecode(pubHex).value();
    h.signatureValid = verifyFields(pub, h.signedFields, *sig);
    if (!h.signatureValid) h.signatureError = "signature does not verify";
  }
};

// Returns a string field of an object body, or empty text for a missing or non-string field.
// Callers pass that empty text on as the key, which then fails the key-format check.
std::string bodyText(const json& j, const char* key) {
  if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return {};
}

}  // namespace

// ---- FakeHub -----------------------------------------------------------------------------

FakeHub::FakeHub() {
  // Every method on every path goes to handle, which routes for itself. The raw POST handler for
  // the stream prefix gets a content reader so the body can be read as it arrives.
  auto plain = [this](const RecordedRequest& r) { return handle(r); };
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) server_.on(m, "/*", plain);
  server_.onRaw("POST", std::string(kStreamPrefix) + "*",
                [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
                  handleStream(req, res, reader);
                });
}

// Stopping first wakes any /work long poll, which then returns.
FakeHub::~FakeHub() { stop(); }

// Clears stopping_ so that a hub stopped earlier can long-poll again after a restart.
core::Result<void> FakeHub::start() {
  {
    std::lock_guard lk(mu_);
    stopping_ = false;
  }
  return server_.start();
}

// stopping_ is set and waiters are notified under mu_ before server_.stop(), so a waiting /work
// poll answers 204 at once instead of waiting out longPollWait_.
void FakeHub::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  server_.stop();
}

// Each /work poll hands out one answer, oldest first; the notify wakes a poll that is already
// waiting.
void FakeHub::queueWork(json answer) {
  std::lock_guard lk(mu_);
  work_.push_back(std::move(answer));
  cv_.notify_all();
}

void FakeHub::setLongPollWait(std::chrono::milliseconds wait) {
  std::lock_guard lk(mu_);
  longPollWait_ = wait;
}

// Entries are queued per exact path and used one per request, ahead of any setAnswer reply for
// that path.
void FakeHub::failNext(std::string path, int status, std::string body) {
  std::lock_guard lk(mu_);
  failNext_[std::move(path)].push_back(Canned{status, std::move(body)});
}

// The body is serialised now. The reply applies to every later request for the path until reset,
// once that path's failNext queue is used up.
void FakeHub::setAnswer(std::string path, int status, json body) {
  std::lock_guard lk(mu_);
  answers_[std::move(path)] = Canned{status, body.dump()};
}

void FakeHub::setChallengeNonce(std::string nonce) {
  std::lock_guard lk(mu_);
  challengeNonce_ = std::move(nonce);
}

void FakeHub::setAttestNonce(std::string nonce) {
  std::lock_guard lk(mu_);
  attestNonce_ = std::move(nonce);
}

void FakeHub::setUploadMode(UploadMode mode) {
  std::lock_guard lk(mu_);
  uploadMode_ = mode;
}

// Every signed request must then claim this key; reset does not clear it.
void FakeHub::expectPublicKey(std::string hex) {
  std::lock_guard lk(mu_);
  expectedKey_ = std::move(hex);
}

// Returns a copy, so the caller can read it while the server keeps recording.
std::vector<HubRequest> FakeHub::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<HubRequest> FakeHub::requests(std::string_view path) const {
  std::lock_guard lk(mu_);
  std::vector<HubRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Keyed by the body's job_id, or empty text when it has none; a later receipt for the same job
// replaces an earlier one.
std::map<std::string, nlohmann::json> FakeHub::receiptsByJob() const {
  std::map<std::string, nlohmann::json> out;
  for (const auto& r : requestsByTag("receipt")) out[r.json.value("job_id", "")] = r.json;
  return out;
}

std::vector<HubRequest> FakeHub::requestsByTag(std::string_view tag) const {
  std::lock_guard lk(mu_);
  std::vector<HubRequest> out;
  for (const auto& r : requests_) {
    if (r.tag == tag) out.push_back(r);
  }
  return out;
}

// Unsigned requests count as valid, and the result is true when nothing has been recorded.
bool FakeHub::allSignaturesValid() const {
  std::lock_guard lk(mu_);
  return std::all_of(requests_.begin(), requests_.end(), [](const HubRequest& r) { return !r.isSigned || r.signatureValid; });
}

std::size_t FakeHub::signedRequestCount() const {
  std::lock_guard lk(mu_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [](const HubRequest& r) { return r.isSigned; }));
}

// The predicate runs with mu_ held, once at the start and again on every notify: a new request, an
// answer status, a stream chunk or a work change. At the timeout it returns the predicate's last
// value.
bool FakeHub::waitFor(const std::function<bool(const std::vector<HubRequest>&)>& pred,
                      std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return pred(requests_); });
}

// Matches path exactly. A request counts as soon as it is recorded, which happens before its reply
// is sent.
bool FakeHub::waitForRequests(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const {
  return waitFor(
      [&](const std::vector<HubRequest>& rs) {
        return static_cast<std::size_t>(std::count_if(rs.begin(), rs.end(), [&](const HubRequest& r) { return r.path == path; })) >= n;
      },
      timeout);
}

// Holds objects stored by blob uploads (artifacts/<job>/result) and by PUTs to the storage path,
// keyed by the rest of the path.
std::optional<std::string> FakeHub::storedObject(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = storage_.find(key);
  if (it == storage_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeHub::issuedChallengeNonces() const {
  std::lock_guard lk(mu_);
  return issuedNonces_;
}

// Clears only the recorded requests; queued work, scripted replies and storage stay.
void FakeHub::clearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

// The expected key, fixed nonces, upload mode and long-poll wait are kept.
void FakeHub::reset() {
  std::lock_guard lk(mu_);
  requests_.clear();
  work_.clear();
  failNext_.clear();
  answers_.clear();
  storage_.clear();
  issuedNonces_.clear();
}

// The returned index is how setAnswered and the stream reader update the entry later. It stays
// valid only until clearRequests or reset empties the list, which is why both check the bound.
std::size_t FakeHub::record(HubRequest req) {
  std::lock_guard lk(mu_);
  requests_.push_back(std::move(req));
  cv_.notify_all();
  return requests_.size() - 1;
}

// Notifies so that a waitFor predicate on answeredStatus sees the reply.
void FakeHub::setAnswered(std::size_t index, int status) {
  std::lock_guard lk(mu_);
  if (index < requests_.size()) requests_[index].answeredStatus = status;
  cv_.notify_all();
}

// A queued failNext entry is used up first; otherwise the setAnswer reply, if any, is returned
// without being consumed. An emptied queue stays in the map but no longer matches.
std::optional<FakeHub::Canned> FakeHub::scripted(const std::string& path) {
  std::lock_guard lk(mu_);
  auto it = failNext_.find(path);
  if (it != failNext_.end() && !it->second.empty()) {
    auto c = it->second.front();
    it->second.pop_front();
    return c;
  }
  auto a = answers_.find(path);
  if (a != answers_.end()) return a->second;
  return std::nullopt;
}

// Takes a copy of the expected key and the upload mode under the lock, then routes by method and
// by exact path or prefix. Each route sets the tag and signature result on h and stores an answer
// closure. The closure runs only after h is recorded and only when no reply is scripted for the
// path. A scripted failure therefore still records and checks the request but skips side effects
// such as storing a blob or handing out work.
Reply FakeHub::handle(const RecordedRequest& r) {
  HubRequest h = fromRecorded(r);
  std::optional<std::string> expected;
  UploadMode mode;
  {
    std::lock_guard lk(mu_);
    expected = expectedKey_;
    mode = uploadMode_;
  }
  const std::string& p = h.path;
  const bool post = h.method == "POST";
  Check check{h};
  // Unmatched routes are still recorded, tagged unknown, and answered 404 unless a reply is
  // scripted for the path.
  std::function<Reply()> answer = [] { return Reply::text(404, "404 page not found\n"); };
  json ok = {{"ok", true}};

  // The signed fields are the tag and then the named body fields in the given order. Verification
  // runs even after a missing field, so the claimed key is still recorded.
  auto signedBody = [&](std::string tag, const std::vector<std::string>& keys, const std::string& pubKey) {
    h.tag = tag;
    h.isSigned = true;
    h.signedFields = {tag};
    check.fieldsFromBody(keys);
    auto sig = check.bodySignature();
    check.verify(pubKey, sig, expected);
  };
  // A missing value ends the field list and becomes the reported reason; the signature is still
  // parsed, but failWith keeps that first reason.
  auto signedHeaders = [&](std::string tag, std::vector<std::optional<std::string>> fields, const std::string& pubKey) {
    h.tag = tag;
    h.isSigned = true;
    h.signedFields = {tag};
    for (auto& f : fields) {
      if (!f) {
        check.failWith("missing signed header value");
        break;
      }
      h.signedFields.push_back(*f);
    }
    auto sig = check.headerSignature();
    check.verify(pubKey, sig, expected);
  };
  // The token needs exactly two colons, as in "<key>:12:<sig>". The signed fields are node_auth,
  // the key and the re-printed timestamp, matching nodeAuthToken, while the tag names the route.
  auto tokenAuth = [&](std::string tag) {
    h.tag = tag;
    h.isSigned = true;
    h.signedFields = {"node_auth"};
    auto token = h.header("X-Node-Token");
    if (!token) return check.failWith("missing X-Node-Token");
    auto c1 = token->find(':');
    auto c2 = c1 == std::string::npos ? std::string::npos : token->find(':', c1 + 1);
    if (c2 == std::string::npos || token->find(':', c2 + 1) != std::string::npos) {
      return check.failWith("X-Node-Token is not key:timestamp:signature");
    }
    std::string pub = token->substr(0, c1);
    auto ts = decimalHeader(token->substr(c1 + 1, c2 - c1 - 1));
    auto sig = core::crypto::base64Decode(token->substr(c2 + 1));
    h.signedFields.push_back(pub);
    if (!ts) check.failWith("X-Node-Token timestamp is not decimal");
    h.signedFields.push_back(ts.value_or(""));
    std::optional<crypto::Bytes> sigBytes;
    if (sig && sig->size() == crypto::kSignatureSize) {
      sigBytes = *sig;
    } else {
      check.failWith("X-Node-Token signature is not 64 bytes of base64");
    }
    check.verify(pub, sigBytes, expected);
  };

  // declared_country is signed only when the body has it as a non-empty string, and it sits
  // between device_type and the hardware fields.
  if (post && p == "/api/v1/node/register") {
    std::vector<std::string> keys = {"public_key_hex", "device_type"};
    if (h.json.is_object() && h.json.contains("declared_country") && !bodyText(h.json, "declared_country").empty()) {
      keys.push_back("declared_country");
    }
    for (const char* k : {"gpu_model", "cpu_cores", "ram_bytes", "vram_bytes", "sensors", "bandwidth_mbps",
                          "geohash_bucket", "attestation_method"}) {
      keys.push_back(k);
    }
    signedBody("register", keys, bodyText(h.json, "public_key_hex"));
    answer = [&] { return jsonReply(200, ok); };
  } else if (post && p == "/api/v1/node/challenge/request") {
    h.tag = "challenge_request";
    answer = [&] {
      std::string nonce;
      {
        std::lock_guard lk(mu_);
        nonce = challengeNonce_.value_or(randomHex(16));
        issuedNonces_.push_back(nonce);
      }
      auto expires = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch() + std::chrono::seconds(60))
                         .count();
      return jsonReply(200, {{"nonce", nonce}, {"expires_ms", expires}});
    };
  } else if (post && p == "/api/v1/node/challenge/solve") {
    // Only the tag and the nonce are signed; the key comes from public_key_hex but is not itself a
    // signed field here.
    signedBody("challenge", {"nonce"}, bodyText(h.json, "public_key_hex"));
    answer = [&] { return jsonReply(200, ok); };
  } else if (post && p == "/api/v1/node/attest/challenge") {
    h.tag = "attest_challenge";
    answer = [&] {
      std::string nonce;
      {
        std::lock_guard lk(mu_);
        nonce = attestNonce_.value_or(randomHex(32));
      }
      return jsonReply(200, {{"nonce", nonce}});
    };
  } else if (post && p == "/api/v1/node/heartbeat") {
    signedBody("heartbeat", {"public_key_hex", "timestamp_ms", "cpu_util", "mem_util", "gpu_util", "power_watts"},
               bodyText(h.json, "public_key_hex"));
    answer = [&] { return jsonReply(200, json::object()); };
  } else if (post && p == "/api/v1/node/health") {
    signedBody("health", {"public_key_hex", "timestamp_ms", "gpu_ready", "managed_oci_gpu_ready", "message"},
               bodyText(h.json, "public_key_hex"));
    answer = [&] { return jsonReply(200, ok); };
  } else if (post && p.starts_with(kAgentHealthPrefix) && p.size() > kAgentHealthPrefix.size()) {
    h.tag = "agent_health";
    h.isSigned = true;
    h.signedFields = {"agent_health"};
    if (check.fieldsFromBody({"public_key_hex"})) {
      h.signedFields.push_back(p.substr(kAgentHealthPrefix.size()));
      check.fieldsFromBody({"timestamp_ms", "uptime_seconds", "status"});
    }
    auto sig = check.bodySignature();
    check.verify(bodyText(h.json, "public_key_hex"), sig, expected);
    answer = [&] {
      return jsonReply(200, {{"ok", true}, {"should_stop", false}, {"status", "running"}, {"job_status", "running"}});
    };
  } else if (h.method == "GET" && p == "/api/v1/node/work") {
    std::string pub = h.param("pubkey");
    signedHeaders("work", {pub, decimalHeader(h.header("X-Node-Timestamp"))}, pub);
    answer = [&] {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, longPollWait_, [&] { return !work_.empty() || stopping_; });
      if (work_.empty()) return Reply::empty(204);
      json next = std::move(work_.front());
      work_.pop_front();
      return jsonReply(200, next);
    };
  } else if (post && p == "/api/v1/node/receipt") {
    signedBody("receipt", {"job_id", "public_key_hex", "result_hash_hex", "metering_units"},
               bodyText(h.json, "public_key_hex"));
    answer = [&] { return jsonReply(200, ok); };
  } else if (post && p == "/api/v1/node/upload/prepare") {
    std::string pubHex;
    if (auto raw = crypto::base64Decode(bodyText(h.json, "pubkey")); raw && raw->size() == crypto::kPublicKeySize) {
      pubHex = crypto::hexEncode(*raw);
    } else {
      check.failWith("pubkey is not 32 bytes of standard base64");
    }
    h.tag = "upload_prep";
    h.isSigned = true;
    h.signedFields = {"upload_prep"};
    if (check.fieldsFromBody({"job_id"})) {
      h.signedFields.push_back(pubHex);
      check.fieldsFromBody({"content_type", "size_bytes"});
    }
    auto sig = check.bodySignature();
    check.verify(pubHex, sig, expected);
    answer = [&, mode] {
      std::string job = bodyText(h.json, "job_id");
      std::string key = "artifacts/" + job + "/result";
      std::string put = mode == UploadMode::HubPath ? std::string(kBlobUploadPrefix) + job
                                                    : baseUrl() + std::string(kStoragePrefix) + key;
      return jsonReply(200, {{"ok", true},
                             {"provider", "fake"},
                             {"put_url", put},
                             {"expires_at", "2099-01-01T00:00:00Z"},
                             {"key", key}});
    };
  } else if (post && p == "/api/v1/blob/presign") {
    h.tag = "blob_presign";
    answer = [&] {
      std::string key = bodyText(h.json, "key");
      return jsonReply(200, {{"ok", true},
                             {"url", baseUrl() + std::string(kStoragePrefix) + key},
                             {"expires_at", "2099-01-01T00:00:00Z"}});
    };
  } else if (post && p.starts_with(kBlobUploadPrefix) && p.size() > kBlobUploadPrefix.size()) {
    std::string job = p.substr(kBlobUploadPrefix.size());
    std::string pub = h.header("X-Node-Pubkey").value_or("");
    signedHeaders("blob", {job, pub, std::to_string(h.body.size()), decimalHeader(h.header("X-Node-Timestamp"))}, pub);
    answer = [&, job] {
      std::string key = "artifacts/" + job + "/result";
      {
        std::lock_guard lk(mu_);
        storage_[key] = h.body;
      }
      return jsonReply(200, {{"ok", true}, {"key", key}, {"url", "/api/v1/blob/" + job}});
    };
  } else if (p.starts_with(kStoragePrefix) && p.size() > kStoragePrefix.size() && (h.method == "PUT" || h.method == "GET")) {
    std::string key = p.substr(kStoragePrefix.size());
    if (h.method == "GET") {
      h.tag = "storage_get";
      answer = [&, key] {
        auto obj = storedObject(key);
        return obj ? Reply{200, *obj, "application/octet-stream", {}} : Reply::text(404, "no such object\n");
      };
    } else {
      h.tag = "storage_put";
      if (key.ends_with(kManifestSuffix)) {
        h.tag = "manifest";
        h.isSigned = true;
        // The signed text is the canonical JSON of the manifest without signature_b64, hashed once
        // with SHA-256 and not wrapped in the TLM1 message. Every listed field must be present.
        json rest = h.json;
        std::string sigText = bodyText(rest, "signature_b64");
        if (!rest.is_object()) {
          check.failWith("manifest is not a JSON object");
        } else {
          for (const char* k : {"job_id", "node_pubkey", "object_key", "sha256", "size_bytes", "submitted_at"}) {
            if (!rest.contains(k)) check.failWith(std::string("manifest missing ") + k);
          }
          rest.erase("signature_b64");
        }
        h.signedFields = {canonicalJson(rest)};
        std::optional<crypto::Bytes> sig;
        if (auto s = crypto::base64Decode(sigText); s && s->size() == crypto::kSignatureSize) {
          sig = *s;
        } else {
          check.failWith("signature_b64 is not 64 bytes of standard base64");
        }
        std::string pub = bodyText(h.json, "node_pubkey");
        h.publicKeyHex = pub;
        // Verification runs only when no reason has been recorded, and a bad signature always
        // records one, so sig is set whenever it is dereferenced here.
        if (h.signatureError.empty() && isLowerHex(pub, 64) && (!expected || *expected == pub)) {
          h.signatureValid = crypto::verify(crypto::hexDecode(pub).value(), crypto::sha256(h.signedFields[0]), *sig);
          if (!h.signatureValid) h.signatureError = "signature does not verify";
        } else if (h.signatureError.empty()) {
          check.failWith("bad or unexpected node_pubkey");
        }
      }
      answer = [&, key] {
        std::lock_guard lk(mu_);
        storage_[key] = h.body;
        return Reply::empty(200);
      };
    }
  } else if (post && p == "/api/v1/node/payout/save") {
    signedBody("payout", {"public_key_hex", "stripe_connect_id", "timestamp_ms"}, bodyText(h.json, "public_key_hex"));
    answer = [&] { return jsonReply(200, ok); };
  } else if (post && p == "/api/v1/node/claim") {
    tokenAuth("claim");
    answer = [&] { return jsonReply(200, ok); };
  } else if (post && p == "/api/v1/node/connect/create") {
    tokenAuth("connect_create");
    answer = [&] { return jsonReply(200, {{"account_id", "acct_fake_1"}}); };
  } else if (post && p == "/api/v1/node/connect/onboarding-link") {
    tokenAuth("connect_onboarding");
    answer = [&] {
      return jsonReply(200, {{"url", "https://connect.example.test/onboarding/" + bodyText(h.json, "account_id")}});
    };
  } else if (h.method == "GET" && p == "/api/v1/node/connect/status") {
    tokenAuth("connect_status");
    answer = [&] { return jsonReply(200, {{"account_id", h.param("account_id")}, {"onboarded", false}}); };
  } else {
    h.tag = "unknown";
  }

  // The request is recorded before the answer runs, so waiters see it even during a long poll; a
  // scripted reply replaces only the answer, not the signature result.
  std::size_t index = record(h);
  Reply reply;
  if (auto canned = scripted(p)) {
    reply = Reply::json(canned->status, canned->body);
  } else {
    reply = answer();
  }
  // answeredStatus is filled in afterwards, so a test that needs the status must wait for it
  // rather than for the request alone.
  setAnswered(index, reply.status);
  return reply;
}

// The request is recorded after the header-signature check, and the body is read only afterwards
// through reader. Each chunk is appended to the recorded entry under the lock with a notify, so
// tests can wait on partly streamed content. The signed fields are stream, the id from the path,
// X-Node-Pubkey and the decimal timestamp; the body is not signed.
void FakeHub::handleStream(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  HubRequest h = fromRecorded(recordOf(req, {}));
  std::optional<std::string> expected;
  {
    std::lock_guard lk(mu_);
    expected = expectedKey_;
  }
  Check check{h};
  h.tag = "stream";
  h.isSigned = true;
  std::string pub = h.header("X-Node-Pubkey").value_or("");
  h.signedFields = {"stream", h.path.substr(kStreamPrefix.size()), pub};
  auto ts = decimalHeader(h.header("X-Node-Timestamp"));
  if (!ts) check.failWith("X-Node-Timestamp is not decimal");
  h.signedFields.push_back(ts.value_or(""));
  auto sig = check.headerSignature();
  check.verify(pub, sig, expected);
  std::size_t index = record(std::move(h));

  // Returning true lets the reader run to the end of the body; with no reader, nothing is
  // appended.
  if (reader) {
    (*reader)([&](const char* data, size_t n) {
      std::lock_guard lk(mu_);
      if (index < requests_.size()) requests_[index].body.append(data, n);
      cv_.notify_all();
      return true;
    });
  }
  // The reply is sent only after the whole body has been read: 200 {"ok":true}, unless a reply is
  // scripted for the path.
  auto canned = scripted(req.path);
  int status = canned ? canned->status : 200;
  res.status = status;
  res.set_content(canned ? canned->body : json{{"ok", true}}.dump(), "application/json");
  setAnswered(index, status);
}

}  // namespace talmyr::testsupport
