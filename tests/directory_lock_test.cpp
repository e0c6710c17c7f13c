#include "directory_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fault_file_system.h"
#include "interrupt.h"
#include "job_error.h"
#include "test_support.h"

namespace {

// The lock file the tests' locks take.
const char kLockFileName[] = "tmp_tovrenk_(lock)";

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zundervik::DirectoryLock;
using zundervik::JobError;
using zundervik::testing::FaultFileSystem;
using zundervik::testing::FileSystemInUse;
using zundervik::testing::ScratchDir;
using zundervik::testing::WorkingDirectory;

using DirectoryLockTest = zundervik::testing::InScratchDirectory;

TEST_F(DirectoryLockTest, HeldWhileTakenAndItsFileRemovedAfter) {
  {
    DirectoryLock lock(kLockFileName);
    lock.acquire(nullptr);
    EXPECT_TRUE(lock.held());
    EXPECT_TRUE(fs::is_regular_file(kLockFileName));
  }
  EXPECT_TRUE(dir.listing().empty());
}

// A second job waits until the first lets go, then holds the lock on a
// lock file of its own: the first one's was removed.
TEST_F(DirectoryLockTest, SecondJobWaitsForTheFirst) {
  DirectoryLock first(kLockFileName);
  first.acquire(nullptr);
  std::atomic<bool> waiting{false}, second_held{false};
  std::thread other([&] {
    DirectoryLock second(kLockFileName);
    second.acquire([&] { waiting = true; });
    second_held = true;
    EXPECT_TRUE(fs::is_regular_file(kLockFileName));
    // The lock is this job's alone while it holds it.
    const int probe = ::open(kLockFileName, O_RDONLY);
    EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), -1);
    ::close(probe);
  });
  // However long a busy machine takes to start the thread.
  EXPECT_TRUE(zundervik::testing::waitFor([&] { return waiting.load(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(second_held);
  first.release();
  other.join();
  EXPECT_TRUE(second_held);
  EXPECT_TRUE(dir.listing().empty());
}

// Jobs that come and go at once: never two hold the lock, and none fails
// to take it when the lock file is removed and made again under it.
TEST_F(DirectoryLockTest, ManyJobsAtOnceTakeTurns) {
  std::atomic<int> holders{0}, most{0}, failures{0};
  std::vector<std::thread> jobs;
  for (int t = 0; t < 4; ++t) {
    jobs.emplace_back([&] {
      for (int round = 0; round < 300; ++round) {
        try {
          DirectoryLock lock(kLockFileName);
          lock.acquire(nullptr);
          const int now = ++holders;
          most = std::max(most.load(), now);
          std::this_thread::yield();
          --holders;
        } catch (const JobError& error) {
          if (++failures == 1) ADD_FAILURE() << error.message;
        }
      }
    });
  }
  for (std::thread& job : jobs) job.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(dir.listing().empty());
}

// A directory where no file can be made: no job can make its work files
// there, so the lock is not needed. A lock file that is there but cannot be
// opened, or a file system without locks: no lock can be had, and the job
// must not run unlocked.
TEST_F(DirectoryLockTest, WithoutALock) {
  struct Case {
    const char* what;
    bool lockFileThere;
    int openError, lockError;
    const char* message;  // nullptr: goes on without the lock
  };
  const Case kCases[] = {
      {"a read-only directory", false, EROFS, 0, nullptr},
      {"a directory the user may not write", false, EACCES, 0, nullptr},
      {"another user's lock file that cannot be opened", true, EACCES, 0,
       "cannot make the lock file tmp_tovrenk_(lock): Permission denied"},
      {"no room for the lock file", false, ENOSPC, 0,
       "cannot make the lock file tmp_tovrenk_(lock): No space left on device"},
      {"a file system without locks", false, 0, ENOLCK,
       "cannot lock tmp_tovrenk_(lock): No locks available (without the lock, two "
       "jobs in this directory would share their work files; run the job in a "
       "directory on a file system with locks)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WorkingDirectory here(dir.path());
    if (c.lockFileThere) zundervik::testing::writeFile(kLockFileName, "");
    FaultFileSystem files;
    if (c.openError != 0) files.failOpen(kLockFileName, c.openError);
    if (c.lockError != 0) files.failLock(c.lockError);
    FileSystemInUse faulty(&files);
    DirectoryLock lock(kLockFileName);
    if (c.message == nullptr) {
      lock.acquire(nullptr);
      EXPECT_FALSE(lock.held());
    } else {
      try {
        lock.acquire(nullptr);
        ADD_FAILURE() << "no error";
      } catch (const JobError& error) {
        EXPECT_EQ(error.message, c.message);
      }
      EXPECT_FALSE(lock.held());
    }
    lock.release();
    EXPECT_EQ(fs::exists(kLockFileName), c.lockFileThere);
  }
}

// Anything but an empty, regular, one-link file under the lock file's name
// is refused at once, and left exactly as it is: its mode, its contents,
// its links.
TEST_F(DirectoryLockTest, RefusesWhatIsNotALockFile) {
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* why;
  };
  const Case kCases[] = {
      {"symbolic link", [] { fs::create_symlink("private.txt", kLockFileName); },
       "it is a symbolic link"},
      {"dangling symbolic link", [] { fs::create_symlink("nowhere", kLockFileName); },
       "it is a symbolic link"},
      {"directory", [] { fs::create_directory(kLockFileName); }, "it is a directory"},
      {"second hard link of an empty private file",
       [] { fs::create_hard_link("empty.txt", kLockFileName); },
       "it has more than one hard link"},
      {"a file with contents",
       [] {
         zundervik::testing::writeFile(kLockFileName, "notes\n");
         fs::permissions(kLockFileName, fs::perms(0600));
       },
       "it is not empty, so no zundervik job made it"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WorkingDirectory here(dir.path());
    zundervik::testing::writeFile("private.txt", "secret\n");
    zundervik::testing::writeFile("empty.txt", "");
    fs::permissions("private.txt", fs::perms(0600));
    fs::permissions("empty.txt", fs::perms(0600));
    c.make();
    struct stat before;
    ASSERT_EQ(::lstat(kLockFileName, &before), 0);
    {
      DirectoryLock lock(kLockFileName);
      try {
        lock.acquire(nullptr);
        ADD_FAILURE() << "taken as the lock";
      } catch (const JobError& error) {
        EXPECT_EQ(error.message, std::string("refusing to use the lock file "
                                             "tmp_tovrenk_(lock): ") +
                                     c.why +
                                     " (left untouched; remove it to run jobs in this "
                                     "directory)");
      }
      EXPECT_FALSE(lock.held());
    }
    struct stat after;
    ASSERT_EQ(::lstat(kLockFileName, &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    EXPECT_EQ(zundervik::testing::readFile("private.txt"), "secret\n");
    EXPECT_EQ(fs::status("private.txt").permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status("empty.txt").permissions(), fs::perms(0600));
  }
}

// An empty file under the lock file's name is one that a killed job left:
// it is taken as the lock, but its mode is not this job's to change.
TEST_F(DirectoryLockTest, LockFileLeftByAKilledJobKeepsItsMode) {
  zundervik::testing::writeFile(kLockFileName, "");
  fs::permissions(kLockFileName, fs::perms(0600));
  DirectoryLock lock(kLockFileName);
  lock.acquire(nullptr);
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(fs::status(kLockFileName).permissions(), fs::perms(0600));
  lock.release();
  EXPECT_TRUE(dir.listing().empty());
}

// A job that made the lock file, or found it, and was stopped by a signal
// while another job held it removes nothing: the lock file is the
// holder's.
TEST_F(DirectoryLockTest, SignalWhileWaitingLeavesTheHoldersLockFile) {
  zundervik::installSignalHandlers();  // the signal comes to this process
  for (bool madeByTheHolder : {true, false}) {
    SCOPED_TRACE(madeByTheHolder ? "found" : "made");
    ScratchDir dir;
    WorkingDirectory here(dir.path());
    if (madeByTheHolder) zundervik::testing::writeFile(kLockFileName, "");
    FaultFileSystem files;
    files.interruptLockWait(SIGTERM);
    {
      FileSystemInUse faulty(&files);
      DirectoryLock waiting(kLockFileName);
      EXPECT_THROW(waiting.acquire(nullptr), zundervik::Interrupted);
      EXPECT_FALSE(waiting.held());
      waiting.release();
    }
    zundervik::forgetSignal();
    EXPECT_EQ(dir.listing(), std::vector<std::string>{kLockFileName});
  }
}

}  // namespace
