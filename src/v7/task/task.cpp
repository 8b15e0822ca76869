#include "v7/task/task.h"

#include "core/text.h"

namespace talmyr::v7 {

namespace text = core::text;

bool SwitchEnabled(const core::Getenv& lookup, std::string_view variable) {
  if (!lookup) return false;
  return core::switchExactlyOne(core::envTrimmed(lookup, variable));
}

bool SpecNamesTask(std::string_view specJson, std::string_view taskName) {
  auto node = core::json::parse(text::trimSpace(specJson));
  if (!node || node->kind != core::json::Node::Kind::Object) return false;
  std::string task;
  if (core::json::decodeObject(*node, "", {{"task", &task}})) return false;
  return text::trimSpace(task) == taskName;
}

std::string CleanText(std::string_view s, size_t limit) {
  // Line breaks are white space to fields(), so they become single spaces like any other run.
  std::string out;
  for (const auto& word : text::fields(s)) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  if (limit > 0 && out.size() > limit) out.resize(limit);
  return out;
}

void RejectionRecord::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("task", Task);
  w.field("job_id", JobID);
  w.field("proof_status", ProofStatus);
  w.field("error", Error);
  w.endObject();
}

TaskReceipt BuildRejectionReceipt(std::string_view taskName, std::string_view jobId, std::string_view defaultJobId,
                                  std::string_view errorText, std::string_view proofStatus) {
  TaskReceipt r;
  r.JobID = jobId.empty() ? std::string(defaultJobId) : std::string(jobId);
  RejectionRecord rec{std::string(taskName), r.JobID, std::string(proofStatus), std::string(errorText)};
  // Only strings: the encoding cannot fail.
  r.ResultHashHex = core::crypto::sha256Hex(core::json::marshal(rec).value_or(std::string()));
  r.MeteringUnits = 0;
  core::json::Object task;
  task.emplace("proof_status", std::string(proofStatus));
  task.emplace("error", std::string(errorText));
  r.Metadata.emplace(std::string(taskName), std::move(task));
  return r;
}

}  // namespace talmyr::v7
