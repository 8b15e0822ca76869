// The talmyr-node program.
#include <iostream>
#include <string>
#include <vector>

#include "node/app/cli.h"
#include "platform/memstats.h"

int main(int argc, char** argv) {
  // Before any thread: large request buffers go back to the system once freed.
  talmyr::platform::ReturnFreedMemoryToSystem(talmyr::core::osGetenv);
  std::vector<std::string> args(argv, argv + argc);
  talmyr::node::initProcess();
  return talmyr::node::runMain(args, std::cout, std::cerr, talmyr::core::osGetenv, talmyr::node::defaultEntryHooks());
}
