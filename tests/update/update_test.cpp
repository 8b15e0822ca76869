/*
 * Tests the node's self-update against a local hub: Apply fetches a checksum list and its
 * signature, verifies both, downloads the platform archive, checks its digest, extracts the
 * executable into <install>/updates, runs it to confirm its version, swaps it into place and, when
 * a reg tool is on PATH, rewrites the service's ImagePath. The UpdateTest fixture builds a
 * temporary install and a hub whose handlers read the fixture's list, sig, archive and status
 * fields at request time, so each case edits those fields before calling apply. SetUp routes
 * logging into a Capture, and TearDown restores the earlier handler. Free-standing tests call the
 * internal helpers directly: version comparison, checksum scanning, key and signature checks, hex
 * comparison, zip extraction, Windows path and command-line handling, and platform names.
 */
#include "update/update.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/crypto.h"
#include "core/log.h"
#include "platform/platform.h"
#include "support/test_server.h"
#include "update/internal.h"

using namespace talmyr;
namespace fs = std::filesystem;
namespace crypto = core::crypto;
namespace internal = update::internal;
using testsupport::Reply;
using testsupport::TestServer;

namespace {

// Owns a unique directory made by mkdtemp, which fills in the XXXXXX in place and so needs the
// writable buffer of tmpl. The destructor removes the tree with an error_code so that a failed
// removal does not throw from a destructor.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "updtestXXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    if (p == nullptr) throw std::runtime_error("mkdtemp failed");
    path = p;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Returns the whole file as raw bytes; tests compare it byte for byte with kOld or kNew to tell
// which build sits at a path.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates parent folders, truncates, then sets the mode explicitly so the file ends with exactly
// perms whatever the umask; later checks compare modes such as 0750 exactly.
void writeFile(const fs::path& p, std::string_view data, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(p, perms);
}

// Sorted so results can be compared with vector literals whatever order the directory yields; with
// the error_code overload a missing directory gives an empty list instead of throwing.
std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct ZipEntry {
  std::string name;
  std::string data;
};

// A zip archive; "store" keeps entry bytes readable in the archive (for corrupting them).
std::string makeZip(const std::vector<ZipEntry>& entries, bool store = false) {
  // Writes into a fixed 8 MiB memory buffer; archive_write_open_memory records the bytes written
  // in used, and only that prefix is returned.
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (store) archive_write_set_options(a, "zip:compression=store");
  std::vector<char> buf(8 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    // Every entry is a regular file with mode 0755, so an extracted build can be run directly.
    archive_entry_set_perm(entry, 0755);
    archive_write_header(a, entry);
    archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing finishes the archive's trailing directory and updates used, so used is read only after
  // this.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// A fresh key pair per instance; pubB64 is the public key handed to Apply through the environment,
// and sign returns the base64 signature over the exact bytes given.
struct Signed {
  crypto::KeyPair key;
  std::string pubB64;

  Signed() : key(*crypto::generateKeyPair()), pubB64(crypto::base64Encode(crypto::ByteView(key.publicKey))) {}
  std::string sign(std::string_view list) const {
    auto sig = crypto::sign(key.privateKey, crypto::asBytes(list));
    return crypto::base64Encode(crypto::ByteView(*sig));
  }
};

// Records log lines as "LEVEL msg key=value ...".
class Capture final : public core::log::Handler {
 public:
  // Accepts every level so every message reaches handle.
  bool enabled(core::log::Level) const override { return true; }
  // Builds "LEVEL msg key=value"; only string-valued attributes contribute a value, any other kind
  // shows as a bare "key=".
  void handle(core::log::Level l, std::string_view msg, const std::vector<core::log::Attr>& attrs) override {
    std::string line = std::string(core::log::levelName(l)) + " " + std::string(msg);
    for (const auto& a : attrs) {
      line += " " + a.key + "=";
      if (auto* s = std::get_if<std::string>(&a.value)) line += *s;
    }
    std::lock_guard lk(mu_);
    lines_.push_back(line);
  }
  // Returns a copy taken under the lock, so callers iterate without holding mu_.
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Prefix match lets a test check a message and its leading attributes without spelling out the
  // rest of the line.
  bool has(std::string_view prefix) const {
    for (const auto& l : lines()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }

 private:
  // Guards lines_ for both handle and lines.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Differs from kNew, so digests differ and file contents show which build is where.
const std::string kOld = "old build of the node\n";
// A build that runs: it answers -version as the node does.
const std::string kNew = "#!/bin/sh\n# new build of the node " + std::string(3000, 'x') + "\necho 'talmyr-node v1.2.102'\n";

// Output in the reg query layout: CRLF lines, the key, then the value line with name, type and
// data. The data is a quoted path followed by the argument "service", which the rewired path must
// keep.
const char* kQueryOutput =
    "\r\nHKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\TalmyrNode\r\n"
    "    ImagePath    REG_EXPAND_SZ    \"C:\\A\\talmyr-node.exe\" service\r\n\r\n";

// A node install on disk, a hub that serves a signed release, and a stand-in registry tool.
class UpdateTest : public ::testing::Test {
 public:
  // tmp is declared first so it is constructed before SetUp uses its path.
  TempDir tmp;
  fs::path install, exe, downloads, regBin, emptyBin;
  Signed signer;
  std::string archive, list, sig;
  // HTTP statuses the hub handlers reply with; failure cases set 404 or 500 and the failure loop
  // resets them to 200.
  int listStatus = 200, sigStatus = 200, archiveStatus = 200;
  // When set, the archive handler announces the full length but sends half and drops the
  // connection.
  bool cutTransfer = false;
  TestServer hub;
  std::shared_ptr<Capture> logs = std::make_shared<Capture>();
  // The handler active before SetUp, put back in TearDown so later tests log as before.
  std::shared_ptr<core::log::Handler> savedLog;

  // exe starts at mode 0750 so the swap can be checked for keeping the mode; regBin holds a reg
  // script and emptyBin nothing, so a PATH of emptyBin leaves Apply without a registry tool.
  void SetUp() override {
    install = tmp.path / "install";
    exe = install / "talmyr-node";
    downloads = tmp.path / "downloads";
    regBin = tmp.path / "regbin";
    emptyBin = tmp.path / "emptybin";
    writeFile(exe, kOld, fs::perms(0750));
    fs::create_directories(downloads);
    fs::create_directories(emptyBin);
    // The script writes each argument on its own line to call-<first argument>, and for query
    // prints query.out; a test learns whether reg ran, and with what, from those files.
    writeFile(regBin / "reg",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (regBin / "call-").string() +
                  "$1\"\nif [ \"$1\" = query ]; then cat \"" + (regBin / "query.out").string() + "\"; fi\n",
              fs::perms(0755));
    writeFile(regBin / "query.out", kQueryOutput);
    // The default release nests the executable in a folder named for the OS, so extraction has to
    // match on the base name.
    release(makeZip({{"talmyr-node-" + platform::osName() + "/" + internal::executableName(), kNew}}));

    // The lambdas capture this and read list, sig and the status fields at request time, so a case
    // can change them after SetUp.
    hub.on("GET", std::string(internal::kChecksumsPath), [this](const auto&) { return Reply::text(listStatus, list); });
    hub.on("GET", std::string(internal::kSignaturePath), [this](const auto&) { return Reply::text(sigStatus, sig); });
    // Raw handler so the reply can be cut mid-body; the status is set before either branch, so
    // archiveStatus applies to both.
    hub.onRaw("GET", "/download/" + platform::osName() + "/binary",
              [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
                res.status = archiveStatus;
                if (!cutTransfer) {
                  res.set_content(archive, "application/zip");
                  return;
                }
                // Promise the whole archive, send half of it, then drop the connection. The
                // provider sends its own copy: it runs after the handler, while the next case
                // may already be replacing the fixture's archive.
                res.set_content_provider(archive.size(), "application/zip",
                                         [data = archive](size_t, size_t, httplib::DataSink& sink) {
                                           sink.write(data.data(), data.size() / 2);
                                           return false;
                                         });
              });
    // A failed start ends SetUp here, before the log handler is swapped.
    ASSERT_TRUE(hub.start());
    savedLog = core::log::defaultHandler();
    core::log::setDefault(logs);
  }

  // Restores logging before stopping the hub.
  void TearDown() override {
    core::log::setDefault(savedLog);
    hub.stop();
  }

  // Serves archive and a signed list that names it with its true digest.
  void release(std::string zip) {
    archive = std::move(zip);
    // A comment line, then "<sha256 hex>  <archive name>"; the list is signed as these exact
    // bytes, so editing list afterwards without calling sign again breaks the signature.
    list = "# release checksums\n" + crypto::sha256Hex(archive) + "  " + internal::archiveName() + "\n";
    sig = signer.sign(list);
  }

  // PATH holds only bin, so which folder is passed decides whether reg is found. The key is padded
  // with a space and a newline, and Apply must trim it. With builtInKey empty, the environment is
  // the only key source.
  update::Options options(const fs::path& bin, std::string exePath = {}) {
    update::Options o;
    o.ambient = o.ambient.withEnv(core::mapGetenv({{"PATH", bin.string()}, {"TLM_UPDATE_PUBKEY_B64", " " + signer.pubB64 + "\n"}}));
    o.builtInKey = "";
    std::string path = exePath.empty() ? exe.string() : exePath;
    // Returns a fixed path, so Apply acts on the fixture's install and not on the test binary.
    o.executablePath = [path]() -> core::Result<std::string> { return path; };
    o.tempDir = downloads.string();
    return o;
  }

  // The base URL ends in "/", yet the expected request paths and error URLs contain no doubled
  // slash.
  core::Result<update::ApplyResult> apply(const update::Options& o) {
    return update::Apply(core::Context::background(), hub.baseUrl() + "/", o);
  }

  // "talmyr-node-" plus the first 16 hex digits of kNew's SHA-256 plus the platform suffix: the
  // name the staged build is expected to get.
  std::string stagedName() const {
    return "talmyr-node-" + crypto::sha256Hex(kNew).substr(0, 16) + platform::executableSuffix();
  }

  // Request paths in arrival order, so tests can check which endpoints were hit and in what order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : hub.requests()) out.push_back(r.path);
    return out;
  }
};

TEST_F(UpdateTest, AppliesVerifiedReleaseAndRewiresService) {
  // The running executable reached through a link, from the install folder, and from the
  // staging folder after an earlier update: all stage into <install>/updates.
  struct Layout {
    const char* name;
    std::function<std::string(UpdateTest&)> prepare;
    // Where the running build's real file lies, relative to install, after following any link.
    fs::path realExe;  // relative to install
  } layouts[] = {
      {"plain", [](UpdateTest& t) { return t.exe.string(); }, "talmyr-node"},
      {"through link",
       [](UpdateTest& t) {
         fs::create_directories(t.tmp.path / "bin");
         fs::create_symlink(t.exe, t.tmp.path / "bin" / "talmyr-node");
         return (t.tmp.path / "bin" / "talmyr-node").string();
       },
       "talmyr-node"},
      {"from staging folder",
       [](UpdateTest& t) {
         // A build already running from the staging folder; the 16-digit suffix only mimics the
         // staged-name form.
         fs::path p = t.install / "updates" / "talmyr-node-0123456789abcdef";
         writeFile(p, kOld, fs::perms(0755));
         // With exe removed, the staged file is the only build, and its path must still resolve to
         // install as the root.
         fs::remove(t.exe);
         return p.string();
       },
       "updates/talmyr-node-0123456789abcdef"},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // Each layout starts from a fresh install, a fresh link folder and an empty request log.
    fs::remove_all(install);
    fs::remove_all(tmp.path / "bin");
    writeFile(exe, kOld, fs::perms(0750));
    hub.clearRequests();
    std::string exePath = layout.prepare(*this);
    bool fromStaging = std::string(layout.name) == "from staging folder";
    fs::path staging = install / "updates";

    auto r = apply(options(regBin, exePath));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, update::ApplyResult::Applied);

    // The list and signature are fetched, in that order, before the archive; exactly three
    // requests in all.
    EXPECT_EQ(paths(), (std::vector<std::string>{std::string(internal::kChecksumsPath),
                                                 std::string(internal::kSignaturePath),
                                                 "/download/" + platform::osName() + "/binary"}));
    fs::path staged = staging / stagedName();
    EXPECT_EQ(readFile(staged), kNew);
    EXPECT_EQ(fs::status(staged).permissions() & fs::perms::all, fs::perms(0755));
    // The running executable's real file now holds the new build, with its mode kept; a link
    // to it stays a link.
    fs::path real = install / layout.realExe;
    EXPECT_EQ(readFile(real), kNew);
    // The swapped file keeps the running file's mode: 0750 from exe, or 0755 from the earlier
    // staged build.
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms(fromStaging ? 0755 : 0750));
    EXPECT_EQ(fs::is_symlink(exePath), std::string(layout.name) == "through link");
    // Nothing is left behind: no archive, no temporary executables.
    EXPECT_TRUE(listDir(downloads).empty());
    // Dot-prefixed names are what this leftover check looks for in both folders.
    for (const auto& n : listDir(staging)) EXPECT_FALSE(n.starts_with(".")) << n;
    for (const auto& n : listDir(install)) EXPECT_FALSE(n.starts_with(".")) << n;

    std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\TalmyrNode\n";
    // Query and add use the HKLM short form of the key and name the ImagePath value.
    EXPECT_EQ(readFile(regBin / "call-query"), "query\n" + key + "/v\nImagePath\n");
    // The new ImagePath is the quoted staged path followed by the original arguments, written as
    // REG_EXPAND_SZ and forced with /f.
    EXPECT_EQ(readFile(regBin / "call-add"), "add\n" + key + "/v\nImagePath\n/t\nREG_EXPAND_SZ\n/d\n\"" +
                                                 staged.string() + "\" service\n/f\n");
    EXPECT_TRUE(logs->has("INFO downloading update url=" + hub.baseUrl() + "/download/" + platform::osName() + "/binary"));
    EXPECT_TRUE(logs->has("INFO staged Windows update and rewired service path service=TalmyrNode target=" +
                          staged.string()));
  }
}

TEST_F(UpdateTest, PreviousBuildIsKeptBesideTheNewOne) {
  // The running build stays as "<name>.previous", mode and all, replacing an older one; the
  // new build answered -version with the version the hub announced (a leading "v" aside).
  writeFile(install / "talmyr-node.previous", "an even older build\n");
  // With the tag and its leading "v" both accepted, and an empty string skipping the version
  // check, every pass must apply.
  for (const char* announced : {"v1.2.102", "1.2.102", ""}) {
    SCOPED_TRACE(announced);
    writeFile(exe, kOld, fs::perms(0750));
    // emptyBin keeps reg out of reach, so only the file swap is under test.
    auto o = options(emptyBin);
    o.expectedVersion = announced;
    auto r = apply(o);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, update::ApplyResult::Applied);
    EXPECT_EQ(readFile(exe), kNew);
    EXPECT_EQ(readFile(install / "talmyr-node.previous"), kOld);
    EXPECT_EQ(fs::status(install / "talmyr-node.previous").permissions() & fs::perms::all, fs::perms(0750));
    // The updates folder remains, holding the staged build.
    EXPECT_EQ(listDir(install), (std::vector<std::string>{"talmyr-node", "talmyr-node.previous", "updates"}));
  }
}

TEST_F(UpdateTest, BrokenBuildNeverReplacesTheRunningOne) {
  // A signed archive whose executable does not run, or is not the version announced: refused
  // before the swap; the running build, its name and the staging folder stay as they were.
  struct Case {
    const char* name;
    std::string executable;
    std::string announced;
    std::string want;  // the error text, or its beginning when it ends in "*"
  } cases[] = {
      {"not a program", std::string("\x7f" "ELF garbage\x01\x02"), "", "check staged executable: fork/exec *"},
      {"fails", "#!/bin/sh\necho 'segmentation fault' >&2\nexit 139\n", "",
       "check staged executable: exit status 139: \"segmentation fault\""},
      {"answers something else", "#!/bin/sh\necho hello\n", "",
       "check staged executable: answered \"hello\", not a talmyr-node version"},
      {"another version", "#!/bin/sh\necho 'talmyr-node v1.2.101'\n", "v1.2.102",
       "check staged executable: answered \"talmyr-node v1.2.101\", expected version v1.2.102"},
      {"a pre-release of it", "#!/bin/sh\necho 'talmyr-node v1.2.102-rc1'\n", "v1.2.102",
       "check staged executable: answered \"talmyr-node v1.2.102-rc1\", expected version v1.2.102"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh signed release per case, with the executable at the archive root.
    release(makeZip({{internal::executableName(), c.executable}}));
    auto o = options(regBin);
    o.expectedVersion = c.announced;
    auto r = apply(o);
    ASSERT_FALSE(r);
    // A trailing "*" marks a prefix match, for errors whose tail comes from the system.
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(r.error().text().starts_with(c.want.substr(0, c.want.size() - 1))) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.want);
    }
    EXPECT_EQ(readFile(exe), kOld);
    EXPECT_EQ(listDir(install), (std::vector<std::string>{"talmyr-node", "updates"}));
    // A refused build is not left in the staging folder, and reg is never called, since the check
    // precedes rewiring.
    EXPECT_TRUE(listDir(install / "updates").empty());
    EXPECT_FALSE(fs::exists(regBin / "call-query"));
  }
}

