/*
 * Sends one request to a throwaway loopback server, stopping it and joining its listener thread
 * before returning.
 */
#include "support/fakellama/warmup.h"

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace talmyr::testsupport::fakellama {

void warmUpHttplib() {
  static std::once_flag once;
  std::call_once(once, [] {
    httplib::Server svr;
    svr.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    int port = svr.bind_to_any_port("127.0.0.1");
    // If binding fails, the warm-up is skipped, and call_once still marks it done.
    if (port <= 0) return;
    std::thread listener([&] { svr.listen_after_bind(); });
    // Polls for up to about 5 s (5000 × 1 ms), then sends the request whether or not the server is
    // running.
    for (int i = 0; !svr.is_running() && i < 5000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      httplib::Client client("127.0.0.1", port);
      client.Get("/");
    }
    // stop() ends listen_after_bind, so join() returns.
    svr.stop();
    listener.join();
  });
}

}  // namespace talmyr::testsupport::fakellama
