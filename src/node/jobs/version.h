// The program's version string, fixed when the program is built.
#pragma once

#include <string_view>

namespace talmyr::node {

inline constexpr std::string_view agentVersion = "v1.2.101";

}  // namespace talmyr::node
