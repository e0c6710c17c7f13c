// The output file across every way a job can end: a job that runs to its
// end replaces the output (keeping its permission bits, and a symbolic
// link as a link); a job that stops leaves the output path as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zundervik::testing::finishProcess;
using zundervik::testing::jobFilesLeft;
using zundervik::testing::readFile;
using zundervik::testing::readUntil;
using zundervik::testing::ScratchDir;
using zundervik::testing::spawnPrepared;
using zundervik::testing::startProcess;
using zundervik::testing::Stdout;
using zundervik::testing::waitWithin;
using zundervik::testing::writeFile;

const char kEarlier[] = "an earlier result\n";

// Each of the 40 rows of A matches all 300 rows of B: the last join keeps
// those rows in memory, so the work files stay small while the result
// section is about 12,000 rows.
std::string joinInput() {
  std::string text = "join(A, B)\nA(k int, a int)\n";
  for (int i = 0; i < 40; ++i) text += "1," + std::to_string(i) + "\n";
  text += "B(k int, b int)\n";
  for (int i = 0; i < 300; ++i) text += "1," + std::to_string(i) + "\n";
  return text;
}

// What stands at the output path before the run.
enum class Earlier { kNothing, kRegularFile, kSymlink, kHardLink };

const char* describe(Earlier earlier) {
  switch (earlier) {
    case Earlier::kNothing:
      return "no earlier output";
    case Earlier::kRegularFile:
      return "an earlier regular file";
    case Earlier::kSymlink:
      return "a symbolic link to an earlier file";
    case Earlier::kHardLink:
      return "an earlier file with a second hard link";
  }
  return "";
}

void makeEarlier(const fs::path& dir, Earlier earlier) {
  switch (earlier) {
    case Earlier::kNothing:
      return;
    case Earlier::kRegularFile:
      writeFile(dir / "out.txt", kEarlier);
      fs::permissions(dir / "out.txt", fs::perms(0640));
      return;
    case Earlier::kSymlink:
      fs::create_directory(dir / "kept");
      writeFile(dir / "kept" / "real.txt", kEarlier);
      fs::create_symlink("kept/real.txt", dir / "out.txt");
      return;
    case Earlier::kHardLink:
      writeFile(dir / "out.txt", kEarlier);
      fs::create_hard_link(dir / "out.txt", dir / "second.txt");
      return;
  }
}

// After a job that stopped: the output path holds what it held before.
// An output with a second hard link is written in place (replacing it
// would cut the link), so it holds at most the copy of the input.
void expectEarlierKept(const fs::path& dir, Earlier earlier) {
  const fs::path out = dir / "out.txt";
  switch (earlier) {
    case Earlier::kNothing:
      EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
      return;
    case Earlier::kRegularFile:
      EXPECT_EQ(readFile(out), kEarlier);
      EXPECT_EQ(fs::status(out).permissions(), fs::perms(0640));
      return;
    case Earlier::kSymlink:
      EXPECT_TRUE(fs::is_symlink(out));
      EXPECT_EQ(readFile(dir / "kept" / "real.txt"), kEarlier);
      return;
    case Earlier::kHardLink:
      EXPECT_EQ(fs::hard_link_count(out), 2u);
      EXPECT_TRUE(readFile(dir / "second.txt") == readFile(out));
      EXPECT_EQ(readFile(out).find("result("), std::string::npos);
      return;
  }
}

constexpr Earlier kAllEarlier[] = {Earlier::kNothing, Earlier::kRegularFile,
                                   Earlier::kSymlink, Earlier::kHardLink};

struct Outcome {
  int status = -1;
  std::string err;
};

// Runs the job with `prepare` in the child; standard output is discarded.
Outcome runPrepared(const fs::path& dir, const fs::path& logs,
                    const std::function<void()>& prepare,
                    const std::string& output = "out.txt") {
  const std::string errPath = (logs / "err").string();
  const pid_t pid = spawnPrepared({ZUNDERVIK_BINARY, "in.txt", output}, dir, [&] {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, STDERR_FILENO);
    prepare();
  });
  bool timedOut = false;
  Outcome outcome;
  outcome.status = waitWithin(pid, 60s, &timedOut);
  EXPECT_FALSE(timedOut);
  outcome.err = readFile(errPath);
  return outcome;
}

