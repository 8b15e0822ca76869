#include "hub/timezone.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <utility>

#include "core/process.h"
#include "core/text.h"

namespace talmyr::hub {

namespace text = core::text;
namespace process = core::process;

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 48> kWindowsZones = {{
    {"Russian Standard Time", "Europe/Moscow"},
    {"Kaliningrad Standard Time", "Europe/Kaliningrad"},
    {"Ekaterinburg Standard Time", "Asia/Yekaterinburg"},
    {"N. Central Asia Standard Time", "Asia/Novosibirsk"},
    {"North Asia Standard Time", "Asia/Krasnoyarsk"},
    {"North Asia East Standard Time", "Asia/Irkutsk"},
    {"Yakutsk Standard Time", "Asia/Yakutsk"},
    {"Vladivostok Standard Time", "Asia/Vladivostok"},
    {"Magadan Standard Time", "Asia/Magadan"},
    {"Kamchatka Standard Time", "Asia/Kamchatka"},
    {"Belarus Standard Time", "Europe/Minsk"},
    {"FLE Standard Time", "Europe/Kyiv"},
    {"Eastern Standard Time", "America/New_York"},
    {"Central Standard Time", "America/Chicago"},
    {"Mountain Standard Time", "America/Denver"},
    {"Pacific Standard Time", "America/Los_Angeles"},
    {"Alaskan Standard Time", "America/Anchorage"},
    {"Hawaiian Standard Time", "Pacific/Honolulu"},
    {"US Mountain Standard Time", "America/Phoenix"},
    {"Eastern Standard Time (Mexico)", "America/Mexico_City"},
    {"Central European Standard Time", "Europe/Warsaw"},
    {"W. Europe Standard Time", "Europe/Berlin"},
    {"Romance Standard Time", "Europe/Paris"},
    {"GMT Standard Time", "Europe/London"},
    {"E. Europe Standard Time", "Europe/Bucharest"},
    {"GTB Standard Time", "Europe/Athens"},
    {"Central Europe Standard Time", "Europe/Budapest"},
    {"Turkey Standard Time", "Asia/Istanbul"},
    {"Finland Standard Time", "Europe/Helsinki"},
    {"China Standard Time", "Asia/Shanghai"},
    {"Tokyo Standard Time", "Asia/Tokyo"},
    {"Korea Standard Time", "Asia/Seoul"},
    {"India Standard Time", "Asia/Kolkata"},
    {"Singapore Standard Time", "Asia/Singapore"},
    {"SE Asia Standard Time", "Asia/Bangkok"},
    {"Arab Standard Time", "Asia/Riyadh"},
    {"Arabian Standard Time", "Asia/Dubai"},
    {"AUS Eastern Standard Time", "Australia/Sydney"},
    {"W. Australia Standard Time", "Australia/Perth"},
    {"E. Australia Standard Time", "Australia/Brisbane"},
    {"New Zealand Standard Time", "Pacific/Auckland"},
    {"E. South America Standard Time", "America/Sao_Paulo"},
    {"Argentina Standard Time", "America/Argentina/Buenos_Aires"},
    {"Pacific SA Standard Time", "America/Santiago"},
    {"SA Pacific Standard Time", "America/Bogota"},
    {"Atlantic Standard Time", "America/Halifax"},
    {"Newfoundland Standard Time", "America/St_Johns"},
    {"Canada Central Standard Time", "America/Regina"},
}};

constexpr auto kChildLimit = std::chrono::seconds(5);
constexpr std::size_t kTimezoneFileMax = 4096;

// The first line of a small text file, trimmed; empty when it cannot be read.
std::string firstLine(const std::string& path) {
  if (path.empty()) return {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string buf(kTimezoneFileMax, '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
  auto nl = buf.find('\n');
  return std::string(text::trimSpace(std::string_view(buf).substr(0, nl)));
}

// The zone name a zoneinfo link points at ("/usr/share/zoneinfo/Europe/Berlin").
std::string zoneFromLink(const std::string& link) {
  if (link.empty()) return {};
  char target[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string_view t(target, static_cast<std::size_t>(n));
  constexpr std::string_view marker = "zoneinfo/";
  auto at = t.rfind(marker);
  if (at == std::string_view::npos) return {};
  std::string_view zone = t.substr(at + marker.size());
  for (std::string_view prefix : {"posix/", "right/"}) {
    if (zone.starts_with(prefix)) zone.remove_prefix(prefix.size());
  }
  return std::string(zone);
}

}  // namespace

std::optional<std::string_view> windowsZoneToIANA(std::string_view windowsID) {
  for (const auto& [id, iana] : kWindowsZones) {
    if (id == windowsID) return iana;
  }
  return std::nullopt;
}

std::string detectWindowsTimezone(const TimezoneSources& sources) {
  auto program = process::lookPath("powershell", sources.ambient.env());
  if (!program) return "Local";
  process::Spec spec;
  spec.program = *program;
  spec.args = {"-NoProfile", "-Command", "[System.TimeZoneInfo]::Local.Id"};
  spec.out = process::Sink::capture(64 * 1024);
  spec.err = process::Sink::discard();
  spec.timeLimit = kChildLimit;
  spec.waitDelay = std::chrono::milliseconds(200);
  process::Runner& runner = sources.ambient.runner();
  auto outcome = runner.run(core::Context::background(), spec);
  if (!outcome || !outcome->ok()) return "Local";
  std::string id(text::trimSpace(outcome->output));
  if (auto iana = windowsZoneToIANA(id)) return std::string(*iana);
  return id;
}

std::string detectIANATimezone(const TimezoneSources& sources) {
  std::string tz = core::envTrimmed(sources.ambient.env(), "TZ");
  if (!tz.empty() && tz.find('/') != std::string::npos) return tz;
  if (auto zone = firstLine(sources.timezoneFile); !zone.empty()) return zone;
  if (auto zone = zoneFromLink(sources.localtimeLink); !zone.empty()) return zone;
  return detectWindowsTimezone(sources);
}

}  // namespace talmyr::hub
