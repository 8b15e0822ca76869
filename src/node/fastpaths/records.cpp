#include "node/fastpaths/records.h"

namespace talmyr::node {

V7ProcessRecords& v7ProcessRecords() {
  static V7ProcessRecords records = [] {
    V7ProcessRecords r;
    // The package keeps the one process record of both model benchmark tasks; it is never freed.
    r.modelBenchmark = std::shared_ptr<modelbench::LocalStatus>(modelbench::ProcessLocalStatus(),
                                                                [](modelbench::LocalStatus*) {});
    return r;
  }();
  return records;
}

std::shared_ptr<llamacpp::BackendBenchmarkLocalStatus> currentV7BackendBenchmarkStatus(V7Operator* op,
                                                                                      const V7ProcessRecords& records) {
  if (op) {
    if (auto s = op->backendBenchmarkStatus()) return s;
  }
  return records.backendBenchmark;
}

std::shared_ptr<inferencebench::LocalStatus> currentV7BackendInferenceBenchmarkStatus(V7Operator* op,
                                                                                     const V7ProcessRecords& records) {
  if (op) {
    if (auto s = op->inferenceBenchmarkStatus()) return s;
  }
  return records.inferenceBenchmark;
}

}  // namespace talmyr::node
