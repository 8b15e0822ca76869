#include "platform/platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace talmyr;

TEST(Platform, Folders) {
  auto env = core::mapGetenv({{"HOME", "/home/ada"}});
  EXPECT_EQ(platform::userDataDir(env), "/home/ada/.local/share/talmyr");
  EXPECT_EQ(platform::userDataDir(core::mapGetenv({{"HOME", "/h"}, {"XDG_DATA_HOME", "/x/"}})), "/x/talmyr");
  EXPECT_EQ(platform::programDataDir(core::mapGetenv({{"ProgramData", "/pd"}})), "/pd/Talmyr");
  auto want = geteuid() == 0 ? std::string("/var/lib/talmyr") : std::string("/home/ada/.local/share/talmyr");
  EXPECT_EQ(platform::programDataDir(env), want);
  EXPECT_EQ(platform::installRootDir(env), "/opt/talmyr");
  EXPECT_EQ(platform::installRootDir(core::mapGetenv({{"ProgramFiles", " /pf "}})), "/pf/Talmyr");
}

TEST(Platform, IdentityOverride) {
  EXPECT_EQ(platform::osName(), "linux");
  platform::overrideIdentityForTesting("windows", "amd64");
  EXPECT_EQ(platform::osName(), "windows");
  EXPECT_EQ(platform::archName(), "amd64");
  EXPECT_EQ(platform::executableSuffix(), ".exe");
  platform::overrideIdentityForTesting("", "");
  EXPECT_EQ(platform::osName(), "linux");
  EXPECT_EQ(platform::executableSuffix(), "");
}

TEST(Platform, PathRulesFollowTheOperatingSystem) {
  EXPECT_EQ(platform::cleanPath("a//b/../c/"), "a/c");
  EXPECT_EQ(platform::cleanPath("a\\b"), "a\\b");
  EXPECT_EQ(platform::joinPath({"/data/", "", "runtime", "bin"}), "/data/runtime/bin");
  EXPECT_EQ(platform::joinPath({"", ""}), "");
  EXPECT_EQ(platform::joinPath({"rel", "../x"}), "x");
  platform::overrideIdentityForTesting("windows", "amd64");
  EXPECT_EQ(platform::cleanPath("C:/a//b/../c/"), "C:\\a\\c");
  EXPECT_EQ(platform::joinPath({"C:\\data", "runtime", "bin"}), "C:\\data\\runtime\\bin");
  platform::overrideIdentityForTesting("", "");
}

TEST(Platform, PathRulesOfAnotherMachine) {
  // The OS a record names decides, not the one the node runs on; a backslash means Windows.
  EXPECT_TRUE(platform::usesWindowsPathRules(" Windows ", "/data/models"));
  EXPECT_TRUE(platform::usesWindowsPathRules("linux", "C:\\models"));
  EXPECT_TRUE(platform::usesWindowsPathRules("", "a\\b"));
  EXPECT_FALSE(platform::usesWindowsPathRules("linux", "C:/models"));
  EXPECT_FALSE(platform::usesWindowsPathRules("", "/data"));
}

TEST(Platform, SystemToolLookUp) {
  char dir[] = "/tmp/systoolXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string sys = std::string(dir) + "/System32";
  ASSERT_EQ(mkdir(sys.c_str(), 0755), 0);
  std::string tool = sys + "/dxdiag.exe";
  FILE* f = fopen(tool.c_str(), "w");
  ASSERT_TRUE(f);
  fclose(f);
  chmod(tool.c_str(), 0755);
  EXPECT_EQ(platform::findSystemTool("dxdiag", core::mapGetenv({{"PATH", "/nonexistent"}, {"WINDIR", dir}})), tool);
  EXPECT_EQ(platform::findSystemTool("dxdiag", core::mapGetenv({{"PATH", "/nonexistent"}})), "");
  EXPECT_EQ(platform::findSystemTool("sh", core::mapGetenv({{"PATH", "/bin"}})), "/bin/sh");
}
