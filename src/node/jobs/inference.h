// The always-on native inference supervisor as the rest of the node sees it: given hub
// credentials, started in a task of its own, stopped on the way out.
//
// Implementations are thread-safe: Healthy and ModelName are read from the loops and the
// dispatcher while Start runs on its own task.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"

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
};

}  // namespace talmyr::node
