// The system time zone of heartbeats: each source in turn, with a stub PowerShell on PATH.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "hub/timezone.h"

namespace talmyr::hubtest {
namespace {

namespace fs = std::filesystem;

class TimezoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/talmyr-tz-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "bin");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const fs::path& p, const std::string& content, bool exec = false) {
    std::ofstream(p) << content;
    if (exec) ::chmod(p.c_str(), 0755);
  }
  // A "powershell" on the test PATH that prints out and exits with code.
  void powershell(const std::string& out, int code = 0) {
    write(dir_ / "bin" / "powershell", "#!/bin/sh\nprintf '%s' '" + out + "'\nexit " + std::to_string(code) + "\n", true);
  }
  hub::TimezoneSources sources(std::string tz) {
    hub::TimezoneSources s;
    s.ambient = core::Ambient().withEnv(core::mapGetenv({{"TZ", std::move(tz)}, {"PATH", (dir_ / "bin").string()}}));
    s.timezoneFile = (dir_ / "timezone").string();
    s.localtimeLink = (dir_ / "localtime").string();
    return s;
  }

  fs::path dir_;
};

TEST_F(TimezoneTest, SourcesInOrder) {
  // Nothing at all: no zone file, no link, no PowerShell.
  EXPECT_EQ(hub::detectIANATimezone(sources("")), "Local");

  powershell("W. Europe Standard Time\r\n");
  EXPECT_EQ(hub::detectIANATimezone(sources("UTC")), "Europe/Berlin");  // TZ without "/" is ignored

  fs::create_symlink("/usr/share/zoneinfo/posix/America/Chicago", dir_ / "localtime");
  EXPECT_EQ(hub::detectIANATimezone(sources("")), "America/Chicago");

  write(dir_ / "timezone", "  Asia/Tokyo \nsecond line\n");
  EXPECT_EQ(hub::detectIANATimezone(sources("")), "Asia/Tokyo");

  EXPECT_EQ(hub::detectIANATimezone(sources(" Europe/Lisbon ")), "Europe/Lisbon");
}

TEST_F(TimezoneTest, PowerShellAnswers) {
  const struct {
    std::string out;
    int code;
    std::string want;
  } cases[] = {
      {"Pacific Standard Time", 0, "America/Los_Angeles"},
      {"Cape Verde Standard Time\n", 0, "Cape Verde Standard Time"},  // not in the table: sent as it is
      {"", 0, ""},
      {"Tokyo Standard Time", 3, "Local"},  // a failed query falls back
  };
  for (const auto& tc : cases) {
    powershell(tc.out, tc.code);
    EXPECT_EQ(hub::detectWindowsTimezone(sources("")), tc.want) << tc.out;
  }
  EXPECT_EQ(hub::windowsZoneToIANA("Argentina Standard Time"), "America/Argentina/Buenos_Aires");
  EXPECT_EQ(hub::windowsZoneToIANA("argentina standard time"), std::nullopt);
}

}  // namespace
}  // namespace talmyr::hubtest
