/*
 * Builds the node's model-download policy from TLM_MODEL_* variables and judges prepare requests
 * against it. FromConfigSource starts from defaults, lets each non-empty variable override one
 * field, then hands the record to NormalizePolicy; ValidatePolicy, BuildStatus and
 * EvaluatePrepareRequest also normalise first, so every consumer sees the same clamped limits,
 * cleaned lists and a usable cache folder. Paths pick Windows or local lexical rules per path, and
 * every list keeps at most 32 distinct entries. Nothing is stored between calls.
 */
#include "v7/modelpolicy/modelpolicy.h"

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "core/winpath.h"
#include "platform/platform.h"

namespace talmyr::modelpolicy {

namespace text = core::text;
namespace json = core::json;

namespace {

constexpr size_t kListEntryLimit = 32;
constexpr size_t kKeepWarmIDLimit = 128;
constexpr size_t kPathLimit = 512;
// A count of list entries, unlike kListEntryLimit, which bounds the length of each family, format
// or eviction string.
constexpr size_t kMaxListEntries = 32;
constexpr std::string_view kDefaultEvictionPolicy = "lru";
constexpr std::string_view kSeparators = "/\\";

// base joined with part: by Windows rules ("\" between, separators trimmed off both) or by
// this machine's (one "/" between, cleaned lexically).
std::string joinPath(std::string_view base, std::string_view part, std::string_view os) {
  // A blank base gives an empty result, so a missing home never yields a path rooted at the
  // separator.
  auto b = text::trimSpace(base);
  if (b.empty()) return {};
  if (platform::usesWindowsPathRules(os, b)) {
    // Windows branch: base "C:\Users\a\" with part "/.talmyr/" gives "C:\Users\a\.talmyr"; an
    // empty part leaves only the trimmed base.
    std::string out(text::trimRight(b, kSeparators));
    auto p = text::trim(text::trimSpace(part), kSeparators);
    if (!p.empty()) out.append("\\").append(p);
    return out;
  }
  return platform::joinPath({b, part});
}

// The home folder the source gives, or empty.
std::string homeOf(const PolicyConfigSource& source, const core::Getenv& getenv) {
  if (!source.HomeDir) return platform::homeDir(getenv);
  auto home = source.HomeDir();
  // A failed lookup counts as no home, so the caller falls back to the relative cache folder.
  if (!home) return {};
  return std::string(text::trimSpace(*home));
}

// A cache-folder path cleaned (see the header); empty when unusable. home is used for a
// leading "~" when not null.
std::string cleanPolicyPath(std::string_view raw, std::string_view os, const std::string* home) {
  std::string p = text::cleanControls(raw, kPathLimit);
  if (p.empty()) return {};
  // Only with a non-empty home: "~/models" with home "/home/a" becomes "/home/a/models";
  // NormalizePolicy passes null, so there "~" stays literal.
  if (p.starts_with('~') && home != nullptr && !home->empty()) {
    auto rest = text::trimLeft(std::string_view(p).substr(1), kSeparators);
    p = joinPath(*home, rest, os);
  }
  if (platform::usesWindowsPathRules(os, p)) {
    std::string trimmed(text::trimRight(p, kSeparators));
    // A drive or root alone, such as "C:\" trimmed to "C:", is unusable and gives empty.
    if (core::winpath::isBareRoot(trimmed)) return {};
    return trimmed;
  }
  std::string cleaned = platform::cleanPath(p);
  // "." (from "./" or "a/..") and "/" are unusable as a cache folder.
  if (cleaned == "." || cleaned == "/") return {};
  return cleaned;
}

// Sizes in GiB: the integer part of a positive decimal number, up to the cap; anything else
// gives the default.
uint64_t gibValue(std::string_view raw, uint64_t defaultGiB, uint64_t capGiB) {
  auto v = text::parseFloat(text::trimSpace(raw));
  // The negated comparison also sends NaN to the default; "abc" and "-3" fail the same way.
  if (!v || !(*v > 0)) return defaultGiB * kGiB;
  double whole = std::trunc(*v);
  // Fractions are truncated: "12.9" gives 12 GiB, "0.5" truncates to 0 and falls back to the
  // default.
  if (whole < 1) return defaultGiB * kGiB;
  // Over the cap is clamped, not refused: "5000" with cap 1024 gives 1024 GiB.
  if (whole > static_cast<double>(capGiB)) return capGiB * kGiB;
  return static_cast<uint64_t>(whole) * kGiB;
}

// A comma-separated list: pieces in order while fewer than 32 are kept, each lower-cased when
// asked, cleaned, and dropped when empty or already listed.
std::vector<std::string> listValue(std::string_view raw, bool lower, size_t limit) {
  std::vector<std::string> out;
  for (const auto& piece : text::splitN(raw, ",", -1)) {
    // Once 32 are kept, the rest of the input is ignored unread.
    if (out.size() >= kMaxListEntries) break;
    std::string v = text::cleanControls(lower ? text::toLower(piece) : piece, limit);
    // Duplicates compare exactly here, so keep-warm ids "A,a" both survive until normalizeKeepWarm
    // folds case.
    if (v.empty() || std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.push_back(std::move(v));
  }
  return out;
}

// Families and formats: lower case, cleaned, unique, at most 32; the default when none is left.
std::vector<std::string> normalizeAllowed(const std::vector<std::string>& in, std::vector<std::string> (*fallback)()) {
  std::vector<std::string> out;
  for (const auto& entry : in) {
    if (out.size() >= kMaxListEntries) break;
    std::string v = text::cleanControls(text::toLower(entry), kListEntryLimit);
    if (v.empty() || std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.push_back(std::move(v));
  }
  // An empty result means the defaults, so the allowed lists are never empty after normalisation.
  if (out.empty()) return fallback();
  return out;
}

std::vector<std::string> normalizeKeepWarm(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& entry : in) {
    if (out.size() >= kMaxListEntries) break;
    std::string v = text::cleanControls(entry, kKeepWarmIDLimit);
    if (v.empty()) continue;
    // Case-insensitive duplicates are dropped and the first spelling is kept.
    bool seen = std::any_of(out.begin(), out.end(), [&](const std::string& kept) { return text::equalFold(kept, v); });
    if (!seen) out.push_back(std::move(v));
  }
  return out;
}

bool listHolds(const std::vector<std::string>& list, std::string_view value) {
  // Entries are trimmed before the case-insensitive match; the value arrives already lower-cased
  // and cleaned.
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& entry) { return text::equalFold(text::trimSpace(entry), value); });
}

}  // namespace