TEST(OutputReplacement, FinishedJobReplacesTheOutput) {
  const std::string input = joinInput();
  std::string expected;
  for (Earlier earlier : kAllEarlier) {
    SCOPED_TRACE(describe(earlier));
    ScratchDir dir, logs;
    writeFile(dir.path() / "in.txt", input);
    makeEarlier(dir.path(), earlier);
    const Outcome outcome = runPrepared(dir.path(), logs.path(), [] { ::umask(022); });
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const std::string written = readFile(dir.path() / "out.txt");
    if (expected.empty()) expected = written;
    EXPECT_TRUE(written == expected);
    EXPECT_NE(written.find("\nresult(a int,k int,b int)\n0,1,0\n"), std::string::npos);
    const fs::perms bits = fs::status(dir.path() / "out.txt").permissions();
    switch (earlier) {
      case Earlier::kNothing:
        EXPECT_EQ(bits, fs::perms(0644));
        break;
      case Earlier::kRegularFile:
        EXPECT_EQ(bits, fs::perms(0640));
        break;
      case Earlier::kSymlink:
        EXPECT_TRUE(fs::is_symlink(dir.path() / "out.txt"));
        EXPECT_TRUE(readFile(dir.path() / "kept" / "real.txt") == expected);
        break;
      case Earlier::kHardLink:
        EXPECT_TRUE(readFile(dir.path() / "second.txt") == expected);
        break;
    }
    EXPECT_TRUE(jobFilesLeft(dir.path()).empty());
  }
}

// A file size limit at several sizes: in the copy of the input, and in
// the result section.
TEST(OutputReplacement, FileSizeLimitStopsTheJobCleanly) {
  for (rlim_t limit : {rlim_t{2000}, rlim_t{40000}}) {
    for (Earlier earlier : kAllEarlier) {
      SCOPED_TRACE(describe(earlier));
      SCOPED_TRACE("limit " + std::to_string(limit));
      ScratchDir dir, logs;
      writeFile(dir.path() / "in.txt", joinInput());
      makeEarlier(dir.path(), earlier);
      const Outcome outcome = runPrepared(dir.path(), logs.path(), [limit] {
        const rlimit size{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &size);
      });
      EXPECT_EQ(outcome.status, 1) << outcome.err;
      EXPECT_NE(outcome.err.find("File too large; job stopped"), std::string::npos)
          << outcome.err;
      expectEarlierKept(dir.path(), earlier);
      EXPECT_TRUE(jobFilesLeft(dir.path()).empty());
    }
  }
}

TEST(OutputReplacement, TempFileThatCannotBeMadeStopsTheJob) {
  for (Earlier earlier : kAllEarlier) {
    SCOPED_TRACE(describe(earlier));
    ScratchDir dir, logs;
    writeFile(dir.path() / "in.txt", joinInput());
    fs::create_directory(dir.path() / "tmp_tovrenk_B");
    makeEarlier(dir.path(), earlier);
    const Outcome outcome = runPrepared(dir.path(), logs.path(), [] {});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(
        outcome.err,
        "zundervik: error: refusing to write tmp_tovrenk_B: it is a directory (left "
        "untouched); job stopped\n");
    expectEarlierKept(dir.path(), earlier);
    EXPECT_TRUE(fs::is_directory(dir.path() / "tmp_tovrenk_B"));
    EXPECT_TRUE(jobFilesLeft(dir.path()).size() == 1) << "only the directory stays";
  }
}

TEST(OutputReplacement, SignalInTheJoinLeavesTheOutputAsItWas) {
  // Every row matches: a long trace, and the job is in its join when the
  // trace shows the result schema.
  std::string input = "join(A, B)\nA(x int)\n";
  for (int i = 0; i < 3000; ++i) input += "1\n";
  input += "B(x int, y int)\n";
  for (int i = 0; i < 1000; ++i) input += "1,2\n";
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    for (Earlier earlier : kAllEarlier) {
      SCOPED_TRACE(describe(earlier));
      SCOPED_TRACE(signalNumber);
      ScratchDir dir;
      writeFile(dir.path() / "in.txt", input);
      makeEarlier(dir.path(), earlier);
      auto child = startProcess({ZUNDERVIK_BINARY, "in.txt", "out.txt"}, dir.path(),
                                Stdout::kTerminal);
      std::string out;
      readUntil(child, "result schema:", &out);
      ASSERT_EQ(::kill(child.pid, signalNumber), 0);
      const auto result = finishProcess(child, out);
      EXPECT_EQ(result.status, 128 + signalNumber) << result.err;
      expectEarlierKept(dir.path(), earlier);
      EXPECT_TRUE(jobFilesLeft(dir.path()).empty());
    }
  }
}

