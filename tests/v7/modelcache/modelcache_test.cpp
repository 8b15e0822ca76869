#include "v7/modelcache/modelcache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "support/folder_opens.h"

namespace talmyr::modelcache {
namespace {

struct FixedClock : core::Clock {
  core::WallTime wall{std::chrono::milliseconds(1700000000123)};
  core::WallTime now() const override { return wall; }
  core::SteadyTime monotonic() const override { return {}; }
};

class CacheDir : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = core::fs::TempDir::make("talmyr-modelcache-");
    ASSERT_TRUE(made) << made.error().text();
    tmp_ = std::move(*made);
    dir_ = tmp_.path();
  }

  std::string write(const std::string& rel, size_t size) {
    std::string path = dir_ + "/" + rel;
    EXPECT_FALSE(core::fs::mkdirAll(core::fs::cleanPath(path + "/.."), 0755));
    std::ofstream(path) << std::string(size, 'x');
    return path;
  }

  std::vector<std::string> names(const Status& s) {
    std::vector<std::string> out;
    for (const auto& m : s.Models) out.push_back(m.Filename);
    return out;
  }

  core::fs::TempDir tmp_;
  std::string dir_;
};

TEST(ModelCacheNaming, FileNames) {
  struct Case {
    std::string id, uri, want;
  };
  const std::vector<Case> cases = {
      {"Llama 3 8B", "https://h/models/model.Q4_K_M.gguf?download=1", "Llama_3_8B.gguf"},
      {"phi-2.gguf", "https://h/phi-2.gguf", "phi-2.gguf"},
      {"phi-2", "", "phi-2.gguf"},
      {"Model.GGUF", "https://h/x.gguf", "Model.GGUF"},  // already ends with the extension, in any case
      {"x-3.1-8b", "https://h/x.gguf", "x-3.1-8b.gguf"},  // a dotted id still gets the extension
      {"qwen2.5-7b", "", "qwen2.5-7b.gguf"},
      {"m", "https://h/weights.BIN", "m.bin"},
      {"m", "C:\\models\\weights.safetensors", "m.safetensors"},
      // An extension with a control character would name a file the scan skips: a raw one is
      // cleaned out of the address first, an escaped one leaves the default extension.
      {"m", "https://h/x.gguf%0A", "m.gguf"},
      {"m", "https://h/x.b%11n", "m.gguf"},
      {"m", "x.b\x01n", "m.bn"},
      {"../../evil", "https://h/a.gguf", "evil.gguf"},
      {"a\\b\\c", "", "c.gguf"},
      {"org/model/", "", "model.gguf"},
      {"??", "", ""},
      {"..", "", ""},
      {"  ", "", ""},
      {"-._model_.-", "", "model.gguf"},
      {"Модель 7B", "", "Модель_7B.gguf"},  // Unicode letters are kept
      {"a!!b??c", "", "a_b_c.gguf"},
      // A name and its extension stay within the 128 characters the scan lists: the name's
      // end is cut (and trimmed), never the extension; a name that fits stays as it was.
      {std::string(200, 'a'), "", std::string(123, 'a') + ".gguf"},
      {std::string(123, 'a'), "", std::string(123, 'a') + ".gguf"},
      {std::string(124, 'a'), "", std::string(123, 'a') + ".gguf"},
      {std::string(200, 'a'), "https://h/w.safetensors", std::string(116, 'a') + ".safetensors"},
      {std::string(122, 'a') + "-" + std::string(10, 'b'), "", std::string(122, 'a') + ".gguf"},
      {[] {
         std::string id;
         for (int i = 0; i < 100; ++i) id += "é";
         return id;
       }(),
       "",
       [] {
         std::string name;  // 64 characters (128 bytes) and the extension: within the limit
         for (int i = 0; i < 64; ++i) name += "é";
         return name + ".gguf";
       }()},
      // An extension that text cleaning would change (a blank at its end, too long) gives way
      // to the default one; one that cleaning keeps stays.
      {"m", "https://h/x.gguf%20", "m.gguf"},
      {"m", "https://h/x.tar%20gz", "m.tar gz"},
      {"m", "https://h/x." + std::string(127, 'e'), "m.gguf"},
      {"m", "https://h/x." + std::string(126, 'e'), "m." + std::string(126, 'e')},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelFilename(c.id, c.uri), c.want) << c.id << " / " << c.uri;
}

