#include "work_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "job_error.h"
#include "posix_file.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using zundervik::JobError;
using zundervik::WorkFiles;
using zundervik::testing::readFile;
using zundervik::testing::ScratchDir;
using zundervik::testing::WorkingDirectory;
using zundervik::testing::writeFile;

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

// A file system that counts the truncations it is asked for.
class CountingTruncations : public zundervik::FileSystem {
 public:
  int ftruncate(int fd, off_t length) override {
    ++truncations;
    return zundervik::FileSystem::ftruncate(fd, length);
  }
  int truncations = 0;
};

// Only a file that holds something is emptied: one made anew is left as
// it is (on ext4 a file truncated to nothing is written out on close).
TEST_F(WorkFilesTest, OnlyAFileThatHoldsSomethingIsTruncated) {
  CountingTruncations counting;
  zundervik::setFileSystem(&counting);
  WorkFiles files;
  files.protect("in.txt", ".", "out.txt");
  writeThrough(files.create("tmp_tovrenk_A", zundervik::FileKind::kTempFile), "1\n");
  const int forNewFile = counting.truncations;
  writeThrough(files.create("tmp_tovrenk_A", zundervik::FileKind::kTempFile), "2\n");
  zundervik::setFileSystem(nullptr);
  EXPECT_EQ(forNewFile, 0);
  EXPECT_EQ(counting.truncations, 1);
  EXPECT_EQ(readFile("tmp_tovrenk_A"), "2\n");
  files.removeAll();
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
  writeFile("tmp_tovrenk_(spill 9 level 1 left)", "stale\n");
  writeFile("tmp_tovrenk_(run 3)", "the input\n");
  fs::create_symlink("elsewhere", "tmp_tovrenk_(run 4)");
  ASSERT_EQ(::mkfifo("tmp_tovrenk_(run 5)", 0600), 0);
  writeFile("tmp_tovrenk_(res)", "another kind\n");
  writeFile("tmp_tovrenk_(runaway)", "another kind\n");
  // Begun like a spill file, but of no form a job gives.
  writeFile("tmp_tovrenk_(run 6) notes", "the user's\n");
  writeFile("tmp_tovrenk_(spill 8", "the user's\n");
  WorkFiles files;
  files.protect("tmp_tovrenk_(run 3)", ".", "out.txt");
  files.removeStaleSpillFiles();
  EXPECT_EQ(dir.listing(),
            (std::vector<std::string>{"tmp_tovrenk_(res)", "tmp_tovrenk_(run 3)",
                                      "tmp_tovrenk_(run 4)", "tmp_tovrenk_(run 5)",
                                      "tmp_tovrenk_(run 6) notes",
                                      "tmp_tovrenk_(runaway)", "tmp_tovrenk_(spill 8"}));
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

// The job's directory under ZUNDERVIK_TMPDIR is made at once and held
// locked; the directories of killed jobs of this user are removed with
// their spill files: not a live job's, not a fresh one, not another user's,
// not one of another name; one that holds anything else loses only its
// spill files.
TEST_F(WorkFilesTest, JobDirectoriesOfKilledJobsAreRemoved) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  const auto makeJobDirectory = [&](const std::string& name, bool aged) {
    fs::create_directory(name);
    writeFile(name + "/tmp_tovrenk_(run 3)", "rows\n");
    writeFile(name + "/tmp_tovrenk_(spill 4 level 0 left)", "rows\n");
    if (aged) fs::last_write_time(name, old);
  };
  makeJobDirectory("zundervik-job-11-Ab12Cd", true);   // killed
  makeJobDirectory("zundervik-job-12-Ef34Gh", true);   // live
  makeJobDirectory("zundervik-job-13-Ij56Kl", false);  // just made
  makeJobDirectory("zundervik-job-14-Mn78Op", true);   // something else in it
  writeFile("zundervik-job-14-Mn78Op/notes.txt", "the user's\n");
  fs::last_write_time("zundervik-job-14-Mn78Op", old);
  makeJobDirectory("zundervik-job-backup", true);  // not the form
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    makeJobDirectory("zundervik-job-15-Qr90St", true);  // another user's
    ASSERT_EQ(::chown("zundervik-job-15-Qr90St", zundervik::testing::kNobody,
                      zundervik::testing::kNobody),
              0);
  }
  const int live = ::open("zundervik-job-12-Ef34Gh", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  WorkFiles files;
  ASSERT_EQ(files.makeSpillDirectory(dir.path().string()), 0);
  ::close(live);
  std::vector<std::string> expected{"zundervik-job-12-Ef34Gh", "zundervik-job-13-Ij56Kl",
                                    "zundervik-job-14-Mn78Op", "zundervik-job-backup"};
  if (asRoot) expected.push_back("zundervik-job-15-Qr90St");
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> directories;
  std::string own;
  for (const auto& entry : fs::directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    if (zundervik::parseFileName(name) == zundervik::FileType::kJobDirectory &&
        name.find("-" + std::to_string(::getpid()) + "-") != std::string::npos) {
      own = name;
      continue;
    }
    directories.push_back(name);
  }
  std::sort(directories.begin(), directories.end());
  EXPECT_EQ(directories, expected);
  // Of a killed job's directory that holds more, its spill files go.
  EXPECT_EQ(zundervik::testing::filesUnder("zundervik-job-14-Mn78Op"),
            std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(zundervik::testing::filesUnder("zundervik-job-12-Ef34Gh").size(), 2u);

  // The job's own: locked while the job lives, its spill files in it.
  ASSERT_FALSE(own.empty());
  const int probe = ::open(own.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), -1);
  ::close(probe);
  const std::string spill = files.newSpillName(zundervik::FileType::kRun);
  EXPECT_EQ(spill, (dir.path() / own / "tmp_tovrenk_(run 1)").string());
  ::close(files.create(spill, zundervik::FileKind::kWorkFile));
  files.removeAll();
  EXPECT_FALSE(fs::exists(own));
}

// A directory where no directory can be made for the job: the error comes
// back, and nothing is made.
TEST_F(WorkFilesTest, JobDirectoryThatCannotBeMade) {
  writeFile("plain", "");
  WorkFiles files;
  EXPECT_EQ(files.makeSpillDirectory((dir.path() / "plain").string()), ENOTDIR);
  EXPECT_EQ(files.makeSpillDirectory((dir.path() / "missing").string()), ENOENT);
  if (::geteuid() == 0) {
    // Root may write anywhere, by access(2); /proc still takes no directory.
    EXPECT_NE(files.makeSpillDirectory("/proc"), 0);
  }
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"plain"});
}

}  // namespace
