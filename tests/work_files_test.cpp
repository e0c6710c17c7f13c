#include "work_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "job_error.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using zundervik::JobError;
using zundervik::WorkFiles;
using zundervik::testing::readFile;
using zundervik::testing::ScratchDir;
using zundervik::testing::WorkingDirectory;
using zundervik::testing::writeFile;

TEST(WorkFileName, ReservedPrefix) {
  struct Case {
    const char* name;
    bool reserved;
  };
  const Case kCases[] = {
      {"tmp_tovrenk_(res)", true},
      {"tmp_tovrenk_(result)", true},
      {"tmp_tovrenk_(7)", true},
      {"tmp_tovrenk_(", true},
      {"tmp_tovrenk_A", false},
      {"tmp_tovrenk_%28res%29", false},
      {"out.txt", false},
      {"", false},
      {"./tmp_tovrenk_(res)", false},  // a path; the caller splits it first
  };
  for (const Case& c : kCases)
    EXPECT_EQ(zundervik::isWorkFileName(c.name), c.reserved) << c.name;
}

TEST(WorkFileName, NamesOfTheJobsFiles) {
  EXPECT_EQ(zundervik::workFileName("res"), "tmp_tovrenk_(res)");
  EXPECT_EQ(zundervik::workFileName("spill 7"), "tmp_tovrenk_(spill 7)");
  struct Case {
    const char* table;
    const char* file;
  };
  const Case kCases[] = {
      {"R", "tmp_tovrenk_R"},
      {"A B", "tmp_tovrenk_A B"},
      {"(res)", "tmp_tovrenk_%28res%29"},
      {"a/b", "tmp_tovrenk_a%2Fb"},
      {"50%", "tmp_tovrenk_50%25"},
      {"tab\t", "tmp_tovrenk_tab%09"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(zundervik::tempFileName(c.table), c.file);
    EXPECT_FALSE(zundervik::isWorkFileName(zundervik::tempFileName(c.table)));
  }
}

// Writes a line through a descriptor from create() and closes it.
void writeThrough(int fd, const std::string& text) {
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

using WorkFilesTest = zundervik::testing::InScratchDirectory;

TEST_F(WorkFilesTest, CreateEmptiesAStaleFileAndRemoveTakesOnlyItsOwn) {
  writeFile("tmp_tovrenk_A", "stale rows\n");
  WorkFiles files;
  files.protect("in.txt", ".", "out.txt");
  writeThrough(files.create("tmp_tovrenk_A", zundervik::FileKind::kTempFile), "1\n");
  EXPECT_EQ(readFile("tmp_tovrenk_A"), "1\n");
  EXPECT_TRUE(files.made("tmp_tovrenk_A"));

  // Someone puts another file under the name: it is not ours to remove.
  // (Made while ours exists, so that it cannot get our inode number.)
  writeFile("theirs", "someone else's\n");
  fs::rename("theirs", "tmp_tovrenk_A");
  EXPECT_FALSE(files.made("tmp_tovrenk_A"));
  files.removeAll();
  EXPECT_EQ(readFile("tmp_tovrenk_A"), "someone else's\n");

  writeThrough(files.create("tmp_tovrenk_(res)", zundervik::FileKind::kWorkFile), "2\n");
  files.rename("tmp_tovrenk_(res)", "tmp_tovrenk_(result)");
  EXPECT_TRUE(files.made("tmp_tovrenk_(result)"));
  files.remove("tmp_tovrenk_(result)");
  EXPECT_FALSE(fs::exists("tmp_tovrenk_(result)"));
}

// The clean-up names every temp file made, in order, and removes it; work
// files are not temp files.
TEST_F(WorkFilesTest, TempFilesAreAnnouncedInTheOrderMade) {
  WorkFiles files;
  files.protect("in.txt", ".", "out.txt");
  for (const char* name : {"tmp_tovrenk_B", "tmp_tovrenk_A", "tmp_tovrenk_B"}) {
    ::close(files.create(name, zundervik::FileKind::kTempFile));
  }
  ::close(files.create("tmp_tovrenk_(res)", zundervik::FileKind::kWorkFile));
  std::vector<std::string> announced;
  files.removeTempFiles([&](const std::string& name) { announced.push_back(name); });
  EXPECT_EQ(announced, (std::vector<std::string>{"tmp_tovrenk_B", "tmp_tovrenk_A",
                                                 "tmp_tovrenk_B"}));
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"tmp_tovrenk_(res)"});
  files.removeAll();
  EXPECT_TRUE(dir.listing().empty());
}

