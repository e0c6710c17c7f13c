// zundervik-export putting its directory in place of an earlier export,
// run in the process with a file system that watches every step.
#include "job_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "fault_file_system.h"
#include "test_support.h"
#include "trace.h"

namespace {

namespace fs = std::filesystem;
using zundervik::testing::FaultFileSystem;
using zundervik::testing::FileSystemInUse;
using zundervik::testing::InScratchDirectory;
using zundervik::testing::readFile;
using zundervik::testing::writeFile;

// Counts the steps (renames, exchanges, removals) before or after which
// "ex" does not hold a finished export; exchange() fails with
// `exchangeError` when it is set.
class WatchingFileSystem : public FaultFileSystem {
 public:
  int exchangeError = 0;
  int stepsWithoutExport = 0;

  int rename(const char* from, const char* to) override {
    return watched([&] { return FaultFileSystem::rename(from, to); });
  }
  int exchange(const char* a, const char* b) override {
    if (exchangeError != 0) {
      errno = exchangeError;
      return -1;
    }
    return watched([&] { return FileSystem::exchange(a, b); });
  }
  int unlink(const char* path) override {
    return watched([&] { return FileSystem::unlink(path); });
  }
  int rmdir(const char* path) override {
    return watched([&] { return FileSystem::rmdir(path); });
  }

 private:
  template <typename Step>
  int watched(const Step& step) {
    check();
    const int result = step();
    const int err = errno;
    check();
    errno = err;
    return result;
  }
  void check() {
    if (::access("ex/.zundervik-export", F_OK) != 0) ++stepsWithoutExport;
  }
};

// The hidden directories beside "ex".
std::vector<std::string> stagingLeftBeside(const fs::path& parent) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(parent)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".zundervik-export-")) found.push_back(name);
  }
  return found;
}

class JobExport : public InScratchDirectory {
 protected:
  // An earlier export of table B in "ex", and the input of table A.
  void SetUp() override {
    writeFile("in.txt", "join(B)\nB(y int)\n2\n");
    ASSERT_EQ(exportOnce(), 0);
    writeFile("in.txt", "join(A)\nA(x int)\n1\n");
  }
  static int exportOnce() {
    const int status = zundervik::exportJob("in.txt", "ex");
    zundervik::traceCaptureInto(nullptr);  // the export keeps its trace to itself
    return status;
  }
};

TEST_F(JobExport, EarlierExportTradesPlacesWithTheNewOneInOneStep) {
  WatchingFileSystem files;
  {
    FileSystemInUse use(&files);
    ASSERT_EQ(exportOnce(), 0) << files.standardError();
  }
  EXPECT_EQ(files.stepsWithoutExport, 0);
  EXPECT_EQ(readFile(dir.path() / "ex" / "a.csv"), "x_int\n1\n");
  EXPECT_FALSE(fs::exists(dir.path() / "ex" / "b.csv"));
  EXPECT_TRUE(stagingLeftBeside(dir.path()).empty());
}

