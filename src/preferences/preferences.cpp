#include "preferences/preferences.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/fs.h"
#include "core/text.h"
#include "platform/platform.h"

namespace talmyr::preferences {

namespace fs = std::filesystem;
namespace json = core::json;
using core::Error;
using core::fail;
using core::Result;
using core::fs::errnoText;
using core::fs::mkdirAll;
using core::fs::sysError;

namespace {

std::mutex& pathMu() {
  static std::mutex m;
  return m;
}
preferencesPathFunc& pathFunc() {
  static preferencesPathFunc fn;
  return fn;
}
// Serialises the read-modify-write cycles of this process.
std::mutex& cycleMu() {
  static std::mutex m;
  return m;
}

}  // namespace

void OperatorPreferences::toJson(json::Writer& w) const {
  w.beginObject();
  w.field("public_ai_opt_in", PublicAIOptIn);
  w.fieldOmitEmpty("public_ai_opt_out", PublicAIOptOut);
  w.fieldOmitEmpty("declared_country", DeclaredCountry);
  w.fieldOmitEmpty("runtime_channel", RuntimeChannel);
  w.fieldOmitEmpty("runtime_channel_version", RuntimeChannelVersion);
  w.fieldOmitEmpty("runtime_provider", RuntimeProvider);
  w.fieldOmitEmpty("runtime_mode", RuntimeMode);
  w.fieldOmitEmpty("runtime_source", RuntimeSource);
  w.fieldOmitEmpty("runtime_artifact", RuntimeArtifact);
  w.fieldOmitEmpty("runtime_binary", RuntimeBinary);
  w.fieldOmitEmpty("runtime_backend_binary", RuntimeBackendBinary);
  w.fieldOmitEmpty("runtime_engine_binary", RuntimeEngineBinary);
  w.fieldOmitEmpty("runtime_engine_kind", RuntimeEngineKind);
  w.fieldOmitEmpty("runtime_manifest_hash", RuntimeManifestHash);
  w.endObject();
}

void OperatorPreferences::fromJson(const json::Node& n, OperatorPreferences& out, json::DecodeState& st) {
  json::decodeObject(n,
                     {{"public_ai_opt_in", &out.PublicAIOptIn},
                      {"public_ai_opt_out", &out.PublicAIOptOut},
                      {"declared_country", &out.DeclaredCountry},
                      {"runtime_channel", &out.RuntimeChannel},
                      {"runtime_channel_version", &out.RuntimeChannelVersion},
                      {"runtime_provider", &out.RuntimeProvider},
                      {"runtime_mode", &out.RuntimeMode},
                      {"runtime_source", &out.RuntimeSource},
                      {"runtime_artifact", &out.RuntimeArtifact},
                      {"runtime_binary", &out.RuntimeBinary},
                      {"runtime_backend_binary", &out.RuntimeBackendBinary},
                      {"runtime_engine_binary", &out.RuntimeEngineBinary},
                      {"runtime_engine_kind", &out.RuntimeEngineKind},
                      {"runtime_manifest_hash", &out.RuntimeManifestHash}},
                     st);
}

Result<std::string> defaultOperatorConfigPath(const core::Getenv& getenv) {
  auto home = platform::homeDir(getenv);
  if (home.empty()) return fail(Error("user home directory not found"));
  return (fs::path(home) / ".talmyr" / "config.json").string();
}

preferencesPathFunc operatorConfigPathFunc() {
  std::lock_guard lk(pathMu());
  if (pathFunc()) return pathFunc();
  return [] { return defaultOperatorConfigPath(); };
}

void setOperatorConfigPathFunc(preferencesPathFunc fn) {
  std::lock_guard lk(pathMu());
  pathFunc() = std::move(fn);
}

Result<OperatorPreferences> loadOperatorPreferences() {
  auto path = operatorConfigPathFunc()();
  if (!path) return fail(path.error());
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return OperatorPreferences{};
    return fail(sysError("open", *path, errno));
  }
  auto data = core::fs::readAll(fd, *path);
  ::close(fd);
  if (!data) return fail(data.error());

