// Readers of tool output (see internal.h).
#include <algorithm>
#include <cmath>
#include <pugixml.hpp>

#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "hw/csv.h"
#include "hw/internal.h"

namespace talmyr::hw {

namespace text = core::text;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Splits on line feeds only, so a carriage return stays at the end of each line. The callers then
// trim each line or split it into fields.
std::vector<std::string> splitLines(std::string_view s) { return text::splitN(s, "\n", -1); }

std::string trimmed(std::string_view s) { return std::string(text::trimSpace(s)); }

std::optional<uint64_t> parseUnsigned(std::string_view s) {
  auto v = text::parseUint(s);
  if (!v) return std::nullopt;
  return *v;
}

// A decimal floating-point number; NaN and infinities count as no number.
std::optional<double> parseFinite(std::string_view s) {
  auto v = text::parseFloat(s);
  // A parse failure and a non-finite value both give nullopt. Callers that want the first number
  // therefore pass over lines such as "[N/A]" or "inf".
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Adds a '/' before a part only when the text so far is non-empty and does not already end in '/'.
// For example, ("C:\Windows", {"System32", "nvidia-smi.exe"}) gives
// "C:\Windows/System32/nvidia-smi.exe". An empty dir gives a relative path, which is why
// findNvidiaSMI skips blank variables.
std::string joinPath(std::string_view dir, std::initializer_list<std::string_view> parts) {
  std::string p(dir);
  for (auto part : parts) {
    if (!p.empty() && p.back() != '/') p.push_back('/');
    p.append(part);
  }
  return p;
}

// One card of rocm-smi's JSON: its keys with their values read as text, in document order
// (a repeated key keeps its last value).
using ROCmCard = std::vector<std::pair<std::string, std::string>>;

// A JSON string as it stands, a number cut to a whole number in decimal, anything else empty.
std::string rocmValueText(const core::json::Node& v) {
  using Kind = core::json::Node::Kind;
  // A string value is kept verbatim, so the digits in "17163091968" pass through and are parsed
  // later by the VRAM readers.
  if (v.kind == Kind::String) return v.text;
  if (v.kind != Kind::Number) return {};
  auto d = text::parseFloat(v.text);
  if (!d || !std::isfinite(*d)) return {};
  // Truncates toward zero, so 8.9 becomes "8" and -2.5 becomes "-2". The two range checks keep the
  // integer casts defined; a value at or beyond 2^64, or below -2^63, gives empty text.
  double whole = std::trunc(*d);
  if (whole >= 0 && whole < 18446744073709551616.0) return std::to_string(static_cast<uint64_t>(whole));
  if (whole < 0 && whole >= -9223372036854775808.0) return std::to_string(static_cast<int64_t>(whole));
  return {};
}

// Searches linearly and overwrites a repeated key in place. The key keeps the position of its
// first appearance but takes its last value, so {"a":1,"b":2,"a":3} becomes [(a,3),(b,2)].
void putLast(ROCmCard& card, std::string key, std::string value) {
  for (auto& kv : card) {
    if (kv.first == key) {
      kv.second = std::move(value);
      return;
    }
  }
  card.emplace_back(std::move(key), std::move(value));
}

// The output as an object of cards, each an object of keys; nullopt when it is not that.
std::optional<std::vector<ROCmCard>> decodeROCmMemInfo(std::string_view output) {
  using Kind = core::json::Node::Kind;
  auto root = core::json::parse(output);
  if (!root) return std::nullopt;
  // A JSON null root means no cards, not a failure. Callers then find nothing and return 0.
  if (root->kind == Kind::Null) return std::vector<ROCmCard>{};
  if (root->kind != Kind::Object) return std::nullopt;
  std::vector<std::pair<std::string, ROCmCard>> cards;
  for (const auto& m : root->members) {
    // One card whose value is not an object (or null) rejects the whole output. A null card is
    // accepted as a card.
    if (m.value.kind != Kind::Object && m.value.kind != Kind::Null) return std::nullopt;
    ROCmCard card;
    for (const auto& kv : m.value.members) putLast(card, kv.name, rocmValueText(kv.value));
    // A repeated card name replaces the earlier card's keys but keeps its first position. The
    // readers therefore see cards in first-appearance order.
    auto same = std::find_if(cards.begin(), cards.end(), [&](const auto& c) { return c.first == m.name; });
    if (same != cards.end()) {
      same->second = std::move(card);
    } else {
      cards.emplace_back(m.name, std::move(card));
    }
  }
  std::vector<ROCmCard> out;
  out.reserve(cards.size());
  for (auto& c : cards) out.push_back(std::move(c.second));
  return out;
}

// Takes an already lower-cased key. A key such as "vram total memory (b)" counts as a total; "vram
// total used memory (b)" does not, because it mentions used.
bool isTotalKey(std::string_view lowerKey) { return contains(lowerKey, "total") && !contains(lowerKey, "used"); }

// The element's own character data (text and CDATA directly inside it).
std::string ownText(const pugi::xml_node& n) {
  // Joins only the direct text and CDATA children. Text inside nested elements and comments is
  // left out, so <CardName>A<b>x</b>B</CardName> gives "AB".
  std::string s;
  for (auto c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) s += c.value();
  }
  return s;
}

// The element's name without a namespace prefix.
std::string_view localName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  // Drops everything up to the first colon, so "dx:CardName" compares as "CardName".
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace

std::string findNvidiaSMI(const core::Getenv& getenv, const PathExists& exists) {
  // When the search path holds nvidia-smi, the fixed locations are never checked and exists is not
  // called.
  if (auto p = core::process::lookPath("nvidia-smi", getenv)) return *p;
  // An empty getenv function makes every variable read as empty, so only the search-path lookup
  // can succeed. An unset variable also reads as empty.
  auto var = [&](std::string_view key) { return getenv ? getenv(key).value_or("") : std::string(); };
  // A blank variable would leave a path relative to the working directory: never run that.
  std::string systemRoot = var("SystemRoot");
  // Whitespace-only counts as blank, but the untrimmed value is what gets joined.
  if (!text::trimSpace(systemRoot).empty()) {
    std::string p = joinPath(systemRoot, {"System32", "nvidia-smi.exe"});
    if (exists(p)) return p;
  }
  std::string programFiles = var("ProgramFiles");
  if (!text::trimSpace(programFiles).empty()) {
    std::string p = joinPath(programFiles, {"NVIDIA Corporation", "NVSMI", "nvidia-smi.exe"});
    if (exists(p)) return p;
  }
  return {};
}

std::optional<dxDiagReport> decodeDxDiagReport(std::string_view xml) {
  pugi::xml_document doc;
  // encoding_auto lets pugixml choose the encoding from a byte-order mark or declaration, so a
  // UTF-16 report is read as well as UTF-8.
  auto res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
  if (!res) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  // A parse that succeeds without a root element is also treated as no report.
  if (!root) return std::nullopt;
  dxDiagReport report;
  // Reads only DisplayDevices elements that are direct children of the root, and their direct
  // DisplayDevice children. Several DisplayDevices blocks are all read, in document order.
  for (auto devices : root.children()) {
    if (devices.type() != pugi::node_element || localName(devices) != "DisplayDevices") continue;
    for (auto dev : devices.children()) {
      if (dev.type() != pugi::node_element || localName(dev) != "DisplayDevice") continue;
      dxDiagDisplayDevice d;
      // Maps element names to the fields of this d. It is rebuilt for each device because the
      // pointers address the current d.
      const std::pair<std::string_view, std::string*> fieldsOf[] = {
          {"CardName", &d.CardName},
          {"ChipType", &d.ChipType},
          {"DedicatedMemory", &d.DedicatedMemory},
          {"DisplayMemory", &d.DisplayMemory},
          {"SharedMemory", &d.SharedMemory},
          {"Manufacturer", &d.Manufacturer},
          {"DriverModel", &d.DriverModel},
          {"DriverAttributes", &d.DriverAttributes},
      };
      // Unlisted child elements are ignored. A field with no matching element stays empty.
      for (auto child : dev.children()) {
        if (child.type() != pugi::node_element) continue;
        for (const auto& [name, field] : fieldsOf) {
          if (localName(child) == name) *field = ownText(child);  // a later element wins
        }
      }
      report.DisplayDevices.push_back(std::move(d));
    }
  }
  return report;
}

std::vector<windowsGPUInfo> parseDxDiagDisplayDevices(std::string_view xml) {
  std::vector<windowsGPUInfo> out;
  auto report = decodeDxDiagReport(xml);
  if (!report) return out;
  for (const auto& d : report->DisplayDevices) {
    // Trims both names before use. An adapter whose CardName and ChipType are both blank is
    // dropped entirely.
    std::string name = trimmed(d.CardName);
    if (name.empty()) name = trimmed(d.ChipType);
    if (name.empty()) continue;
    uint64_t mem = parseWindowsSizedMemory(d.DedicatedMemory);
    // Falls back when DedicatedMemory is missing, zero or unparsable. For example, DedicatedMemory
    // "n/a" with DisplayMemory "4095 MB" gives 4293918720 bytes.
    if (mem == 0) mem = parseWindowsSizedMemory(d.DisplayMemory);
    out.push_back({std::move(name), mem});
  }
  return out;
}

std::vector<windowsGPUInfo> parseWindowsGPUWMICSV(std::string_view output) {
  std::vector<windowsGPUInfo> out;
  auto records = csv::readAll(output);
  if (!records) return out;
  auto trimAll = [](const csv::Record& r) {
    csv::Record t;
    t.reserve(r.size());
    for (const auto& f : r) t.push_back(trimmed(f));
    return t;
  };
  auto blank = [](const csv::Record& t) {
    return std::all_of(t.begin(), t.end(), [](const std::string& f) { return f.empty(); });
  };
  // The header is the first record with any non-blank field after trimming, so leading blank
  // records are skipped.
  std::optional<csv::Record> header;
  for (const auto& r : *records) {
    auto t = trimAll(r);
    if (!blank(t)) {
      header = std::move(t);
      break;
    }
  }
  if (!header) return out;
  std::optional<size_t> nameCol, ramCol;
  // Column names match case-insensitively. If a name repeats, the last column with that name is
  // used.
  for (size_t i = 0; i < header->size(); ++i) {
    std::string key = text::toLower((*header)[i]);
    if (key == "name") nameCol = i;
    if (key == "adapterram") ramCol = i;
  }
  if (!nameCol || !ramCol) return out;
  // Skips records up to and including the first one equal to the header (same field count, fields
  // equal ignoring case). The header was itself the first non-blank record, so data starts right
  // after it.
  bool afterHeader = false;
  for (const auto& r : *records) {
    auto t = trimAll(r);
    if (!afterHeader) {
      afterHeader = t.size() == header->size() &&
                    std::equal(t.begin(), t.end(), header->begin(),
                               [](const std::string& a, const std::string& b) { return text::equalFold(a, b); });
      continue;
    }
    // Skips rows too short to hold both columns. With Name at index 1 and AdapterRAM at index 2, a
    // row needs at least three fields.
    if (blank(t) || t.size() <= std::max(*nameCol, *ramCol)) continue;
    const std::string& name = t[*nameCol];
    if (name.empty()) continue;
    // An unparsable AdapterRAM keeps the adapter with 0 bytes rather than dropping it.
    out.push_back({name, parseUnsigned(t[*ramCol]).value_or(0)});
  }
  return out;
}

// Traced: [("Intel UHD Graphics 630", 1 GiB), ("NVIDIA GeForce RTX 3060", 6 GiB), ("Microsoft
// Basic Render Driver", 0)]. The Intel card is taken first, the tier-1 card replaces it, and the
// ignored one is skipped. The result carries the trimmed name.
windowsGPUInfo pickBestWindowsGPU(std::span<const windowsGPUInfo> adapters) {
  windowsGPUInfo best;
  int bestTier = -1;
  for (const auto& a : adapters) {
    std::string name = trimmed(a.Name);
    if (name.empty() || isIgnoredWindowsGPU(name)) continue;
    int tier = windowsGPUTier(name);
    if (tier < 0) continue;
    // The empty-name test takes the first qualifying adapter even at tier 0. The strict > keeps
    // the earlier adapter when tier and memory tie.
    if (best.Name.empty() || tier > bestTier || (tier == bestTier && a.VRAMBytes > best.VRAMBytes)) {
      best = {std::move(name), a.VRAMBytes};
      bestTier = tier;
    }
  }
  return best;
}

bool isIgnoredWindowsGPU(std::string_view name) {
  // Matches after trimming and lower-casing, as a substring anywhere in the name. For example,
  // "VMware SVGA 3D" is ignored.
  std::string n = text::toLower(text::trimSpace(name));
  for (std::string_view word : {"microsoft basic", "remote desktop", "vmware", "virtualbox", "parallels", "hyper-v"}) {
    if (contains(n, word)) return true;
  }
  return false;
}

int windowsGPUTier(std::string_view name) {
  std::string n = text::toLower(text::trimSpace(name));
  if (n.empty()) return -1;
  // "Intel(R) Iris(R) Xe Graphics" is integrated. "Intel(R) Arc(TM) A770" mentions none of the
  // three words and falls through to discrete.
  if (contains(n, "intel") && (contains(n, "uhd") || contains(n, "hd graphics") || contains(n, "iris"))) return 0;
  if (contains(n, "amd radeon(tm) graphics")) return 0;
  // Catches names ending this way, such as "AMD Radeon Graphics", after trimming.
  if (n.ends_with("radeon graphics")) return 0;
  for (std::string_view v : {"vega 3 graphics", "vega 6 graphics", "vega 7 graphics", "vega 8 graphics",
                             "vega 10 graphics", "vega 11 graphics"}) {
    if (contains(n, v)) return 0;
  }
  // Any name not matched above counts as discrete, unknown names included. For example, "AMD
  // Radeon RX 6800" gives 1.
  return 1;
}

uint64_t parseWindowsSizedMemory(std::string_view textIn) {
  std::string s = text::toUpper(textIn);
  // Commas are removed as thousands separators after upper-casing, so "12,108 MB" becomes "12108
  // MB", which gives 12696158208 bytes.
  std::erase(s, ',');
  s = trimmed(s);
  if (s.empty()) return 0;
  // Only the first two whitespace-separated fields matter, so "8192 MB dedicated" reads number
  // "8192" and unit "MB".
  auto f = text::fields(s);
  if (f.empty()) return 0;
  std::string number = f[0];
  std::string unit;
  if (f.size() >= 2) {
    // A separate unit is taken verbatim. One not listed below, such as "BYTES", gets multiplier 1.
    unit = f[1];
  } else {
    // A unit glued to the number is recognised by its suffix. "4095MB" becomes number "4095" with
    // unit "MB", and "1.5GIB" becomes "1.5" with "GB". Trailing letters are then stripped, so
    // "512B" reads as 512 bytes.
    if (number.ends_with("TB") || number.ends_with("TIB")) {
      unit = "TB";
    } else if (number.ends_with("GB") || number.ends_with("GIB")) {
      unit = "GB";
    } else if (number.ends_with("MB") || number.ends_with("MIB")) {
      unit = "MB";
    } else if (number.ends_with("KB") || number.ends_with("KIB")) {
      unit = "KB";
    } else {
      unit = "B";
    }
    while (!number.empty() && number.back() >= 'A' && number.back() <= 'Z') number.pop_back();
  }
  auto v = text::parseFloat(number);
  // NaN and infinities are no size either (they would not convert to a byte count).
  if (!v || !std::isfinite(*v) || *v <= 0) return 0;
  double mult = 1;
  if (unit == "KB" || unit == "KIB") {
    mult = 1024.0;
  } else if (unit == "MB" || unit == "MIB") {
    mult = 1024.0 * 1024;
  } else if (unit == "GB" || unit == "GIB") {
    mult = 1024.0 * 1024 * 1024;
  } else if (unit == "TB" || unit == "TIB") {
    mult = 1024.0 * 1024 * 1024 * 1024;
  }
  // Example: "1.5 GiB" gives 1.5 × 1073741824 = 1610612736. Any fraction of a byte is dropped by
  // the cast.
  double bytes = *v * mult;
  // Products at or above 2^64 give 0, so the cast below stays defined.
  if (!(bytes < 18446744073709551616.0)) return 0;
  return static_cast<uint64_t>(bytes);
}

uint64_t parseROCmVRAMTotal(std::string_view output) {
  auto cards = decodeROCmMemInfo(output);
  if (!cards) return 0;
  // Cards are read in output order and keys in card order. The first total key whose trimmed value
  // is a non-zero unsigned integer wins.
  for (const auto& card : *cards) {
    for (const auto& [key, value] : card) {
      if (!isTotalKey(text::toLower(key))) continue;
      auto v = parseUnsigned(text::trimSpace(value));
      if (v && *v != 0) return *v;
    }
  }
  return 0;
}

uint64_t parseROCmVRAMFree(std::string_view output) {
  auto cards = decodeROCmMemInfo(output);
  if (!cards) return 0;
  for (const auto& card : *cards) {
    // Zero or unparsable values are skipped, so they set neither number. With no used key, used
    // stays 0 and the whole total counts as free.
    uint64_t total = 0, used = 0;
    for (const auto& [key, value] : card) {
      auto v = parseUnsigned(text::trimSpace(value));
      if (!v || *v == 0) continue;
      std::string lower = text::toLower(key);
      if (isTotalKey(lower)) {
        // If a card holds several total keys, the last non-zero one is kept.
        total = *v;
      } else if (contains(lower, "used")) {
        used = *v;
      }
    }
    // Example: total 16 GiB and used 2 GiB give 14 GiB. When used reaches total, the next card is
    // tried.
    if (used < total) return total - used;
  }
  return 0;
}

std::optional<Prober::GPUInfo> parseNvidiaSMIGPULine(std::string_view output) {
  // Reads only up to the first line feed. Output without one is read whole.
  std::string line = trimmed(output.substr(0, output.find('\n')));
  if (line.empty()) return std::nullopt;
  // Read as a CSV record, so a quoted name containing a comma stays one field.
  csv::Record f = csv::readLineRecord(line);
  for (auto& field : f) field = trimmed(field);
  Prober::GPUInfo g;
  if (!f.empty()) g.name = f[0];
  // Memory is in MiB: 12288 gives 12884901888 bytes. A value such as "[N/A]" gives 0.
  if (f.size() >= 2) g.bytes = parseUnsigned(f[1]).value_or(0) * kMiB;
  std::string driver = f.size() >= 3 ? f[2] : std::string();
  // sensors is "nvidia-driver:" plus the driver field, then " model:" plus the name. A non-blank
  // line with neither field still returns a GPUInfo, with an empty name and empty sensors.
  if (!g.name.empty() || !driver.empty()) g.sensors = trimmed("nvidia-driver:" + driver + " model:" + g.name);
  return g;
}

std::string parseROCmProductName(std::string_view output) {
  for (const auto& raw : splitLines(output)) {
    std::string line = trimmed(raw);
    // Skips blank lines, lines starting with lower-case "device", and banner lines starting with
    // "=". The first remaining line with at least two CSV fields gives its second field.
    if (line.empty() || line.starts_with("device") || line.starts_with("=")) continue;
    csv::Record f = csv::readLineRecord(line);
    if (f.size() < 2) continue;
    return trimmed(f[1]);
  }
  return {};
}

std::string parseRocminfoGfx(std::string_view output) {
  for (const auto& raw : splitLines(output)) {
    std::string line = trimmed(raw);
    // The line must start with "Name:" after trimming and mention gfx somewhere. If no
    // whitespace-separated field starts with gfx, as in "Name: amdgcn-amd-amdhsa--gfx1030", later
    // lines are tried.
    if (!line.starts_with("Name:") || !contains(line, "gfx")) continue;
    for (const auto& f : text::fields(line)) {
      if (f.starts_with("gfx")) return f;
    }
  }
  return {};
}

std::optional<uint64_t> parseNvidiaFreeMiB(std::string_view output) {
  // The whole trimmed output must be one number. "1024" gives 1073741824 bytes, but "1024\n2048"
  // gives nullopt.
  auto v = parseUnsigned(text::trimSpace(output));
  if (!v) return std::nullopt;
  return *v * kMiB;
}

std::string_view firstLine(std::string_view content) {
  auto nl = content.find('\n');
  // The line feed is kept. Empty content gives empty text.
  return nl == std::string_view::npos ? content : content.substr(0, nl + 1);
}

std::string memTotalColumn(std::string_view content) {
  std::string out;
  while (!content.empty()) {
    auto nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    // A last line without a line feed is still read. A trailing line feed adds no extra empty
    // line, because the loop stops once content is empty.
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    // Matches memtotal in any case anywhere in the line, as grep -i does.
    if (text::toLower(line).find("memtotal") == std::string::npos) continue;
    // awk's fields: runs of blanks separate them, leading and trailing blanks are dropped.
    std::size_t begin = line.find_first_not_of(" \t");
    // A missing position carries npos down the chain, so a line with one field appends nothing but
    // the line feed. For example, "MemTotal:       16318256 kB" gives "16318256\n".
    std::size_t end = begin == std::string_view::npos ? begin : line.find_first_of(" \t", begin);
    std::size_t second = end == std::string_view::npos ? end : line.find_first_not_of(" \t", end);
    if (second != std::string_view::npos) {
      std::size_t stop = line.find_first_of(" \t", second);
      out += line.substr(second, stop == std::string_view::npos ? std::string_view::npos : stop - second);
    }
    out += '\n';
  }
  return out;
}

std::pair<uint64_t, uint64_t> parseProcStat(std::string_view line) {
  auto f = text::fields(line);
  // Needs a label plus at least four counters. Any non-numeric counter makes the whole line (0,
  // 0).
  if (f.size() < 5) return {0, 0};
  std::vector<uint64_t> n;
  n.reserve(f.size() - 1);
  for (size_t i = 1; i < f.size(); ++i) {
    auto v = parseUnsigned(f[i]);
    if (!v) return {0, 0};
    n.push_back(*v);
  }
  // busy is the first three counters and total sums every counter, idle included. For example,
  // "cpu 100 20 30 800 50" gives (150, 1000).
  uint64_t busy = n[0] + n[1] + n[2];
  uint64_t total = 0;
  for (uint64_t v : n) total += v;
  return {busy, total};
}

std::optional<double> cpuPercentBetween(std::string_view first, std::string_view second) {
  auto [busy1, total1] = parseProcStat(first);
  auto [busy2, total2] = parseProcStat(second);
  // Total must strictly grow and busy must not shrink. For example, (150, 1000) then (250, 1400)
  // gives 100 × 100 / 400 = 25.0.
  if (!(total2 > total1 && busy2 >= busy1)) return std::nullopt;
  return 100.0 * static_cast<double>(busy2 - busy1) / static_cast<double>(total2 - total1);
}

std::optional<double> parseMemInfoPercent(std::string_view output) {
  uint64_t total = 0, available = 0;
  for (const auto& raw : splitLines(output)) {
    auto f = text::fields(raw);
    if (f.size() < 2) continue;
    // The keys match exactly, colon and case included, and a later line overrides an earlier one.
    // A missing MemAvailable line leaves available at 0, which reads as 100 percent.
    if (f[0] == "MemTotal:") total = parseUnsigned(f[1]).value_or(0);
    if (f[0] == "MemAvailable:") available = parseUnsigned(f[1]).value_or(0);
  }
  if (total == 0 || total < available) return std::nullopt;
  // The units cancel. Total 16000000 with 4000000 available gives 75.0.
  return 100.0 * static_cast<double>(total - available) / static_cast<double>(total);
}

std::optional<uint64_t> parseMemInfoTotal(std::string_view content) {
  for (const auto& line : splitLines(content)) {
    // The line must start with "MemTotal:" at column 0, with no trimming. If its value does not
    // parse, later such lines are tried.
    if (!line.starts_with("MemTotal:")) continue;
    auto f = text::fields(line);
    if (f.size() < 2) continue;
    // /proc/meminfo counts in KiB, so 16318256 gives 16709894144 bytes.
    if (auto v = parseUnsigned(f[1])) return *v * 1024;
  }
  return std::nullopt;
}

std::optional<double> parseWMICLoadPercentage(std::string_view output) {
  for (const auto& line : splitLines(text::trimSpace(output))) {
    // The column header is not a number and is passed over. Only the first numeric line counts, so
    // with several processors only the first is read.
    if (auto v = parseFinite(text::trimSpace(line))) return v;
  }
  return std::nullopt;
}

std::optional<double> parseWMICMemPercent(std::string_view output) {
  for (const auto& line : splitLines(text::trimSpace(output))) {
    auto f = text::fields(line);
    // Needs exactly two whitespace-separated fields that are both unsigned integers. This passes
    // over the two-name header line. A zero total is skipped so the division is defined.
    if (f.size() != 2) continue;
    auto free = parseUnsigned(f[0]);
    auto total = parseUnsigned(f[1]);
    if (!free || !total || *total == 0) continue;
    // Free before total: wmic prints the columns in name order.
    return (static_cast<double>(*total) - static_cast<double>(*free)) * 100 / static_cast<double>(*total);
  }
  return std::nullopt;
}

std::optional<uint64_t> parseWMICTotalPhysicalMemory(std::string_view output) {
  auto lines = splitLines(text::trimSpace(output));
  if (lines.size() < 2) return std::nullopt;
  // Only the second line of the trimmed output is read. The first is taken as the column header
  // and its text is not checked.
  return parseUnsigned(text::trimSpace(lines[1]));
}

std::optional<double> parseNvidiaUtilization(std::string_view output) {
  std::optional<double> best;
  for (const auto& raw : splitLines(text::trimSpace(output))) {
    auto line = text::trimSpace(raw);
    if (line.empty()) continue;
    // Integers only, so a line such as "45.5" is skipped. "12\n87" gives 87, and output with no
    // integer line gives nullopt.
    auto v = text::parseInt(line);
    if (!v) continue;
    double d = static_cast<double>(*v);
    if (!best || d > *best) best = d;
  }
  return best;
}

std::optional<double> parseNvidiaPower(std::string_view output) {
  for (const auto& raw : splitLines(text::trimSpace(output))) {
    auto line = text::trimSpace(raw);
    if (line.empty()) continue;
    // "[N/A]\n75.32" gives 75.32.
    if (auto v = parseFinite(line)) return v;
  }
  return std::nullopt;
}

}  // namespace talmyr::hw
