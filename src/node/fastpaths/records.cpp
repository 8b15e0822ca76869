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

namespace {

// The operator runtime's record when there is one, else the process's.
template <class T>
std::shared_ptr<T> operatorOr(V7Operator* op, std::shared_ptr<T> (V7Operator::*getter)(),
                              const std::shared_ptr<T>& process) {
  if (op) {
    if (auto s = (op->*getter)()) return s;
  }
  return process;
}

}  // namespace

std::shared_ptr<llamacpp::BackendBenchmarkLocalStatus> currentV7BackendBenchmarkStatus(V7Operator* op,
                                                                                      const V7ProcessRecords& records) {
  return operatorOr(op, &V7Operator::backendBenchmarkStatus, records.backendBenchmark);
}

std::shared_ptr<inferencebench::LocalStatus> currentV7BackendInferenceBenchmarkStatus(V7Operator* op,
                                                                                     const V7ProcessRecords& records) {
  return operatorOr(op, &V7Operator::inferenceBenchmarkStatus, records.inferenceBenchmark);
}

std::shared_ptr<dashboardinference::LocalStatus> currentV7DashboardInferenceStatus(V7Operator* op,
                                                                                  const V7ProcessRecords& records) {
  return operatorOr(op, &V7Operator::dashboardInferenceStatus, records.dashboardInference);
}

std::shared_ptr<modelwarm::LocalStatus> currentV7ModelWarmStatus(V7Operator* op, const V7ProcessRecords& records) {
  return operatorOr(op, &V7Operator::modelWarmStatus, records.modelWarm);
}

std::shared_ptr<modelprepare::LocalStatus> currentV7ModelPrepareStatus(V7Operator* op, const V7ProcessRecords& records) {
  return operatorOr(op, &V7Operator::modelPrepareStatus, records.modelPrepare);
}

}  // namespace talmyr::node