TEST(ModelCacheNaming, ModelPathErrors) {
  EXPECT_EQ(ModelPath("/cache/", "../../evil", "").value(), "/cache/evil.gguf");
  for (std::string dir : {"", "/", "C:\\", "C:", "  "}) {
    auto p = ModelPath(dir, "m", "");
    ASSERT_FALSE(p) << dir;
    EXPECT_EQ(p.error().text(), "modelcache: invalid install: cache_dir invalid");
    EXPECT_TRUE(core::is(p.error(), ErrInvalidInstall));
  }
  auto p = ModelPath("/cache", "???", "");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "modelcache: invalid install: model_id invalid");
}

TEST(ModelCacheHints, FamilyAndQuantization) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"model.q4_k_m.gguf", "unknown", "Q4_K_M"},
      {"x-IQ3_XXS.gguf", "unknown", "IQ3_XXS"},
      {"Llama-3-8B-Instruct-BF16.gguf", "llama", "BF16"},
      {"qwen2.5-7b-instruct-q8_0.gguf", "qwen", "Q8_0"},
      {"phi-2.F16.gguf", "phi", "F16"},
      {"gemma Q5_K_S.gguf", "gemma", "Q5_K_S"},
      {"tinyllamaq4.gguf", "llama", "unknown"},  // no separator before the tag
      {"philosophy.gguf", "phi", "unknown"},     // the family is a plain substring test
  };
  for (const auto& [name, family, quant] : cases) {
    EXPECT_EQ(FamilyFromName(name), family) << name;
    EXPECT_EQ(QuantizationFromName(name), quant) << name;
  }
  EXPECT_EQ(NormalizeFamilyHint(" QWEN "), "qwen");
  EXPECT_EQ(NormalizeFamilyHint("mistral"), "unknown");
}

