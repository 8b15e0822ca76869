// Windows path rules on any machine; expected values worked out by hand from the Windows
// path grammar (drives, UNC shares, device paths, both separators).
#include "core/winpath.h"

#include <gtest/gtest.h>

namespace talmyr::core::winpath {
namespace {

// One row shared by the tables below: the input and the exact string expected back.
struct Case {
  const char* in;
  const char* want;
};

// clean writes every separator as a backslash, collapses runs, drops "." and resolves ".." against
// the element before it. A ".." climbing above a root is dropped ("/.." gives "\"), but above a
// relative start it stays ("../a/../.." gives "..\.."). A drive alone gets "." ("C:" gives "C:."),
// and a leftover first element that reads as a drive gets ".\" before it so it is not taken as a
// volume.
TEST(WinPath, Clean) {
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {".\\", "."},
      {"a/..", "."},
      {"a\\..\\", "."},
      {"a/b\\c", "a\\b\\c"},
      {"a//b\\\\c/", "a\\b\\c"},
      {"a/./b/.", "a\\b"},
      {"a/b/../../..", ".."},
      {"../a/../..", "..\\.."},
      {"/..", "\\"},
      {"\\a\\..\\..\\b", "\\b"},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"c:/x/../y", "c:\\y"},
      {"C:..\\a", "C:..\\a"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"//host/share/x/..", "\\\\host\\share\\"},
      {"\\\\.\\UNC\\host\\share\\a", "\\\\.\\UNC\\host\\share\\a"},
      {"a/../c:", ".\\c:"},
      {"a/../c:/d", ".\\c:\\d"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in;
}

// base gives the last element once trailing separators are removed; "" gives ".", and a path that
// is only a volume or separators gives "\".
TEST(WinPath, BaseAndVolume) {
  const Case bases[] = {
      {"", "."},
      {"a", "a"},
      {"a\\b/", "b"},
      {"C:\\models\\x.GGUF", "x.GGUF"},
      {"C:x", "x"},
      {"C:\\", "\\"},
      {"C:", "\\"},
      {"///", "\\"},
      {"\\\\host\\share", "\\"},
      {"\\\\host\\share\\m.gguf", "m.gguf"},
      {"dir/.", "."},
  };
  for (const auto& c : bases) EXPECT_EQ(base(c.in), c.want) << c.in;

  // volumeName needs an ASCII letter before the colon ("1:" has none); a UNC volume keeps its
  // separators as written, and a "\\?\" device prefix is part of it.
  const Case volumes[] = {
      {"C:\\x", "C:"},
      {"z:", "z:"},
      {"1:\\x", ""},
      {"\\\\host\\share\\x", "\\\\host\\share"},
      {"//host/share", "//host/share"},
      {"\\\\host", "\\\\host"},
      {"\\\\?\\C:\\x", "\\\\?\\C:"},
      {"\\x", ""},
      {"x", ""},
  };
  for (const auto& c : volumes) EXPECT_EQ(volumeName(c.in), c.want) << c.in;

  // A single separator or a drive with at most one separator is a bare root, "1:" included though
  // volumeName gives it no volume; doubled separators, "" and two characters before the colon are
  // not.
  for (const char* root : {"\\", "/", "C:", "C:\\", "c:/", "1:"}) EXPECT_TRUE(isBareRoot(root)) << root;
  for (const char* path : {"", "C:\\x", "\\\\", "//", "C:\\\\", "x", "ab:"}) EXPECT_FALSE(isBareRoot(path)) << path;
}

}  // namespace
}  // namespace talmyr::core::winpath