// Where the file system cannot exchange two names, the earlier export is
// moved aside first; should the new one then not go in, the earlier one
// goes back, or, failing that, is kept where it is and named.
TEST_F(JobExport, WithoutAnExchangeTheEarlierExportIsNeverLost) {
  struct Case {
    const char* name;
    int exchangeError;
    bool renamesFail;
    int status;
    std::string error;   // the start of standard error
    const char* holdsB;  // where the earlier export is afterwards
  };
  const Case kCases[] = {
      {"no exchange", EINVAL, false, 0, "", nullptr},
      {"no exchange, no renames", ENOSYS, true, 1,
       "error: cannot put the export in place at ex: Invalid "
       "cross-device link; the earlier export is kept in ./.zundervik-export-",
       "staging"},
      {"exchange fails", EIO, false, 1,
       "error: cannot put the export in place at ex: Input/output "
       "error; nothing exported\n",
       "ex"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    WatchingFileSystem files;
    files.exchangeError = c.exchangeError;
    if (c.renamesFail) files.failRename("./.zundervik-export-*", EXDEV);
    {
      FileSystemInUse use(&files);
      EXPECT_EQ(exportOnce(), c.status);
    }
    EXPECT_NE(files.standardError().find(c.error), std::string::npos)
        << files.standardError();
    const std::vector<std::string> staging = stagingLeftBeside(dir.path());
    if (c.holdsB == nullptr) {
      EXPECT_EQ(readFile(dir.path() / "ex" / "a.csv"), "x_int\n1\n");
      EXPECT_TRUE(staging.empty());
    } else if (std::string(c.holdsB) == "ex") {
      EXPECT_EQ(readFile(dir.path() / "ex" / "b.csv"), "y_int\n2\n");
      EXPECT_TRUE(staging.empty());
    } else {
      ASSERT_EQ(staging.size(), 1u);
      EXPECT_EQ(readFile(dir.path() / staging[0] / "b.csv"), "y_int\n2\n");
      EXPECT_TRUE(fs::exists(dir.path() / staging[0] / ".zundervik-export"));
      fs::remove_all(dir.path() / staging[0]);
    }
    fs::remove_all(dir.path() / "ex");
  }
}

// What comes into the earlier export after it was looked at, while the new
// one takes its place (a shell whose working directory it is writes a
// file), is kept: the earlier export is removed file by file, and what is
// left stays beside "ex" with its mark and is named in a warning.
class LateFileSystem : public FaultFileSystem {
 public:
  bool canExchange = true;

  int exchange(const char* a, const char* b) override {
    if (!canExchange) {
      errno = EINVAL;
      return -1;
    }
    const int result = FileSystem::exchange(a, b);
    if (result == 0) writeFile(fs::path(a) / "late.txt", "keep");
    return result;
  }
  int rename(const char* from, const char* to) override {
    const int result = FaultFileSystem::rename(from, to);
    if (result == 0 && std::string(from) == "ex") aside_ = to;
    if (result == 0 && std::string(to) == "ex") writeFile(aside_ / "late.txt", "keep");
    return result;
  }

 private:
  fs::path aside_;  // where the earlier export was moved
};

TEST_F(JobExport, WhatComesIntoTheEarlierExportWhileItIsReplacedIsKept) {
  for (const bool canExchange : {true, false}) {
    SCOPED_TRACE(canExchange ? "exchanged" : "moved aside");
    SetUp();
    LateFileSystem files;
    files.canExchange = canExchange;
    {
      FileSystemInUse use(&files);
      ASSERT_EQ(exportOnce(), 0) << files.standardError();
    }
    EXPECT_EQ(readFile(dir.path() / "ex" / "a.csv"), "x_int\n1\n");
    const std::vector<std::string> staging = stagingLeftBeside(dir.path());
    ASSERT_EQ(staging.size(), 1u);
    const fs::path kept = dir.path() / staging[0];
    EXPECT_EQ(readFile(kept / "late.txt"), "keep");
    EXPECT_TRUE(fs::exists(kept / ".zundervik-export"));
    EXPECT_FALSE(fs::exists(kept / "b.csv"));
    EXPECT_EQ(files.standardError(),
              "zundervik: warning: ./" + staging[0] +
                  ", the earlier export that the new one replaced, holds what came into "
                  "it while it was replaced: 'late.txt'; kept there (move what you want "
                  "out of ./" +
                  staging[0] + ", then remove it)\n");
    fs::remove_all(kept);
    fs::remove_all(dir.path() / "ex");
  }
}

// "ex" stands for a mount point: no rename or exchange can take its name
// (EBUSY, as the kernel says), and the first rename of a file to `failTo`
// fails with EIO.
class MountedFileSystem : public WatchingFileSystem {
 public:
  std::string failTo;
  int renamesIntoEx = 0;

  int isMountRoot(const char* path) override {
    return std::string(path) == "ex" ? 1 : FileSystem::isMountRoot(path);
  }
  int rename(const char* from, const char* to) override {
    if (std::string(to) == "ex") return busy();
    if (!failTo.empty() && std::string(to) == failTo) {
      failTo.clear();
      errno = EIO;
      return -1;
    }
    if (std::string(to).starts_with("ex/")) ++renamesIntoEx;
    return WatchingFileSystem::rename(from, to);
  }
  int exchange(const char* a, const char* b) override {
    if (std::string(b) == "ex") return busy();
    return WatchingFileSystem::exchange(a, b);
  }

 private:
  static int busy() {
    errno = EBUSY;
    return -1;
  }
};

// The files of a directory, each with its text, hidden ones too.
std::map<std::string, std::string> filesIn(const fs::path& directory) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(directory))
    files[entry.path().filename().string()] =
        entry.is_regular_file() ? readFile(entry.path()) : "(not a file)";
  return files;
}

