// A work assignment from the hub on its way to an engine: the work poll's answer decoded by
// the hub client (through an in-memory transport), then the dispatcher's pure rules on it:
// the executor kind (explicit, work capsule, agent hosting and image-runtime rules on the kind
// and spec, the image name), the job time-out table and its TLM_JOB_TIMEOUT override, the
// assurance class, the runtime requirements, and the receipt metadata built from the
// assignment (the common base, the metadata readers and the proof block of receipt
// preparation, with a fake proof builder). No engine runs.
//
// Input: the first byte holds switches (bit 0: TLM_NODE_V7_PROOF on, bit 1: the fake proof
// builder fails, bit 2: an empty assignment instead of a failed poll). The rest up to a NUL
// byte is the hub's answer to the work poll; after the NUL, the first line is the
// TLM_JOB_TIMEOUT value and the remainder is an engine's receipt metadata as JSON.
//
// Properties: a decoded assignment has a job id; the executor kind is the explicit kind when
// one is given, otherwise one of the known kinds, and agrees with the spec rules; the
// time-out is the table's value for the kind unless a valid override replaces it, and above
// zero; the metadata base carries the kind and class and lets later maps win; the runtime
// requirements survive their wire encoding; a receipt never sends the private proof keys
// when the proof switch is on, and is the given map untouched when it is off.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "support.h"
#include "core/context.h"
#include "core/crypto.h"
#include "core/http.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "hub/client.h"
#include "node/jobs/engine.h"
#include "node/jobs/proof.h"
#include "node/jobs/receipts.h"

namespace hub = talmyr::hub;
namespace http = talmyr::core::http;
namespace json = talmyr::core::json;
namespace node = talmyr::node;
namespace text = talmyr::core::text;
using talmyr::core::Context;
using talmyr::core::Result;
using talmyr::fuzz::check;
using namespace std::chrono_literals;

