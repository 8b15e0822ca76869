// Environment look-up and the node's switch rules.
//
// Code that reads the environment takes a Getenv so tests can hand in a map; osGetenv reads
// the process environment. Values are trimmed before use; switches compare in lower case.
// Thread-safe as long as nothing calls setenv while reading.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace talmyr::core {

using Getenv = std::function<std::optional<std::string>(std::string_view)>;

// Reads our process environment.
std::optional<std::string> osGetenv(std::string_view key);

// getenv itself, or osGetenv when getenv is empty (an unset Getenv means the process environment).
Getenv orProcessEnv(const Getenv& getenv);

// A Getenv over a fixed map (tests, and callers that build an environment).
Getenv mapGetenv(std::map<std::string, std::string, std::less<>> values);

// The variable's value trimmed of white space; empty when unset.
std::string envTrimmed(const Getenv& getenv, std::string_view key);

// A switch that turns a feature on: "1", "on", "yes" or "true" (trimmed, any case).
bool switchOn(std::string_view value);
// A switch that turns a default-on feature off: "0", "no", "off" or "false".
bool switchOff(std::string_view value);
// A switch that accepts exactly "1" (after trimming).
bool switchExactlyOne(std::string_view value);

}  // namespace talmyr::core