TEST_F(UpdateTest, SignatureWrappedOverLinesIsAccepted) {
  // base64 writes 76 columns a line by default; the line breaks are not part of the signature.
  for (const char* eol : {"\n", "\r\n"}) {
    SCOPED_TRACE(eol[0] == '\r' ? "CRLF" : "LF");
    writeFile(exe, kOld, fs::perms(0755));
    const std::string flat = signer.sign(list);
    // Breaks the signature after 76 characters, with a final break, in both LF and CRLF forms.
    sig = flat.substr(0, 76) + eol + flat.substr(76) + eol;
    auto r = apply(options(emptyBin));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, update::ApplyResult::Applied);
    EXPECT_EQ(readFile(exe), kNew);
  }
}

TEST_F(UpdateTest, ServiceNameFromEnvironment) {
  auto o = options(regBin);
  // Replaces the whole environment; the service name is padded with spaces, which must be trimmed
  // before it is used in the key path.
  o.ambient = o.ambient.withEnv(core::mapGetenv({{"PATH", regBin.string()},
                              {"TLM_UPDATE_PUBKEY_B64", signer.pubB64},
                              {"TALMYR_WINDOWS_SERVICE", "  TalmyrBeta "}}));
  ASSERT_TRUE(apply(o));
  EXPECT_EQ(readFile(regBin / "call-query"), "query\nHKLM\\SYSTEM\\CurrentControlSet\\Services\\TalmyrBeta\n/v\nImagePath\n");
}

