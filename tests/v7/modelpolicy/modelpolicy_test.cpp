/*
 * Tests how the model policy is read from the environment, normalised, and applied to prepare
 * requests. Each environment case builds a PolicyConfigSource from a map-backed environment, a
 * fixed home folder and an OS name. It reads the source with FromConfigSource and compares the
 * result's JSON with defaults() as edited by that case. Every result must also come back unchanged
 * from NormalizePolicy. The verdict cases check which reason EvaluatePrepareRequest reports when
 * several rules could refuse the same request.
 */
#include "v7/modelpolicy/modelpolicy.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace talmyr::modelpolicy {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;
using Strings = std::vector<std::string>;

// Getenv reads only the given map, so the real process environment never leaks into a case.
// HomeDir always succeeds with `home`, and an empty `home` stands for a node without a home
// folder.
PolicyConfigSource source(Env env, std::string home = "/home/op", std::string os = "linux") {
  PolicyConfigSource s;
  s.Getenv = core::mapGetenv(std::move(env));
  s.HomeDir = [home]() -> core::Result<std::string> { return home; };
  s.OS = std::move(os);
  return s;
}

// What an empty environment gives on a Linux node whose home is /home/op.
Policy defaults() {
  // 8589934592 is 8 × 1024³ (8 GiB) and 53687091200 is 50 × 1024³ (50 GiB). These are the same
  // limits the zero-policy JSON shows and VerdictOrder builds from `gib`.
  Policy p;
  p.MaxSingleModelBytes = 8589934592;
  p.MaxCacheBytes = 53687091200;
  p.CacheDir = "/home/op/.talmyr/models";
  p.AllowedFamilies = {"llama", "phi", "qwen", "gemma"};
  p.AllowedFormats = {"gguf"};
  p.EvictionPolicy = "lru";
  return p;
}