  auto node = json::parse(*data);
  if (!node) return fail(node.error());
  OperatorPreferences prefs;
  json::DecodeState st("main.OperatorPreferences");
  json::decodeInto(*node, prefs, st);
  if (st.error()) return fail(*st.error());
  if (node->kind == json::Node::Kind::Object) {
    prefs.PublicAIOptInSet = node->find("public_ai_opt_in") != nullptr;
    prefs.PublicAIOptOutSet = node->find("public_ai_opt_out") != nullptr;
  }
  return prefs;
}

Result<void> saveOperatorPreferences(const OperatorPreferences& prefs) {
  auto path = operatorConfigPathFunc()();
  if (!path) return fail(path.error());
  std::string dir = fs::path(*path).parent_path().string();
  if (dir.empty()) dir.assign(1, '.');
  if (auto err = mkdirAll(dir, 0700)) return fail(*err);

  auto body = json::marshal(prefs, json::WriterOptions{.indent = "  "});
  if (!body) return fail(body.error());
  body->push_back('\n');

  std::string tmpl = (fs::path(dir) / ".config-XXXXXX.tmp").string();
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return fail(sysError("open", tmpl, errno));
  const std::string tmp = tmpl;
  // Every failure below leaves the target as it was and removes the temporary file.
  auto abandon = [&](Error e) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (auto err = core::fs::writeAll(fd, *body, tmp)) return abandon(*err);
  if (::fchmod(fd, 0600) != 0) return abandon(sysError("chmod", tmp, errno));
  if (::fsync(fd) != 0) return abandon(sysError("sync", tmp, errno));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(sysError("close", tmp, errno));
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    int e = errno;
    return abandon(Error("rename " + tmp + " " + *path + ": " + errnoText(e)));
  }
  // The rename itself reaches the disk with the folder; the new content is in place already,
  // so a folder that cannot be synced is not a failed save.
  (void)core::fs::syncFolder(dir);
  return {};
}

Result<OperatorPreferences> mutateOperatorPreferences(const std::function<void(OperatorPreferences&)>& change) {
  std::lock_guard lk(cycleMu());
  auto prefs = loadOperatorPreferences();
  if (!prefs) return fail(prefs.error());
  if (change) change(*prefs);
  if (auto saved = saveOperatorPreferences(*prefs); !saved) return fail(saved.error());
  return *prefs;
}

bool parsePublicAIOptIn(std::string_view value) { return core::switchOn(value); }

namespace {
Result<OperatorPreferences> loadWith(const PreferencesLoader& load) {
  return load ? load() : loadOperatorPreferences();
}
}  // namespace

Result<bool> resolveInitialPublicAIOptIn(const core::Getenv& getenv, const PreferencesLoader& load) {
  auto env = core::envTrimmed(core::orProcessEnv(getenv), "TLM_PUBLIC_AI");
  if (!env.empty()) return parsePublicAIOptIn(env);
  auto prefs = loadWith(load);
  if (!prefs) return fail(prefs.error());
  if (prefs->PublicAIOptIn) return true;
  if (prefs->PublicAIOptOut) return false;
  return true;
}

Result<std::string> resolveInitialDeclaredCountry(std::string_view flagCountry, const core::Getenv& getenv,
                                                  const PreferencesLoader& load) {
  auto env = core::envTrimmed(core::orProcessEnv(getenv), "TLM_DECLARED_COUNTRY");
  if (!env.empty()) return core::text::toUpper(env);
  auto flag = core::text::trimSpace(flagCountry);
  if (!flag.empty()) return core::text::toUpper(flag);
  auto prefs = loadWith(load);
  if (!prefs) return fail(prefs.error());
  return core::text::toUpper(core::text::trimSpace(prefs->DeclaredCountry));
}

}  // namespace talmyr::preferences