// Without the registry tool (a node that is not an installed Windows service) the renamed
// executable is all there is to rewire: the update counts as applied and asks for a restart;
// the next attempt finds the new build already in place and neither installs it again nor
// asks for another restart.
TEST_F(UpdateTest, WithoutRegistryToolAppliesThenSettles) {
  auto r = apply(options(emptyBin));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, update::ApplyResult::Applied);
  EXPECT_EQ(readFile(install / "updates" / stagedName()), kNew);
  EXPECT_EQ(readFile(exe), kNew);

  // Same inode before and after shows the second run did not replace or rewrite-by-rename the
  // file.
  struct stat before{};
  ASSERT_EQ(::stat(exe.c_str(), &before), 0);
  auto again = apply(options(emptyBin));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, update::ApplyResult::AlreadyCurrent);
  struct stat after{};
  ASSERT_EQ(::stat(exe.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // The second run stages nothing new and removes its downloaded archive.
  EXPECT_EQ(listDir(install / "updates"), std::vector<std::string>{stagedName()});
  EXPECT_TRUE(listDir(downloads).empty());
  EXPECT_TRUE(logs->has("INFO update matches running executable, not restarting executable=" + exe.string()));
}

TEST_F(UpdateTest, IdenticalExecutableIsNeitherReplacedNorRestarted) {
  // The running file already holds kNew, so Apply must recognise it.
  writeFile(exe, kNew, fs::perms(0755));
  struct stat before{};
  ASSERT_EQ(::stat(exe.c_str(), &before), 0);
  auto r = apply(options(regBin));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, update::ApplyResult::AlreadyCurrent);
  struct stat after{};
  ASSERT_EQ(::stat(exe.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // No updates folder and no reg call: the match is found before anything is staged.
  EXPECT_FALSE(fs::exists(install / "updates"));
  EXPECT_FALSE(fs::exists(regBin / "call-query"));
  EXPECT_TRUE(listDir(downloads).empty());
}

TEST_F(UpdateTest, FailuresLeaveTheNodeAsItWas) {
  const std::string archiveName = internal::archiveName();
  const std::string base = hub.baseUrl();
  // The clean archive each case restarts from; expected digests in the table are computed from it.
  const std::string good = makeZip({{internal::executableName(), kNew}});
  // The first eight cases fail before the archive is requested. For example "list changed after
  // signing" flips the low bit of list[size-3], the "i" of ".zip", turning it into "h", so the
  // signature no longer covers the list. "truncated archive" serves half the bytes against the
  // full digest, while "signed but cut-off archive" re-signs the shortened archive, so the digest
  // passes and extraction fails.
  struct Case {
    const char* name;
    std::function<void(UpdateTest&, update::Options&)> setup;
    std::string want;  // the error text, or its beginning when it ends in "*"
    bool downloads;    // whether the archive was requested
  } cases[] = {
      {"list signed by another key",
       [](UpdateTest& t, update::Options&) { t.sig = Signed().sign(t.list); },
       "fetch checksums: invalid checksums signature", false},
      {"list changed after signing",
       [](UpdateTest& t, update::Options&) { t.list[t.list.size() - 3] ^= 1; },
       "fetch checksums: invalid checksums signature", false},
      {"signature not base64", [](UpdateTest& t, update::Options&) { t.sig = "not base64!"; },
       "fetch checksums: invalid checksums signature encoding", false},
      {"signature too short",
       [](UpdateTest& t, update::Options&) { t.sig = crypto::base64Encode(std::string(63, 'a')); },
       "fetch checksums: invalid checksums signature size", false},
      {"no update key",
       [](UpdateTest& t, update::Options& o) { o.ambient = o.ambient.withEnv(core::mapGetenv({{"PATH", t.regBin.string()}})); },
       "fetch checksums: missing update signing public key", false},
      {"checksum list missing", [](UpdateTest& t, update::Options&) { t.listStatus = 404; },
       "fetch checksums: download checksums: endpoint " + base + "/api/v1/downloads/checksums returned 404", false},
      {"signature missing", [](UpdateTest& t, update::Options&) { t.sigStatus = 500; },
       "fetch checksums: download checksums signature: endpoint " + base +
           "/api/v1/downloads/checksums.sig returned 500",
       false},
      {"archive not listed",
       [](UpdateTest& t, update::Options&) {
         // The list names only an archive for another platform and is re-signed, so the signature
         // passes and the lookup fails.
         t.list = crypto::sha256Hex(t.archive) + "  talmyr-node-plan9-mips.zip\n";
         t.sig = t.signer.sign(t.list);
       },
       "fetch checksums: checksum for " + archiveName + " not found", false},
      {"wrong checksum",
       [](UpdateTest& t, update::Options&) {
         // An upper-case digest that matches nothing; the expected message shows it lower-cased.
         t.list = std::string(64, 'A') + "  " + internal::archiveName() + "\n";
         t.sig = t.signer.sign(t.list);
       },
       "checksum mismatch for " + archiveName + ": got " + crypto::sha256Hex(good) + " expected " +
           std::string(64, 'a'),
       true},
      {"truncated archive", [](UpdateTest& t, update::Options&) { t.archive.resize(t.archive.size() / 2); },
       "checksum mismatch for " + archiveName + ": got " + crypto::sha256Hex(good.substr(0, good.size() / 2)) +
           " expected " + crypto::sha256Hex(good),
       true},
      {"transfer cut short", [](UpdateTest& t, update::Options&) { t.cutTransfer = true; }, "save archive: *",
       true},
      {"archive missing", [](UpdateTest& t, update::Options&) { t.archiveStatus = 404; }, "download returned 404",
       true},
      {"signed but cut-off archive",
       [](UpdateTest& t, update::Options&) { t.release(t.archive.substr(0, t.archive.size() - 30)); }, "extract: *",
       true},
      {"archive without the executable",
       [](UpdateTest& t, update::Options&) { t.release(makeZip({{"README.txt", "hello"}})); },
       "extract: binary \"" + internal::executableName() + "\" not found in archive", true},
      {"executable path unknown",
       [](UpdateTest&, update::Options& o) {
         // Resolving the executable fails only after the download, as the downloads flag of true
         // shows.
         o.executablePath = []() -> core::Result<std::string> { return core::fail(core::Error("no /proc")); };
       },
       "resolve executable: no /proc", true},
      {"executable path gone",
       [](UpdateTest& t, update::Options& o) {
         // A path that does not exist: the error comes from lstat while links are resolved.
         auto gone = (t.install / "gone").string();
         o.executablePath = [gone]() -> core::Result<std::string> { return gone; };
       },
       "resolve symlinks: lstat " + (install / "gone").string() + ": no such file or directory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every field a case may change is reset, so one case cannot leak into the next.
    release(good);
    listStatus = sigStatus = archiveStatus = 200;
    cutTransfer = false;
    hub.clearRequests();
    auto o = options(regBin);
    // Runs after the reset and after options are built, so a case can change both the fixture and
    // the options.
    c.setup(*this, o);

    auto r = apply(o);
    ASSERT_FALSE(r);
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(r.error().text().starts_with(c.want.substr(0, c.want.size() - 1))) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.want);
    }
    // The archive endpoint must be hit exactly once when the flag is set, otherwise not at all.
    EXPECT_EQ(hub.requests("/download/" + platform::osName() + "/binary").size(), c.downloads ? 1u : 0u);
    EXPECT_EQ(readFile(exe), kOld);
    EXPECT_EQ(listDir(install), std::vector<std::string>{"talmyr-node"});
    EXPECT_TRUE(listDir(downloads).empty());
    EXPECT_FALSE(fs::exists(regBin / "call-query"));
  }
}

TEST_F(UpdateTest, StagingFailureKeepsRunningExecutable) {
  // A plain file where the staging folder should go makes its creation fail.
  writeFile(install / "updates", "not a folder");
  auto r = apply(options(regBin));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "create update dir: mkdir " + (install / "updates").string() + ": file exists");
  EXPECT_EQ(readFile(exe), kOld);
  EXPECT_EQ(listDir(install), (std::vector<std::string>{"talmyr-node", "updates"}));
}

