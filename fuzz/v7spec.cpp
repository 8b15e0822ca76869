// The v7 tasks' spec decoders: task recognition, the identity peek and the lenient decoding
// with validation of the tensor-plane and memory benchmarks, and the text cleaner their
// receipts and status records use.
//
// Properties: a spec that decodes is one its task recognises; its canonical form decodes to
// the same spec; the cleaner's output has no line breaks and keeps within its limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "core/json.h"
#include "v7/memorybench/benchmark.h"
#include "v7/memorybench/status.h"
#include "v7/task/task.h"
#include "v7/tensorplane/benchmark_spec.h"
#include "v7/tensorplane/dtype.h"

namespace json = talmyr::core::json;
namespace tp = talmyr::tensorplane;
namespace mb = talmyr::memorybench;
using talmyr::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view spec(reinterpret_cast<const char*>(data), size);

  (void)tp::BenchmarkAssignmentIdentityFromJSON(spec);
  bool tpTask = tp::IsBenchmarkSpecJSON(spec);
  if (auto s = tp::DecodeBenchmarkSpec(spec)) {
    check(tpTask, "a tensor-plane spec decoded that its task does not recognise", spec);
    check(!tp::ValidateBenchmarkSpec(*s), "a decoded tensor-plane spec does not validate", spec);
    auto text = json::marshal(*s);
    check(text.has_value(), "a decoded tensor-plane spec does not encode", spec);
    auto again = tp::DecodeBenchmarkSpec(*text);
    check(again && *again == *s, "a tensor-plane spec's canonical form decodes differently", spec);
  }

  (void)mb::BenchmarkAssignmentIdentityFromJSON(spec);
  bool mbTask = mb::IsBenchmarkSpecJSON(spec);
  if (auto s = mb::DecodeBenchmarkSpec(spec)) {
    check(mbTask, "a memory benchmark spec decoded that its task does not recognise", spec);
    auto text = json::marshal(*s);
    check(text.has_value(), "a decoded memory benchmark spec does not encode", spec);
    auto again = mb::DecodeBenchmarkSpec(*text);
    check(again.has_value(), "a memory benchmark spec's canonical form does not decode", spec);
    auto twice = json::marshal(*again);
    check(twice && *twice == *text, "a memory benchmark spec's canonical form decodes differently", spec);
  }

  (void)talmyr::v7::SpecNamesTask(spec, "v7_tensorplane_benchmark");
  (void)tp::NormalizeTensorDType(spec);
  (void)tp::ValidateTensorDType(spec);
  size_t limit = size % 48;
  std::string clean = talmyr::v7::CleanText(spec, limit);
  check(limit == 0 || clean.size() <= limit, "CleanText went past its limit", spec);
  check(clean.find_first_of("\r\n") == std::string::npos, "CleanText kept a line break", spec);
  (void)mb::cleanLocalStatusText(spec, limit);
  return 0;
}
