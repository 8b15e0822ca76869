// The talmyr-node program.
#include <iostream>
#include <string>
#include <vector>

#include "node/app/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  talmyr::node::initProcess();
  return talmyr::node::runMain(args, std::cout, std::cerr, talmyr::core::osGetenv, talmyr::node::defaultEntryHooks());
}
