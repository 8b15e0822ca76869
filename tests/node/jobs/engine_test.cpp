/*
 * Checks how an assignment's explicit executor kind, its Kind field, its spec JSON and its image
 * decide the executor kind string, the engine chosen and the job's time-out. It also checks how
 * TLM_JOB_TIMEOUT is parsed and how it overrides that time-out. The table test runs each case
 * through executorKindForAssignment, selectExecutionEngine and jobTimeout with an empty
 * environment, so every row pins all three at once. The helpers build assignments with a fixed job
 * ID, and environments holding only the time-out variable.
 */
#include "node/jobs/engine.h"

#include <gtest/gtest.h>

#include "node/engines/registry.h"

using namespace talmyr;
using namespace talmyr::node;
using namespace std::chrono_literals;

namespace {

// Fills only the fields the kind rules are tested on; JobID is the same for every case.
hub::WorkAssignment assignment(std::string kind, std::string image, std::string spec, std::string executorKind = "") {
  hub::WorkAssignment a;
  a.JobID = "job-1";
  a.Kind = std::move(kind);
  a.Image = std::move(image);
  a.SpecJSON = std::move(spec);
  a.ExecutorKind = std::move(executorKind);
  return a;
}

core::Getenv envWith(std::string timeout) {
  return core::mapGetenv({{"TLM_JOB_TIMEOUT", std::move(timeout)}});
}

}  // namespace

