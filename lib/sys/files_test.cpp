/*
 * Checks path cleaning, file writing and bounded stream reading. The path tests compare text only,
 * apart from asking for the working directory. The writing test works in a fresh directory under
 * /tmp with real symbolic links, and its steps build on each other.
 */
#include "sys/files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>

namespace {

TEST(CleanPath, LexicalOnly) {
  // The rows cover empty and doubled slashes, a ".." that stops at the root and one that has to
  // stay in a relative path.
  const struct { const char* in; const char* out; } cases[] = {
      {"", "."},           {".", "."},           {"a/./b//c/", "a/b/c"}, {"/a/../../b", "/b"},
      {"a/../..", ".."},   {"../a/../b", "../b"}, {"/", "/"},           {"//x/.", "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(vesksys::CleanPath(c.in), c.out);
  }
  EXPECT_EQ(vesksys::JoinPath(".", ".claude/skills/vesk/SKILL.md"), ".claude/skills/vesk/SKILL.md");
  EXPECT_EQ(vesksys::JoinPath("/p/", "AGENTS.md"), "/p/AGENTS.md");
}

TEST(AbsolutePath, RelativeJoinsTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::string out;
  // The directory x need not exist, because ".." is resolved in the text.
  ASSERT_EQ(vesksys::AbsolutePath("./x/../creds.env", out), 0);
  EXPECT_EQ(out, vesksys::JoinPath(cwd, "creds.env"));
  ASSERT_EQ(vesksys::AbsolutePath("/a/./b", out), 0);
  EXPECT_EQ(out, "/a/b");
}

TEST(WriteFileNoFollow, RefusesALinkAndTruncatesAFile) {
  char tmpl[] = "/tmp/vesksys-files-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string target = dir + "/target", link = dir + "/link", dangling = dir + "/dangling";
  const char* step = nullptr;
  // The first text is the longer one, so a missing truncation would leave its tail behind "short".
  ASSERT_EQ(vesksys::WriteFileNoFollow(target, "a longer first text", 0640, step), 0);
  ASSERT_EQ(vesksys::WriteFileNoFollow(target, "short", 0600, step), 0);
  std::string got;
  ASSERT_EQ(vesksys::ReadFile(target, got, step), 0);
  EXPECT_EQ(got, "short");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), dangling.c_str()), 0);
  EXPECT_EQ(vesksys::WriteFileNoFollow(link, "through", 0644, step), ELOOP);
  EXPECT_STREQ(step, "open");
  EXPECT_EQ(vesksys::WriteFileNoFollow(dangling, "through", 0644, step), ELOOP);
  // An error code alone would not prove that the target was left untouched, so it is read again.
  ASSERT_EQ(vesksys::ReadFile(target, got, step), 0);
  EXPECT_EQ(got, "short");
  struct stat st {};
  // Nor may the refused write have created the file that the dangling link names.
  EXPECT_NE(::stat((dir + "/nowhere").c_str(), &st), 0);
  for (const auto& p : {target, link, dangling}) ::unlink(p.c_str());
  ::rmdir(dir.c_str());
}

TEST(ReadStream, WholeUpToTheLimit) {
  // 40000 bytes take three reads of the 16384-byte buffer, the last one bringing 7232.
  const std::string text(40000, 'k');
  std::string got;
  std::istringstream exact(text);
  EXPECT_EQ(vesksys::ReadStream(exact, got, text.size()), 0);
  EXPECT_EQ(got, text);
  std::istringstream over(text + "!");
  EXPECT_EQ(vesksys::ReadStream(over, got, text.size()), EFBIG);
  // After EFBIG the string holds the chunks that fitted, here 32768 bytes, so only its size is
  // bounded.
  EXPECT_LE(got.size(), text.size());
  std::istringstream empty;
  // A limit of zero still accepts a stream with nothing in it.
  EXPECT_EQ(vesksys::ReadStream(empty, got, 0), 0);
  EXPECT_EQ(got, "");
}

}  // namespace