// Each thing that may stand at a work file's name, and what create() and
// claim() say about it. None of them is changed.
TEST_F(WorkFilesTest, RefusesWhatIsNotItsToWrite) {
  struct Case {
    const char* what;
    std::function<void()> make;  // makes "tmp_tovrenk_A" in the working directory
    const char* message;
  };
  const Case kCases[] = {
      {"symbolic link", [] { fs::create_symlink("target.txt", "tmp_tovrenk_A"); },
       "tmp_tovrenk_A: it is a symbolic link (left untouched)"},
      {"dangling symbolic link", [] { fs::create_symlink("nowhere", "tmp_tovrenk_A"); },
       "tmp_tovrenk_A: it is a symbolic link (left untouched)"},
      {"directory", [] { fs::create_directory("tmp_tovrenk_A"); },
       "tmp_tovrenk_A: it is a directory (left untouched)"},
      {"FIFO", [] { ASSERT_EQ(::mkfifo("tmp_tovrenk_A", 0600), 0); },
       "tmp_tovrenk_A: it is a FIFO (left untouched)"},
      {"second hard link", [] { fs::create_hard_link("target.txt", "tmp_tovrenk_A"); },
       "tmp_tovrenk_A: it has more than one hard link (left untouched)"},
      {"the input file", [] { fs::copy_file("target.txt", "tmp_tovrenk_A"); },
       "temp file tmp_tovrenk_A is the input file tmp_tovrenk_A itself; it was left "
       "untouched"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WorkingDirectory here(dir.path());
    writeFile("target.txt", "precious\n");
    c.make();
    WorkFiles files;
    // In the input case the job reads tmp_tovrenk_A itself.
    files.protect(std::string(c.what) == "the input file" ? "tmp_tovrenk_A" : "in.txt",
                  ".", "out.txt");
    for (bool claim : {true, false}) {
      try {
        if (claim) {
          files.claim("tmp_tovrenk_A", zundervik::FileKind::kTempFile);
        } else {
          ::close(files.create("tmp_tovrenk_A", zundervik::FileKind::kTempFile));
        }
        ADD_FAILURE() << "accepted";
      } catch (const JobError& error) {
        EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
      }
    }
    files.removeAll();
    EXPECT_EQ(readFile("target.txt"), "precious\n");
    EXPECT_TRUE(fs::exists(fs::symlink_status("tmp_tovrenk_A")));
  }
}

// Numbered work files that a killed run left are removed; the input, a
// link or a FIFO under such a name, and other names stay.
TEST_F(WorkFilesTest, StaleNumberedFilesAreRemoved) {
  writeFile("tmp_tovrenk_(run 1)", "stale\n");
  writeFile("tmp_tovrenk_(run 22)", "stale\n");
  writeFile("tmp_tovrenk_(spill done rows)", "stale\n");
  writeFile("tmp_tovrenk_(run 3)", "the input\n");
  fs::create_symlink("elsewhere", "tmp_tovrenk_(run 4)");
  ASSERT_EQ(::mkfifo("tmp_tovrenk_(run 5)", 0600), 0);
  writeFile("tmp_tovrenk_(res)", "another kind\n");
  writeFile("tmp_tovrenk_(runaway)", "another kind\n");
  WorkFiles files;
  files.protect("tmp_tovrenk_(run 3)", ".", "out.txt");
  files.removeStaleSpillFiles();
  EXPECT_EQ(dir.listing(),
            (std::vector<std::string>{"tmp_tovrenk_(res)", "tmp_tovrenk_(run 3)",
                                      "tmp_tovrenk_(run 4)", "tmp_tovrenk_(run 5)",
                                      "tmp_tovrenk_(runaway)"}));
  EXPECT_TRUE(fs::is_fifo("tmp_tovrenk_(run 5)"));
}

TEST_F(WorkFilesTest, TheOutputIsNeverAWorkFile) {
  WorkFiles files;
  // The output does not exist yet: its name alone makes it the output.
  files.protect("in.txt", ".", "tmp_tovrenk_A");
  EXPECT_THROW(files.create("tmp_tovrenk_A", zundervik::FileKind::kTempFile), JobError);
  EXPECT_FALSE(fs::exists("tmp_tovrenk_A"));
  // The same name in another directory is another file.
  fs::create_directory("elsewhere");
  WorkFiles other;
  other.protect("in.txt", "elsewhere", "tmp_tovrenk_A");
  ::close(other.create("tmp_tovrenk_A", zundervik::FileKind::kTempFile));
  other.removeAll();
  EXPECT_FALSE(fs::exists("tmp_tovrenk_A"));
}

}  // namespace
