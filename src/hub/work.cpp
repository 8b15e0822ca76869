// The work poll and receipts.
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

// The poll answer: has_work (absent, null or a flag) and the assignment's wire keys.
struct workResponse {
  std::optional<bool> has_work;
  WorkAssignment work;

  static void fromJson(const json::Node& n, workResponse& out, json::DecodeState& st) {
    auto& a = out.work;
    json::decodeObject(n,
                       {{"has_work", &out.has_work},
                        {"job_id", &a.JobID},
                        {"job_pubkey", &a.JobPubkey},
                        {"kind", &a.Kind},
                        {"payload_url", &a.PayloadURL},
                        {"price_per_unit", &a.PricePerUnit},
                        {"units", &a.Units},
                        {"image", &a.Image},
                        {"spec_json", &a.SpecJSON},
                        {"executor_kind", &a.ExecutorKind},
                        {"assurance_class", &a.AssuranceClass},
                        {"runtime_requirements", &a.RuntimeRequirements}},
                       st);
  }
};

}  // namespace

Result<std::optional<WorkAssignment>> Client::FetchWork(const core::Context& ctx) const {
  const std::string ts = std::to_string(nowMs());
  auto sig = sign({"work", pubHex_, ts});
  if (!sig) return fail(sig.error());

  http::Request req;
  req.method = "GET";
  req.url = AbsoluteURL("/api/v1/node/work") + "?long_poll=1&pubkey=" + text::queryEscape(pubHex_);
  req.headers = {{"Accept", "application/json"},
                 {"User-Agent", userAgent_},
                 {"X-Node-Timestamp", ts},
                 {"X-Node-Signature", crypto::hexEncode(*sig)}};
  req.timeout = WorkPollTimeout;
  req.errorBodyLimit = ErrorBodyLimit;
  req.bodyLimit = WorkAnswerLimit;
  auto resp = http_->send(ctx, req);
  if (!resp) return fail(resp.error());
  if (resp->status == 204) return std::optional<WorkAssignment>();
  if (!resp->ok()) {
    return fail(Error(fmt::format("GET {}: {} {}", req.url, resp->status, text::trimSpace(resp->body))));
  }
  if (resp->truncated) return fail(detail::answerTooLarge(req.method, req.url, WorkAnswerLimit));

  workResponse answer;
  if (auto err = json::decodeFirst(resp->body, answer, "workResponse")) return fail(*err);
  const bool blankJob = text::trimSpace(answer.work.JobID).empty();
  if (answer.has_work.has_value()) {
    if (!*answer.has_work) return std::optional<WorkAssignment>();
    if (blankJob) return fail(Error("work assignment missing job_id"));
  } else if (blankJob) {
    return std::optional<WorkAssignment>();
  }
  return std::optional<WorkAssignment>(std::move(answer.work));
}

Result<void> Client::SubmitReceipt(const core::Context& ctx, std::string_view jobID, std::string_view resultHashHex,
                                   std::uint64_t meteringUnits, const json::Object& metadata) const {
  const std::string job(text::trimSpace(jobID));
  if (job.empty()) return fail(Error("job_id required"));
  const std::string hash(text::trimSpace(resultHashHex));
  if (hash.empty()) return fail(Error("result_hash_hex required"));
  const std::uint64_t units = meteringUnits == 0 ? 1 : meteringUnits;

  auto sig = sign({"receipt", job, pubHex_, hash, std::to_string(units)});
  if (!sig) return fail(sig.error());
  return postWithHeaders(ctx, "/api/v1/node/receipt", detail::body([&](json::Writer& w) {
                           w.field("job_id", job);
                           w.field("public_key_hex", pubHex_);
                           w.field("result_hash_hex", hash);
                           w.field("metering_units", units);
                           w.key("signature").bytes(*sig);
                           w.fieldOmitEmpty("metadata", metadata);
                         }));
}

}  // namespace talmyr::hub
