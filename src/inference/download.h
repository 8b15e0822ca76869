// Every download of the inference package: model files with their credentials, progress
// lines and the GGUF header test, and the llama.cpp server archive (zip, or gzip-compressed
// tar) with the extraction of the server and its libraries.
//
// Model files stream to "<destination>.tmp" and are renamed into place when complete, so the
// final name only ever holds a whole file; a failed copy removes the temporary file. Each
// credential hook sets headers that the HTTP toolkit binds to the request's origin: a redirect
// to another scheme, host or port is followed without them.
//
// The server archive is received whole into a private temporary folder and its SHA-256 is
// compared with the expected digest before anything is unpacked; an empty expected digest
// fails before anything is fetched. The selected entries (the server, and libraries by their suffixes) are unpacked
// into a new folder beside the target folder and then renamed into it one by one, the server
// last: a failed download or extraction leaves the target folder as it was, and a server
// that is present is always complete. Every file takes the base name of its entry; links
// point at a base name in the same folder (a link whose target ends in "." or ".." or is the
// root is left out), so nothing is written outside it and nothing points out of it.
//
// A model file that a job names by URL comes only through jobModelClient: the outbound address
// rules of runner/egress.h, as for a container job's input files. Catalog files and the server
// archive are not job input and go through the caller's transport.
//
// URLs in errors and logs pass redactDownloadURL (a signed query is a credential).
//
// The functions keep no state and may be called from any thread; two downloads of one file
// at once are the caller's to avoid.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ambient.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "runner/egress.h"

namespace talmyr::inference {

// Time allowed for one model file.
inline constexpr core::Duration ModelDownloadTimeout = std::chrono::minutes(30);

// Sets credentials on a download request just before it is sent.
using DownloadAuthHook = std::function<void(core::http::Request& req, std::string_view url)>;

// The package's credential hook: "Authorization: Bearer <token>" for model-hub URLs when a
// model-hub token is set (huggingFaceToken).
void attachModelDownloadAuth(core::http::Request& req, std::string_view url,
                             const core::Getenv& getenv = core::osGetenv);
// That hook bound to an environment look-up.
DownloadAuthHook modelDownloadAuthHook(core::Getenv getenv);

// Downloads url to dest (see the top of this file). Errors: a transport failure as it comes,
// "download <url>: HTTP <status>" with a hint for the hub's model artifacts and for a model
// hub's 401 and 403, file-system failures naming the path.
core::Result<void> downloadFileWithAuth(const core::Context& ctx, std::string_view url, const std::string& dest,
                                        const DownloadAuthHook& hook, const core::Ambient& ambient = core::Ambient::real());
// The same up to the rename: the whole file is left at dest + ".tmp" for a check first.
core::Result<void> downloadToTemporary(const core::Context& ctx, std::string_view url, const std::string& dest,
                                       const DownloadAuthHook& hook, const core::Ambient& ambient);

// An HTTP client for a model file whose URL a job names. The URL passes runner's
// validateDownloadURL before anything is sent, and the client (restrictedHTTPClient) checks
// the address of every connection and every redirect target by the same rules. Unlike a
// container job's input, plain http may name any host that passes, though a redirect from
// https never goes down to http. Loopback passes only while
// TLM_ALLOW_LOOPBACK_DOWNLOADS (read through getenv) is on. A request without a time-out of
// its own gets ModelDownloadTimeout. Errors: the URL check's refusal (runner/egress.h).
core::Result<std::shared_ptr<core::http::Transport>> jobModelClient(std::string_view url, const core::Getenv& getenv,
                                                                    runner::egressOptions egress = {});

// Whether the file begins with the four bytes "GGUF". Errors: the open failure, "failed to
// read GGUF header: <reason>" for a shorter file, "invalid GGUF file: magic bytes <8 hex>".
core::Result<void> validateGGUF(const std::string& path);

// Forwards bytes to a destination and logs "downloading" at most once per 5 s (the first
// write always): with a known total the percentage and both sizes in MiB, otherwise only the
// bytes so far. Used by one thread.
class ProgressWriter {
 public:
  using Destination = std::function<std::optional<core::Error>(std::string_view data)>;

  // total 0 or less: the size is not known.
  ProgressWriter(Destination dst, std::int64_t total, std::string label, const core::Clock& clock = core::systemClock());

  std::optional<core::Error> Write(std::string_view data);
  std::int64_t written() const { return written_; }

 private:
  Destination dst_;
  std::int64_t total_;
  std::int64_t written_ = 0;
  std::string label_;
  const core::Clock& clock_;
  std::optional<core::SteadyTime> lastLog_;
};

// The server's executable name: "llama-server" and the platform's executable suffix.
std::string serverExecutableName();

// Fetches the server archive and unpacks the server and its libraries into the folder of
// serverPath (see the top of this file). A URL ending in ".zip" (any case) is a zip archive;
// anything else a gzip-compressed tar. Zip entries are selected by their lower-cased name
// (the server, ".dll", ".so", ".dylib", ".so."), tar entries by their exact name (the server,
// ".so", ".dylib", ".so."); a zip's server spelled in other letters is written under the
// server's own name. Symbolic links of either kind become links to their target's base name.
// Errors: "download <url>: HTTP <status>", "llama-server archive sha256 mismatch: expected
// \"<digest>\", got <digest>", "llama-server archive sha256 not set: ...", "gzip: ...", "tar: ...", "zip: ...", "llama-server binary not
// found in archive" / "... in zip archive", and file-system failures.
core::Result<void> downloadAndExtractServer(const core::Context& ctx, std::string_view url,
                                            std::string_view expectedSHA256, const std::string& serverPath,
                                            const core::Ambient& ambient = core::Ambient::real());

// An error whose text has every URL query replaced by "?..." (the original stays its cause).
core::Error redactURLs(const core::Error& err);

}  // namespace talmyr::inference
