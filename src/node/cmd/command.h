// What the subcommands share: the flag set (with the "json" switch most of them have), the
// exit codes and the usage line.
//
// Exit codes: 0 done, 1 the command failed (its error and a line feed on err), 2 a bad option.
// Options follow core::flags (the conventions of Go's flag package). Two ways to parse:
//   parse        the parser speaks: a bad option gives its message and the usage text on
//                err and 2; a help request gives the usage text on err and 0
//   parseQuiet   the parser prints nothing and a help request is the error errHelpRequested;
//                the caller picks the exit code (flagError: the message and a line feed on
//                err and 2, or, where help counts as success, 0 in silence)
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

// What parseQuiet answers to "-h" / "-help" when the command defines neither.
inline const core::Error errHelpRequested{"flag: help requested"};

class Command {
 public:
  // name: the subcommand as the usage text names it ("Usage of <name>:").
  explicit Command(std::string name) : flags_(std::move(name)) {}

  core::flags::FlagSet& flags() { return flags_; }
  // Registers "json" ("Print JSON output"); json() answers it after parse.
  void withJson() { flags_.boolFlag("json", &json_, "Print JSON output"); }
  bool json() const { return json_; }

  // Parses the words after the subcommand's name: nullopt to go on, else the exit code (0
  // after help, 2 after a bad option).
  std::optional<int> parse(const std::vector<std::string>& args, std::ostream& err) const;
  // Parses without writing anything: the words left after the options, or the parser's
  // error (errHelpRequested for a help request).
  core::Result<std::vector<std::string>> parseQuiet(const std::vector<std::string>& args) const;

  // The exit code of a parseQuiet error: 0 and nothing written for a help request when
  // helpIsSuccess, otherwise the error's text and a line feed on err and kExitUsage.
  static int flagError(std::ostream& err, const core::Error& e, bool helpIsSuccess);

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