TEST_F(UpdateTest, RegistryToolErrors) {
  struct Case {
    const char* name;
    std::string script;
    std::string want;
  } cases[] = {
      {"service not installed",
       "#!/bin/sh\necho 'ERROR: The system was unable to find the specified registry key or value.'\nexit 1\n",
       "query Windows service image path: reg query failed: exit status 1: ERROR: The system was unable to find the "
       "specified registry key or value."},
      {"no ImagePath line", "#!/bin/sh\necho 'HKEY_LOCAL_MACHINE\\SYSTEM'\necho '    ImagePath    REG_SZ'\n",
       "query Windows service image path: ImagePath value not found"},
      {"write refused",
       "#!/bin/sh\nif [ \"$1\" = add ]; then echo 'ERROR: Access is denied.' >&2; exit 5; fi\n"
       "echo '    ImagePath    REG_EXPAND_SZ    C:\\A\\talmyr-node.exe'\n",
       "set Windows service image path: reg add failed: exit status 5: ERROR: Access is denied."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(exe, kOld, fs::perms(0755));
    // Each case replaces the reg script with one that fails in a different way.
    writeFile(regBin / "reg", c.script, fs::perms(0755));
    auto r = apply(options(regBin));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    // Already staged files stay.
    EXPECT_EQ(readFile(install / "updates" / stagedName()), kNew);
  }
}

// Restart takes its exit function as a parameter, so the test records the code instead of exiting.
TEST(Update, RestartExitsWithCodeOne) {
  auto logs = std::make_shared<Capture>();
  auto saved = core::log::defaultHandler();
  core::log::setDefault(logs);
  std::vector<int> codes;
  update::Restart([&](int code) { codes.push_back(code); });
  // Logging is restored before the assertions, so a failed check cannot leave the Capture in
  // place.
  core::log::setDefault(saved);
  EXPECT_EQ(codes, std::vector<int>{1});
  EXPECT_EQ(logs->lines(), std::vector<std::string>{"INFO exiting for Windows service recovery restart"});
}

TEST(Update, NeedsUpdate) {
  struct Case {
    const char* current;
    const char* latest;
    bool want;
  } cases[] = {
      {"v1.2.101", "v1.2.102", true},  {"v1.2.101", "1.2.101", false}, {"1.10.0", "1.9.9", false},
      {"1.9.9", "1.10.0", true},       {"1.2.3", "2.0.0", true},       {"2.0.0", "1.9.9", false},
      {"dev", "v9.9.9", false},        {"v1.2.3", "", false},          {"", "v1.2.3", false},
      {"1.2.3-rc1", "1.2.3", false},   {"1.2.3", "1.2.4-rc1", true},   {"1.2", "1.3", false},
      {"V1.2.3", "1.2.4", false},      {"1.2.3", "1.2.3.4", false},    {"vv1.2.3", "1.2.4", false},
      {"1.2.3", " 1.2.4", false},      {"+1.2.3", "1.2.4", true},      {"1.x.3", "1.2.4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::NeedsUpdate(c.current, c.latest), c.want) << c.current << " -> " << c.latest;
  }
}

// Per the table, an entry matches when its last field equals the name, alone or after a "/" or "\"
// folder, with no "*" marker stripped. The digest is lower-cased, short lines and comments are
// skipped, and the first match decides even when its digest is malformed. A line over 65535 bytes
// is an error only if it comes before the match.
TEST(Update, ChecksumListScan) {
  const std::string name = "talmyr-node-windows-amd64.zip";
  const std::string h(64, 'a');
  struct Case {
    const char* name;
    std::string list;
    std::string want;  // the digest, or "error: <text>"
  } cases[] = {
      {"plain entry", h + "  " + name + "\n", h},
      {"folder in front", h + "  dist/release/" + name + "\n", h},
      {"backslash folder", h + "  dist\\" + name + "\n", h},
      {"binary-mode marker does not match", h + " *" + name + "\n", "error: checksum for " + name + " not found"},
      {"upper-case digest lower-cased", std::string(64, 'F') + "\t" + name + "\r\n", std::string(64, 'f')},
      {"comments, blanks and short lines skipped",
       "# sha256\n\n   \n" + h + "\n" + std::string(64, 'b') + " size " + name + "\n", std::string(64, 'b')},
      {"other names skipped", h + "  " + name + ".sig\n" + std::string(64, 'c') + "  " + name, std::string(64, 'c')},
      {"first match decides", "zz  " + name + "\n" + h + "  " + name + "\n", "error: invalid checksum format for " + name},
      {"name compared exactly", h + "  TALMYR-node-windows-amd64.zip\n", "error: checksum for " + name + " not found"},
      {"long line after the match", h + "  " + name + "\n" + std::string(70000, 'x') + "\n", h},
      {"long line before the match", std::string(70000, 'x') + "\n" + h + "  " + name + "\n",
       "error: checksum list line longer than 65535 bytes"},
      {"empty list", "", "error: checksum for " + name + " not found"},
  };
  for (const auto& c : cases) {
    auto r = internal::findChecksum(c.list, name);
    EXPECT_EQ(r ? *r : "error: " + r.error().text(), c.want) << c.name;
  }
}

TEST(Update, UpdateKeyAndSignature) {
  Signed s;
  const std::string list = "abc  talmyr-node-windows-amd64.zip\n";
  auto env = [](std::string v) { return core::mapGetenv({{"TLM_UPDATE_PUBKEY_B64", v}}); };
  auto none = core::mapGetenv({});

  // The environment replaces the built-in key; either must decode to 32 bytes.
  EXPECT_EQ(internal::resolveUpdatePublicKey(env(" " + s.pubB64 + " "), "garbage")->at(0), s.key.publicKey[0]);
  // A blank environment value falls back to the built-in key.
  EXPECT_EQ(internal::resolveUpdatePublicKey(env("  "), s.pubB64)->at(0), s.key.publicKey[0]);
  // A set but undecodable value does not fall back to a valid built-in key; a 31-byte key fails on
  // size.
  struct KeyCase {
    core::Getenv getenv;
    std::string builtIn;
    const core::Error* want;
  } keyCases[] = {
      {none, "", &update::errMissingPublicKey},
      {env("   "), "", &update::errMissingPublicKey},
      {env("not-base64"), s.pubB64, &update::errPublicKeyEncoding},
      {env(crypto::base64Encode(std::string(31, 'k'))), "", &update::errPublicKeySize},
  };
  for (const auto& c : keyCases) {
    auto r = internal::resolveUpdatePublicKey(c.getenv, c.builtIn);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::is(r.error(), *c.want)) << r.error().text();
  }

  std::string changed = list;
  changed[0] = 'b';
  struct SigCase {
    std::string list, sig;
    const core::Error* want;
  } sigCases[] = {
      {list, "\n " + s.sign(list) + " \n", nullptr},
      {changed, s.sign(list), &update::errInvalidSignature},
      {list, Signed().sign(list), &update::errInvalidSignature},
      {list, "!" + s.sign(list).substr(1), &update::errSignatureEncoding},
      {list, crypto::base64Encode(std::string(65, 's')), &update::errSignatureSize},
  };
  for (const auto& c : sigCases) {
    auto err = internal::verifyChecksumsSignature(s.key.publicKey, c.list, c.sig);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err->text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->text(), c.want->text());
    }
  }
}