TEST_F(CacheDir, ScanListsGgufFilesOnly) {
  write("a.GGUF", 3);
  write("b.bin", 5);
  write("c.gguf.part", 7);
  write("sub/d.q8_0.gguf", 11);
  write("1/2/3/three-down.gguf", 13);
  write("1/2/3/4/four-down.gguf", 17);
  ASSERT_EQ(::symlink((dir_ + "/a.GGUF").c_str(), (dir_ + "/link.gguf").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/sub").c_str(), (dir_ + "/linkdir").c_str()), 0);

  Status s = Scan(dir_ + "/");
  EXPECT_EQ(s.CacheDir, dir_);
  EXPECT_EQ(names(s), (std::vector<std::string>{"a.GGUF", "d.q8_0.gguf", "three-down.gguf"}));
  EXPECT_EQ(s.TotalBytes, 3 + 11 + 13);
  const Model& a = s.Models[0];
  EXPECT_EQ(a.ModelID, "a.GGUF");
  EXPECT_EQ(a.Path, dir_ + "/a.GGUF");
  EXPECT_EQ(a.Format, "gguf");
  EXPECT_TRUE(a.Installed);
  EXPECT_FALSE(a.HashVerified);
  EXPECT_EQ(s.Models[1].QuantizationHint, "Q8_0");
  EXPECT_EQ(s.Models[1].Path, dir_ + "/sub/d.q8_0.gguf");

  ScanOptions shallow;
  shallow.CacheDir = dir_;
  shallow.MaxDepth = 1;
  EXPECT_EQ(names(ScanWithOptions(shallow)), (std::vector<std::string>{"a.GGUF", "d.q8_0.gguf"}));
}

TEST_F(CacheDir, ScanNeverLeavesTheCacheFolder) {
  // ".\x01." is ".." once its control character is dropped: the scan must not take the
  // cleaned name to the folder above and report what lies there.
  write("outside.gguf", 2);
  write("cache/in.gguf", 3);
  ASSERT_EQ(::mkdir((dir_ + "/cache/.\x01.").c_str(), 0755), 0);
  write("cache/b\x01.gguf", 5);
  Status s = Scan(dir_ + "/cache");
  EXPECT_EQ(names(s), (std::vector<std::string>{"in.gguf"}));
  EXPECT_EQ(s.TotalBytes, 3);
}

TEST_F(CacheDir, ScanUnusableFolders) {
  write("file.gguf", 1);
  for (std::string dir : {dir_ + "/missing", dir_ + "/file.gguf", std::string("C:\\"), std::string(""), std::string("/")}) {
    Status s = Scan(dir);
    EXPECT_EQ(s.TotalBytes, 0) << dir;
    EXPECT_TRUE(s.Models.empty()) << dir;
    EXPECT_EQ(core::json::marshal(s).value(), R"({"cache_dir":)" + core::json::encode(s.CacheDir) +
                                                  R"(,"total_bytes":0,"models":[]})");
  }
  EXPECT_EQ(Scan("C:\\").CacheDir, "C:");
}

TEST_F(CacheDir, ScanCapsModelsAt100InNameOrder) {
  for (int i = 149; i >= 0; --i) write(fmt::format("m{:03}.gguf", i), static_cast<size_t>(i % 7));
  Status s = Scan(dir_);
  ASSERT_EQ(s.Models.size(), 100u);
  EXPECT_EQ(s.Models.front().Filename, "m000.gguf");
  EXPECT_EQ(s.Models.back().Filename, "m099.gguf");
  int64_t total = 0;
  for (int i = 0; i < 100; ++i) total += i % 7;
  EXPECT_EQ(s.TotalBytes, total);
}

TEST(ModelCacheScan, BoundsOnNamesEntriesAndClock) {
  // A listing of 300 names: the scan asks for 256 and examines only what it got; the entry
  // bound stops the walk early; a file without a modification time takes the clock's.
  std::vector<int> askedCounts;
  int stats = 0;
  ScanOptions o;
  o.CacheDir = "/cache";
  o.List = [&](const std::string& dir, int count) -> core::Result<std::vector<std::string>> {
    askedCounts.push_back(count);
    if (dir != "/cache") return std::vector<std::string>{};
    std::vector<std::string> all;
    for (int i = 299; i >= 0; --i) all.push_back(fmt::format("f{:03}.gguf", i));
    all.resize(std::min<size_t>(all.size(), static_cast<size_t>(count)));
    return all;
  };
  o.Stat = [&](const std::string& path) -> core::Result<FileInfo> {
    ++stats;
    if (path == "/cache") return FileInfo{true, {}, "cache", 0};
    return FileInfo{false, {}, core::fs::baseName(path), -5};
  };
  FixedClock clock;
  o.ambient = core::Ambient().withClock(clock);
  o.MaxModels = 500;  // out of range: 100
  Status s = ScanWithOptions(o);
  EXPECT_EQ(askedCounts, std::vector<int>{256});
  EXPECT_EQ(s.Models.size(), 100u);
  EXPECT_EQ(s.Models.front().Filename, "f044.gguf");  // the lowest of the 256 names received
  EXPECT_EQ(s.Models.front().SizeBytes, 0);
  EXPECT_EQ(s.Models.front().LastSeenAt, clock.wall);
  EXPECT_EQ(core::json::marshal(s.Models.front()).value(),
            R"({"model_id":"f044.gguf","filename":"f044.gguf","path":"/cache/f044.gguf","size_bytes":0,)"
            R"("family_hint":"unknown","quantization_hint":"unknown","format":"gguf","installed":true,)"
            R"("hash_verified":false,"last_seen_at":"2023-11-14T22:13:20.123Z"})");

  stats = 0;
  o.MaxEntries = 10;
  s = ScanWithOptions(o);
  EXPECT_EQ(s.Models.size(), 10u);
  EXPECT_EQ(stats, 11);  // the folder itself and ten entries
}

TEST(ModelCacheStatus, Normalize) {
  Status in;
  in.CacheDir = "/c/./models/";
  in.TotalBytes = 999;
  Model m;
  m.Filename = " x.gguf ";
  m.Path = "/c/models//x.gguf";
  m.SizeBytes = 10;
  m.FamilyHint = "Mistral";
  m.QuantizationHint = "q4_0";
  m.HashVerified = true;
  Model noPath;
  noPath.Filename = "y.gguf";
  in.Models = {m, noPath};
  Status out = NormalizeStatus(in);
  EXPECT_EQ(out.CacheDir, "/c/models");
  EXPECT_EQ(out.TotalBytes, 10);
  ASSERT_EQ(out.Models.size(), 1u);
  EXPECT_EQ(out.Models[0].ModelID, "x.gguf");
  EXPECT_EQ(out.Models[0].Path, "/c/models/x.gguf");
  EXPECT_EQ(out.Models[0].FamilyHint, "unknown");
  EXPECT_EQ(out.Models[0].QuantizationHint, "Q4_0");
  EXPECT_TRUE(out.Models[0].Installed);
  EXPECT_FALSE(out.Models[0].HashVerified);

  Status empty;
  empty.TotalBytes = -4;
  EXPECT_EQ(NormalizeStatus(empty).TotalBytes, 0);
  empty.TotalBytes = 7;
  EXPECT_EQ(NormalizeStatus(empty).TotalBytes, 7);
}

TEST_F(CacheDir, InstallAndLookup) {
  std::string cache = dir_ + "/cache";
  EXPECT_FALSE(ExistingModel(cache, "phi-2", "").value());

  std::string src = write(".prepare-1.tmp", 42);
  InstallOptions o;
  o.CacheDir = cache;
  o.ModelID = "phi-2";
  o.ArtifactURI = "https://h/phi-2.Q4_K_M.gguf";
  o.SourcePath = src;
  o.HashVerified = true;
  o.FamilyHint = "unknown";
  auto r = InstallDownloadedModel(o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Path, cache + "/phi-2.gguf");
  EXPECT_TRUE(r->HashVerified);
  EXPECT_EQ(r->Installed.ModelID, "phi-2");
  EXPECT_EQ(r->Installed.SizeBytes, 42);
  EXPECT_EQ(r->Installed.FamilyHint, "phi");  // from the file name when the hint says nothing
  EXPECT_EQ(r->Installed.Format, "gguf");
  EXPECT_FALSE(core::fs::pathExists(src));
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);

  // The lookup finds it; the scan lists it.
  auto found = ExistingModel(cache, "phi-2", "");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->Path, cache + "/phi-2.gguf");
  EXPECT_EQ((*found)->SizeBytes, 42);
  EXPECT_FALSE((*found)->HashVerified);
  EXPECT_EQ(Scan(cache).Models.size(), 1u);

  // A second install of the same id neither replaces the file nor moves the source.
  std::string again = write(".prepare-2.tmp", 5);
  o.SourcePath = again;
  auto second = InstallDownloadedModel(o);
  ASSERT_FALSE(second);
  EXPECT_TRUE(core::is(second.error(), ErrModelExists));
  EXPECT_EQ(second.error().text(), "modelcache: model already exists");
  EXPECT_TRUE(core::fs::pathExists(again));
  EXPECT_EQ(core::fs::readWhole(cache + "/phi-2.gguf")->size(), 42u);

  // A link or a folder at the target is never taken for the model.
  ASSERT_EQ(::symlink(src.c_str(), (cache + "/linked.gguf").c_str()), 0);
  auto link = ExistingModel(cache, "linked", "");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "lstat " + cache + "/linked.gguf: permission denied");
  ASSERT_FALSE(core::fs::mkdirAll(cache + "/folder.gguf", 0755));
  auto folder = ExistingModel(cache, "folder", "");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "modelcache: invalid install: destination is a directory");

  InstallOptions missing;
  missing.CacheDir = cache;
  missing.SourcePath = again;
  auto bad = InstallDownloadedModel(missing);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "modelcache: invalid install: source_path, cache_dir, and model_id required");
}

