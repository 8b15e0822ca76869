// The system time zone that heartbeats carry, as an IANA name ("Europe/Berlin").
//
// Sources, first answer wins: TZ when it holds a "/"; the zone named in /etc/timezone; the
// target of the /etc/localtime link below a "zoneinfo/" folder; the Windows zone id that
// PowerShell reports for the local zone (where a "powershell" program exists), mapped to its
// IANA name by a fixed table of 48 ids (an id the table does not know is returned as it is);
// finally "Local". Every child process is bounded (5 s). Never fails.
//
// Thread-safe; the table is read-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/ambient.h"

namespace talmyr::hub {

// Where the look-up reads from; the defaults are the real system.
struct TimezoneSources {
  // Its environment gives TZ and the search path; its runner runs the PowerShell query.
  core::Ambient ambient;
  std::string timezoneFile = "/etc/timezone";
  std::string localtimeLink = "/etc/localtime";
};

std::string detectIANATimezone(const TimezoneSources& sources = {});
// The PowerShell query behind it (mapped through the table), or "Local" when it cannot run.
std::string detectWindowsTimezone(const TimezoneSources& sources = {});
// The IANA name of a Windows zone id, when the table knows it.
std::optional<std::string_view> windowsZoneToIANA(std::string_view windowsID);

}  // namespace talmyr::hub
