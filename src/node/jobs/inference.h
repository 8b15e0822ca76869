// The always-on native inference supervisor as the rest of the node sees it: given hub
// credentials, started in a task of its own, stopped on the way out; it switches the served
// model for the jobs and benchmarks that need one and runs the native chat and embedding jobs
// of the streaming engine on its server.
//
// Implementations are thread-safe: Healthy and ModelName are read from the loops and the
// dispatcher while Start runs on its own task; a job's switch may run beside an operator's.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace talmyr::hub {
class Client;
}

namespace talmyr::node {

class InferenceManager {
 public:
  virtual ~InferenceManager() = default;
  // Stores the hub's base address and a source of fresh node auth tokens for downloads of
  // the hub's own model files.
  virtual void SetHubAuth(std::string baseURL, std::function<std::string()> tokenSource) = 0;
  // Prepares and then supervises the local inference server until ctx ends; returns the
  // preparation's error, or the context's error once it has ended.
  virtual std::optional<core::Error> Start(const core::Context& ctx) = 0;
  // Ends the supervision and marks the manager unhealthy; safe when Start never ran.
  virtual void Stop() = 0;
  virtual bool Healthy() const = 0;
  virtual std::string ModelName() const = 0;

  // The server's base address, "http://127.0.0.1:<port>".
  virtual std::string ServerURL() const = 0;
  // Makes a catalog model the served one and waits under ctx for a healthy server of it.
  virtual core::Result<void> EnsureModel(const core::Context& ctx, std::string_view key) = 0;
  // The same for a model file at a URL named by a job.
  virtual core::Result<void> EnsureCustomModel(const core::Context& ctx, std::string_view name,
                                               std::string_view modelURL) = 0;

  // The native jobs, each submitting its own receipt under receiptCtx: a streamed chat whose
  // events reach the hub's stream as they arrive, and one embedding.
  virtual core::Result<void> RunStreamingJob(const core::Context& ctx, const core::Context& receiptCtx,
                                             const hub::Client& client, std::string_view jobID,
                                             std::string_view specJSON) = 0;
  virtual core::Result<void> RunEmbeddingJob(const core::Context& ctx, const core::Context& receiptCtx,
                                             const hub::Client& client, std::string_view jobID,
                                             std::string_view specJSON) = 0;
};

}  // namespace talmyr::node
