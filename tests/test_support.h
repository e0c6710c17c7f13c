// Helpers shared by the tests: trace capture, scratch directories and
// running the real binary.
#ifndef ZUNDERVIK_TESTS_TEST_SUPPORT_H_
#define ZUNDERVIK_TESTS_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zundervik {
class FileSystem;
}  // namespace zundervik

namespace zundervik::testing {

// Collects the console trace while it lives.
class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  // The trace so far; the capture starts again empty.
  std::string take();

 private:
  std::string text_;
};

// Every regular file and link in the tree under root (none when root does
// not exist), as names relative to root, sorted.
std::vector<std::string> filesUnder(const std::filesystem::path& root);

// A fresh directory under the system's temp directory, removed with
// everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }
  // filesUnder(path()).
  std::vector<std::string> listing() const { return filesUnder(path_); }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable, for this process and those it starts,
// while it lives (nullptr: unset); unset again at the end.
class EnvironmentSetting {
 public:
  EnvironmentSetting(const char* name, const char* value);
  ~EnvironmentSetting();
  EnvironmentSetting(const EnvironmentSetting&) = delete;
  EnvironmentSetting& operator=(const EnvironmentSetting&) = delete;

 private:
  const char* name_;
};

// ZUNDERVIK_MEMORY while it lives (nullptr: unset, the default budget).
class MemorySetting : public EnvironmentSetting {
 public:
  explicit MemorySetting(const char* value)
      : EnvironmentSetting("ZUNDERVIK_MEMORY", value) {}
};

// Sets the smallest piece that jobs started in this process give a run, a
// block or a partition, while it lives: 0 lets a small input reach every
// route of the join and the sort.
class SmallestPiece {
 public:
  explicit SmallestPiece(std::size_t bytes);
  ~SmallestPiece();
  SmallestPiece(const SmallestPiece&) = delete;
  SmallestPiece& operator=(const SmallestPiece&) = delete;

 private:
  std::size_t previous_;
};

// Makes the scratch directory the working directory while it lives.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& path);
  ~WorkingDirectory();

 private:
  std::filesystem::path previous_;
};

// The fixture of a test that works in a fresh scratch directory `dir`,
// the working directory while the test runs.
class InScratchDirectory : public ::testing::Test {
 protected:
  ScratchDir dir;
  WorkingDirectory here{dir.path()};
};

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
  // The processor time the process used in all, its threads' together
  // (user and system).
  std::chrono::microseconds processorTime{0};
};

// Where a started process's standard output goes.
enum class Stdout { kPipe, kTerminal, kFile };

// A started process whose output has not been collected yet.
struct Child {
  int pid = -1;
  int outFd = -1;  // pipe or terminal to read from (-1 for kFile)
  int errFd = -1;
  int outFile = -1;  // kFile: the unlinked file the output goes to
};

// Starts argv[0] with the given arguments in directory cwd, standard input
// from /dev/null. Standard output is a pipe, a raw terminal, or an unnamed
// regular file outside cwd.
Child startProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                   Stdout stdoutTo);
// Reads standard output until it holds `text` (or the process closes it);
// what was read is appended to *out.
void readUntil(const Child& child, const std::string& text, std::string* out);
// The same for standard error: reads it until it holds `text` (or the
// process closes it), appending to *err.
void readErrorUntil(const Child& child, const std::string& text, std::string* err);
// Collects the rest of the output and waits for the process to end.
ProcessResult finishProcess(const Child& child, std::string outSoFar = "");
// startProcess and finishProcess in one.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::filesystem::path& cwd, Stdout stdoutTo);

// Starts argv[0] in directory cwd with the test's standard descriptors;
// `prepare` runs in the child just before the program, to set up its
// descriptors and limits (async-signal-safe calls only).
pid_t spawnPrepared(const std::vector<std::string>& argv,
                    const std::filesystem::path& cwd,
                    const std::function<void()>& prepare);
// The user a test that runs as root starts the job as, to see it as
// another user would; and the exit status of a child that could not become
// that user or run the binary as it.
inline constexpr uid_t kNobody = 65534;
inline constexpr int kCannotRunAsNobody = 125;
// In a child (async-signal-safe): becomes kNobody, or exits with
// kCannotRunAsNobody.
void becomeNobody();
// True when a job's status says it could not run as kNobody here.
inline bool couldNotRunAsNobody(int status) { return status >= 125 && status <= 127; }

