#include "platform/platform.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <mutex>

#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
#include "core/winpath.h"

namespace talmyr::platform {

namespace {

std::mutex& identityMu() {
  static std::mutex m;
  return m;
}
std::optional<std::pair<std::string, std::string>>& identityOverride() {
  static std::optional<std::pair<std::string, std::string>> o;
  return o;
}

std::string machineArch() {
  utsname u{};
  if (uname(&u) != 0) return "amd64";
  std::string m = u.machine;
  if (m == "x86_64" || m == "amd64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  return m;
}

std::string join(std::string_view a, std::string_view b) {
  std::string s(a);
  if (!s.empty() && s.back() != '/') s.push_back('/');
  s.append(b);
  return s;
}

bool isRegularExecutable(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::string osName() {
  std::lock_guard lk(identityMu());
  if (identityOverride()) return identityOverride()->first;
  return "linux";
}

std::string archName() {
  std::lock_guard lk(identityMu());
  if (identityOverride()) return identityOverride()->second;
  static const std::string arch = machineArch();
  return arch;
}

bool isWindows(std::string_view os) { return os == "windows"; }

bool usesWindowsPathRules(std::string_view os, std::string_view path) {
  return isWindows(core::text::toLower(core::text::trimSpace(os))) || path.find('\\') != std::string_view::npos;
}

std::string executableSuffix() { return isWindows(osName()) ? ".exe" : ""; }

std::string cleanPath(std::string_view p) {
  return isWindows(osName()) ? core::winpath::clean(p) : core::fs::cleanPath(p);
}

std::string joinPath(const std::vector<std::string_view>& elems) {
  const char sep = isWindows(osName()) ? '\\' : '/';
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back(sep);
    joined.append(e);
    any = true;
  }
  if (!any) return {};
  return cleanPath(joined);
}

void overrideIdentityForTesting(std::string os, std::string arch) {
  std::lock_guard lk(identityMu());
  if (os.empty()) {
    identityOverride().reset();
  } else {
    identityOverride() = std::make_pair(std::move(os), std::move(arch));
  }
}

std::string homeDir(const core::Getenv& getenv) {
  auto home = core::envTrimmed(getenv, "HOME");
  if (!home.empty()) return home;
  passwd pw{};
  passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr && res->pw_dir != nullptr) {
    return res->pw_dir;
  }
  return {};
}

std::string programDataDir(const core::Getenv& getenv) {
  auto pd = core::envTrimmed(getenv, "ProgramData");
  if (!pd.empty()) return join(pd, "Talmyr");
  if (geteuid() == 0) return "/var/lib/talmyr";
  return userDataDir(getenv);
}

std::string userDataDir(const core::Getenv& getenv) {
  auto xdg = core::envTrimmed(getenv, "XDG_DATA_HOME");
  if (!xdg.empty()) return join(xdg, "talmyr");
  auto home = homeDir(getenv);
  if (home.empty()) return {};
  return join(join(home, ".local/share"), "talmyr");
}

std::string installRootDir(const core::Getenv& getenv) {
  auto pf = core::envTrimmed(getenv, "ProgramFiles");
  if (!pf.empty()) return join(pf, "Talmyr");
  return "/opt/talmyr";
}

std::string findSystemTool(std::string_view name, const core::Getenv& getenv) {
  if (auto p = core::process::lookPath(name, getenv)) return *p;
  for (const char* var : {"SystemRoot", "WINDIR"}) {
    auto root = core::envTrimmed(getenv, var);
    if (root.empty()) continue;
    auto candidate = join(join(root, "System32"), std::string(name) + ".exe");
    if (isRegularExecutable(candidate)) return candidate;
  }
  return {};
}

bool isWindowsService() { return false; }

}  // namespace talmyr::platform
