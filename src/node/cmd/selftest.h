// The built self-tests: `memorybench-selftest`, `tensorplane-selftest` and
// `tensorplane-provider-selftest`. Each takes the words after its name, runs its probe on
// synthetic data and prints the report (text, or JSON with -json). Exit codes and option
// syntax are those of cmd/command.h. memorybench-selftest's parser speaks (a bad option: its
// message and the usage text, 2; help: the usage text, 0); the tensor-plane commands parse
// quietly (a bad option: its message alone, 2; help: 0 and no output). Positional words are
// ignored.
//
// Reentrant. The provider self-test needs the tensor access resolver registered at start-up.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace talmyr::node {

int runMemoryBenchSelfTest(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int runTensorPlaneSelfTest(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int runTensorPlaneProviderSelfTest(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace talmyr::node
