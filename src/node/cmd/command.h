// What the subcommands share: the flag set (with the "json" switch most of them have), the
// exit codes and the usage line.
//
// Exit codes: 0 done (also after a help request, whose usage text goes to err), 1 the command
// failed (its error and a line feed on err), 2 a bad option (the parser's message and the
// usage text on err). Options follow core::flags (the conventions of Go's flag package).
//
// A Command belongs to one call of one subcommand; not shared between threads.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/flags.h"

namespace talmyr::node {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

class Command {
 public:
  // name: the subcommand as the usage text names it ("Usage of <name>:").
  explicit Command(std::string name) : flags_(std::move(name)) {}

  core::flags::FlagSet& flags() { return flags_; }
  // Registers "json" ("Print JSON output"); json() answers it after parse.
  void withJson() { flags_.boolFlag("json", &json_, "Print JSON output"); }
  bool json() const { return json_; }

  // Parses the words after the subcommand's name: nullopt to go on, else the exit code (0
  // after help, 2 after a bad option). repeatError writes the parser's message once more
  // after the usage text, as some commands have always done.
  std::optional<int> parse(const std::vector<std::string>& args, std::ostream& err, bool repeatError = false) const;

  // The error's text and a line feed on err; kExitFailed.
  static int failed(std::ostream& err, const core::Error& e);
  // The usage line on err; kExitFailed (the hand-parsed commands answer a bad call with 1).
  static int usage(std::ostream& err, std::string_view line);
  // The report and a line feed on out; kExitOK.
  static int done(std::ostream& out, std::string_view report);

 private:
  core::flags::FlagSet flags_;
  bool json_ = false;
};

}  // namespace talmyr::node