TEST(ModelPolicy, FromEnvironment) {
  struct Case {
    std::string name;
    PolicyConfigSource src;
    // An empty lambda means the variables must be ignored and the defaults kept.
    std::function<void(Policy&)> change;  // applied to defaults()
  };
  const std::vector<Case> cases = {
      {"no variables", source({}), [](Policy&) {}},
      {"single limit above the cache limit is lowered to it",
       source({{"TLM_MODEL_MAX_SINGLE_GB", "100"}, {"TLM_MODEL_MAX_CACHE_GB", "50"}}),
       [](Policy& p) { p.MaxSingleModelBytes = 50 * kGiB; }},
      {"cache limit above its cap", source({{"TLM_MODEL_MAX_CACHE_GB", "99999"}}),
       [](Policy& p) { p.MaxCacheBytes = 4096 * kGiB; }},
      {"single limit above its cap, cache large enough",
       source({{"TLM_MODEL_MAX_SINGLE_GB", "5000"}, {"TLM_MODEL_MAX_CACHE_GB", "3000"}}),
       [](Policy& p) {
         // 5000 GiB is capped to 1024 GiB. That is already below the 3000 GiB cache limit, so the
         // lowering seen in the first limit case does not apply here.
         p.MaxSingleModelBytes = 1024 * kGiB;
         p.MaxCacheBytes = 3000 * kGiB;
       }},
      {"negative size", source({{"TLM_MODEL_MAX_CACHE_GB", "-3"}}), [](Policy&) {}},
      {"a word", source({{"TLM_MODEL_MAX_CACHE_GB", "lots"}}), [](Policy&) {}},
      {"a half", source({{"TLM_MODEL_MAX_CACHE_GB", "0.5"}}), [](Policy&) {}},
      {"fractions are cut", source({{"TLM_MODEL_MAX_SINGLE_GB", " 8.9 "}, {"TLM_MODEL_MAX_CACHE_GB", "12.99"}}),
       [](Policy& p) { p.MaxCacheBytes = 12 * kGiB; }},
      {"not a number", source({{"TLM_MODEL_MAX_SINGLE_GB", "NaN"}}), [](Policy&) {}},
      {"auto download YES", source({{"TLM_MODEL_AUTO_DOWNLOAD", "YES"}, {"TLM_MODEL_ALLOW_LICENSE_RESTRICTED", "on"}}),
       [](Policy& p) {
         // "YES" and "on" both count as true, but "enabled" in the next case does not.
         p.AutoDownload = true;
         p.AllowLicenseRestricted = true;
       }},
      {"auto download other words", source({{"TLM_MODEL_AUTO_DOWNLOAD", "enabled"}}), [](Policy&) {}},
      {"family list lower-cased, empty pieces and duplicates dropped",
       source({{"TLM_MODEL_ALLOWED_FAMILIES", "Llama, QWEN,,llama"}, {"TLM_MODEL_ALLOWED_FORMATS", "GGUF,SafeTensors"}}),
       [](Policy& p) {
         p.AllowedFamilies = {"llama", "qwen"};
         p.AllowedFormats = {"gguf", "safetensors"};
       }},
      {"commas only give the default lists", source({{"TLM_MODEL_ALLOWED_FAMILIES", ",,,"}}), [](Policy&) {}},
      {"keep-warm ids keep their case and are unique without regard to it",
       source({{"TLM_MODEL_KEEP_WARM_IDS", "A,a, B"}, {"TLM_MODEL_EVICTION_POLICY", " LFU "}}),
       [](Policy& p) {
         // The second "a" matches "A" without regard to case and is dropped, so the first spelling
         // wins; " B" is trimmed.
         p.KeepWarmModelIDs = {"A", "B"};
         p.EvictionPolicy = "lfu";
       }},
      {"home-relative cache folder", source({{"TLM_MODEL_CACHE_DIR", "~/x//models/"}}),
       [](Policy& p) { p.CacheDir = "/home/op/x/models"; }},
      {"relative cache folder is cleaned", source({{"TLM_MODEL_CACHE_DIR", "./cache/../models/"}}),
       [](Policy& p) { p.CacheDir = "models"; }},
      {"a root alone leaves the default", source({{"TLM_MODEL_CACHE_DIR", "/"}}), [](Policy&) {}},
      {"no home folder: the relative default", source({}, ""),
       [](Policy& p) { p.CacheDir = ".talmyr/models"; }},
      {"windows: home, drive root, trailing backslashes",
       source({{"TLM_MODEL_CACHE_DIR", "D:\\models\\\\"}}, "C:\\Users\\op", "windows"),
       [](Policy& p) { p.CacheDir = "D:\\models"; }},
      {"windows: a bare drive leaves the default", source({{"TLM_MODEL_CACHE_DIR", "E:"}}, "C:\\Users\\op", "Windows"),
       [](Policy& p) { p.CacheDir = "C:\\Users\\op\\.talmyr\\models"; }},
      {"windows: a drive root leaves the default", source({{"TLM_MODEL_CACHE_DIR", "E:\\"}}, "C:\\Users\\op", "windows"),
       [](Policy& p) { p.CacheDir = "C:\\Users\\op\\.talmyr\\models"; }},
      {"windows: home-relative", source({{"TLM_MODEL_CACHE_DIR", "~\\\\m"}}, "C:\\Users\\op", "windows"),
       [](Policy& p) { p.CacheDir = "C:\\Users\\op\\m"; }},
  };
  // The two policies are compared through their JSON encodings.
  for (const auto& c : cases) {
    Policy want = defaults();
    c.change(want);
    Policy got = FromConfigSource(c.src);
    EXPECT_EQ(core::json::marshal(got).value(), core::json::marshal(want).value()) << c.name;
    // Normalising an already-read policy must be a no-op.
    EXPECT_EQ(NormalizePolicy(got), got) << c.name << ": normalising twice changes it";
  }
}

TEST(ModelPolicy, HomeFolderFailureAndPlatformDefault) {
  PolicyConfigSource s;
  s.Getenv = core::mapGetenv({{"HOME", "/home/env"}});
  // A failing HomeDir gives the relative default even though HOME is set, so the variable is not
  // used as a fallback here.
  s.HomeDir = []() -> core::Result<std::string> { return core::fail(core::Error("no home")); };
  EXPECT_EQ(FromConfigSource(s).CacheDir, ".talmyr/models");
  // Without a home function the home folder comes from the look-up; a blank OS is this machine's.
  s.HomeDir = nullptr;
  // With HomeDir unset, HOME supplies the folder; the blank OS gives the Linux-style forward
  // slashes.
  EXPECT_EQ(FromConfigSource(s).CacheDir, "/home/env/.talmyr/models");
}

