// What differs between operating systems: the OS and architecture names in the node's own
// vocabulary ("linux"/"windows", "amd64"/"arm64"), the node's folders, and the look-up of
// Windows system tools. Nothing else in the node hard-codes an OS name or a system folder.
//
// Folders on Linux:
//   program data  ProgramData/Talmyr when ProgramData is set; /var/lib/talmyr for root;
//                 otherwise ${XDG_DATA_HOME:-~/.local/share}/talmyr
//   user data     ${XDG_DATA_HOME:-~/.local/share}/talmyr
//   install root  ProgramFiles/Talmyr when ProgramFiles is set; otherwise /opt/talmyr
// Thread-safe; the test override is meant to be set before any task starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace talmyr::platform {

// "linux" or "windows" (or what the override says).
std::string osName();
// "amd64", "arm64", or the machine name when it is neither.
std::string archName();

// True when the OS name is the node's name for Windows.
bool isWindows(std::string_view os);

// The file-name suffix of executables: ".exe" on Windows, empty elsewhere.
std::string executableSuffix();

// Lexical path rules of the OS named by osName(): Windows rules (both separators, volume
// names, "\\" between elements) on Windows, POSIX rules otherwise. cleanPath gives the
// shortest equivalent path ("." for an empty one); joinPath joins the non-empty elements with
// the separator and cleans the result ("" when every element is empty).
std::string cleanPath(std::string_view p);
std::string joinPath(const std::vector<std::string_view>& elems);

// Whether a path that a record names for the OS `os` (another machine's, possibly) follows
// Windows rules: os, trimmed and in any case, names Windows, or the path holds a "\".
bool usesWindowsPathRules(std::string_view os, std::string_view path);

// Tests that check vectors quoted for a Windows amd64 node set this; an empty value clears it.
void overrideIdentityForTesting(std::string os, std::string arch);

// The user's home directory: HOME, else the password database; empty when neither is known.
std::string homeDir(const core::Getenv& getenv = core::osGetenv);
// The node's program-data folder (the node key's folder), see above.
std::string programDataDir(const core::Getenv& getenv = core::osGetenv);
// The per-user data folder, see above.
std::string userDataDir(const core::Getenv& getenv = core::osGetenv);
// Where the node's managed programs are installed (the managed container runtime lives in
// its "runtime" folder), see above.
std::string installRootDir(const core::Getenv& getenv = core::osGetenv);

// Finds a Windows system tool: `name` on PATH, then "<name>.exe" in the System32 folder of
// SystemRoot, then of WINDIR. Empty when not found (always, on a machine without them).
std::string findSystemTool(std::string_view name, const core::Getenv& getenv = core::osGetenv);

// True when the process was started by the Windows service manager (never on Linux).
bool isWindowsService();

}  // namespace talmyr::platform