TEST_F(CacheDir, LookupAndScanFindWhatTheInstallNamed) {
  // Ids the naming rule cleans (control characters, more than 128 characters): the lookup
  // derives the same file as the install, so a second prepare finds the first one's file, and
  // the scan lists every one of them (a long name is cut to fit).
  const std::string cache = dir_ + "/cache";
  const std::vector<std::string> ids = {
      std::string("a\x01") + "b",
      "tab\tin\x7fside",
      "x/" + std::string(200, 'a'),
      std::string(60, 'b') + "\n" + std::string(100, 'c'),
      std::string(130, 'd') + "/tail",
      std::string(128, 'm'),
      std::string(127, 'r') + "é",
      [] {
        std::string id = "org/";
        for (int i = 0; i < 200; ++i) id += "é";
        return id;
      }(),
  };
  std::vector<std::string> installedNames;
  int n = 0;
  for (const auto& id : ids) {
    InstallOptions o;
    o.CacheDir = cache;
    o.ModelID = id;
    o.ArtifactURI = "https://h/m.gguf\x07";
    o.SourcePath = write(".prepare-" + std::to_string(++n) + ".tmp", 3);
    auto installed = InstallDownloadedModel(o);
    ASSERT_TRUE(installed) << installed.error().text();
    auto path = ModelPath(cache, id, o.ArtifactURI);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, installed->Path);
    auto found = ExistingModel(cache, id, o.ArtifactURI);
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_TRUE(*found) << "not found: " << installed->Path;
    EXPECT_EQ((*found)->Path, installed->Path);
    installedNames.push_back(installed->Installed.Filename);
  }
  EXPECT_EQ(ModelFilename(std::string("a\x01") + "b", ""), "ab.gguf");
  std::sort(installedNames.begin(), installedNames.end());
  EXPECT_EQ(names(Scan(cache)), installedNames);
}