// The working directory (and so the output and every work file) on a
// file system of 1 MiB that the job fills (its result section is some
// 2.5 MB).
TEST(OutputReplacement, FullDiskLeavesTheOutputAsItWas) {
  std::string input = "join(A, B)\nA(k int, a int)\n";
  for (int i = 0; i < 500; ++i) input += "1," + std::to_string(i) + "\n";
  input += "B(k int, b int)\n";
  for (int i = 0; i < 500; ++i) input += "1," + std::to_string(i) + "\n";
  for (Earlier earlier : kAllEarlier) {
    SCOPED_TRACE(describe(earlier));
    ScratchDir dir, logs;
    if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a small file system here (needs root)";
    }
    writeFile(dir.path() / "in.txt", input);
    makeEarlier(dir.path(), earlier);
    const Outcome outcome = runPrepared(dir.path(), logs.path(), [] {});
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_NE(outcome.err.find("No space left on device; job stopped"), std::string::npos)
        << outcome.err;
    expectEarlierKept(dir.path(), earlier);
    EXPECT_TRUE(jobFilesLeft(dir.path()).empty());
    EXPECT_EQ(::umount(dir.path().c_str()), 0);
  }
}

// A file system with no free inode: no new file can be made beside the
// output, and the temp files could not be made either. The job fails with
// the earlier output as it was, instead of writing it in place and then
// failing with it emptied.
TEST(OutputReplacement, NoFreeInodeLeavesTheOutputAsItWas) {
  ScratchDir dir, logs;
  const fs::path full = dir.path() / "full";
  fs::create_directory(full);
  // Two inodes: the root directory and the earlier output.
  if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=1m,nr_inodes=2") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here (needs root)";
  }
  writeFile(dir.path() / "in.txt", joinInput());
  makeEarlier(full, Earlier::kRegularFile);
  const Outcome outcome = runPrepared(
      dir.path(), logs.path(), [] {}, "full/out.txt");
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_EQ(outcome.err,
            "zundervik: error: cannot make a new file beside full/out.txt: No space left "
            "on device\n");
  expectEarlierKept(full, Earlier::kRegularFile);
  EXPECT_TRUE(jobFilesLeft(dir.path()).empty());
  EXPECT_EQ(::umount(full.c_str()), 0);
}