namespace {

class Answering final : public http::Transport {
 public:
  std::string body;
  Result<http::Response> send(const Context&, const http::Request& req) override {
    http::Response r;
    r.status = 200;
    r.body = body;
    r.url = req.url;
    return r;
  }
};

bool knownKind(std::string_view k) {
  return k == node::kindManagedOCI || k == node::kindNativeStreaming || k == node::kindNativeReport ||
         k == node::kindTalmyrRuntime || k == node::kindAgentHosting || k == node::kindWorkCapsule;
}

// The time-out table, written out independently of the engine code.
talmyr::core::Duration tableTimeout(const hub::WorkAssignment& a, std::string_view kind) {
  if (kind == "agent_hosting") return 720h;
  if (a.Kind == "training") return 4h;
  if (kind == "talmyr_runtime") return 2h;
  if (kind == "native_report") return 15min;
  if (kind == "native_streaming") return 30min;
  return 10min;
}

bool validUtf8Strings(const hub::RuntimeRequirements& r) {
  if (!text::validUtf8(r.Jurisdiction) || !text::validUtf8(r.TrustLevel)) return false;
  for (const auto& t : r.Tooling) {
    if (!text::validUtf8(t)) return false;
  }
  return true;
}

void checkAssignment(const hub::WorkAssignment& a, const std::string& timeoutValue, const json::Object* metadata,
                     uint8_t flags, std::string_view input) {
  const std::string kind = node::executorKindForAssignment(&a);
  const std::string_view explicitKind = text::trimSpace(a.ExecutorKind);
  if (!explicitKind.empty()) {
    check(kind == explicitKind, "an explicit executor kind was not kept", input);
  } else {
    check(knownKind(kind), "the executor kind is not a known kind", input);
    if (node::isWorkCapsuleTask(a.SpecJSON)) {
      check(kind == node::kindWorkCapsule, "a work capsule spec did not pick the work capsule", input);
    }
    if (kind == node::kindTalmyrRuntime && !node::isTalmyrRuntimeTask(a.SpecJSON)) {
      const std::string image = text::toLower(text::trimSpace(a.Image));
      check(image == "talmyr-runtime" || image == "talmyr_runtime",
            "the image runtime was picked without its spec or image", input);
    }
  }

  const talmyr::core::Getenv getenv = [&](std::string_view key) -> std::optional<std::string> {
    if (key == "TLM_JOB_TIMEOUT") return timeoutValue;
    if (key == "TLM_NODE_V7_PROOF") return (flags & 1) ? std::optional<std::string>(" 1 ") : std::nullopt;
    return std::nullopt;
  };
  const auto timeout = node::jobTimeout(a, kind, getenv);
  const auto override = node::jobTimeoutOverride(getenv);
  check(!override || *override > talmyr::core::Duration::zero(), "an override at or below zero was taken", input);
  check(timeout == (override ? *override : tableTimeout(a, kind)), "the time-out is not the table's", input);
  check(timeout > talmyr::core::Duration::zero(), "a job time-out at or below zero", input);

  const std::string cls = node::assuranceClassFor(&a);
  check(!cls.empty() && text::trimSpace(cls) == cls, "the assurance class is blank or untrimmed", input);

  // The metadata base alone, then with an engine's map laid over it.
  const json::Object base = node::receiptMetadataBase(&a);
  check(base.size() == 2 && node::metadataString(&base, "executor_kind") == text::trimSpace(kind) &&
            base.at("assurance_class") == json::Value(cls),
        "the metadata base does not carry the kind and class", input);
  check(json::tryEncode(json::Value(base)).has_value(), "the metadata base does not encode", input);
  if (metadata) {
    const json::Object merged = node::receiptMetadataBase(&a, {metadata, nullptr});
    for (const auto& [k, v] : *metadata) {
      check(merged.at(k) == v, "a later map did not replace the base", input);
    }
    check(merged.contains("executor_kind") && merged.contains("assurance_class"), "a base key went missing", input);
  }

  // The runtime requirements as the hub sent them come back from their wire encoding.
  if (validUtf8Strings(a.RuntimeRequirements)) {
    auto wire = json::marshal(a.RuntimeRequirements);
    check(wire.has_value(), "the runtime requirements do not encode", input);
    hub::RuntimeRequirements again;
    check(!json::unmarshal(*wire, again) && again == a.RuntimeRequirements,
          "the runtime requirements do not survive their encoding", input);
  }

  // Receipt preparation on the engine's metadata (or the base when there is none).
  const json::Object& sent = metadata ? *metadata : base;
  node::Seams seams;
  seams.ambient = talmyr::core::Ambient().withEnv(getenv);
  const node::ProofBuilder build = [flags](const node::RunnerResultInput& in) -> Result<node::ProofCarryingOutput> {
    if (flags & 2) return talmyr::core::fail(talmyr::core::Error("fuzz: no proof"));
    check(!in.OutputBytes.empty(), "the proof builder got no output bytes", in.JobID);
    check(in.FinishedAtUnixMs >= in.StartedAtUnixMs, "the proof ends before it starts", in.JobID);
    node::ProofCarryingOutput out;
    out.OutputHash = "sha256:" + talmyr::core::crypto::sha256Hex(
                                     std::string_view(reinterpret_cast<const char*>(in.OutputBytes.data()),
                                                      in.OutputBytes.size()));
    out.OutputBytes = static_cast<int64_t>(in.OutputBytes.size());
    return out;
  };
  const node::PreparedReceipt r = node::prepareReceiptForSubmission(a.JobID, a.JobPubkey, a.Units, sent, seams, build);
  if (!(flags & 1)) {
    check(&r.metadata() == &sent, "the metadata changed with the proof switch off", input);
  } else {
    const json::Object& m = r.metadata();
    check(!m.contains(node::kProofOutputBytesKey) && !m.contains(node::kProofArtifactBytesKey),
          "a private proof key was sent", input);
    auto block = m.find("v7_proof");
    check(block != m.end() && block->second.isObject() && block->second.find("proof_status") &&
              block->second.find("proof_status")->isString(),
          "the proof block is missing or has no status", input);
    for (const auto& [k, v] : sent) {
      if (k == node::kProofOutputBytesKey || k == node::kProofArtifactBytesKey || k == "v7_proof") continue;
      check(m.contains(k) && m.at(k) == v, "receipt preparation lost a metadata key", input);
    }
  }

  // The readers of single metadata values.
  for (const auto& [k, v] : sent) {
    const std::string s = node::metadataString(&sent, k);
    check(text::trimSpace(s) == s, "a metadata text is not trimmed", input);
    auto n = node::metadataInt64(&sent, k);
    if (v.kind() == json::Value::Kind::Int) check(n && *n == v.asInt(), "an integer was read wrongly", input);
    if (n && v.kind() == json::Value::Kind::Double) check(*n >= 0, "a double was read as negative", input);
  }
  (void)node::v7ProofArtifactKind(&sent);

  // Result hashes as object ids: empty, or "sha256:" and 64 lower-case hex digits, stable.
  for (std::string_view h : {std::string_view(a.JobPubkey), std::string_view(a.JobID)}) {
    const std::string id = node::v7ProofObjectIDFromResultHash(h);
    if (id.empty()) continue;
    check(id.size() == 71 && id.starts_with("sha256:") &&
              id.find_first_not_of("0123456789abcdef", 7) == std::string::npos,
          "an object id is malformed", input);
    check(node::v7ProofObjectIDFromResultHash(id) == id, "an object id is not stable", input);
    check(node::partialV7ProofMetadata(a.JobID, h, a.Units, kind, "build_failed").size() == 11,
          "the partial proof block does not have eleven keys", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talmyr::fuzz::silenceLogs();
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  auto nul = in.find('\0');
  std::string_view answer = in.substr(0, nul);
  std::string_view rest = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  auto nl = rest.find('\n');
  const std::string timeoutValue(rest.substr(0, nl));
  const std::string_view metadataText = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);

  std::optional<json::Object> metadata;
  if (auto parsed = json::parse(metadataText); parsed && parsed->kind == json::Node::Kind::Object) {
    json::Value v = json::toValue(*parsed);
    if (v.isObject()) metadata = v.asObject();
  }

  static Answering transport;
  transport.body.assign(answer);
  auto work = talmyr::fuzz::hubClient(transport).FetchWork(Context::background());
  if (work && *work) {
    check(!text::trimSpace((*work)->JobID).empty(), "an assignment without a job id", in);
    checkAssignment(**work, timeoutValue, metadata ? &*metadata : nullptr, flags, in);
  } else if (flags & 4) {
    checkAssignment(hub::WorkAssignment{}, timeoutValue, metadata ? &*metadata : nullptr, flags, in);
  }
  check(node::executorKindForAssignment(nullptr) == node::kindManagedOCI, "no assignment is not managed_oci", in);
  return 0;
}