std::vector<std::string> DefaultAllowedFamilies() { return {"llama", "phi", "qwen", "gemma"}; }
std::vector<std::string> DefaultAllowedFormats() { return {"gguf"}; }

void Policy::toJson(json::Writer& w) const {
  w.beginObject();
  w.field("auto_download", AutoDownload);
  w.field("max_single_model_bytes", MaxSingleModelBytes);
  w.field("max_cache_bytes", MaxCacheBytes);
  w.field("cache_dir", CacheDir);
  w.field("allowed_families", AllowedFamilies);
  w.field("allowed_formats", AllowedFormats);
  w.field("keep_warm_model_ids", KeepWarmModelIDs);
  w.field("eviction_policy", EvictionPolicy);
  w.field("allow_license_restricted", AllowLicenseRestricted);
  w.endObject();
}

Policy FromConfigSource(const PolicyConfigSource& source) {
  const core::Getenv getenv = core::orProcessEnv(source.Getenv);
  // The OS name only decides path rules; blank means this machine's.
  const std::string os = text::trimSpace(source.OS).empty() ? platform::osName() : source.OS;
  const std::string home = homeOf(source, getenv);

  Policy p;
  p.MaxSingleModelBytes = kDefaultMaxSingleModelBytes;
  p.MaxCacheBytes = kDefaultMaxCacheBytes;
  // With no home the relative fallback is used; otherwise home/.talmyr/models joined by the chosen
  // rules.
  std::string defaultDir = home.empty() ? std::string(kFallbackCacheDir)
                                        : joinPath(joinPath(home, ".talmyr", os), "models", os);
  p.CacheDir = cleanPolicyPath(defaultDir, os, &home);
  p.AllowedFamilies = DefaultAllowedFamilies();
  p.AllowedFormats = DefaultAllowedFormats();
  p.EvictionPolicy = std::string(kDefaultEvictionPolicy);

  auto value = [&](std::string_view name) { return core::envTrimmed(getenv, name); };
  // A variable that is blank after trimming leaves its default in place.
  if (auto v = value("TLM_MODEL_AUTO_DOWNLOAD"); !v.empty()) p.AutoDownload = core::switchOn(v);
  if (auto v = value("TLM_MODEL_MAX_SINGLE_GB"); !v.empty()) p.MaxSingleModelBytes = gibValue(v, 8, 1024);
  if (auto v = value("TLM_MODEL_MAX_CACHE_GB"); !v.empty()) p.MaxCacheBytes = gibValue(v, 50, 4096);
  if (auto v = value("TLM_MODEL_CACHE_DIR"); !v.empty()) {
    // An unusable path keeps the default folder rather than clearing it.
    if (auto dir = cleanPolicyPath(v, os, &home); !dir.empty()) p.CacheDir = std::move(dir);
  }
  if (auto v = value("TLM_MODEL_ALLOWED_FAMILIES"); !v.empty()) {
    // A value of only commas gives an empty list, which NormalizePolicy replaces with the default
    // families.
    p.AllowedFamilies = listValue(v, true, kListEntryLimit);
  }
  if (auto v = value("TLM_MODEL_ALLOWED_FORMATS"); !v.empty()) p.AllowedFormats = listValue(v, true, kListEntryLimit);
  if (auto v = value("TLM_MODEL_KEEP_WARM_IDS"); !v.empty()) p.KeepWarmModelIDs = listValue(v, false, kKeepWarmIDLimit);
  if (auto v = value("TLM_MODEL_EVICTION_POLICY"); !v.empty()) {
    p.EvictionPolicy = text::cleanControls(text::toLower(v), kListEntryLimit);
  }
  if (auto v = value("TLM_MODEL_ALLOW_LICENSE_RESTRICTED"); !v.empty()) p.AllowLicenseRestricted = core::switchOn(v);
  return NormalizePolicy(std::move(p));
}