// An output of another user in a world-writable directory with the sticky
// bit (as in /tmp): this user may write it but not replace it, so it is
// written in place, and the job succeeds instead of failing at its end.
TEST(OutputReplacement, StickyDirectoryOfAnotherUserIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the job as another user";
  ScratchDir top, logs;
  fs::permissions(top.path(), fs::perms(0711));
  const fs::path shared = top.path() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(01777));
  writeFile(shared / "in.txt", joinInput());
  writeFile(shared / "out.txt", kEarlier);
  fs::permissions(shared / "out.txt", fs::perms(0666));
  const Outcome outcome =
      runPrepared(shared, logs.path(), [] { zundervik::testing::becomeNobody(); });
  if (zundervik::testing::couldNotRunAsNobody(outcome.status)) {
    GTEST_SKIP() << "the binary cannot be run as another user here";
  }
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  const std::string output = readFile(shared / "out.txt");
  EXPECT_EQ(output.rfind(joinInput(), 0), 0u);
  EXPECT_NE(output.find("\nresult(a int,k int,b int)\n0,1,0\n"), std::string::npos);
  struct stat info;
  ASSERT_EQ(::stat((shared / "out.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u) << "written in place, still the other user's file";
  EXPECT_TRUE(jobFilesLeft(shared).empty());
}

// New outputs left by jobs that were killed (SIGKILL, the out-of-memory
// killer) are removed by the next job that writes beside them; one that a
// live job holds, one just made, another user's, and every name not of the
// exact form a job gives are left alone.
TEST(OutputReplacement, NewOutputsOfKilledJobsAreRemoved) {
  ScratchDir dir, logs;
  writeFile(dir.path() / "in.txt", joinInput());
  const fs::path killed = dir.path() / ".zundervik-out-4242-Ab12Cd";
  const fs::path live = dir.path() / ".zundervik-out-4243-Ef34Gh";
  const fs::path fresh = dir.path() / ".zundervik-out-4244-Ij56Kl";
  const fs::path others = dir.path() / ".zundervik-out-4245-Mn78Op";
  // The user's own files under the prefix.
  const fs::path report = dir.path() / ".zundervik-out-report";
  const fs::path notes = dir.path() / ".zundervik-out-notes.txt";
  for (const fs::path& file : {killed, live, fresh, others, report, notes})
    writeFile(file, "half written\n");
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  for (const fs::path& file : {killed, live, others, report, notes})
    fs::last_write_time(file, old);
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    ASSERT_EQ(
        ::chown(others.c_str(), zundervik::testing::kNobody, zundervik::testing::kNobody),
        0);
  }
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const Outcome outcome = runPrepared(dir.path(), logs.path(), [] {});
  ::close(held);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_FALSE(fs::exists(killed));
  for (const fs::path& file : {live, fresh, report, notes}) {
    EXPECT_EQ(readFile(file), "half written\n") << file;
  }
  if (asRoot) {
    EXPECT_TRUE(fs::exists(others));
  }
  EXPECT_NE(readFile(dir.path() / "out.txt").find("result("), std::string::npos);
}

// A job given files whose names have the exact form of a killed job's new
// output never takes them for one: not its input, not its own output (a job
// that then fails leaves the earlier output as it was).
TEST(OutputReplacement, FilesTheJobWasGivenAreNeverAbandonedOutputs) {
  const char kInputName[] = ".zundervik-out-4242-Ab12Cd";
  const char kOutputName[] = ".zundervik-out-4243-Ef34Gh";
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  for (bool jobFails : {false, true}) {
    SCOPED_TRACE(jobFails ? "a job that fails" : "a job that succeeds");
    ScratchDir dir, logs;
    writeFile(dir.path() / kInputName, joinInput());
    writeFile(dir.path() / kOutputName, kEarlier);
    fs::last_write_time(dir.path() / kInputName, old);
    fs::last_write_time(dir.path() / kOutputName, old);
    if (jobFails) fs::create_directory(dir.path() / "tmp_tovrenk_B");
    const std::string errPath = (logs.path() / "err").string();
    const pid_t pid =
        spawnPrepared({ZUNDERVIK_BINARY, kInputName, kOutputName}, dir.path(), [&] {
          const int null = ::open("/dev/null", O_WRONLY);
          ::dup2(null, STDOUT_FILENO);
          const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          ::dup2(err, STDERR_FILENO);
        });
    bool timedOut = false;
    const int status = waitWithin(pid, 60s, &timedOut);
    EXPECT_EQ(status, jobFails ? 1 : 0) << readFile(errPath);
    EXPECT_EQ(readFile(dir.path() / kInputName), joinInput());
    const std::string output = readFile(dir.path() / kOutputName);
    if (jobFails) {
      EXPECT_EQ(output, kEarlier);
    } else {
      EXPECT_NE(output.find("\nresult(a int,k int,b int)\n0,1,0\n"), std::string::npos);
    }
  }
}

// Root replacing another user's output of mode 6775 keeps its owner and
// its set-user-id and set-group-id bits (a change of owner clears them, so
// it comes first).
TEST(OutputReplacement, RootKeepsOwnerAndSetIdBitsOfAnotherUsersOutput) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to replace another user's file";
  ScratchDir dir, logs;
  writeFile(dir.path() / "in.txt", joinInput());
  writeFile(dir.path() / "out.txt", kEarlier);
  ASSERT_EQ(::chown((dir.path() / "out.txt").c_str(), zundervik::testing::kNobody,
                    zundervik::testing::kNobody),
            0);
  ASSERT_EQ(::chmod((dir.path() / "out.txt").c_str(), 06775), 0);
  const Outcome outcome = runPrepared(dir.path(), logs.path(), [] {});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  struct stat info;
  ASSERT_EQ(::stat((dir.path() / "out.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 06775u) << std::oct << (info.st_mode & 07777);
  EXPECT_EQ(info.st_uid, zundervik::testing::kNobody);
  EXPECT_EQ(info.st_gid, zundervik::testing::kNobody);
  EXPECT_NE(readFile(dir.path() / "out.txt").find("result("), std::string::npos);
}

}  // namespace