TEST(ModelPolicy, NormalizeAndJson) {
  Policy p;  // the zero policy
  // " Phi " and "PHI" collapse to "phi"; the control character and the empty entry are dropped.
  p.AllowedFamilies = {" Phi ", "PHI", "\x01", ""};
  // "M1" duplicates "m1" without regard to case; the 200-character id is cut to 128.
  p.KeepWarmModelIDs = {"m1", "M1", std::string(200, 'k')};
  p.CacheDir = "C:\\models\\";
  Policy n = NormalizePolicy(p);
  EXPECT_EQ(n.AllowedFamilies, Strings{"phi"});
  EXPECT_EQ(n.AllowedFormats, Strings{"gguf"});
  EXPECT_EQ(n.KeepWarmModelIDs, (Strings{"m1", std::string(128, 'k')}));
  EXPECT_EQ(n.CacheDir, "C:\\models");  // a backslash makes it a Windows path
  EXPECT_FALSE(ValidatePolicy(p));

  // A zero policy gains every default, including the relative cache folder, because no home is
  // consulted.
  Policy zero = NormalizePolicy(Policy{});
  EXPECT_EQ(zero.CacheDir, ".talmyr/models");
  EXPECT_EQ(core::json::marshal(zero).value(),
            R"({"auto_download":false,"max_single_model_bytes":8589934592,"max_cache_bytes":53687091200,)"
            R"("cache_dir":".talmyr/models","allowed_families":["llama","phi","qwen","gemma"],)"
            R"("allowed_formats":["gguf"],"keep_warm_model_ids":[],"eviction_policy":"lru",)"
            R"("allow_license_restricted":false})");
  // The defaults are fresh copies.
  zero.AllowedFamilies.push_back("mutated");
  // Had the defaults been shared, the push_back above would make this 5.
  EXPECT_EQ(NormalizePolicy(Policy{}).AllowedFamilies.size(), 4u);
}

TEST(ModelPolicy, VerdictOrder) {
  // Starts from the normalised defaults: 8 GiB single limit, 50 GiB cache limit, families
  // llama/phi/qwen/gemma, format gguf.
  Policy on = NormalizePolicy(Policy{});
  on.AutoDownload = true;
  Policy off = on;
  off.AutoDownload = false;
  struct Case {
    std::string name;
    PrepareRequest req;
    const Policy* policy;
    std::string want;
  };
  // The cases fix the order of checks: auto-download, then a zero size, the single limit, cache
  // capacity, family, and format last. Worked numbers: 45 + 6 = 51 GiB is over the 50 GiB limit,
  // while 45 + 5 = 50 GiB is allowed, so the limit is inclusive. With 51 GiB already used, adding
  // 1 byte must still be refused rather than wrapping the unsigned arithmetic.
  const uint64_t gib = kGiB;
  const std::vector<Case> cases = {
      {"0 bytes with auto-download off", {"m", 0, 0, "", ""}, &off, "policy_auto_download_disabled"},
      {"0 bytes", {"m", 0, 0, "", ""}, &on, "policy_model_size_required"},
      {"one byte over the single limit", {"m", 8 * gib + 1, 0, "", ""}, &on, "policy_model_too_large"},
      {"exactly the single limit", {"m", 8 * gib, 0, "llama", "gguf"}, &on, "allowed"},
      {"45 GiB used, 6 GiB more", {"m", 6 * gib, 45 * gib, "", ""}, &on, "policy_cache_capacity_exceeded"},
      {"45 GiB used, 5 GiB more", {"m", 5 * gib, 45 * gib, "", ""}, &on, "allowed"},
      {"used above the limit (no wrap-around)", {"m", 1, 51 * gib, "", ""}, &on, "policy_cache_capacity_exceeded"},
      {"family outside the list", {"m", 1, 0, "mistral", "gguf"}, &on, "policy_family_not_allowed"},
      {"family in another case, padded", {"m", 1, 0, " QWEN ", "GGUF"}, &on, "allowed"},
      {"empty family and format pass", {"m", 1, 0, "", ""}, &on, "allowed"},
      {"format outside the list", {"m", 1, 0, "llama", "safetensors"}, &on, "policy_format_not_allowed"},
      {"family is tried before format", {"m", 1, 0, "x", "y"}, &on, "policy_family_not_allowed"},
  };
  // Allowed must be true exactly when the reason is "allowed".
  for (const auto& c : cases) {
    auto d = EvaluatePrepareRequest(c.req, *c.policy);
    EXPECT_EQ(d.Reason, c.want) << c.name;
    EXPECT_EQ(d.Allowed, c.want == "allowed") << c.name;
  }
}

}  // namespace
}  // namespace talmyr::modelpolicy
