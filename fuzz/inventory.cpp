// What the node reads of the model files and programs it finds: the GGUF header check of a
// downloaded model (the file's first bytes), and the runtime inventory's readers of a
// llama.cpp program's "--version" output and of the model folder's file names, through a
// detector whose probes answer from the input.
//
// Input: byte 0 bit 0 picks the GGUF check (the rest is the file); otherwise the rest is the
// version output, a 0x1E byte, then the model folder's entry names, one per line (a name
// ending in "/" is a folder).
//
// Properties:
//  - GGUF: a file passes exactly when it begins with "GGUF"; otherwise the error names the
//    short read or the first four bytes in hex.
//  - inventory: the llama.cpp version is the output cleaned (one line without control
//    characters, at most 128 characters) or "unknown", and so is what the probe output reader
//    gives; at most 20 models, each a ".gguf" file of the folder with a family and
//    quantization hint from their word lists; the inventory cleaned again stays as it is and
//    its JSON reads back.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "check.h"
#include "support.h"
#include "core/env.h"
#include "core/json.h"
#include "core/text.h"
#include "inference/download.h"
#include "v7/runtimeinventory/internal.h"
#include "v7/runtimeinventory/inventory.h"

namespace inv = talmyr::runtimeinventory;
namespace json = talmyr::core::json;
namespace text = talmyr::core::text;
using talmyr::core::Result;
using talmyr::fuzz::check;
using talmyr::fuzz::memoryFile;

namespace {


void checkGGUF(std::string_view file, std::string_view input) {
  auto r = talmyr::inference::validateGGUF(memoryFile(file));
  if (file.starts_with("GGUF")) {
    check(r.has_value(), "a GGUF file was refused", input);
    return;
  }
  check(!r.has_value(), "a file that is not GGUF passed", input);
  std::string want;
  if (file.size() < 4) {
    want = file.empty() ? "failed to read GGUF header: EOF" : "failed to read GGUF header: unexpected EOF";
  } else {
    auto b = [&](size_t i) { return static_cast<unsigned char>(file[i]); };
    want = fmt::format("invalid GGUF file: magic bytes {:02x}{:02x}{:02x}{:02x}", b(0), b(1), b(2), b(3));
  }
  check(r.error().text() == want, "a refused file gives another error", input);
}

bool oneCleanLine(std::string_view s, size_t limit) {
  if (!text::validUtf8(s) || text::runeCount(s) > limit || text::trimSpace(s) != s) return false;
  for (size_t i = 0; i < s.size();) {
    auto r = text::decodeRune(s, i);
    if (r.rune < 0x20 || (r.rune >= 0x7f && r.rune <= 0x9f)) return false;
    i += r.len;
  }
  return true;
}

void checkInventory(std::string_view version, std::string_view names, std::string_view input) {
  std::vector<std::string> listing;
  for (std::string_view rest = names; !rest.empty();) {
    const size_t nl = rest.find('\n');
    listing.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  inv::CandidateBackendDetector d;
  d.OS = "linux";
  d.Getenv = talmyr::core::mapGetenv({{"TLM_MODEL_DIR", "/models"}});
  d.UserHomeDir = []() -> Result<std::string> { return talmyr::core::fail(talmyr::core::Error("no home")); };
  d.LookPath = [](std::string_view name) -> Result<std::string> {
    if (name == "llama-server") return std::string("/opt/llama/llama-server");
    return talmyr::core::fail(talmyr::core::Error("not found"));
  };
  d.VersionCommand = [&](const std::string&, talmyr::core::Duration) -> Result<std::string> {
    return std::string(version);
  };
  d.ReadDirNames = [&](const std::string& dir, int limit) -> Result<std::vector<std::string>> {
    if (dir != "/models") return std::vector<std::string>{};
    std::vector<std::string> out = listing;
    if (static_cast<int>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
    return out;
  };
  d.Stat = [](const std::string& path) -> Result<inv::FileInfo> {
    return inv::FileInfo{.IsDir = path.ends_with("/"), .Size = static_cast<int64_t>(path.size())};
  };

  const std::string probe = inv::sanitizeProbeOutput(version, 128);
  check(oneCleanLine(probe, 128), "the probe output is not one clean line", input);

  inv::InventoryInput in;
  in.RuntimeKind = "native";
  in.Backend = "native";
  in.NativeModel = std::string(version.substr(0, 200));
  in.Detector = d;
  const inv::Inventory got = inv::BuildInventory(in);

  check(!got.BackendCandidates.empty() && got.BackendCandidates[0].Backend == "llama.cpp",
        "the llama.cpp candidate is missing", input);
  const std::string& v = got.BackendCandidates[0].Version;
  const std::string cleaned = inv::cleanInventoryText(version, 128);
  check(v == (text::trimSpace(version).empty() || cleaned.empty() ? "unknown" : cleaned),
        "the llama.cpp version is not the cleaned output", input);
  check(oneCleanLine(v, 128), "the llama.cpp version is not one clean line", input);
  check(oneCleanLine(got.NativeModel, 128), "the native model is not one clean line", input);

  check(got.GGUFModels.size() <= 20, "the inventory lists more than 20 models", input);
  for (const auto& m : got.GGUFModels) {
    check(text::toLower(m.Filename).ends_with(".gguf") && oneCleanLine(m.Filename, 512),
          "the inventory lists a file that is not a clean .gguf name", input);
    check(m.ModelFamilyHint == "llama" || m.ModelFamilyHint == "gemma" || m.ModelFamilyHint == "qwen" ||
              m.ModelFamilyHint == "unknown",
          "a model family hint is outside its list", input);
    check(m.QuantizationHint == "unknown" || m.QuantizationHint == text::toUpper(m.QuantizationHint),
          "a quantization hint is not upper case", input);
  }
  check(inv::NormalizeInventory(got) == got, "the inventory changes when cleaned again", input);
  auto encoded = json::marshal(got);
  check(encoded && json::parse(*encoded).has_value(), "the inventory's JSON does not read back", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view rest = input.substr(1);
  if (data[0] & 1) {
    checkGGUF(rest, input);
    return 0;
  }
  const size_t sep = rest.find('\x1e');
  checkInventory(rest.substr(0, sep), sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1),
                 input);
  return 0;
}
