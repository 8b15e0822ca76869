/*
 * Reads the options, then the node's public key as hex from the path in TLM_KEY_PATH, and prints
 * it whole or cut to its first N characters.
 */
#include "node/cmd/identity.h"

#include <optional>

#include "core/text.h"
#include "node/cmd/command.h"
#include "nodekey/nodekey.h"

namespace talmyr::node {

namespace text = core::text;

namespace {

constexpr std::string_view kIdentityUsage = "Usage: talmyr-node identity [--short [N]]\n";
constexpr int kShortDefault = 16;

// A decimal integer of at least 1.
std::optional<int64_t> positiveCount(std::string_view s) {
  auto v = text::parseInt(s, 0);
  if (!v || *v < 1) return std::nullopt;
  return *v;
}

}  // namespace

int runIdentity(std::span<const std::string> args, const core::Getenv& getenv, std::ostream& out, std::ostream& err) {
  std::optional<int64_t> limit;
  // Every word must be --short, and a following count of at least 1 is taken as N. "--short 8"
  // gives 8, while "--short 0" leaves "0" as the next word, which then fails as a usage error.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = text::trimSpace(args[i]);
    if (arg != "--short") return Command::usage(err, kIdentityUsage);
    limit = kShortDefault;
    if (i + 1 < args.size()) {
      if (auto n = positiveCount(text::trimSpace(args[i + 1]))) {
        limit = n;
        ++i;
      }
    }
  }

  auto key = nodekey::PublicKeyHex(core::envTrimmed(getenv, "TLM_KEY_PATH"), getenv);
  if (!key) {
    err << "Error: failed to load node identity: " << key.error().text() << "\n";
    return 1;
  }
  std::string_view shown = *key;
  // A limit at or above the key's length prints the whole key.
  if (limit && *limit < static_cast<int64_t>(shown.size())) shown = shown.substr(0, static_cast<std::size_t>(*limit));
  return Command::done(out, shown);
}

}  // namespace talmyr::node
