// Lexical handling of Windows paths, on any operating system.
//
// The node runs on Windows, and paths that reach it from its settings and from the operator
// are Windows paths whatever machine the code runs on: "\" and "/" both separate elements,
// and a path may begin with a volume name, a drive ("C:") or a UNC share ("\\host\share").
// These functions only look at the text: no file-system access, no current drive or folder.
//
// Pure functions of their arguments; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace talmyr::core::winpath {

// "\" or "/".
inline bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The length of the volume name that begins p: 2 for a drive letter and a colon ("C:"),
// the length of "\\host\share" for a UNC path (all of p when the share is incomplete),
// "\\.\X" or "\\?\X" for a device path; 0 otherwise.
std::size_t volumeNameLen(std::string_view p);
// That prefix, as written.
std::string volumeName(std::string_view p);

// A root or a drive alone: "\", "/", "C:", "C:\" or "C:/" (any character before the colon).
bool isBareRoot(std::string_view p);

// The shortest path that names the same file: elements separated by single "\", "."
// elements removed, each ".." removing the element before it (a ".." at the root of a rooted
// path is dropped; leading ".." of a relative path stay), no trailing "\" except for a
// root. An empty result is "." (after the volume name: "C:" gives "C:."). A relative path
// whose first element holds a ":" keeps a leading ".\" so it cannot turn into a drive
// ("a/../c:" gives ".\c:").
std::string clean(std::string_view p);

// The last element: trailing separators are dropped, then the volume name, then everything
// up to the last separator. "" gives "."; a path of only separators (or a volume name with
// a root, "C:\") gives "\".
std::string base(std::string_view p);

}  // namespace talmyr::core::winpath
