#include "node/ociruntime/channel.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "imageruntime/imageruntime.h"
#include "node/ociruntime/manager.h"
#include "platform/platform.h"
#include "runner/shared.h"
#include "update/update.h"

namespace talmyr::node {

namespace fs = std::filesystem;
namespace http = core::http;
namespace json = core::json;
namespace log = core::log;
namespace process = core::process;
namespace text = core::text;
using core::fs::joinPath;

namespace {

// Output kept from the bootstrap run before its tail is cut for the error text.
constexpr std::size_t kBootstrapCaptureBytes = 64 * 1024;

const core::Getenv& envOf(const RuntimeChannelDeps& deps) { return deps.ambient.env(); }

http::Transport& transportOf(const RuntimeChannelDeps& deps) { return deps.ambient.transport(); }

// The hub address trimmed, without trailing "/".
std::string hubBase(std::string_view hubURL) { return std::string(text::trimRight(text::trimSpace(hubURL), "/")); }

bool isWindowsNode() { return platform::isWindows(platform::osName()); }

// "scheme://host..." with an http(s) scheme and a host.
std::optional<core::Error> checkAbsoluteURL(const std::string& url) {
  auto sep = url.find("://");
  const std::string scheme = sep == std::string::npos ? std::string() : text::toLower(url.substr(0, sep));
  if ((scheme == "http" || scheme == "https") && sep + 3 < url.size() && url[sep + 3] != '/') return std::nullopt;
  return core::Error(fmt::format("parse {}: not an absolute http(s) address", text::quote(url)));
}

update::Options updateOptions(const RuntimeChannelDeps& deps) {
  update::Options o;
  o.ambient = deps.ambient;
  if (deps.builtInUpdateKey) o.builtInKey = *deps.builtInUpdateKey;
  return o;
}

// The verified script in a folder only this user can enter, removed when the guard goes.
struct PrivateScript {
  core::fs::TempDir dir;
  std::string path;
};

std::optional<core::Error> writePrivateScript(PrivateScript& out, std::string_view name, std::string_view body) {
  auto dir = core::fs::TempDir::make("talmyr-runtime-bootstrap-");
  if (!dir) return dir.error();
  out.dir = std::move(*dir);
  out.path = joinPath(out.dir.path(), name);
  return core::fs::writeFile(out.path, body, {.mode = 0600});
}

// PowerShell single-quoted literal.
std::string psQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

process::Spec bootstrapCommand(const std::string& scriptPath, const core::Getenv& getenv) {
  process::Spec spec;
  if (isWindowsNode()) {
    auto ps = process::lookPath("powershell", getenv);
    spec.program = ps ? *ps : "powershell";
    // TLS 1.2 for anything the script fetches, then the verified text itself.
    spec.args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                 "[Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12; "
                 "& ([ScriptBlock]::Create([IO.File]::ReadAllText(" +
                     psQuote(scriptPath) + ")))"};
  } else {
    auto sh = process::lookPath("sh", getenv);
    spec.program = sh ? *sh : "sh";
    spec.args = {scriptPath};
  }
  spec.combinedOutput = true;
  spec.out = process::Sink::capture(kBootstrapCaptureBytes);
  return spec;
}

}  // namespace

// ---- Manifest ----------------------------------------------------------------------------------

void RuntimeChannelArtifact::fromJson(const json::Node& n, RuntimeChannelArtifact& out, json::DecodeState& st) {
  json::decodeObject(n, {{"file_name", &out.FileName}}, st);
}

void RuntimeChannelPlatform::fromJson(const json::Node& n, RuntimeChannelPlatform& out, json::DecodeState& st) {
  json::decodeObject(
      n, {{"provider", &out.Provider}, {"mode", &out.Mode}, {"source", &out.Source}, {"artifact", &out.Artifact}}, st);
}

