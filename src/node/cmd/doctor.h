// The `doctor` subcommand: the operator's first check of a machine. Runs the onboarding
// checks once with the node's version, the hub address, the data folder and the device type,
// prints their report and a line feed, and fails when any check is a hard error. It contacts
// no hub and starts nothing.
//
// Usage: talmyr-node doctor [-hub URL] [-data-dir DIR] [-type gpu|cpu|mobile|iot]
// -hub defaults to TLM_HUB_URL (trimmed), else the hub's default address; -data-dir to
// TLM_DATA_DIR (trimmed). Positional words are ignored. Exit codes: 0 no hard error (warnings
// allowed), 1 at least one hard error, 2 a bad option (the parser's message and the flag
// list on err; a help request prints the list and gives 0).
//
// The platform named is this build's (platform::osName / archName). The checks themselves are
// handed in by the program's composition; without them the command says it is not available.
// Safe to call from any thread.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/env.h"

namespace talmyr::node {

// What the checks are run with.
struct DoctorOptions {
  std::string agentVersion;
  std::string hubURL;
  std::string dataDir;
  std::string deviceType;
  std::string os;
  std::string arch;
  core::Getenv getenv;
};

// The report's text (no final line feed) and how many checks are hard errors.
struct DoctorReport {
  std::string text;
  int hardErrors = 0;
};

using OnboardingChecks = std::function<DoctorReport(const DoctorOptions&)>;

int runDoctor(const std::vector<std::string>& args, const core::Getenv& getenv, std::ostream& out, std::ostream& err,
              const OnboardingChecks& checks);

}  // namespace talmyr::node
