// Every error path of the file layer and the driver, run in this process
// with a file system that fails where each case says: the message, the
// exit status, the output file and the files left.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fault_file_system.h"
#include "test_support.h"
#include "trace.h"

namespace {

namespace fs = std::filesystem;
using zundervik::testing::FaultFileSystem;
using zundervik::testing::FileSystemInUse;
using zundervik::testing::JobRun;
using zundervik::testing::readFile;
using zundervik::testing::runInOutCommandLine;
using zundervik::testing::runJobInProcess;
using zundervik::testing::ScratchDir;
using zundervik::testing::WorkingDirectory;
using zundervik::testing::writeFile;

// The first 20 bytes are exactly the two lines "join(A, B)" and "A(x int)" (11 + 9), so the read
// fault set at 20 falls before the first row of A. All of it is 48 bytes; changing the text moves
// the points where the byte-counted faults strike.
const std::string kInput = "join(A, B)\nA(x int)\n1\n2\nB(x int, y int)\n1,5\n2,6\n";
// What the output holds before the result section: the input and one blank line, 49 bytes. The
// in-place case sets its write fault at this size, so the copy passes whole and the first byte of
// the result section fails.
const std::string kCopy = kInput + "\n";
// Both rows of A find a partner in B: x = 1 gives 1,5 and x = 2 gives 2,6.
const std::string kWhole = kCopy + "\nresult(x int,y int)\n1,5\n2,6\n";
// Shares no text with kCopy or kWhole, so a file that still equals it was neither replaced nor
// partly overwritten.
const std::string kEarlier = "an earlier result\n";

// What out.txt is before the job.
enum class Earlier {
  kNone,
  // The new bytes go to a separate file until the rename, which is why a write fault after 10 of
  // them still expects kEarlier.
  kAlone,       // an earlier output, replaced by the new one
  // A rename over out.txt would leave second.txt on the old file, so the link survives only a
  // write in place. The price is that a fault midway loses the earlier contents: that case expects
  // kCopy, not kEarlier.
  kHardLinked,  // an earlier output with a second link: written in place
};

// Cases are filled in by position, so the order of the fields matters. The last two may be left
// out; a case that sets only otherJobsFile must still pass nullptr for memory.
struct FaultCase {
  const char* what;
  Earlier earlier;
  std::function<void(FaultFileSystem&)> fault;
  // 1 for a reported error, 0 where the job finds another way, 128 plus the number for a signal:
  // SIGTERM is 15, so 143.
  int status;
  // Compared whole, so an empty string demands that the job wrote no message at all.
  std::string standardError;
  std::string output;  // what out.txt holds afterwards ("" : no out.txt)
  // The memory budget (nullptr: the default); with one, runs, blocks and
  // partitions are as small as it, so that the job spills.
  const char* memory = nullptr;
  // A file of another job that stays (besides in.txt, out.txt, second.txt).
  const char* otherJobsFile = nullptr;
};

// The expected messages spell out the system's English error texts and the numbers of work files,
// such as "(run 71)". Those numbers hold only while the random bytes of FaultFileSystem stay fixed
// and the job names its files in the same order.
TEST(Faults, EveryErrorPathReportsAndCleansUp) {
  const FaultCase kCases[] = {
      {"a read error in the middle of the input", Earlier::kAlone,
       [](FaultFileSystem& f) { f.failRead("in.txt", 20, EIO); }, 1,
       "zundervik: error: cannot read in.txt: Input/output error; job stopped\n",
       kEarlier},
      {"a temp file that cannot be created", Earlier::kNone,
       [](FaultFileSystem& f) { f.failOpen("tmp_tovrenk_B", EACCES); }, 1,
       "zundervik: error: cannot create tmp_tovrenk_B: Permission denied; job stopped\n",
       ""},
      {"the new output fills the disk", Earlier::kAlone,
       [](FaultFileSystem& f) { f.failWrite(FaultFileSystem::kNewOutput, 10, ENOSPC); },
       1,
       "zundervik: error: cannot write out.txt: No space left on device; job stopped\n",
       kEarlier},
      {"an output written in place fails in the result section", Earlier::kHardLinked,
       [](FaultFileSystem& f) { f.failWrite("out.txt", kCopy.size(), ENOSPC); }, 1,
       "zundervik: error: cannot write out.txt: No space left on device; job stopped\n",
       kCopy},
      {"an output written in place cannot be opened", Earlier::kHardLinked,
       [](FaultFileSystem& f) { f.failOpen("out.txt", EACCES); }, 1,
       "zundervik: error: cannot create out.txt: Permission denied\n", kEarlier},
      {"the work file cannot be renamed", Earlier::kNone,
       [](FaultFileSystem& f) { f.failRename("tmp_tovrenk_(res)", EIO); }, 1,
       "zundervik: error: cannot rename tmp_tovrenk_(res) to tmp_tovrenk_(result): "
       "Input/output error; job stopped\n",
       ""},
      {"the new output cannot take the output's place", Earlier::kAlone,
       [](FaultFileSystem& f) { f.failRename(FaultFileSystem::kNewOutput, EACCES); }, 1,
       "zundervik: error: cannot replace out.txt: Permission denied; job stopped\n",
       kEarlier},
      {"no file can be made beside the output: it is written in place", Earlier::kNone,
       [](FaultFileSystem& f) { f.failMakeUnique(EACCES); }, 0, "", kWhole},
      {"no room for a file beside the output: the earlier output is kept",
       Earlier::kAlone, [](FaultFileSystem& f) { f.failMakeUnique(ENOSPC); }, 1,
       "zundervik: error: cannot make a new file beside out.txt: No space left on "
       "device\n",
       kEarlier},
      {"a disk quota reached beside the output: the earlier output is kept",
       Earlier::kAlone, [](FaultFileSystem& f) { f.failMakeUnique(EDQUOT); }, 1,
       "zundervik: error: cannot make a new file beside out.txt: Disk quota exceeded\n",
       kEarlier},
      {"a file system without locks: the job does not run unlocked", Earlier::kAlone,
       [](FaultFileSystem& f) { f.failLock(ENOLCK); }, 1,
       "zundervik: error: cannot lock tmp_tovrenk_(lock): No locks available (without "
       "the lock, two jobs in this directory would share their work files; run the job "
       "in a directory on a file system with locks); job stopped\n",
       kEarlier},
      {"the work file fills the disk", Earlier::kAlone,
       [](FaultFileSystem& f) { f.failWrite("tmp_tovrenk_(res)", 0, ENOSPC); }, 1,
       "zundervik: error: cannot write tmp_tovrenk_(res): No space left on device; job "
       "stopped\n",
       kEarlier},
      {"a temp table file that cannot be read back", Earlier::kAlone,
       [](FaultFileSystem& f) { f.failRead("tmp_tovrenk_A", 0, EIO); }, 1,
       "zundervik: error: cannot read tmp_tovrenk_A: Input/output error; job stopped\n",
       kEarlier},
      {"a work file whose close fails", Earlier::kAlone,
       [](FaultFileSystem& f) { f.failClose("tmp_tovrenk_(res)", EIO); }, 1,
       "zundervik: error: cannot write tmp_tovrenk_(res): Input/output error; job "
       "stopped\n",
       kEarlier},
      {"a run file fills the disk at a small budget", Earlier::kAlone,
       [](FaultFileSystem& f) { f.failWrite("tmp_tovrenk_(run *", 0, ENOSPC); }, 1,
       "zundervik: error: cannot write tmp_tovrenk_(run 71): No space left on device; "
       "job stopped\n",
       kEarlier, "1"},
      {"a spill part that cannot be written", Earlier::kAlone,
       [](FaultFileSystem& f) { f.failWrite("tmp_tovrenk_(spill *", 0, ENOSPC); }, 1,
       "zundervik: error: cannot write tmp_tovrenk_(spill 5 level 0 right): No space "
       "left on device; job stopped\n",
       kEarlier, "1"},
      {"a signal while waiting for the directory lock", Earlier::kAlone,
       [](FaultFileSystem& f) { f.interruptLockWait(SIGTERM); }, 128 + SIGTERM,
       "zundervik: warning: another zundervik job is running in this directory; "
       "waiting for it\n"
       "zundervik: error: interrupted by signal 15; temp and work files removed\n",
       kEarlier, nullptr, "tmp_tovrenk_(lock)"},
  };
  for (const FaultCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // A new one for each case: faults, byte counts and captured messages would otherwise carry
    // over into the next.
    FaultFileSystem files;
    c.fault(files);
    // The small pieces go together with a memory budget, so only the cases that name one are made
    // to spill. The setup in prepare uses relative names and therefore has to run in the job's own
    // directory, before the job starts.
    const JobRun run = runJobInProcess({.input = kInput,
                                        .memory = c.memory,
                                        .smallPieces = c.memory != nullptr,
                                        .files = &files,
                                        .prepare = [&c] {
                                          if (c.earlier != Earlier::kNone)
                                            writeFile("out.txt", kEarlier);
                                          // Comes after the write, since a hard link needs an
                                          // existing file to point at.
                                          if (c.earlier == Earlier::kHardLinked) {
                                            fs::create_hard_link("out.txt", "second.txt");
                                          }
                                        }});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(files.standardError(), c.standardError);
    // The whole listing is compared, so a single temp or work file left behind fails the case.
    std::vector<std::string> expectedFiles{"in.txt"};
    // With no output expected, even an empty out.txt is one file too many.
    if (!c.output.empty()) expectedFiles.push_back("out.txt");
    if (c.earlier == Earlier::kHardLinked) expectedFiles.push_back("second.txt");
    // A job that never got the lock leaves the lock file to the job that
    // holds it.
    if (c.otherJobsFile != nullptr) expectedFiles.push_back(c.otherJobsFile);
    // Vectors compare position by position, so the order must not depend on which names were added
    // above.
    std::sort(expectedFiles.begin(), expectedFiles.end());
    EXPECT_EQ(run.files, expectedFiles);
    // Without an expected output there is nothing to compare; the listing has already shown that
    // out.txt is absent.
    if (!c.output.empty()) {
      EXPECT_EQ(run.output, c.output);
    }
  }
}

// The trace cannot be written (a closed pipe, a file size limit): the job
// exits 1, so the earlier output is kept, and it says so.
TEST(Faults, StandardOutputLostKeepsTheEarlierOutput) {
  for (const int err : {EPIPE, EFBIG}) {
    SCOPED_TRACE(err);
    // Locals are destroyed in reverse order, so the WorkingDirectory goes before the directory it
    // was given.
    ScratchDir dir;
    WorkingDirectory here(dir.path());
    writeFile("in.txt", kInput);
    writeFile("out.txt", kEarlier);
    FaultFileSystem files;
    // A limit of 0 bytes makes the very first write of the trace fail.
    files.failWrite(FaultFileSystem::kStandardOutput, 0, err);
    int status;
    {
      // The inner block takes the faulty file system out of use before the checks; files is
      // declared outside it, so the pointer handed over stays valid throughout.
      FileSystemInUse faulty(&files);
      status = runInOutCommandLine();
    }
    // The runs share one process, so a loss noted in this one must not reach the next error number
    // or a later test.
    zundervik::traceForgetLoss();
    EXPECT_EQ(status, 1);
    // Exactly two messages in this order: the loss is reported once, however many writes follow,
    // and then what became of the output.
    EXPECT_EQ(files.standardError(),
              "zundervik: error: cannot write standard output: " +
                  std::string(std::strerror(err)) +
                  "; the rest of the trace is discarded\n"
                  "zundervik: error: the trace was not written whole; output out.txt is "
                  "left as it was\n");
    // The listing below could not tell a replaced out.txt from the earlier one, so the contents
    // are checked as well.
    EXPECT_EQ(readFile("out.txt"), kEarlier);
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"in.txt", "out.txt"}));
  }
}

}  // namespace
