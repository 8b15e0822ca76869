#include "node/cmd/claim.h"

#include <chrono>

#include "core/context.h"
#include "core/text.h"
#include "hub/client.h"
#include "node/cmd/command.h"
#include "node/jobs/version.h"
#include "nodekey/nodekey.h"

namespace talmyr::node {

namespace text = core::text;

namespace {

constexpr auto kClaimTimeout = std::chrono::seconds(15);

}  // namespace

int runClaim(std::span<const std::string> args, const core::Getenv& getenv, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    return Command::usage(err,
                          "Usage: talmyr-node claim <CODE>\n"
                          "  Get a claim code from your Talmyr dashboard \u2192 Operator tab \u2192 Link a Node\n");
  }
  const std::string code(text::trimSpace(text::toUpper(args[0])));
  if (code.empty()) {
    err << "Error: claim code cannot be empty\n";
    return 1;
  }

  std::string hubURL = core::envTrimmed(getenv, "TLM_HUB_URL");
  if (hubURL.empty()) hubURL = std::string(hub::DefaultBaseURL);

  auto keys = nodekey::LoadOrCreate(core::envTrimmed(getenv, "TLM_KEY_PATH"), getenv);
  if (!keys) {
    err << "Error: failed to load node key: " << keys.error().text() << "\n";
    return 1;
  }
  const hub::Client client = hub::New(hubURL, keys->publicKey, keys->privateKey,
                                      {hub::WithUserAgent("talmyr-node/" + std::string(agentVersion))});

  auto [ctx, cancel] = core::withTimeout(core::Context::background(), kClaimTimeout);
  core::CancelGuard release(cancel);
  out << "Linking node to account with code " << code << "...\n";
  out.flush();
  if (auto redeemed = client.RedeemClaimCode(ctx, code); !redeemed) {
    err << "Error: " << redeemed.error().text() << "\n";
    return 1;
  }
  return Command::done(out, "Node linked successfully!");
}

}  // namespace talmyr::node
