// talmyr-devhub: a hub on 127.0.0.1 for running talmyr-node on a development machine.
//
//   talmyr-devhub [--work FILE]... [--out DIR] [--url-file FILE] [--long-poll SECONDS]
//
// Prints its base address, answers the node (registration, challenge, heartbeat, health,
// work polls from the queue in the FILEs, in order, receipts, uploads, chat streams) and
// writes what the node sends into DIR until interrupted.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "devhub/devhub.h"
#include "platform/signals.h"

using namespace talmyr;

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> workFiles;
  std::string out = "devhub-out", urlFile;
  int longPoll = 20;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "talmyr-devhub: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--work") {
      workFiles.push_back(next());
    } else if (a == "--out") {
      out = next();
    } else if (a == "--url-file") {
      urlFile = next();
    } else if (a == "--long-poll") {
      longPoll = std::stoi(next());
    } else {
      std::cerr << "usage: talmyr-devhub [--work FILE]... [--out DIR] [--url-file FILE] [--long-poll SECONDS]\n";
      return 2;
    }
  }

  auto queue = devhub::readWorkFiles(workFiles);
  if (!queue) {
    std::cerr << "talmyr-devhub: " << queue.error().text() << "\n";
    return 1;
  }
  devhub::Recorder recorder(out, std::cerr);
  if (auto r = recorder.open(); !r) {
    std::cerr << "talmyr-devhub: " << r.error().text() << "\n";
    return 1;
  }

  auto signals = platform::notifyContext(core::Context::background());
  if (!signals) {
    std::cerr << "talmyr-devhub: " << signals.error().text() << "\n";
    return 1;
  }

  testsupport::FakeHub hub;
  hub.setLongPollWait(std::chrono::seconds(longPoll));
  devhub::WorkQueue work(std::move(*queue));
  auto due = work.release({});
  for (auto& a : due) hub.queueWork(a);
  if (auto r = hub.start(); !r) {
    std::cerr << "talmyr-devhub: " << r.error().text() << "\n";
    return 1;
  }
  std::cout << "devhub listening on " << hub.baseUrl() << " (" << due.size() << " queued assignments, ";
  if (work.pending() > 0) std::cout << work.pending() << " more once the node reports ready, ";
  std::cout << "output in " << out << ")" << std::endl;
  if (!urlFile.empty()) {
    std::string tmp = urlFile + ".tmp";
    std::ofstream(tmp) << hub.baseUrl() << "\n";
    std::filesystem::rename(tmp, urlFile);
  }

  const auto& ctx = signals->context();
  while (!ctx.done()) {
    if (!hub.waitFor([&](const std::vector<testsupport::HubRequest>& rs) { return recorder.anyReady(rs); },
                     std::chrono::milliseconds(250))) {
      continue;
    }
    const auto requests = hub.requests();
    recorder.handleReady(requests);
    for (auto& a : work.release(requests)) hub.queueWork(std::move(a));
  }
  hub.stop();
  signals->release();
  std::cout << "devhub stopped" << std::endl;
  return 0;
}
