// What only the tests of the jobs folder use. Not part of the folder's interface.
//
// Thread-safe.
#pragma once

#include <cstdint>

namespace talmyr::node::internal {

// How many times decodeJobSpec has parsed a spec in this process.
std::uint64_t jobSpecDecodes();

}  // namespace talmyr::node::internal
