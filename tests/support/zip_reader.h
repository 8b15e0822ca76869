// Reads the entries of a zip archive held in memory (for tests of the bundles the node
// uploads): entry name -> content. A damaged archive gives the entries read before the damage.
//
// Thread-safety: a pure function.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace talmyr::testsupport {

std::map<std::string, std::string> unzipEntries(std::string_view zipBytes);

}  // namespace talmyr::testsupport
