/*
 * Tests the path, folder, file and temporary-folder helpers of core/fs against a fresh folder
 * under /tmp. FsTest makes that folder with mkdtemp before each test and deletes its whole tree
 * afterwards, while at() joins names onto it and put() writes small files there. readAll and
 * modeOf read results back without using the helpers under test, and UmaskScope pins the process
 * umask so that expected permission bits are exact. Error cases compare the full message text:
 * operation, path, a colon, then the errno description.
 */
#include "core/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace talmyr::core::fs {
namespace {

namespace stdfs = std::filesystem;

// Reads through standard streams rather than readWhole, so content checks do not depend on the
// reader under test; a missing file gives an empty string.
std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat reports a link's own mode, not its target's, and the 07777 mask keeps only permission,
// setuid, setgid and sticky bits, dropping the file-type bits.
mode_t modeOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the umask for one scope.
struct UmaskScope {
  mode_t saved;
  // ::umask returns the previous mask, so the constructor saves it while installing m and the
  // destructor puts it back.
  explicit UmaskScope(mode_t m) : saved(::umask(m)) {}
  ~UmaskScope() { ::umask(saved); }
};

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place and creates the folder, so tmpl must be a writable
    // array.
    char tmpl[] = "/tmp/talmyr-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    stdfs::remove_all(dir_, ec);
  }
  std::string at(std::string_view name) const { return joinPath(dir_, name); }
  void put(std::string_view name, std::string_view data) const { std::ofstream(at(name)) << data; }

  std::string dir_;
};