Policy FromEnv() { return FromConfigSource({}); }

Policy NormalizePolicy(Policy p) {
  // Re-cleaned without home or OS name: backslashes alone choose Windows rules, and "~" is not
  // expanded.
  p.CacheDir = cleanPolicyPath(p.CacheDir, "", nullptr);
  if (p.CacheDir.empty()) p.CacheDir = std::string(kFallbackCacheDir);

  // Zero means unset, so a zero Policy gets the default limits.
  if (p.MaxSingleModelBytes == 0) p.MaxSingleModelBytes = kDefaultMaxSingleModelBytes;
  if (p.MaxCacheBytes == 0) p.MaxCacheBytes = kDefaultMaxCacheBytes;
  p.MaxSingleModelBytes = std::min(p.MaxSingleModelBytes, kMaxSingleModelBytesCap);
  p.MaxCacheBytes = std::min(p.MaxCacheBytes, kMaxCacheBytesCap);
  // The single-model limit never exceeds the cache limit: a 4 GiB cache with the 8 GiB default
  // lowers it to 4 GiB.
  if (p.MaxCacheBytes < p.MaxSingleModelBytes) p.MaxSingleModelBytes = p.MaxCacheBytes;

  p.AllowedFamilies = normalizeAllowed(p.AllowedFamilies, DefaultAllowedFamilies);
  p.AllowedFormats = normalizeAllowed(p.AllowedFormats, DefaultAllowedFormats);
  p.KeepWarmModelIDs = normalizeKeepWarm(p.KeepWarmModelIDs);

  p.EvictionPolicy = text::cleanControls(text::toLower(p.EvictionPolicy), kListEntryLimit);
  // An empty or fully cleaned-away eviction rule becomes "lru".
  if (p.EvictionPolicy.empty()) p.EvictionPolicy = std::string(kDefaultEvictionPolicy);
  return p;
}

Policy BuildStatus(Policy p) { return NormalizePolicy(std::move(p)); }

Policy StatusFromEnv() { return BuildStatus(FromEnv()); }

std::optional<core::Error> ValidatePolicy(const Policy& given) {
  Policy p = NormalizePolicy(given);
  // Runs on the normalised copy, so the caller's record is not changed.
  bool ok = !text::trimSpace(p.CacheDir).empty() && p.MaxSingleModelBytes > 0 && p.MaxCacheBytes > 0 &&
            p.MaxCacheBytes >= p.MaxSingleModelBytes && !p.AllowedFamilies.empty() && !p.AllowedFormats.empty();
  if (!ok) return ErrInvalidPolicy;
  return std::nullopt;
}

PrepareDecision EvaluatePrepareRequest(const PrepareRequest& req, const Policy& given) {
  const Policy p = NormalizePolicy(given);
  // Lower-cased and cut to 32 characters like the allowed lists, so the comparison is
  // case-insensitive.
  const std::string family = text::cleanControls(text::toLower(req.ModelFamily), kListEntryLimit);
  const std::string format = text::cleanControls(text::toLower(req.ArtifactFormat), kListEntryLimit);
  auto refuse = [](std::string_view reason) { return PrepareDecision{false, std::string(reason)}; };

  // Rules run in the order of the header's reason list; the first failing rule names the refusal.
  if (!p.AutoDownload) return refuse(ReasonAutoDownloadDisabled);
  // An unknown size, sent as zero, is refused rather than assumed to fit.
  if (req.ArtifactSizeBytes == 0) return refuse(ReasonModelSizeRequired);
  if (req.ArtifactSizeBytes > p.MaxSingleModelBytes) return refuse(ReasonModelTooLarge);
  // The used-above-limit test runs first so the subtraction cannot wrap: limit 50 GiB, used 45
  // GiB, artifact 6 GiB gives 6 > 5 and a refusal.
  if (p.MaxCacheBytes != 0 &&
      (req.CacheUsedBytes > p.MaxCacheBytes || req.ArtifactSizeBytes > p.MaxCacheBytes - req.CacheUsedBytes)) {
    return refuse(ReasonCacheCapacityExceeded);
  }
  // An empty family or format skips its rule, so only a stated, unlisted value is refused.
  if (!family.empty() && !listHolds(p.AllowedFamilies, family)) return refuse(ReasonFamilyNotAllowed);
  if (!format.empty() && !listHolds(p.AllowedFormats, format)) return refuse(ReasonFormatNotAllowed);
  return PrepareDecision{true, std::string(ReasonAllowed)};
}

}  // namespace talmyr::modelpolicy
