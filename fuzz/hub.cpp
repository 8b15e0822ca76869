// The hub client's handling of the hub's answers: the work poll (the work assignment and its
// runtime requirements), heartbeat, upload preparation, manifest presigning, agent health,
// the key challenge, attestation and the operator account calls, each answered with the
// fuzzed body through an in-memory transport.
//
// The first byte picks the call, the second the status the "hub" answers with; the rest is the
// body. Property: a call never succeeds on an answer outside 200-299.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "support.h"
#include "core/context.h"
#include "core/crypto.h"
#include "core/http.h"
#include "hub/client.h"
#include "hw/hw.h"

namespace hub = talmyr::hub;
namespace http = talmyr::core::http;
using talmyr::core::Context;
using talmyr::core::Result;
using talmyr::fuzz::check;

namespace {

class Answering final : public http::Transport {
 public:
  int status = 200;
  std::string body;
  Result<http::Response> send(const Context&, const http::Request& req) override {
    http::Response r;
    r.status = status;
    r.body = body;
    if (req.errorBodyLimit && !r.ok() && r.body.size() > *req.errorBodyLimit) {
      r.body.resize(*req.errorBodyLimit);
      r.truncated = true;
    }
    r.url = req.url;
    return r;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static Answering transport;
  static constexpr int kStatus[] = {200, 200, 200, 204, 201, 299, 300, 400, 404, 500};
  transport.status = kStatus[data[1] % 10];
  transport.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  const bool answerOK = transport.status >= 200 && transport.status < 300;
  const hub::Client& c = talmyr::fuzz::hubClient(transport);
  const Context ctx = Context::background();
  std::string_view body = transport.body;

  bool ok = false;
  switch (data[0] % 10) {
    case 0: {
      auto w = c.FetchWork(ctx);
      ok = w.has_value();
      if (w && *w) (void)talmyr::core::json::marshal(w->value().RuntimeRequirements);
      break;
    }
    case 1: ok = c.Heartbeat(ctx, 1700000000000, 12.5, 40, 0, 0, false).has_value(); break;
    case 2: ok = c.PrepareUpload(ctx, "job-1", 1024).has_value(); break;
    case 3: ok = c.PresignManifest(ctx, "jobs/job-1/manifest.json").has_value(); break;
    case 4: ok = c.ReportAgentHealth(ctx, "dep-1", 60).has_value(); break;
    case 5: ok = c.SolveChallenge(ctx).has_value(); break;
    case 6: {
      talmyr::hw::CapSet caps;
      caps.TEESupported = true;
      ok = c.Attest(ctx, caps).has_value();
      break;
    }
    case 7: ok = c.CreateConnectAccount(ctx, "a@b.test", "DE").has_value(); break;
    case 8: ok = c.ConnectOnboardingLink(ctx, "acct_1").has_value(); break;
    case 9: ok = c.ConnectStatus(ctx, "acct_1").has_value(); break;
  }
  check(answerOK || !ok, "a call succeeded on an error status", body);
  return 0;
}
