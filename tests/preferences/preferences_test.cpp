#include "preferences/preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/container_fixtures.h"

using namespace talmyr;
using namespace talmyr::preferences;
using testsupport::ScratchDir;
using testsupport::slurp;

namespace {

// Points the preferences file at a scratch folder for one test.
struct PrefsFile {
  ScratchDir dir;
  std::string path = dir.file("home/.talmyr/config.json");
  PrefsFile() {
    setOperatorConfigPathFunc([p = path]() -> core::Result<std::string> { return p; });
  }
  ~PrefsFile() { setOperatorConfigPathFunc(nullptr); }
  void write(const std::string& body) { dir.write("home/.talmyr/config.json", body, 0600); }
};

}  // namespace

TEST(OperatorPreferences, LoadSaveMutate) {
  PrefsFile prefs;
  auto empty = loadOperatorPreferences();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, OperatorPreferences{});

  // The zero record: one key, indented, final line feed; file 0600 in a 0700 folder.
  ASSERT_TRUE(saveOperatorPreferences({}));
  EXPECT_EQ(slurp(prefs.path), "{\n  \"public_ai_opt_in\": false\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat(prefs.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(prefs.dir.file("home/.talmyr").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  prefs.write(R"({"public_ai_opt_out": true, "declared_country": "DE", "runtime_mode": "x", "extra": [1]})");
  auto saved = mutateOperatorPreferences([](OperatorPreferences& p) {
    p.RuntimeChannel = std::string("beta");
    p.RuntimeMode.clear();
  });
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(slurp(prefs.path),
            "{\n  \"public_ai_opt_in\": false,\n  \"public_ai_opt_out\": true,\n  \"declared_country\": \"DE\",\n"
            "  \"runtime_channel\": \"beta\"\n}\n");
  auto loaded = loadOperatorPreferences();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->PublicAIOptInSet);
  EXPECT_TRUE(loaded->PublicAIOptOutSet);
  EXPECT_EQ(loaded->RuntimeChannel, "beta");
  for (auto& e : std::filesystem::directory_iterator(prefs.dir.file("home/.talmyr"))) {
    EXPECT_EQ(e.path().filename(), "config.json") << "no temporary file left";
  }

  // A load error changes nothing.
  prefs.write("[");
  EXPECT_FALSE(mutateOperatorPreferences([](OperatorPreferences& p) { p.RuntimeChannel = std::string("x"); }));
  EXPECT_EQ(slurp(prefs.path), "[");
}
