// The onboarding checks: whether this machine can run the node, as the `doctor` subcommand
// prints it. Eight checks (platform, data directory, native inference, OCI runtime, compute,
// hub URL, capability passport, sandbox policy), each ok, warning or hard error with a
// one-line message; a report with a hard error makes `doctor` exit 1.
//
// The checks make no network request and write nothing but one probe file in the data
// directory (or its parent), removed at once. Hardware detection, the native runtime probe,
// the engine look-up, the environment and the clock are handed in through CheckOptions; empty
// ones take the real defaults. Every message, title and printed platform name is cleaned: one
// line, single spaces, secret values ("token=...", "password=...", ...) replaced by
// "<redacted>".
//
// Pure apart from the hooks and the probe file; safe to call from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ambient.h"
#include "core/context.h"
#include "core/error.h"
#include "hw/hw.h"

namespace talmyr::onboarding {

using CheckStatus = std::string;
inline constexpr std::string_view StatusOK = "ok";
inline constexpr std::string_view StatusWarning = "warning";
inline constexpr std::string_view StatusHardError = "hard_error";

inline constexpr std::string_view kReportSchemaVersion = "v7.onboarding-report.v1";

struct OnboardingCheck {
  std::string ID;
  std::string Title;
  CheckStatus Status;
  std::string Message;

  friend bool operator==(const OnboardingCheck&, const OnboardingCheck&) = default;
};

struct OnboardingReport {
  std::string SchemaVersion;
  std::string OS;
  std::string Arch;
  core::WallTime GeneratedAt{};  // the clock's time after the checks
  std::vector<OnboardingCheck> Checks;

  int HardErrorCount() const;
  int WarningCount() const;
  bool HasHardErrors() const { return HardErrorCount() > 0; }
};

struct CheckOptions {
  std::string AgentVersion;  // trimmed; "dev" when blank
  std::string HubURL;        // trimmed; else TLM_HUB_URL, else the hub's default address
  std::string DataDir;       // trimmed; else TLM_DATA_DIR, else none
  std::string DeviceType;    // unchanged
  std::string OS;            // trimmed; else the platform's name
  std::string Arch;          // trimmed; else the platform's name
  // The environment (TLM_HUB_URL, TLM_DATA_DIR, the engine look-up) and the clock.
  core::Ambient ambient;
  // Empty hooks take the real ones: hardware detection, the native llama-server probe and
  // the OCI engine path look-up.
  std::function<hw::CapSet(std::string_view deviceType)> DetectCaps;
  std::function<bool()> NativeRuntimeAvailable;
  std::function<core::Result<std::string>(std::string_view os, const core::Getenv& getenv)> ResolveEnginePath;
};

// Runs the eight checks in their fixed order; never fails: every problem is a check's status.
OnboardingReport RunBasicOnboardingChecksWithOptions(CheckOptions opts);

// The text report: a title line, "Platform: os/arch", "Result: ... (N hard errors, M
// warnings)" and one "- [status] title: message" line per check; no final line feed.
std::string FormatOnboardingReport(const OnboardingReport& report);

// Trimmed, line breaks as spaces, white-space runs as one space, secret values redacted.
std::string cleanText(std::string_view s);

}  // namespace talmyr::onboarding