// A DIR that is a mount point is filled in place from an export built
// inside it: its mark is there at every step (the unfinished one listing
// both exports' files while they are moved), and a move that fails puts
// every file back, leaving the earlier export as it was.
TEST_F(JobExport, AMountPointIsFilledInPlaceAndPutBackOnAFailure) {
  const std::map<std::string, std::string> earlier = filesIn(dir.path() / "ex");
  {
    MountedFileSystem files;
    files.failTo = "ex/schema.sql";
    {
      FileSystemInUse use(&files);
      EXPECT_EQ(exportOnce(), 1);
    }
    EXPECT_GT(files.renamesIntoEx, 2);  // it got that far
    EXPECT_EQ(files.stepsWithoutExport, 0);
    EXPECT_NE(files.standardError().find("error: cannot fill the export in at "
                                         "ex/schema.sql: Input/output error (ex is a "
                                         "mount point, which a new directory cannot "
                                         "replace); nothing exported"),
              std::string::npos)
        << files.standardError();
    EXPECT_TRUE(filesIn(dir.path() / "ex") == earlier);
    EXPECT_TRUE(stagingLeftBeside(dir.path()).empty());
  }
  // Python's cache of the earlier job_dask.py goes with it.
  fs::create_directory(dir.path() / "ex" / "__pycache__");
  writeFile("ex/__pycache__/job_dask.cpython-311.pyc", "");
  {
    MountedFileSystem files;
    {
      FileSystemInUse use(&files);
      ASSERT_EQ(exportOnce(), 0) << files.standardError();
    }
    EXPECT_FALSE(fs::exists(dir.path() / "ex" / "__pycache__"));
    EXPECT_EQ(files.stepsWithoutExport, 0);
    const std::map<std::string, std::string> now = filesIn(dir.path() / "ex");
    EXPECT_EQ(now.at("a.csv"), "x_int\n1\n");
    EXPECT_EQ(now.count("b.csv"), 0u);
    EXPECT_TRUE(now.at(".zundervik-export").starts_with("zundervik-export 2\n"));
    for (const auto& [name, text] : now)
      EXPECT_EQ(earlier.count(name) + (name == "a.csv"), 1u) << name;
    EXPECT_TRUE(stagingLeftBeside(dir.path()).empty());
    EXPECT_TRUE(stagingLeftBeside(dir.path() / "ex").empty());
  }
  // An empty mount point, and one whose filling fails, stays empty.
  fs::remove_all(dir.path() / "ex");
  fs::create_directory(dir.path() / "ex");
  {
    MountedFileSystem files;
    files.failTo = "ex/.zundervik-export";
    {
      FileSystemInUse use(&files);
      EXPECT_EQ(exportOnce(), 1);
    }
    EXPECT_TRUE(fs::is_empty(dir.path() / "ex"));
  }
}

}  // namespace

namespace {

// A refused row is named by the line the split saw it on: the input is
// read once, so a pipe or a FIFO names the same line as a file, and the
// export does not wait for a second reading that can never come.
class ExportedRowLine : public InScratchDirectory {};

TEST_F(ExportedRowLine, IsTheSplitsLineForAFileAndForAFifo) {
  const std::string input =
      "join(A, B)\nA(x int, y char)\n1,'p'\n\nB(y char, z int)\n'p',1\n'q'\n'r',2,3\n";
  const std::string message =
      ":7: a row of table 'B' has 1 value but the table has 2 columns";
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "file");
    std::filesystem::remove_all("ex");
    std::filesystem::remove("in.txt");
    std::thread writer;
    if (fifo) {
      ASSERT_EQ(::mkfifo("in.txt", 0600), 0);
      writer = std::thread([&input] { writeFile("in.txt", input); });
    } else {
      writeFile("in.txt", input);
    }
    FaultFileSystem files;
    int status;
    {
      FileSystemInUse use(&files);
      status = zundervik::exportJob("in.txt", "ex");
      zundervik::traceCaptureInto(nullptr);
    }
    if (writer.joinable()) writer.join();
    EXPECT_EQ(status, 1);
    EXPECT_NE(files.standardError().find("zundervik: error: in.txt" + message),
              std::string::npos)
        << files.standardError();
    EXPECT_FALSE(std::filesystem::exists("ex"));
  }
}

}  // namespace