TEST(FsText, ErrnoAndPathHelpers) {
  EXPECT_EQ(sysError("open", "/x", ENOENT).text(), "open /x: no such file or directory");
  EXPECT_EQ(sysError("mkdir", "/x", EEXIST).text(), "mkdir /x: file exists");
  EXPECT_EQ(errnoText(4242), "errno 4242");

  // joinPath adds a slash only when a does not already end in one; an empty a gives b alone.
  const struct {
    std::string_view a, b, joined;
  } joins[] = {{"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"", "b", "b"}, {"/", "b", "/b"}};
  for (const auto& j : joins) EXPECT_EQ(joinPath(j.a, j.b), j.joined) << j.a << " + " << j.b;

  // baseName ignores trailing slashes before taking the last element; an empty path gives "." and
  // a path of only slashes gives "/".
  const struct {
    std::string_view path, base;
  } bases[] = {{"", "."}, {"/", "/"}, {"///", "/"}, {"a", "a"}, {"/a/b", "b"}, {"/a/b//", "b"}};
  for (const auto& b : bases) EXPECT_EQ(baseName(b.path), b.base) << b.path;
}

TEST(FsText, CleanAndAbsolutePaths) {
  // cleanPath collapses repeated slashes and "." elements, lets ".." cancel the element before it,
  // keeps leading ".." in relative paths, drops ".." at the root and gives "." when nothing is
  // left. Example "a/../../b": "a" cancels the first "..", the second has nothing to cancel and
  // stays, giving "../b".
  const struct {
    std::string_view path, clean;
  } cases[] = {
      {"", "."},           {".", "."},         {"./", "."},           {"/", "/"},
      {"///", "/"},        {"/..", "/"},       {"/../a", "/a"},       {"a/", "a"},
      {"a//b/./c/", "a/b/c"}, {"a/b/..", "a"}, {"a/..", "."},         {"../a/../..", "../.."},
      {"a/../../b", "../b"},  {"/a/b/../../..", "/"}, {"/w/./tlm/../x/", "/w/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.path), c.clean) << c.path;

  // Relative paths are taken from the working directory.
  const std::string cwd = stdfs::current_path().string();
  // An absolute path is only cleaned; a relative one gets the working directory prefixed first, so
  // "work/../jobs/" becomes cwd + "/jobs".
  EXPECT_EQ(absoluteClean("/x/./y/"), "/x/y");
  EXPECT_EQ(absoluteClean("work/../jobs/"), cleanPath(cwd + "/jobs"));
  EXPECT_EQ(absoluteClean(""), cleanPath(cwd));
}

TEST_F(FsTest, MkdirAllMakesNestedFoldersAndRefusesWhatIsNoFolder) {
  // With a zero umask the requested 0750 reaches the disk unchanged, so the mode checks test
  // mkdirAll rather than the environment.
  UmaskScope mask(0);
  const std::string deep = at("a/b/c");
  // mkdirAll returns an optional error, so ASSERT_FALSE means success.
  ASSERT_FALSE(mkdirAll(deep, 0750));
  EXPECT_EQ(modeOf(at("a")), 0750u);
  EXPECT_EQ(modeOf(deep), 0750u);
  EXPECT_FALSE(mkdirAll(deep, 0700)) << "an existing folder is fine";
  EXPECT_EQ(modeOf(deep), 0750u) << "and keeps its mode";

  put("file", "x");
  // The error names the first element that exists but is no folder, not the whole requested path.
  auto onFile = mkdirAll(at("file/sub"), 0700);
  ASSERT_TRUE(onFile);
  EXPECT_EQ(onFile->text(), "mkdir " + at("file") + ": not a directory");

  // A dangling link where the folder should be: no success reported, nothing made at its target.
  stdfs::create_symlink(at("nowhere/x"), at("link"));
  // The link's own name exists, so mkdir on it fails with EEXIST, and mkdirAll reports that rather
  // than taking the dangling link for a folder.
  auto onLink = mkdirAll(at("link"), 0700);
  ASSERT_TRUE(onLink);
  EXPECT_EQ(onLink->text(), "mkdir " + at("link") + ": file exists");
  EXPECT_FALSE(stdfs::exists(at("nowhere")));
}

TEST_F(FsTest, MakeUniqueDirMakesPrivateNewFolders) {
  UmaskScope mask(0);
  auto a = makeUniqueDir(dir_, "job_");
  // The trailing slash on the parent must not show up in the result; the parent_path check below
  // confirms the folder sits directly in dir_.
  auto b = makeUniqueDir(dir_ + "/", "job_");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(baseName(*a).starts_with("job_"));
  EXPECT_EQ(stdfs::path(*b).parent_path().string(), dir_);
  // Even with umask 0 the folder is 0700, so the private mode comes from makeUniqueDir, not from
  // the mask.
  EXPECT_EQ(modeOf(*a), 0700u);

  auto missing = makeUniqueDir(at("missing"), "job_");
  ASSERT_FALSE(missing);
  // Only the prefix and the ending are compared because the suffix after "job_" is not
  // predictable.
  EXPECT_TRUE(missing.error().text().starts_with("mkdir " + at("missing/job_"))) << missing.error().text();
  EXPECT_TRUE(missing.error().text().ends_with(": no such file or directory")) << missing.error().text();
}

// All of the file or nothing: a read that fails after the open (a folder, a process's /proc
// file once it ended) is no empty or cut content.
TEST_F(FsTest, ReadWholeGivesAllOrNothing) {
  const std::string big(100'000, 'x');
  put("big", big);
  put("empty", "");
  stdfs::create_symlink(at("big"), at("link"));
  EXPECT_EQ(readWhole(at("big")), big);
  EXPECT_EQ(readWhole(at("link")), big);
  EXPECT_EQ(readWhole(at("empty")), "");
  EXPECT_EQ(readWhole(at("missing")), std::nullopt);
  // A directory opens but its read fails, which readWhole reports as nullopt rather than as empty
  // content.
  EXPECT_EQ(readWhole(dir_), std::nullopt);
}

TEST_F(FsTest, WriteFileNeverWritesThroughALinkOrOverAnExistingFile) {
  put("target", "keep");
  stdfs::create_symlink(at("target"), at("link"));
  put("old", "old");

  // Exclusive: an existing name fails, a link included, and neither changes.
  auto overLink = writeFile(at("link"), "new", {});
  ASSERT_TRUE(overLink);
  EXPECT_EQ(overLink->text(), "open " + at("link") + ": file exists");
  auto overFile = writeFile(at("old"), "new", {});
  ASSERT_TRUE(overFile);
  EXPECT_EQ(overFile->text(), "open " + at("old") + ": file exists");

  // Truncating: an existing file is replaced, a link still refused.
  EXPECT_FALSE(writeFile(at("old"), "new", {.exclusive = false}));
  EXPECT_EQ(readAll(at("old")), "new");
  // With exclusive off but noFollow still on, opening through the link fails with ELOOP and the
  // target keeps its content.
  auto truncLink = writeFile(at("link"), "new", {.exclusive = false});
  ASSERT_TRUE(truncLink);
  EXPECT_EQ(truncLink->text(), "open " + at("link") + ": too many levels of symbolic links");
  EXPECT_EQ(readAll(at("target")), "keep");

  // Following links only when asked to.
  EXPECT_FALSE(writeFile(at("link"), "through", {.exclusive = false, .noFollow = false}));
  EXPECT_EQ(readAll(at("target")), "through");
}

TEST_F(FsTest, WriteFileModeIsExactOnlyWhenAsked) {
  // Umask 0077 strips group and other bits: exactMode must still give exactly 0644, while the
  // default keeps the masked 0600.
  UmaskScope mask(0077);
  ASSERT_FALSE(writeFile(at("exact"), "data", {.mode = 0644, .exactMode = true}));
  EXPECT_EQ(modeOf(at("exact")), 0644u);
  EXPECT_EQ(readAll(at("exact")), "data");
  ASSERT_FALSE(writeFile(at("masked"), "", {.mode = 0644}));
  EXPECT_EQ(modeOf(at("masked")), 0600u);
  EXPECT_EQ(readAll(at("masked")), "");
}

TEST(FsTempDir, PrivateAndRemovedWithItsOwner) {
  std::string path;
  {
    auto made = TempDir::make("talmyr-fs-test-");
    ASSERT_TRUE(made) << made.error().text();
    path = made->path();
    EXPECT_TRUE(baseName(path).starts_with("talmyr-fs-test-"));
    EXPECT_EQ(modeOf(path), 0700u);
    ASSERT_FALSE(writeFile(joinPath(path, "inner"), "x", {}));

    // Moving leaves made with an empty path; assigning a fresh TempDir then destroys that emptied
    // object, which must not delete the folder moved now owns.
    TempDir moved = std::move(*made);
    EXPECT_EQ(moved.path(), path);
    EXPECT_EQ(made->path(), "");
    made = TempDir();  // the emptied one owns nothing: the folder stays
    EXPECT_TRUE(stdfs::exists(joinPath(path, "inner")));
  }
  // Leaving the scope destroys moved, which removes the folder together with the file inside it.
  EXPECT_FALSE(stdfs::exists(path));
}

}  // namespace
}  // namespace talmyr::core::fs