void RuntimeChannelManifest::fromJson(const json::Node& n, RuntimeChannelManifest& out, json::DecodeState& st) {
  json::decodeObject(n,
                     {{"channel", &out.Channel},
                      {"version", &out.Version},
                      {"manifest_hash", &out.ManifestHash},
                      {"platforms", &out.Platforms}},
                     st);
}

bool runtimeAutoSyncEnabled(const core::Getenv& getenv) {
  return !core::switchOff(core::envTrimmed(core::orProcessEnv(getenv), "TLM_RUNTIME_AUTO_SYNC"));
}

core::Result<RuntimeChannelManifest> fetchRuntimeChannelManifest(const core::Context& ctx, std::string_view hubURL,
                                                                 const RuntimeChannelDeps& deps) {
  const std::string base = hubBase(hubURL);
  if (base.empty()) return core::fail(errHubURLEmpty);
  http::Request req;
  req.url = base + std::string(kRuntimeChannelPath);
  req.timeout = kRuntimeChannelTimeout;
  req.bodyLimit = kRuntimeChannelBodyLimit;
  req.errorBodyLimit = 0;
  auto resp = transportOf(deps).send(ctx, req);
  if (!resp) return core::fail(resp.error());
  if (!resp->ok()) return core::fail(core::Error(fmt::format("runtime channel returned HTTP {}", resp->status)));
  if (resp->truncated) {
    return core::fail(
        core::Error(fmt::format("runtime channel answer larger than {} bytes", kRuntimeChannelBodyLimit)));
  }
  RuntimeChannelManifest m;
  if (auto err = json::decodeFirst(resp->body, m)) return core::fail(*err);
  return m;
}

std::optional<RuntimeContractMetadata> runtimeContractFromManifest(const RuntimeChannelManifest& manifest,
                                                                   std::string_view platform,
                                                                   const core::Getenv& getenv) {
  auto it = manifest.Platforms.find(std::string(platform));
  if (it == manifest.Platforms.end()) return std::nullopt;
  const RuntimeChannelPlatform& p = it->second;
  auto trimmed = [](std::string_view s) { return std::string(text::trimSpace(s)); };
  // The wrapper and backend always sit at these places; the manifest gives no paths.
  const std::string script = isWindowsNode() ? ".cmd" : "";
  const std::string runtimeDir =
      joinPath(platform::installRootDir(core::orProcessEnv(getenv)), "runtime");
  RuntimeContractMetadata c;
  c.Channel = trimmed(manifest.Channel);
  c.Version = trimmed(manifest.Version);
  c.Provider = trimmed(p.Provider);
  c.Mode = trimmed(p.Mode);
  c.Source = trimmed(p.Source);
  c.Artifact = trimmed(p.Artifact.FileName);
  c.Binary = joinPath(runtimeDir, "talmyr-runtime" + script);
  c.Backend = joinPath(joinPath(runtimeDir, "backend"), "talmyr-oci" + script);
  c.ManifestHash = trimmed(manifest.ManifestHash);
  return c;
}

std::string runtimeBootstrapAssetName() { return isWindowsNode() ? "bootstrap.ps1" : "bootstrap.sh"; }

