// The managed container runtime as the node's own housekeeping sees it: the start-up's
// clean-up of containers left behind by an earlier run, the recognition of a container daemon
// that is down after a failed job, and the immediate health report that tells the hub so.
// (The readiness and GPU probes themselves are in oci_probes.h.)
//
// The node names every container it starts "tlm_" followed by an identifier. The clean-up
// lists running containers whose name begins with "tlm_" (an anchored name filter) and checks
// each listed name again before it kills and removes the container, so a container that only
// contains "tlm_" in its name (say "my_tlm_db") is never touched. Nor is a container of a node
// still running on this machine: the engine names the directory mounted at its /work, and
// while that work directory is marked in use (runner/shared.h) the container is left alone.
//
// Thread-safety: nothing is kept between calls; any task may call these at any time.
#pragma once

#include <optional>
#include <string_view>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "hub/client.h"
#include "node/loops/health.h"
#include "node/loops/hooks.h"
#include "node/ociruntime/manager.h"

namespace talmyr::node {

// Time limits of the clean-up's commands.
inline constexpr core::Duration kOrphanListLimit = std::chrono::seconds(8);
inline constexpr core::Duration kOrphanInspectLimit = std::chrono::seconds(8);
inline constexpr core::Duration kOrphanKillLimit = std::chrono::seconds(30);
inline constexpr core::Duration kOrphanRemoveLimit = std::chrono::seconds(30);
// Time allowed for the immediate degraded-runtime report.
inline constexpr core::Duration kDegradedReportLimit = std::chrono::seconds(10);

// True for a container name the node gave: "tlm_" at its start (a leading "/", as some
// engines print names, is ignored).
bool isNodeContainerName(std::string_view name);

// Kills and removes the running containers of an earlier run, leaving alone those whose work
// directory is in use. Gives up silently when no container engine can be resolved or the
// listing fails; a failing look at a container's work directory counts as not in use;
// failing kills and removals are ignored.
void cleanupOrphanedContainers(const core::Context& ctx = core::Context::background(),
                               const core::Getenv& getenv = core::osGetenv);

// Whether a failed container job's error and output show that the container daemon cannot
// be reached.
bool managedOCIRuntimeUnavailableError(const std::optional<core::Error>& err, std::string_view output);

// Builds a health report (with the operator runtime's capability set, or none) and, when its
// runtime tokens say the runtime is not ready, records it and sends it at once under a
// context of its own. Nothing happens without a hub client (or a send hook).
void reportManagedOCIRuntimeDegraded(const hub::Client* client, const NativeInferenceView& native,
                                     const RuntimeManager* runtime, const HealthDeps& deps = {});

}  // namespace talmyr::node
