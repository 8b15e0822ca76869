/*
 * Holds the single process-wide SharedState, created on first call.
 */
#include "node/loops/shared_state.h"

namespace talmyr::node {

SharedState& sharedState() {
  static SharedState state;
  return state;
}

}  // namespace talmyr::node