std::optional<core::Error> runRuntimeBootstrap(const core::Context& ctx, std::string_view hubURL,
                                               const RuntimeChannelDeps& deps) {
  const std::string base = hubBase(hubURL);
  if (base.empty()) return errHubURLEmpty;
  auto [bctx, cancel] = core::withTimeout(ctx, deps.bootstrapLimit);
  core::CancelGuard release(cancel);

  const std::string asset = runtimeBootstrapAssetName();
  const std::string url = base + "/runtime/" + platform::osName() + "/" + asset;
  if (auto err = checkAbsoluteURL(url)) return err;

  // Nothing runs unless the script's bytes are the ones the signed list vouches for.
  const update::Options uo = updateOptions(deps);
  auto expected = update::ExpectedChecksum(bctx, base, asset, uo);
  if (!expected) return expected.error();
  auto script = update::FetchText(bctx, url, uo);
  if (!script) return script.error();
  const std::string got = core::crypto::sha256Hex(*script);
  if (!update::SecureHexEqual(got, *expected)) {
    return core::Error(fmt::format("checksum mismatch for {}: got {} expected {}", asset, got, *expected));
  }

  PrivateScript file;
  if (auto err = writePrivateScript(file, asset, *script)) {
    return core::Error::wrapping(fmt::format("runtime bootstrap failed: {}: ", err->text()), {*err});
  }
  auto r = process::run(bctx, bootstrapCommand(file.path, envOf(deps)));
  if (auto err = process::errorOf(r)) {
    std::string output = r ? runner::tailBytes(text::trimSpace(r->output), kBootstrapOutputBytes) : std::string();
    return core::Error::wrapping(fmt::format("runtime bootstrap failed: {}: {}", err->text(), output), {*err});
  }
  return std::nullopt;
}

std::optional<core::Error> syncManagedRuntimeFromHub(const core::Context& ctx, std::string_view hubURL,
                                                     RuntimeManager* manager, const RuntimeChannelDeps& deps) {
  const core::Getenv& env = envOf(deps);
  if (manager == nullptr || !runtimeAutoSyncEnabled(env) || ociLaneDisabled(env)) return std::nullopt;

  auto manifest = fetchRuntimeChannelManifest(ctx, hubURL, deps);
  if (!manifest) return manifest.error();
  const std::string os = platform::osName();
  auto next = runtimeContractFromManifest(*manifest, os, env);
  if (!next) return core::Error(fmt::format("runtime channel has no platform entry for {}", os));

  const RuntimeContractMetadata& current = manager->contract();
  std::string reason;
  if (next->ManifestHash.empty()) {
    // Nothing to compare: an absent hash must not count as a new release on every start.
    log::warn("runtime channel announced no manifest hash; comparing versions only",
              {{"channel", next->Channel}, {"version", next->Version}});
  } else if (text::trimSpace(current.ManifestHash) != next->ManifestHash) {
    reason = "manifest_hash";
  }
  if (reason.empty() && text::trimSpace(current.Version) != next->Version) reason = "version";
  if (reason.empty()) {
    const bool helper = deps.imageHelperFound ? deps.imageHelperFound() : imageruntime::resolveFlux2LocalHelper(env).has_value();
    if (!helper) reason = "image_helper_missing";
  }
  if (reason.empty()) return std::nullopt;

  log::info("running managed runtime bootstrap", {{"reason", reason}, {"version", next->Version}});
  if (auto err = runRuntimeBootstrap(ctx, hubURL, deps)) return err;

  manager->UpdateContract(*next);
  const RuntimeContractMetadata c = *next;
  auto store = [&c](preferences::OperatorPreferences& p) {
    p.RuntimeChannel = c.Channel;
    p.RuntimeChannelVersion = c.Version;
    p.RuntimeProvider = c.Provider;
    p.RuntimeMode = c.Mode;
    p.RuntimeSource = c.Source;
    p.RuntimeArtifact = c.Artifact;
    p.RuntimeBinary = c.Binary;
    p.RuntimeBackendBinary = c.Backend;
    p.RuntimeEngineBinary = c.Engine;
    p.RuntimeEngineKind = c.EngineKind;
    p.RuntimeManifestHash = c.ManifestHash;
  };
  auto saved = deps.mutatePreferences ? deps.mutatePreferences(store) : preferences::mutateOperatorPreferences(store);
  if (!saved) {
    // The new contract still holds for this run; the next start compares against the old one.
    log::warn("failed to store runtime contract in preferences", {{"error", saved.error()}});
  }
  log::info("managed runtime bootstrap completed", {{"version", c.Version}});
  return std::nullopt;
}

}  // namespace talmyr::node
