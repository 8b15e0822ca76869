/*
 * Resolves the public-AI opt-in from the operator hooks.
 */
#include "node/loops/hooks.h"

namespace talmyr::node {

bool publicAIOptInEnabled(const OperatorHooks& hooks) {
  if (hooks.publicAIOptIn) {
    // A nullopt answer falls through to the start-up's resolution.
    if (auto current = hooks.publicAIOptIn()) return *current;
  }
  if (!hooks.initialPublicAIOptIn) return false;
  auto initial = hooks.initialPublicAIOptIn();
  return initial ? *initial : false;
}

}  // namespace talmyr::node
