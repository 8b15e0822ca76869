// The operator preferences file of a test: the preferences' path pointed at a scratch folder for
// the life of one object, and put back when it goes (also when an assertion ends the test).
//
// The path is the process's: one object at a time.
#pragma once

#include <string>

#include "preferences/preferences.h"
#include "support/container_fixtures.h"

namespace talmyr::nodetest {

struct ScratchPrefsFile {
  testsupport::ScratchDir dir;
  std::string path = dir.file("home/.talmyr/config.json");

  ScratchPrefsFile() {
    preferences::setOperatorConfigPathFunc([p = path]() -> core::Result<std::string> { return p; });
  }
  ~ScratchPrefsFile() { preferences::setOperatorConfigPathFunc(nullptr); }
  ScratchPrefsFile(const ScratchPrefsFile&) = delete;
  ScratchPrefsFile& operator=(const ScratchPrefsFile&) = delete;

  void write(const std::string& body) const { dir.write("home/.talmyr/config.json", body, 0600); }
};

}  // namespace talmyr::nodetest
