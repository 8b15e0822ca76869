// Where the v7 protocol layer plugs into job dispatch and receipt preparation.
//
// v7FastPaths lists the eight v7 task paths in the order the dispatcher offers an assignment
// to them, each with its failure and completion log messages. A path's function is empty
// until the v7 layer supplies it (an empty path is skipped); tests put fakes in a list of
// their own. A path answers whether it handled the assignment; one that handled it has
// submitted its receipt (or rejection receipt) itself and the job ends there.
//
// BuildProofCarryingOutput turns a job's output bytes into the proof-carrying output that
// receipt preparation puts under "v7_proof"; until the v7 layer supplies it, it fails with
// errProofBuilderUnavailable (and the receipt carries the partial block).
//
// Everything here is immutable after construction; the functions may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "hub/client.h"
#include "node/engine.h"

namespace talmyr::node {

// ---- Fast paths --------------------------------------------------------------------------

struct FastPathArgs {
  const core::Context& ctx;  // the job's context, with its time-out
  const hub::Client* client;
  const hub::WorkAssignment& assignment;
  std::shared_ptr<node::runtimeManager> runtimeManager;
  bool gpuDetected = false;
  std::shared_ptr<InferenceManager> infMgr;  // the model benchmark path uses it
  // Receipts go out under this context (node shutdown ends it, the job's time-out does not).
  core::Context receiptCtx;
  Seams seams;
};

struct FastPathResult {
  bool handled = false;
  std::optional<runnerResultSnapshot> snapshot;
  std::optional<core::Error> err;
};

using FastPathFunc = std::function<FastPathResult(const FastPathArgs&)>;

struct FastPath {
  std::string_view name;
  std::string_view failureMessage;     // logged at warn when a handled path returns an error
  std::string_view completionMessage;  // logged at info when it returns a snapshot
  FastPathFunc run;                    // empty: not available, skipped
};

// The eight paths in dispatch order: memory benchmark, tensor-plane benchmark, model warm,
// llama.cpp backend benchmark, dashboard inference, backend inference benchmark, model
// benchmark, model prepare.
const std::vector<FastPath>& v7FastPaths();

// ---- Proof-carrying output ---------------------------------------------------------------

struct RunnerResultInput {
  std::string JobID;
  std::string AssignmentID;
  std::string NodeID;
  std::string RunnerKind;
  std::string AgentVersion;
  std::string ModelID;
  std::string ModelRevision;
  std::string QuantizationID;
  std::vector<uint8_t> OutputBytes;
  int64_t MeteringUnits = 0;
  std::string ArtifactKind;
  int64_t StartedAtUnixMs = 0;
  int64_t FinishedAtUnixMs = 0;
};

struct ProofCarryingOutput {
  core::json::Value ArtifactManifest;
  core::json::Value EvidencePayload;
  std::string OutputHash;  // content object id of the output bytes
  int64_t OutputBytes = 0;
  std::string ArtifactObjectID;
  std::vector<std::string> ReferencedObjectIDs;
};

inline const core::Error errProofBuilderUnavailable{"proof-carrying output builder is not available"};

using ProofBuilder = std::function<core::Result<ProofCarryingOutput>(const RunnerResultInput&)>;

core::Result<ProofCarryingOutput> BuildProofCarryingOutput(const RunnerResultInput& input);

}  // namespace talmyr::node
