// What a folder holds, as tests compare it: the names of its entries (files, folders, links;
// not "." and ".."), sorted.
//
// Reads the folder once; a folder that cannot be read throws std::filesystem::filesystem_error,
// which fails the calling test. Safe from any thread.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace talmyr::testsupport {

inline std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace talmyr::testsupport