TEST(Update, SecureHexEqual) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"00ff", "00FF", true}, {" 00ff\n", "00ff", true}, {"00ff", "00fe", false}, {"", "", false},
      {"00ff", "00ff00", false}, {"0g", "0g", false},    {"abc", "abc", false},
  };
  // Per the table, comparison ignores case and surrounding whitespace; empty, unequal-length,
  // non-hex and odd-length inputs all compare false.
  for (const auto& c : cases) EXPECT_EQ(internal::secureHexEqual(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Update, ExtractFromZip) {
  TempDir tmp;
  auto extract = [&](const std::string& zip, std::string_view name) {
    writeFile(tmp.path / "a.zip", zip);
    return internal::extractFromZip((tmp.path / "a.zip").string(), name);
  };
  // The first entry whose base name matches, in a folder or not.
  auto r = extract(makeZip({{"docs/talmyr-node.txt", "no"}, {"pkg/bin/talmyr-node.exe", "first"},
                            {"talmyr-node.exe", "second"}}),
                   "talmyr-node.exe");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "first");

  r = extract(makeZip({{"talmyr-node.exe.bak", "x"}}), "talmyr-node.exe");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "binary \"talmyr-node.exe\" not found in archive");

  // A damaged entry is refused, not handed out.
  std::string payload(4096, 'p');
  // Stored uncompressed so the payload appears verbatim and can be located and altered.
  std::string zip = makeZip({{"talmyr-node", payload}}, /*store=*/true);
  auto at = zip.find(payload);
  ASSERT_NE(at, std::string::npos);
  // Changing one payload byte leaves the entry's recorded checksum stale, so extraction must fail.
  zip[at + 100] = 'q';
  EXPECT_FALSE(extract(zip, "talmyr-node"));

  // Only a zip signature followed by junk; a missing archive file must fail too.
  EXPECT_FALSE(extract("PK\x03\x04 not really a zip", "talmyr-node"));
  EXPECT_FALSE(internal::extractFromZip((tmp.path / "missing.zip").string(), "talmyr-node"));
}

