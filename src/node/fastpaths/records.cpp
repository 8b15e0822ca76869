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

}  // namespace talmyr::node
