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

TEST(OperatorPreferences, FailedSaveKeepsTheOldFileAndLeavesNoTemporaryFile) {
  PrefsFile prefs;
  // The target is a folder: the rename fails; nothing is removed, no temporary file stays.
  std::filesystem::create_directories(prefs.path);
  prefs.dir.write("home/.talmyr/config.json/keep", "x");
  auto saved = saveOperatorPreferences({});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().text().find("rename "), std::string::npos) << saved.error().text();
  EXPECT_EQ(slurp(prefs.dir.file("home/.talmyr/config.json/keep")), "x");
  for (auto& e : std::filesystem::directory_iterator(prefs.dir.file("home/.talmyr"))) {
    EXPECT_EQ(e.path().filename(), "config.json") << "no temporary file left";
  }
  EXPECT_FALSE(mutateOperatorPreferences([](OperatorPreferences& p) { p.DeclaredCountry = "CA"; }));
}

TEST(OperatorPreferences, ConcurrentCyclesKeepBothChanges) {
  PrefsFile prefs;
  ASSERT_TRUE(saveOperatorPreferences({}));
  constexpr int kRounds = 40;
  std::thread a([] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(mutateOperatorPreferences([i](OperatorPreferences& p) { p.RuntimeChannel = "c" + std::to_string(i); }));
    }
  });
  std::thread b([] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(mutateOperatorPreferences([i](OperatorPreferences& p) { p.RuntimeMode = "m" + std::to_string(i); }));
    }
  });
  a.join();
  b.join();
  auto loaded = loadOperatorPreferences();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->RuntimeChannel, "c" + std::to_string(kRounds - 1));
  EXPECT_EQ(loaded->RuntimeMode, "m" + std::to_string(kRounds - 1));
}

TEST(OperatorPreferences, DeclaredCountryResolution) {
  PrefsFile prefs;
  struct Case {
    const char* name;
    const char* env;  // null: unset
    const char* flag;
    const char* file;  // null: no file
    const char* want;
  } cases[] = {
      {"variable first", " ch ", "de", R"({"declared_country":"fr"})", "CH"},
      {"blank variable, flag", "  ", " us ", R"({"declared_country":"fr"})", "US"},
      {"the file", nullptr, "", R"({"declared_country":" fr "})", "FR"},
      {"no file", nullptr, "", nullptr, ""},
      {"an unreadable file is not read behind the flag", nullptr, "de", "[", "DE"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(prefs.path);
    if (c.file) prefs.write(c.file);
    std::map<std::string, std::string, std::less<>> env;
    if (c.env) env["TLM_DECLARED_COUNTRY"] = c.env;
    auto r = resolveInitialDeclaredCountry(c.flag, core::mapGetenv(env));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  prefs.write("{\"declared_country\": 5}");
  auto r = resolveInitialDeclaredCountry(" ", core::mapGetenv({}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("cannot unmarshal number"), std::string::npos) << r.error().text();
}

TEST(OperatorPreferences, PublicAIOptInResolution) {
  PrefsFile prefs;
  struct Case {
    const char* name;
    const char* env;   // null: unset
    const char* file;  // null: no file
    bool want;
  } cases[] = {
      {"no file: on", nullptr, nullptr, true},
      {"opted out", nullptr, R"({"public_ai_opt_out":true})", false},
      {"the opt-in is tested first", nullptr, R"({"public_ai_opt_in":true,"public_ai_opt_out":true})", true},
      {"neither: on", nullptr, R"({"public_ai_opt_in":false})", true},
      {"the variable wins over the file", " On ", R"({"public_ai_opt_out":true})", true},
      {"0 is off", "0", R"({"public_ai_opt_in":true})", false},
      {"an unknown word is off", "enable", nullptr, false},
      {"a set variable skips the unreadable file", "yes", "{", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(prefs.path);
    if (c.file) prefs.write(c.file);
    std::map<std::string, std::string, std::less<>> env;
    if (c.env) env["TLM_PUBLIC_AI"] = c.env;
    auto r = resolveInitialPublicAIOptIn(core::mapGetenv(env));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  prefs.write("{");
  EXPECT_FALSE(resolveInitialPublicAIOptIn(core::mapGetenv({})));

  for (auto [in, want] : std::initializer_list<std::pair<const char*, bool>>{
           {"1", true}, {" TRUE ", true}, {"Yes", true}, {"on", true}, {"0", false}, {"y", false}, {"", false}}) {
    EXPECT_EQ(parsePublicAIOptIn(in), want) << in;
  }
}
