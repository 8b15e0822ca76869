// The model cache's names: the rule that turns a model id and an artifact URI from a spec
// into a file name in the cache folder, and the scan that reads the folder's entry names for
// the cache report (over a folder tree in memory built from the input).
//
// Input: line 1 the model id, line 2 the artifact URI, line 3 a cache folder; every further
// line one entry of the tree below "/cache", "<kind><path>" with kind "D" a folder, "F" a
// file (any other kind byte: a file, the byte being part of its path); the path's elements
// ("/" between them) may hold any other byte, "." and ".." are taken as the file system
// would.
//
// Properties: a file name is one plain name (no separator, not "." or "..", no control
// character, also none the artifact's escapes decode to) with an extension, and the model's
// path is that name in the cleaned cache folder; the scan reports at most 100 models, each a
// ".gguf" file inside "/cache" and at most three folders below it, and a total of their
// sizes; a report cleaned again stays as it is.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "support.h"
#include "core/ambient.h"
#include "core/error.h"
#include "core/text.h"
#include "platform/platform.h"
#include "v7/modelcache/modelcache.h"

namespace cache = talmyr::modelcache;
namespace text = talmyr::core::text;
using talmyr::core::Result;
using talmyr::fuzz::check;

namespace {

std::string_view nextLine(std::string_view& rest) {
  const size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

void checkName(std::string_view id, std::string_view uri, std::string_view dir, std::string_view input) {
  const std::string name = cache::ModelFilename(id, uri);
  if (!name.empty()) {
    check(name.find_first_of("/\\") == std::string::npos && name != "." && name != "..",
          "a model's file name is not one plain name", input);
    auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
    check(std::none_of(name.begin(), name.end(), control), "a model's file name has a control character", input);
    check(text::toLower(name).ends_with(".gguf") || name.find('.') != std::string::npos,
          "a model's file name has no extension", input);
  }
  auto path = cache::ModelPath(dir, id, uri);
  auto probe = cache::ModelPath(dir, "x", "");
  check(path.has_value() == (probe.has_value() && !name.empty()), "a model path fails for another reason", input);
  if (!path) return;
  // The folder's part of a path: empty for the current folder ("." and ".\\" join to the bare
  // name), else the cleaned folder and a separator.
  const std::string folder = probe->substr(0, probe->size() - std::string_view("x.gguf").size());
  check(folder.empty() || folder.ends_with('/'), "a model's path is not in the cache folder", input);
  check(*path == folder + name, "a model's path is not its name in the cache folder", input);
  check(talmyr::platform::cleanPath(*path) == *path, "a model's path leaves the cache folder", input);
}

// A folder tree in memory, keyed by cleaned absolute paths.
struct Tree {
  struct Node {
    bool dir = false;
    int64_t size = 0;
  };
  std::map<std::string, Node> nodes{{"/", {true, 0}}};
  std::map<std::string, std::vector<std::string>> children;  // the raw names in each folder

  void add(std::string_view kindAndPath) {
    bool dir = false;
    if (!kindAndPath.empty() && (kindAndPath[0] == 'D' || kindAndPath[0] == 'F')) {
      dir = kindAndPath[0] == 'D';
      kindAndPath.remove_prefix(1);
    }
    std::string at = "/cache";
    ensureDir("/", "cache");
    std::vector<std::string_view> parts;
    for (std::string_view rest = kindAndPath; !rest.empty();) {
      const size_t slash = rest.find('/');
      parts.push_back(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    for (size_t i = 0; i < parts.size(); ++i) {
      const std::string_view p = parts[i];
      if (p.empty() || p == ".") continue;
      if (p == "..") {
        at = talmyr::platform::cleanPath(at + "/..");
        continue;
      }
      const bool last = i + 1 == parts.size();
      if (last && !dir) {
        const std::string path = join(at, p);
        if (nodes.contains(path)) return;
        nodes[path] = {false, static_cast<int64_t>(p.size()) * 1000};
        children[at].emplace_back(p);
      } else {
        ensureDir(at, p);
        at = join(at, p);
      }
    }
  }

  static std::string join(const std::string& dir, std::string_view name) {
    return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
  }
  void ensureDir(const std::string& parent, std::string_view name) {
    const std::string path = join(parent, name);
    auto [it, added] = nodes.try_emplace(path, Node{true, 0});
    if (added) children[parent].emplace_back(name);
  }

  Result<std::vector<std::string>> list(const std::string& dir, int count) const {
    auto it = children.find(talmyr::platform::cleanPath(dir));
    if (it == children.end()) return std::vector<std::string>{};
    std::vector<std::string> out = it->second;
    if (static_cast<int>(out.size()) > count) out.resize(static_cast<size_t>(count));
    return out;
  }
  Result<cache::FileInfo> stat(const std::string& path) const {
    auto it = nodes.find(talmyr::platform::cleanPath(path));
    if (it == nodes.end()) return talmyr::core::fail(talmyr::core::Error("lstat " + path + ": no such file"));
    cache::FileInfo info;
    info.IsDir = it->second.dir;
    info.Size = it->second.size;
    info.Name = path.substr(path.find_last_of('/') + 1);
    return info;
  }
};

void checkScan(std::string_view entries, std::string_view input) {
  Tree tree;
  tree.ensureDir("/", "cache");
  for (std::string_view rest = entries; !rest.empty();) tree.add(nextLine(rest));
  static const talmyr::fuzz::StillClock clock;
  cache::ScanOptions opts;
  opts.CacheDir = "/cache";
  opts.List = [&tree](const std::string& dir, int count) { return tree.list(dir, count); };
  opts.Stat = [&tree](const std::string& path) { return tree.stat(path); };
  opts.ambient = talmyr::core::Ambient().withClock(clock);
  const cache::Status report = cache::ScanWithOptions(opts);

  check(report.CacheDir == "/cache", "the scan reports another cache folder", input);
  check(report.Models.size() <= cache::kMaxModels, "the scan reports too many models", input);
  int64_t total = 0;
  std::set<std::string> paths;
  for (const auto& m : report.Models) {
    check(m.Path.starts_with("/cache/") && talmyr::platform::cleanPath(m.Path) == m.Path,
          "the scan reports a file outside the cache folder", input);
    const auto below = std::count(m.Path.begin() + 7, m.Path.end(), '/');
    check(below <= cache::kMaxDepth, "the scan went deeper than three folders", input);
    check(text::toLower(m.Filename).ends_with(".gguf") && m.Path.ends_with("/" + m.Filename),
          "the scan reports a file that is not its .gguf name", input);
    check(paths.insert(m.Path).second, "the scan reports a file twice", input);
    total += m.SizeBytes;
  }
  check(report.TotalBytes == total, "the scan's total is not its models' sizes", input);
  check(cache::NormalizeStatus(report) == report, "a cleaned report changes when cleaned again", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view rest = input;
  const std::string_view id = nextLine(rest);
  const std::string_view uri = nextLine(rest);
  const std::string_view dir = nextLine(rest);
  checkName(id, uri, dir, input);
  checkScan(rest, input);
  return 0;
}