TEST_F(CacheDir, AnInstallThatMakesTheCacheFolderSyncsTheFolderAboveIt) {
  // Syncing a folder opens it: the scratch folder is opened once, for the new cache folder.
  const std::string source = write("m.part", 3);
  testsupport::FolderOpens opens(dir_);
  ASSERT_TRUE(opens.watching());
  InstallOptions o;
  o.CacheDir = dir_ + "/new";
  o.ModelID = "m";
  o.SourcePath = source;
  auto installed = InstallDownloadedModel(o);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(opens.take(), 1);
}

TEST_F(CacheDir, UsedBytesCountsEveryRegularFileOnce) {
  // 120 tiny models (more than the report lists), other formats, a prepare's temporary file,
  // something five levels down; a link to a file or a folder adds nothing, a second name of a
  // file adds nothing.
  for (int i = 0; i < 120; ++i) write(fmt::format("m{:03}.gguf", i), 1);
  write("weights.bin", 1000);
  write(".prepare-123.tmp", 300);
  write("1/2/3/4/5/deep.safetensors", 40);
  write("elsewhere/outside.bin", 5000);
  const std::string cache = dir_;
  ASSERT_EQ(::symlink((dir_ + "/weights.bin").c_str(), (dir_ + "/link.bin").c_str()), 0);
  ASSERT_EQ(::link((dir_ + "/weights.bin").c_str(), (dir_ + "/1/hard.bin").c_str()), 0);
  const int64_t want = 120 + 1000 + 300 + 40 + 5000;
  EXPECT_EQ(UsedBytes(cache), want);
  EXPECT_EQ(UsedBytes(cache + "/"), want);
  EXPECT_EQ(Scan(cache).TotalBytes, 100);  // the report keeps its listing rules

  ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), (dir_ + "/1/2/linkdir").c_str()), 0);
  EXPECT_EQ(UsedBytes(cache), want);
  for (std::string unusable : {dir_ + "/missing", dir_ + "/weights.bin", std::string("/"), std::string("")}) {
    EXPECT_EQ(UsedBytes(unusable), 0) << unusable;
  }
}

TEST_F(CacheDir, ALinkedCacheFolderWorksLikeTheFolder) {
  // The cache folder is a link to a folder elsewhere: lookup, install, scan and UsedBytes all
  // go through it; a link inside it is still neither listed nor followed.
  write("disk/models/a.Q4_K_M.gguf", 7);
  write("disk/other/b.gguf", 11);
  const std::string cache = dir_ + "/cache";
  ASSERT_EQ(::symlink((dir_ + "/disk/models").c_str(), cache.c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/disk/other").c_str(), (dir_ + "/disk/models/other").c_str()), 0);

  Status s = Scan(cache);
  EXPECT_EQ(s.CacheDir, cache);
  ASSERT_EQ(names(s), std::vector<std::string>{"a.Q4_K_M.gguf"});
  EXPECT_EQ(s.Models[0].Path, cache + "/a.Q4_K_M.gguf");
  EXPECT_EQ(s.TotalBytes, 7);
  EXPECT_EQ(UsedBytes(cache), 7);

  InstallOptions o;
  o.CacheDir = cache;
  o.ModelID = "phi-2";
  o.SourcePath = write("disk/models/.prepare-9.tmp", 5);
  auto installed = InstallDownloadedModel(o);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(installed->Path, cache + "/phi-2.gguf");
  auto found = ExistingModel(cache, "phi-2", "");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(names(Scan(cache)), (std::vector<std::string>{"a.Q4_K_M.gguf", "phi-2.gguf"}));
  EXPECT_EQ(UsedBytes(cache), 12);

  // A link to something that is not a folder is no cache folder.
  const std::string fileLink = dir_ + "/file-link";
  ASSERT_EQ(::symlink((dir_ + "/disk/other/b.gguf").c_str(), fileLink.c_str()), 0);
  EXPECT_TRUE(Scan(fileLink).Models.empty());
  EXPECT_EQ(UsedBytes(fileLink), 0);
}

TEST_F(CacheDir, ACacheFolderThatIsAFileFailsTheLookup) {
  const std::string cache = write("not-a-folder", 1);
  auto found = ExistingModel(cache, "phi-2", "");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(), "lstat " + cache + "/phi-2.gguf: not a directory");
  EXPECT_FALSE(ExistingModel(dir_ + "/missing", "phi-2", "").value());
}

}  // namespace
}  // namespace talmyr::modelcache