// Waits for the child; past `limit` it is killed (SIGKILL) and *timedOut
// set. Returns the exit status, or 128 + the signal that ended it; with
// `processorTime`, sets it to the processor time the child used in all.
int waitWithin(pid_t pid, std::chrono::milliseconds limit, bool* timedOut,
               std::chrono::microseconds* processorTime = nullptr);
// The process state letter of /proc/<pid>/stat ('R', 'S', ...), or 0.
char processState(pid_t pid);

// Polls `ready` every millisecond until it holds; false when it still does
// not after `guard`. The guard only keeps a broken job from hanging the
// test: it is many times what the wait takes on the busiest machine, and
// nothing is decided by how long the wait took.
bool waitFor(const std::function<bool()>& ready,
             std::chrono::milliseconds guard = std::chrono::seconds(120));

// The processor time a running (or stopped) process has used so far, its
// threads' together, from /proc/<pid>/stat.
std::chrono::microseconds processorTimeSoFar(pid_t pid);

// Stops the process (SIGSTOP), notes the processor time it has used, sends
// it `signalNumber` (0: none) and lets it go on (SIGCONT): the signal lands at the
// point where it was stopped. Returns the processor time noted, so that
// what the process does after the signal can be told from its processor
// time at the end, however busy the machine is.
std::chrono::microseconds signalAtStandstill(pid_t pid, int signalNumber);

// True when a thread of the process sleeps in the system call `number`
// (0 read, 1 write) on the descriptor `fd` (-1: any), from
// /proc/<pid>/task/*/syscall.
bool sleepsInCall(pid_t pid, int number, int fd = -1);
// True when a thread of the process sleeps in write(2) or writev(2), or in
// poll(2) as a write that waits for room on the descriptor of its own a job
// opens on a pipe, FIFO or terminal does: the job waits on its reader.
bool waitsToWrite(pid_t pid);

// Waits (waitFor's guard) until the child `pid` waits to write to a reader
// who reads no more: the pipe or FIFO `writeEnd` is full (-1: a terminal,
// which shows no room of its own) and the job waits in its write. True when
// it does; false, with *ended set, when the child ended first (left
// unreaped, for the caller to wait for).
bool waitUntilItWaitsOnItsReader(pid_t pid, int writeEnd, bool* ended);

// The bytes the process has read so far (rchar of /proc/<pid>/io).
unsigned long long bytesRead(pid_t pid);

// The files of a job left anywhere under dir: temp and work files
// ("tmp_tovrenk_...") and new outputs (".zundervik-out-..."), by name.
std::vector<std::string> jobFilesLeft(const std::filesystem::path& dir);

// runCommandLine with the arguments `in.txt out.txt`, in this process.
int runInOutCommandLine();

// What an in-process job is given.
struct JobSetup {
  std::string input;                     // in.txt
  const char* memory = nullptr;          // ZUNDERVIK_MEMORY (null: unset)
  const char* spillDirectory = nullptr;  // ZUNDERVIK_TMPDIR (null: unset)
  bool smallPieces = false;  // runs, blocks, partitions as small as the budget
  zundervik::FileSystem* files = nullptr;  // the file system in use (null: the system's)
  // Runs in the scratch directory before the job (earlier outputs, links).
  std::function<void()> prepare = nullptr;
};

// What an in-process job did.
struct JobRun {
  int status = -1;
  std::string trace;
  std::string output;  // out.txt afterwards ("" when there is none)
  bool outputExists = false;
  std::vector<std::string> files;  // everything in the directory afterwards
  std::vector<std::string> left;   // job files left (jobFilesLeft)
};

// Runs `zundervik in.txt out.txt` in this process, in a fresh scratch
// directory made its working directory, as `setup` says; a signal the job
// received is forgotten afterwards.
JobRun runJobInProcess(const JobSetup& setup);

// Calls `use` with the input of every end-to-end case under `cases` that a
// job in the process can run (no arguments of its own, no setup script),
// the case's name the trace of any failure within.
void forEachInProcessCase(const std::filesystem::path& cases,
                          const std::function<void(const std::string& input)>& use);

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& contents);

}  // namespace zundervik::testing

#endif  // ZUNDERVIK_TESTS_TEST_SUPPORT_H_
