#include "core/flags.h"

#include <algorithm>
#include <optional>

#include "core/text.h"

namespace talmyr::core::flags {

namespace {

// A number-parsing failure as the flag error shows it.
std::string numberError(const Error& e) { return is(e, text::errRange) ? "value out of range" : "parse error"; }

}  // namespace

void FlagSet::boolFlag(std::string name, bool* target, std::string usage) {
  flags_.push_back(Flag{std::move(name), target, std::move(usage), *target ? "true" : "false"});
}

void FlagSet::intFlag(std::string name, int64_t* target, std::string usage) {
  flags_.push_back(Flag{std::move(name), target, std::move(usage), std::to_string(*target)});
}

void FlagSet::floatFlag(std::string name, double* target, std::string usage) {
  flags_.push_back(Flag{std::move(name), target, std::move(usage), text::formatG(*target)});
}

void FlagSet::stringFlag(std::string name, std::string* target, std::string usage) {
  flags_.push_back(Flag{std::move(name), target, std::move(usage), *target});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& args, std::ostream& err) const {
  auto failure = [&](std::string msg) {
    err << msg << "\n" << usage();
    return ParseResult{Outcome::Error, std::move(msg), {}};
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + s);
    std::optional<std::string> value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Flag* flag = find(name);
    if (!flag) {
      if (name == "help" || name == "h") {
        err << usage();
        return {Outcome::Help, {}, {}};
      }
      return failure("flag provided but not defined: -" + name);
    }
    if (auto* b = std::get_if<bool*>(&flag->target)) {
      if (!value) {
        **b = true;
        continue;
      }
      auto parsed = text::parseBool(*value);
      if (!parsed) return failure("invalid boolean value " + text::quote(*value) + " for -" + name + ": parse error");
      **b = *parsed;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return failure("flag needs an argument: -" + name);
      value = args[++i];
    }
    std::optional<std::string> why;
    if (auto* str = std::get_if<std::string*>(&flag->target)) {
      **str = *value;
    } else if (auto* n = std::get_if<int64_t*>(&flag->target)) {
      auto v = text::parseIntBase(*value, 0, 64);
      if (v) {
        **n = *v;
      } else {
        why = numberError(v.error());
      }
    } else {
      auto v = text::parseFloat(*value);
      if (v) {
        *std::get<double*>(flag->target) = *v;
      } else {
        why = numberError(v.error());
      }
    }
    if (why) return failure("invalid value " + text::quote(*value) + " for flag -" + name + ": " + *why);
  }
  ParseResult done;
  done.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return done;
}

std::optional<int> FlagSet::exitCode(Outcome outcome) {
  switch (outcome) {
    case Outcome::Parsed: return std::nullopt;
    case Outcome::Help: return 0;
    case Outcome::Error: return 2;
  }
  return 2;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    const bool isString = std::holds_alternative<std::string*>(f->target);
    const bool isFloat = std::holds_alternative<double*>(f->target);
    std::string line = "  -" + f->name;
    if (std::holds_alternative<int64_t*>(f->target)) line += " int";
    if (isFloat) line += " float";
    if (isString) line += " string";
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->usage;
    // The zero value of the flag's type is not shown as a default.
    const bool isBool = std::holds_alternative<bool*>(f->target);
    const bool zero = isString ? f->defaultText.empty() : f->defaultText == (isBool ? "false" : "0");
    if (!zero) line += isString ? " (default " + text::quote(f->defaultText) + ")" : " (default " + f->defaultText + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace talmyr::core::flags
