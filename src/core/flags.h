// Command-line options with the syntax, messages and usage text of Go's standard flag package,
// for the node's own command line and its subcommands.
//
// Syntax: one or two dashes; "-name=value" or "-name value" (a boolean only takes "=value",
// alone it is true); parsing stops at the first word that is not an option, or after "--".
// "-h" / "-help" (when not defined) ask for the usage text. Integers take Go's base prefixes
// (0x, 0o, 0b, a leading 0) and underscores between digits; floats take Go's float syntax.
// Messages ("flag provided but not defined: -x", "flag needs an argument: -x", "invalid value
// \"v\" for flag -x: parse error", ...) and the usage text ("Usage of <name>:" and each flag in
// name order with its type, help and non-zero default) read as the flag package writes them.
//
// Thread-safety: a FlagSet is built and parsed by one thread; parse writes through the target
// pointers given at registration.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talmyr::core::flags {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Registers a flag; its default is the target's value now.
  void boolFlag(std::string name, bool* target, std::string usage);
  void intFlag(std::string name, int64_t* target, std::string usage);
  void floatFlag(std::string name, double* target, std::string usage);
  void stringFlag(std::string name, std::string* target, std::string usage);

  enum class Outcome { Parsed, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Parsed;
    std::string error;              // the message of Outcome::Error
    std::vector<std::string> rest;  // the arguments after the options ("--" itself dropped)
  };

  // Parses args. Help writes the usage text to err; an error writes the message, a line feed
  // and the usage text to err.
  ParseResult parse(const std::vector<std::string>& args, std::ostream& err) const;

  // What a command returns once parse is done: nothing (go on), 0 after help, 2 after an error.
  static std::optional<int> exitCode(Outcome outcome);

  // "Usage of <name>:\n" and the flags in name order.
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    std::variant<bool*, int64_t*, double*, std::string*> target;
    std::string usage;
    std::string defaultText;
  };
  const Flag* find(std::string_view name) const;

  std::string name_;
  std::vector<Flag> flags_;
};

}  // namespace talmyr::core::flags