// Kind, engine and time-out together: the engine is the one of the kind compared exactly, and
// the time-out follows the kind (and, for training, the assignment's own kind).
TEST(ExecutorKind, RulesEnginesAndTimeouts) {
  // Each row gives the expected kind string, the kind of the chosen engine and the time-out.
  struct Case {
    const char* name;
    hub::WorkAssignment a;
    std::string kind;
    std::string_view engine;
    core::Duration timeout;
  } cases[] = {
      {"explicit kind kept as given", assignment("", "", "", "  native_report "), "native_report", kindNativeReport,
       15min},
      {"explicit kind in capitals goes to managed OCI", assignment("", "", "", "WORK_CAPSULE"), "WORK_CAPSULE",
       kindManagedOCI, 10min},
      {"explicit kind wins over everything", assignment("agent_hosting", "streaming", R"({"task":"work_capsule"})", "x"),
       "x", kindManagedOCI, 10min},
      {"work capsule kind in capitals with blanks", assignment("  Work_Capsule ", "", ""), "work_capsule",
       kindWorkCapsule, 10min},
      {"certified change spec, whatever the kind", assignment("training", "", R"({"work_type":"certified_change"})"),
       "work_capsule", kindWorkCapsule, 4h},
      {"work capsule task is case-sensitive", assignment("", "", R"({"task":"Work_Capsule"})"), "managed_oci",
       kindManagedOCI, 10min},
      {"agent hosting kind", assignment("AGENT_HOSTING", "", ""), "agent_hosting", kindAgentHosting, 720h},
      {"agent hosting spec task", assignment("", "", R"({"task":"agent_hosting"})"), "agent_hosting",
       kindAgentHosting, 720h},
      {"agent hosting spec task in capitals", assignment("", "", R"({"task":"Agent_Hosting"})"), "managed_oci",
       kindManagedOCI, 10min},
      {"runtime task before the image", assignment("", "streaming", R"({"runtime_task":"flux"})"), "talmyr_runtime",
       kindTalmyrRuntime, 2h},
      {"runtime executor kind in the spec", assignment("", "", R"({"EXECUTOR_KIND":" Talmyr_Runtime "})"),
       "talmyr_runtime", kindTalmyrRuntime, 2h},
      {"blank runtime task", assignment("", "", R"({"runtime_task":"  "})"), "managed_oci", kindManagedOCI, 10min},
      {"image streaming with a capital", assignment("", "Streaming", ""), "native_streaming", kindNativeStreaming,
       30min},
      {"image native_report with blanks", assignment("", " native_report ", ""), "native_report", kindNativeReport,
       15min},
      {"image talmyr-runtime", assignment("", "TALMYR-RUNTIME", ""), "talmyr_runtime", kindTalmyrRuntime, 2h},
      {"image talmyr_runtime", assignment("", "talmyr_runtime", ""), "talmyr_runtime", kindTalmyrRuntime, 2h},
      {"container image", assignment("batch", "docker.io/library/alpine", ""), "managed_oci", kindManagedOCI, 10min},
      {"training with the runtime kind gets 4 h", assignment("training", "", "", "talmyr_runtime"), "talmyr_runtime",
       kindTalmyrRuntime, 4h},
      {"Training with a capital gets the runtime's 2 h", assignment("Training", "", "", "talmyr_runtime"),
       "talmyr_runtime", kindTalmyrRuntime, 2h},
      {"agent hosting wins over training", assignment("training", "", "", "agent_hosting"), "agent_hosting",
       kindAgentHosting, 720h},
      // A spec that does not decode matches no spec rule; a wrong type is a decoding error.
      {"task of the wrong type", assignment("", "", R"({"task":5,"runtime_task":"x"})"), "talmyr_runtime",
       kindTalmyrRuntime, 2h},
      {"work_type of the wrong type", assignment("", "", R"({"task":"work_capsule","work_type":1})"), "managed_oci",
       kindManagedOCI, 10min},
      {"spec null", assignment("", "", "null"), "managed_oci", kindManagedOCI, 10min},
      {"spec array", assignment("", "", R"(["work_capsule"])"), "managed_oci", kindManagedOCI, 10min},
      {"spec not JSON", assignment("", "", "{task: work_capsule}"), "managed_oci", kindManagedOCI, 10min},
  };
  // An explicit kind is trimmed but keeps its case, and one that names no known engine falls to
  // managed OCI. A work capsule Kind is trimmed and lowercased, while spec task values are
  // case-sensitive. A runtime task beats the image. The image is trimmed, compared
  // case-insensitively and accepts talmyr-runtime. Only a Kind of exactly training lifts the
  // runtime's 2 h to 4 h. A spec that is null, an array or not JSON ends at managed OCI with 10
  // min.
  const core::Getenv noEnv = core::mapGetenv({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(executorKindForAssignment(&c.a), c.kind);
    EXPECT_EQ(selectExecutionEngine(c.a).Kind(), c.engine);
    EXPECT_EQ(jobTimeout(c.a, c.kind, noEnv), c.timeout);
  }
  // A null assignment falls back to managed_oci.
  EXPECT_EQ(executorKindForAssignment(nullptr), "managed_oci");
}

TEST(ExecutorKind, SpecDecodingIsCaseInsensitiveOnKeysOnly) {
  // Key names match in any case, but values must match exactly: a leading blank in the value, the
  // hyphen form, a null runtime_task and an empty spec all fail.
  EXPECT_TRUE(isWorkCapsuleTask(R"({"Task":"work_capsule"})"));
  EXPECT_TRUE(isWorkCapsuleTask(R"({"WORK_TYPE":"certified_change","other":[1,{}]})"));
  EXPECT_FALSE(isWorkCapsuleTask(R"({"task":" work_capsule"})"));
  EXPECT_FALSE(isWorkCapsuleTask(""));
  EXPECT_TRUE(isTalmyrRuntimeTask(R"({"executor_kind":"talmyr_runtime"})"));
  EXPECT_FALSE(isTalmyrRuntimeTask(R"({"executor_kind":"talmyr-runtime"})"));
  EXPECT_FALSE(isTalmyrRuntimeTask(R"({"runtime_task":null})"));
}

TEST(JobTimeout, OverrideFromEnvironment) {
  // Durations accept unit suffixes, combined units, fractions, a leading plus, surrounding blanks
  // and both micro signs. Zero, negative, unitless, empty and non-duration text give no override.
  struct Case {
    const char* value;
    std::optional<core::Duration> want;
  } cases[] = {
      {"45s", 45s},
      {" 90m ", 90min},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"250ms", 250ms},
      {"10us", 10us},
      {"10\u00b5s", 10us},  // micro sign
      {"10\u03bcs", 10us},  // Greek mu
      {"+2m", 2min},
      {"0", std::nullopt},
      {"0s", std::nullopt},
      {"-5m", std::nullopt},
      {"soon", std::nullopt},
      {"10", std::nullopt},  // no unit
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(jobTimeoutOverride(envWith(c.value)), c.want);
  }
  // The override replaces every kind's time-out, hosted agents included.
  auto hosted = assignment("", "", "", "agent_hosting");
  // The override applies even to hosted agents, and an invalid value leaves their usual 720 h in
  // place.
  EXPECT_EQ(jobTimeout(hosted, "agent_hosting", envWith("45s")), 45s);
  EXPECT_EQ(jobTimeout(hosted, "agent_hosting", envWith("-5m")), 720h);
}