TEST(Update, InstallRootAndPathParts) {
  struct Case {
    const char* exe;
    const char* root;
  } cases[] = {
      {"C:\\A\\updates\\talmyr-node-0123456789abcdef.exe", "C:\\A"},
      {"C:\\A\\talmyr-node.exe", "C:\\A"},
      {"C:\\A\\UpDates\\talmyr-node.exe", "C:\\A"},
      {"/opt/talmyr/updates/talmyr-node-0123456789abcdef", "/opt/talmyr"},
      {"/opt/talmyr/talmyr-node", "/opt/talmyr"},
      {"/opt/talmyr/updates-old/talmyr-node", "/opt/talmyr/updates-old"},
      {"updates/talmyr-node", "updates"},  // the parent would be "."
      {"/updates/talmyr-node", "/"},
      {"/talmyr-node", "/"},
  };
  // Per the table, the root is the executable's folder, or that folder's parent when the folder is
  // named "updates" in any case; "updates-old" does not count.
  for (const auto& c : cases) EXPECT_EQ(internal::windowsInstallRootFromExe(c.exe), c.root) << c.exe;

  // Surrounding whitespace and a trailing separator are dropped before the last component is
  // removed; no separator gives ".", and a drive-relative name keeps its drive.
  EXPECT_EQ(internal::windowsDirName(" C:\\A\\B\\ "), "C:\\A");
  EXPECT_EQ(internal::windowsDirName("talmyr-node.exe"), ".");
  EXPECT_EQ(internal::windowsDirName("C:talmyr-node.exe"), "C:.");
  EXPECT_EQ(internal::windowsBaseName("C:\\A\\updates\\"), "updates");
  EXPECT_EQ(internal::windowsBaseName("talmyr-node.exe"), "talmyr-node.exe");
}

