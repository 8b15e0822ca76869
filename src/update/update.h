// Self-update from the hub's signed checksum list.
//
// The work loop asks NeedsUpdate whether the version the hub announced is newer than the
// running one; if so Apply fetches the checksum list and its Ed25519 signature, verifies them
// with the update key, downloads the release archive for this OS and architecture, checks its
// SHA-256 against the list, takes the executable out of the zip, stages it under the install
// root's "updates" folder (temporary name, then a rename), runs it once with -version and
// requires the answer "talmyr-node <version>" naming the version the hub announced (a signed
// archive holding a broken file never replaces a working node), keeps the running executable
// beside it as "<name>.previous" (for an operator's roll-back), installs the new one at the
// running executable's path by an atomic rename (the running image stays mapped) and points
// the service's image path at the staged file through the registry tool. When Apply answers
// Applied the caller calls Restart, which ends the process with exit code 1 so that the
// service manager starts the new executable.
//
// An executable byte-identical to the running one is neither installed nor restarted into
// (Apply answers AlreadyCurrent), so a hub that announces a version its archive does not hold
// cannot drive the node into a restart loop. A failed or partial download never touches the
// executable and leaves nothing behind in the staging folder.
//
// Thread-safety: the functions keep no state; Apply is meant for one caller (the work loop).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/ambient.h"
#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/http.h"
#include "core/process.h"

namespace talmyr::update {

inline const core::Error errMissingPublicKey{"missing update signing public key"};
inline const core::Error errPublicKeyEncoding{"invalid update signing public key encoding"};
inline const core::Error errPublicKeySize{"invalid update signing public key size"};
inline const core::Error errSignatureEncoding{"invalid checksums signature encoding"};
inline const core::Error errSignatureSize{"invalid checksums signature size"};
inline const core::Error errInvalidSignature{"invalid checksums signature"};
inline const core::Error errMissingArchiveName{"missing archive name"};
inline const core::Error errImagePathNotFound{"ImagePath value not found"};

// The update signing key built into this program (standard base64); empty unless the release
// build set it. TLM_UPDATE_PUBKEY_B64 replaces it at run time.
std::string_view builtInPublicKey();

struct Options {
  // Its transport carries the downloads; its environment gives TLM_UPDATE_PUBKEY_B64,
  // TALMYR_WINDOWS_SERVICE and the tool look-up's PATH, SystemRoot and WINDIR; its process
  // runner runs the registry tool and the staged executable's version check.
  core::Ambient ambient;
  // Used when TLM_UPDATE_PUBKEY_B64 is not set.
  std::string builtInKey = std::string(builtInPublicKey());
  // The running executable's path (links are resolved afterwards); empty means this process's.
  std::function<core::Result<std::string>()> executablePath;
  // Where the downloaded archive is kept while it is checked; empty means the system's.
  std::string tempDir;
  // The version the hub announced: the staged executable must answer -version with it (a
  // leading "v" aside). Empty: any readable three-part version will do.
  std::string expectedVersion;
};

enum class ApplyResult {
  // The new executable is installed and the service points at it: call Restart.
  Applied,
  // The verified executable is the one already running: nothing changed, do not restart.
  AlreadyCurrent,
};

// True when latest is a newer three-part version than current; false for "dev", empty or
// unreadable versions.
bool NeedsUpdate(std::string_view current, std::string_view latest);

// Fetches, verifies and installs the hub's current release. The error texts name the step
// that failed ("fetch checksums: ...", "checksum mismatch for ...", "extract: ...").
core::Result<ApplyResult> Apply(const core::Context& ctx, std::string_view hubBase, const Options& opts = {});

// ---- The signed checksum list, for other downloads the hub vouches for ----------------
// (Options: the transport, the key look-up's environment and the built-in key apply.)

// The lowercase hex SHA-256 that the hub's checksum list gives for fileName (its base name),
// after the list's signature has verified with the update key. Errors as Apply's first step
// reports them inside "fetch checksums: ...".
core::Result<std::string> ExpectedChecksum(const core::Context& ctx, std::string_view hubBase,
                                           std::string_view fileName, const Options& opts = {});
// A GET of url (30 s for the whole exchange); only status 200 gives the body, anything else
// fails with "endpoint <url> returned <status>".
core::Result<std::string> FetchText(const core::Context& ctx, const std::string& url, const Options& opts = {});
// Two hex digests (trimmed, any letter case) are the same bytes; the time taken does not
// depend on where they differ. Unreadable or empty digests are never equal.
bool SecureHexEqual(std::string_view a, std::string_view b);

// Ends the process at once with the given code, running no exit handlers.
[[noreturn]] void exitProcess(int code);

using ExitFunc = std::function<void(int code)>;

// Logs "exiting for Windows service recovery restart" and calls exit(1). With the default
// it does not return; tests pass a recorder.
void Restart(const ExitFunc& exit = exitProcess);

}  // namespace talmyr::update
