#include "core/winpath.h"

namespace talmyr::core::winpath {

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Splits the first element off rest: the element, and whether a separator followed it (rest
// then starts after that separator).
std::string_view cutElement(std::string_view& rest, bool& found) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (isSeparator(rest[i])) {
      auto elem = rest.substr(0, i);
      rest = rest.substr(i + 1);
      found = true;
      return elem;
    }
  }
  auto elem = rest;
  rest = {};
  found = false;
  return elem;
}

}  // namespace

std::size_t volumeNameLen(std::string_view p) {
  if (p.size() < 2) return 0;
  if (p[1] == ':' && isLetter(p[0])) return 2;
  if (!isSeparator(p[0]) || !isSeparator(p[1])) return 0;
  // "\\" starts a UNC path (\\host\share) or a device path (\\.\name, \\?\name).
  std::string_view rest = p.substr(2);
  bool found = false;
  auto first = cutElement(rest, found);
  auto second = cutElement(rest, found);
  if (!found) return p.size();
  if (first != "." && first != "?") return p.size() - rest.size() - 1;
  // A device path that links to a UNC share: \\.\UNC\host\share.
  if (second.size() == 3 && upper(second[0]) == 'U' && upper(second[1]) == 'N' && upper(second[2]) == 'C') {
    cutElement(rest, found);  // host
    cutElement(rest, found);  // share
    if (!found) return p.size();
  }
  return p.size() - rest.size() - 1;
}

std::string volumeName(std::string_view p) { return std::string(p.substr(0, volumeNameLen(p))); }

bool isBareRoot(std::string_view p) {
  if (p == "\\" || p == "/") return true;
  if (p.size() == 2 && p[1] == ':') return true;
  return p.size() == 3 && p[1] == ':' && isSeparator(p[2]);
}

std::string clean(std::string_view original) {
  const std::size_t volLen = volumeNameLen(original);
  std::string vol(original.substr(0, volLen));
  for (char& c : vol) {
    if (c == '/') c = '\\';
  }
  std::string_view p = original.substr(volLen);
  if (p.empty()) {
    // A UNC share alone is complete as it is; a drive alone means its current folder.
    if (volLen > 1 && isSeparator(original[0]) && isSeparator(original[1])) return vol;
    return vol + ".";
  }

  const bool rooted = isSeparator(p[0]);
  std::string out;
  std::size_t dotdot = 0;  // out[0:dotdot] holds the root and leading ".." that cannot go
  std::size_t r = 0;
  if (rooted) {
    out.push_back('\\');
    r = 1;
    dotdot = 1;
  }
  const std::size_t n = p.size();
  while (r < n) {
    if (isSeparator(p[r])) {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || isSeparator(p[r + 1]))) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || isSeparator(p[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '\\') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('\\');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('\\');
      for (; r < n && !isSeparator(p[r]); ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) out.push_back('.');
  // A relative path must not start with an element that reads as a drive ("c:").
  if (volLen == 0 && !rooted) {
    for (char c : out) {
      if (c == '\\') break;
      if (c == ':') {
        out.insert(0, ".\\");
        break;
      }
    }
  }
  return vol + out;
}

std::string base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && isSeparator(p.back())) p.remove_suffix(1);
  p.remove_prefix(volumeNameLen(p));
  std::size_t i = p.size();
  while (i > 0 && !isSeparator(p[i - 1])) --i;
  p.remove_prefix(i);
  if (p.empty()) return "\\";
  return std::string(p);
}

}  // namespace talmyr::core::winpath