TEST(Update, ServiceCommandLine) {
  const std::string staged = "C:\\A\\updates\\talmyr-node-0123456789abcdef.exe";
  struct Case {
    const char* imagePath;
    std::string want;
  } cases[] = {
      {"\"C:\\A\\talmyr-node.exe\" service", "\"" + staged + "\" service"},
      {"C:\\A\\talmyr-node.exe service", "\"" + staged + "\" service"},
      {"C:\\A\\TALMYR-NODE.EXE --hub https://h  \t", "\"" + staged + "\" --hub https://h"},
      {"\"C:\\A\\talmyr-node.exe\"", "\"" + staged + "\""},
      {"C:\\A\\talmyr-node.exe", "\"" + staged + "\""},
      {"C:\\A\\talmyr-node service", "\"" + staged + "\""},
      // Bytes whose lower-case form is longer or shorter (an invalid byte, a dotted capital
      // I) before the extension: the arguments are still the text after it.
      {"C:\\\xff\xfe\\talmyr-node.exe service", "\"" + staged + "\" service"},
      {"C:\\\xc4\xb0\xc4\xb0\\TALMYR-NODE.Exe --hub h", "\"" + staged + "\" --hub h"},
  };
  for (const auto& c : cases) {
    // The original ImagePath arguments are the text after ".exe", matched in any case, or after
    // the closing quote, with trailing whitespace trimmed; a path without ".exe" gives none. The
    // expected outputs show the arguments located correctly even when bytes before the extension
    // change length when lower-cased.
    EXPECT_EQ(internal::quoteWindowsArg(staged) + internal::splitWindowsServiceImageArgs(c.imagePath), c.want)
        << c.imagePath;
  }
  EXPECT_EQ(internal::quoteWindowsArg("  "), "\"\"");
  // Input is trimmed and inner quotes are escaped with a backslash; a blank input becomes an empty
  // quoted pair.
  EXPECT_EQ(internal::quoteWindowsArg(" C:\\a \"b\" "), "\"C:\\a \\\"b\\\"\"");
}

TEST(Update, ReleaseNamesFollowThePlatform) {
  // The first three checks expect a Linux host.
  EXPECT_EQ(internal::archiveName(), "talmyr-node-linux-" + platform::archName() + ".zip");
  EXPECT_EQ(internal::executableName(), "talmyr-node");
  EXPECT_EQ(internal::archiveUrl("https://hub"), "https://hub/download/linux/binary");
  platform::overrideIdentityForTesting("windows", "amd64");
  EXPECT_EQ(internal::archiveName(), "talmyr-node-windows-amd64.zip");
  EXPECT_EQ(internal::executableName(), "talmyr-node.exe");
  EXPECT_EQ(internal::archiveUrl("https://hub"), "https://hub/download/windows/binary");
  // Empty strings clear the override so later tests see the real platform.
  platform::overrideIdentityForTesting("", "");
}

}  // namespace
