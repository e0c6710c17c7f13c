/*
 * Exercises the life of an output: resolve the path to a directory and name, open, write through
 * file(), then either commit or destroy the target uncommitted. The tests compare what stands at
 * the path before and after, for plain, hard-linked and symbolically linked outputs. A separate
 * table checks the rule for replacing files in sticky directories. Paths are relative, so they
 * rely on the fixture's scratch directory being the working one.
 */
#include "output_target.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using zundervik::OutputTarget;
using zundervik::testing::readFile;
using zundervik::testing::ScratchDir;
using zundervik::testing::writeFile;

using OutputTargetTest = zundervik::testing::InScratchDirectory;

TEST_F(OutputTargetTest, StickyDirectoryLetsOwnersAloneReplace) {
  struct Case {
    mode_t directoryMode;
    uid_t directoryOwner, fileOwner, user;
    bool mayReplace;
  };
  // In the last row user 1000 owns neither the directory (2000) nor the file (3000), so the sticky
  // bit refuses him.
  const Case kCases[] = {
      {0777, 0, 0, 1000, true},      // no sticky bit: whoever may write there
      {01777, 0, 0, 1000, false},    // /tmp, another user's file
      {01777, 0, 1000, 1000, true},  // his own file
      {01777, 1000, 0, 1000, true},  // his own directory
      {01777, 0, 2000, 0, true},     // the superuser
      {01770, 2000, 3000, 1000, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(zundervik::mayReplaceInDirectory(c.directoryMode, c.directoryOwner,
                                               c.fileOwner, c.user),
              c.mayReplace)
        << std::oct << c.directoryMode << std::dec << " " << c.directoryOwner << " "
        << c.fileOwner << " " << c.user;
  }
}

TEST_F(OutputTargetTest, ResolveFollowsLinksToTheFileToReplace) {
  fs::create_directories("a/b");
  // A relative link counts from the directory that holds it: top.txt leads to a/link.txt, and
  // b/real.txt read from a gives a/b/real.txt. That file is never created, so resolving must also
  // work when the final target does not exist.
  fs::create_symlink("b/real.txt", "a/link.txt");
  fs::create_symlink("a/link.txt", "top.txt");
  struct Case {
    const char* path;
    const char* directory;
    const char* name;
  };
  // A bare name gives "." and a file in the root gives "/", so the directory is never empty.
  const Case kCases[] = {
      {"out.txt", ".", "out.txt"},
      {"a/b/out.txt", "a/b", "out.txt"},
      {"/out.txt", "/", "out.txt"},
      {"top.txt", "a/b", "real.txt"},  // a chain of relative links
      {"a/link.txt", "a/b", "real.txt"},
  };
  for (const Case& c : kCases) {
    OutputTarget target;
    target.resolve(c.path);
    EXPECT_EQ(target.directory(), c.directory) << c.path;
    EXPECT_EQ(target.name(), c.name) << c.path;
  }
}

TEST_F(OutputTargetTest, CommitReplacesAndKeepsThePermissionBits) {
  writeFile("out.txt", "old\n");
  // 0604 differs from the usual 0644 or 0600 of a new file, so finding it after the commit shows
  // that the bits were carried over.
  fs::permissions("out.txt", fs::perms(0604));
  {
    OutputTarget target;
    target.resolve("out.txt");
    target.open();
    EXPECT_TRUE(target.replacing());
    target.file().write("new\n");
    EXPECT_EQ(readFile("out.txt"), "old\n");  // nothing shows before the commit
    target.commit();
  }
  EXPECT_EQ(readFile("out.txt"), "new\n");
  EXPECT_EQ(fs::status("out.txt").permissions(), fs::perms(0604));
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"out.txt"});
}

TEST_F(OutputTargetTest, AbandonLeavesTheEarlierOutput) {
  writeFile("out.txt", "old\n");
  {
    OutputTarget target;
    target.resolve("out.txt");
    target.open();
    target.file().write("half a copy");
    // When replacing, the mark saves nothing: the half copy goes and the old text stays whole.
    target.markKeptPart();
  }  // destroyed without commit: abandoned
  EXPECT_EQ(readFile("out.txt"), "old\n");
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"out.txt"});
}

// With a second hard link, the output is written in place (replacing it
// would split the two names); abandoned, it keeps the marked part.
TEST_F(OutputTargetTest, HardLinkedOutputIsWrittenInPlace) {
  writeFile("out.txt", "old\n");
  fs::create_hard_link("out.txt", "other.txt");
  {
    OutputTarget target;
    target.resolve("out.txt");
    target.open();
    EXPECT_FALSE(target.replacing());
    target.file().write("copy\n");
    target.markKeptPart();
    target.file().write("part of a result");
  }
  // Read through the other name to show that both still share one file. The 5 bytes before the
  // mark remain, while the 16 written after it are cut off.
  EXPECT_EQ(readFile("other.txt"), "copy\n");
  EXPECT_EQ(fs::hard_link_count("out.txt"), 2u);
}

TEST_F(OutputTargetTest, SymbolicLinkStaysALink) {
  fs::create_directory("kept");
  writeFile("kept/real.txt", "old\n");
  fs::create_symlink("kept/real.txt", "out.txt");
  OutputTarget target;
  target.resolve("out.txt");
  target.open();
  target.file().write("new\n");
  // The commit must act on kept/real.txt; replacing out.txt itself would turn the link into a
  // regular file.
  target.commit();
  EXPECT_TRUE(fs::is_symlink("out.txt"));
  EXPECT_EQ(readFile("kept/real.txt"), "new\n");
  EXPECT_EQ(fs::directory_iterator("kept")->path().filename(), "real.txt");
}

}  // namespace
