#include "node/console/runtime.h"

#include <gtest/gtest.h>

using namespace talmyr;
using namespace talmyr::node;

namespace {
PreferencesReader prefsWith(OperatorStartupPreferences p) {
  return [p] { return core::Result<OperatorStartupPreferences>(p); };
}
PreferencesReader brokenPrefs() {
  return [] { return core::Result<OperatorStartupPreferences>(core::fail(core::Error("config.json: bad JSON"))); };
}
}  // namespace

TEST(OperatorSettings, APIPort) {
  struct Case {
    const char* env;
    const char* flag;
    const char* want;
  } cases[] = {
      {nullptr, "45890", "45890"}, {" 50000 ", "45890", "50000"}, {"  ", " 0 ", "0"}, {nullptr, " ", "45890"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> env;
    if (c.env) env["TLM_UI_PORT"] = c.env;
    EXPECT_EQ(operatorAPIPort(c.flag, core::mapGetenv(env)), c.want) << c.flag;
  }
}

TEST(OperatorSettings, DeclaredCountry) {
  struct Case {
    const char* env;
    const char* flag;
    std::string prefs;
    const char* want;
  } cases[] = {
      {" ch ", "de", "fr", "CH"}, {"  ", " us ", "fr", "US"}, {nullptr, "", " fr ", "FR"}, {nullptr, "", "", ""},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> env;
    if (c.env) env["TLM_DECLARED_COUNTRY"] = c.env;
    auto r = resolveInitialDeclaredCountry(c.flag, core::mapGetenv(env), prefsWith({c.prefs}));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << c.flag;
  }
  // Unreadable preferences matter only when they are consulted.
  EXPECT_EQ(*resolveInitialDeclaredCountry("de", core::mapGetenv({}), brokenPrefs()), "DE");
  auto r = resolveInitialDeclaredCountry(" ", core::mapGetenv({}), brokenPrefs());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "config.json: bad JSON");
}

TEST(OperatorSettings, PublicAIOptIn) {
  struct Case {
    const char* env;
    OperatorStartupPreferences prefs;
    bool want;
  } cases[] = {
      {nullptr, {}, true},                     // no file: on
      {nullptr, {"", false, true}, false},     // opted out
      {nullptr, {"", true, true}, true},       // the opt-in wins
      {" On ", {"", false, true}, true},       // the variable wins over the file
      {"0", {"", true, false}, false},
      {"enable", {}, false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> env;
    if (c.env) env["TLM_PUBLIC_AI"] = c.env;
    auto r = resolveInitialPublicAIOptIn(core::mapGetenv(env), prefsWith(c.prefs));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << (c.env ? c.env : "unset");
  }
  EXPECT_FALSE(resolveInitialPublicAIOptIn(core::mapGetenv({}), brokenPrefs()));
  EXPECT_TRUE(*resolveInitialPublicAIOptIn(core::mapGetenv({{"TLM_PUBLIC_AI", "yes"}}), brokenPrefs()));
}

TEST(OperatorRuntime, RegistrationErrorIsTrimmedAndCleared) {
  auto rt = newOperatorRuntime({});
  rt->setRegistered(false, core::Error("  POST x: 500 oops \n"));
  EXPECT_EQ(rt->snapshot().registerError, "POST x: 500 oops");
  EXPECT_FALSE(rt->snapshot().registered);
  rt->setRegistered(true, std::nullopt);
  EXPECT_EQ(rt->snapshot().registerError, "");
  EXPECT_TRUE(rt->snapshot().registered);
  // Without a sidecar both sidecar operations do nothing.
  rt->startLlamaCppResidencyKeeper(core::Context::background());
  rt->stopLlamaCppSidecar(core::Context::background());
  EXPECT_EQ(rt->llamaCppSidecar(), nullptr);
  EXPECT_EQ(rt->llamaCppResidencyKeeper(), nullptr);
}

TEST(OperatorRuntime, HandsOutTheSharedSidecarAndMakesAMissingKeeper) {
  auto manager = llamacpp::NewManager({});
  OperatorRuntimeArgs args;
  args.sidecar.manager = manager;
  args.sidecar.ambient = core::Ambient().withEnv(core::mapGetenv({{"TLM_LLAMA_CPP_RESTART_BACKOFF_SECONDS", "3"}}));
  auto rt = newOperatorRuntime(args);
  EXPECT_EQ(rt->llamaCppSidecar(), manager);
  auto keeper = rt->llamaCppResidencyKeeper();
  ASSERT_TRUE(keeper);
  EXPECT_EQ(rt->llamaCppResidencyKeeper(), keeper);  // made once
  EXPECT_EQ(keeper->Snapshot().RestartBackoffSeconds, 3);  // read through the runtime's environment
  EXPECT_FALSE(keeper->Snapshot().Enabled);
  rt->startLlamaCppResidencyKeeper(core::Context::background());  // keep-warm off: no loop
  rt->stopLlamaCppSidecar(core::Context::background());
  EXPECT_FALSE(manager->Status(core::Context::background()).Running);
}
