// The native report engine on a job spec from the hub: the spec is read, the report built and
// written as canonical JSON, as the engine does for a job.
//
// Properties: the report text is valid JSON whatever the spec held, and building it twice
// from the same spec gives the same text (the result hash depends on it).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "core/json.h"
#include "node/engines/report.h"

namespace node = talmyr::node;
using talmyr::fuzz::check;

namespace {

std::string reportText(std::string_view spec) {
  auto parsed = node::parseNativeReportInput(spec);
  auto report = node::buildNativeInspectionReport("job-1", parsed.inputDigest,
                                                  talmyr::core::WallTime(std::chrono::seconds(1700000000)),
                                                  parsed.input);
  auto text = node::encodeNativeInspectionReport(report);
  check(text.has_value(), "the report does not encode", spec);
  (void)node::nativeReportReceiptKeys(report, parsed.input.Task, *text, 12);
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view spec(reinterpret_cast<const char*>(data), size);
  std::string text = reportText(spec);
  check(talmyr::core::json::parse(text).has_value(), "the report is not valid JSON", spec);
  check(reportText(spec) == text, "the same spec gave two reports", spec);

  (void)node::truncateSentence(spec, static_cast<int>(size % 64));
  (void)node::nonEmptyLines(spec);
  (void)node::normalizeNativeReportTask(spec);
  return 0;
}
