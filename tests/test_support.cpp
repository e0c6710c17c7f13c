/*
 * Gives the tests two ways to run a job: as a child process, or inside the test's own process. For
 * a child, startProcess hands back a Child holding the open descriptors, the readUntil pair may
 * consume part of its output, and finishProcess drains the rest, closes the descriptors and reaps
 * it; spawnPrepared goes with waitWithin instead. Between start and reaping, the /proc readers
 * tell what the child is doing, and waitFor turns such a reading into a wait. runJobInProcess
 * stacks scoped settings around one call of the command line, then gathers what the job left in
 * its scratch directory.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "command_line.h"
#include "fault_file_system.h"
#include "interrupt.h"
#include "job_limits.h"
#include "trace.h"

namespace zundervik::testing {

namespace fs = std::filesystem;

// Empty directories leave no trace in the result, and a link to a directory is listed as one name,
// since the iterator does not descend into links by default.
std::vector<std::string> filesUnder(const fs::path& root) {
  std::vector<std::string> names;
  if (!fs::exists(root)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Looked at without following links: a link may point nowhere, or at
    // itself.
    if (fs::is_directory(entry.symlink_status())) continue;
    names.push_back(entry.path().lexically_relative(root).string());
  }
  // Directory iteration has no fixed order; sorting lets a test compare the result with a literal
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// The trace is handed the address of text_, so the object must stay in place while it lives. The
// destructor passes null, not an earlier target.
TraceCapture::TraceCapture() { traceCaptureInto(&text_); }
TraceCapture::~TraceCapture() { traceCaptureInto(nullptr); }

std::string TraceCapture::take() {
  // Flushed before the swap, so that text this pushes out belongs to this take and not to the
  // next.
  traceFlush();
  std::string text;
  text.swap(text_);
  return text;
}

ScratchDir::ScratchDir() {
  // mkdtemp writes the final name over the six X's in place, hence a modifiable string, which
  // afterwards holds the path.
  std::string pattern = (fs::temp_directory_path() / "zundervik-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The overload with an error code does not throw on a failed removal, as a destructor must not.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// Only the pointer to the name is kept, so the name must outlive the object; a string literal
// does.
EnvironmentSetting::EnvironmentSetting(const char* name, const char* value)
    : name_(name) {
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

EnvironmentSetting::~EnvironmentSetting() { ::unsetenv(name_); }

// The old value is read before the new one is written, so nested objects unwind to the right size.
SmallestPiece::SmallestPiece(std::size_t bytes)
    : previous_(zundervik::defaultSmallestPiece()) {
  zundervik::defaultSmallestPiece() = bytes;
}

SmallestPiece::~SmallestPiece() { zundervik::defaultSmallestPiece() = previous_; }

WorkingDirectory::WorkingDirectory(const fs::path& path) : previous_(fs::current_path()) {
  fs::current_path(path);
}

WorkingDirectory::~WorkingDirectory() { fs::current_path(previous_); }

namespace {

// Adds user and system time: 1 s 250000 us of user and 50000 us of system time give 1300000 us.
std::chrono::microseconds processorTimeOf(const struct rusage& usage) {
  using std::chrono::microseconds;
  using std::chrono::seconds;
  return seconds(usage.ru_utime.tv_sec) + microseconds(usage.ru_utime.tv_usec) +
         seconds(usage.ru_stime.tv_sec) + microseconds(usage.ru_stime.tv_usec);
}

// Does a single read of at most 64 KiB. An interrupted read leaves *open true, so the caller's
// loop simply tries again.
void drain(int fd, std::string* into, bool* open) {
  char block[65536];
  ssize_t n = ::read(fd, block, sizeof block);
  if (n > 0) {
    into->append(block, static_cast<std::size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    *open = false;  // end of file, or EIO once the pty's child is gone
  }
}

}  // namespace

Child startProcess(const std::vector<std::string>& argv, const fs::path& cwd,
                   Stdout stdoutTo) {
  int outRead = -1, outWrite, errPipe[2];
  int outFile = -1;
  if (stdoutTo == Stdout::kFile) {
    outWrite = ::open(fs::temp_directory_path().c_str(), O_TMPFILE | O_RDWR, 0600);
    if (outWrite < 0) throw std::runtime_error("cannot create an unnamed file");
    // The child's writes move the offset this duplicate shares, which is why finishProcess reads
    // with pread from an explicit position.
    outFile = ::dup(outWrite);
  } else if (stdoutTo == Stdout::kTerminal) {
    struct termios raw;
    ::cfmakeraw(&raw);
    if (::openpty(&outRead, &outWrite, nullptr, &raw, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
  } else {
    int outPipe[2];
    if (::pipe(outPipe) != 0) throw std::runtime_error("pipe failed");
    outRead = outPipe[0];
    outWrite = outPipe[1];
  }
  if (::pipe(errPipe) != 0) throw std::runtime_error("pipe failed");

  pid_t pid = ::fork();
  if (pid == 0) {
    int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(outWrite, STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    // If the child kept a read end of its own output, its writes would not fail with EPIPE once
    // the test closed its end.
    if (outRead >= 0) ::close(outRead);
    if (outFile >= 0) ::close(outFile);
    ::close(errPipe[0]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(outWrite);
  ::close(errPipe[1]);
  // The parent's write ends are closed by now; left open, they would keep drain from ever seeing
  // the end of a pipe.
  return Child{pid, outRead, errPipe[0], outFile};
}

// The whole of *out is searched, so text already in it returns without a read. A block may run
// past the text: pass *out on to finishProcess, or that output is missing from the result.
void readUntil(const Child& child, const std::string& text, std::string* out) {
  bool open = true;
  while (open && out->find(text) == std::string::npos) drain(child.outFd, out, &open);
}

// finishProcess starts its err empty, so what is read here stays in *err alone.
void readErrorUntil(const Child& child, const std::string& text, std::string* err) {
  bool open = true;
  while (open && err->find(text) == std::string::npos) drain(child.errFd, err, &open);
}

ProcessResult finishProcess(const Child& child, std::string outSoFar) {
  ProcessResult result;
  result.out = std::move(outSoFar);
  bool outOpen = child.outFd >= 0, errOpen = true;
  // Both streams are polled together: reading one to its end first could hang, with the child
  // blocked on the other's full pipe. A closed stream is given as -1, which poll skips with
  // revents 0.
  while (outOpen || errOpen) {
    struct pollfd fds[2] = {{outOpen ? child.outFd : -1, POLLIN, 0},
                            {errOpen ? child.errFd : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, not just POLLIN: a hang-up without data must also reach drain, which then
    // marks the stream closed.
    if (fds[0].revents != 0) drain(child.outFd, &result.out, &outOpen);
    if (fds[1].revents != 0) drain(child.errFd, &result.err, &errOpen);
  }
  if (child.outFd >= 0) ::close(child.outFd);
  ::close(child.errFd);
  int status = 0;
  struct rusage usage {};
  while (::wait4(child.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.processorTime = processorTimeOf(usage);
  if (child.outFile >= 0) {
    char block[65536];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(child.outFile, block, sizeof block, at)) > 0; at += n) {
      result.out.append(block, static_cast<std::size_t>(n));
    }
    ::close(child.outFile);
  }
  // A child ended by SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const fs::path& cwd,
                         Stdout stdoutTo) {
  return finishProcess(startProcess(argv, cwd, stdoutTo));
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& contents) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << contents;
}

pid_t spawnPrepared(const std::vector<std::string>& argv, const fs::path& cwd,
                    const std::function<void()>& prepare) {
  // Built before the fork, so that this function allocates nothing in the child, where another
  // thread's heap lock could be held for good.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The directory changes first, so a relative argv[0] and relative paths in `prepare` are
    // resolved in cwd. execv does not search PATH. The statuses 126 and 127 fall in the range
    // couldNotRunAsNobody accepts.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    prepare();
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

void becomeNobody() {
  // The group goes first: after setuid the process no longer has the right to change it.
  if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(kCannotRunAsNobody);
}

int waitWithin(pid_t pid, std::chrono::milliseconds limit, bool* timedOut,
               std::chrono::microseconds* processorTime) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  *timedOut = false;
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
    // The second wait4 reaps the killed child and fills in its usage. A child that ends just
    // before the signal keeps its own exit status, though *timedOut is set.
    if (std::chrono::steady_clock::now() > deadline) {
      *timedOut = true;
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      break;
    }
    ::usleep(2000);
  }
  if (processorTime != nullptr) *processorTime = processorTimeOf(usage);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds guard) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // guard of zero.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::chrono::microseconds processorTimeSoFar(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last one. A vanished process gives an empty line and so 0.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::chrono::microseconds(0);
  // After the name: state (field 3) ... utime (14), stime (15).
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // Skips the eleven fields 3 to 13, leaving utime next.
  for (int i = 3; i < 14; ++i) fields >> field;
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // At 100 ticks a second, 150 user and 25 system ticks give 1750000 us.
  return std::chrono::microseconds((user + system) * 1000000ULL /
                                   static_cast<unsigned long long>(ticks));
}

std::chrono::microseconds signalAtStandstill(pid_t pid, int signalNumber) {
  if (::kill(pid, SIGSTOP) != 0) return std::chrono::microseconds(0);
  // kill returns before the stop has taken effect. A zombie ('Z') or a vanished process (0) also
  // ends the wait, as neither will ever stop.
  const bool stopped = waitFor([pid] {
    const char state = processState(pid);
    return state == 'T' || state == 't' || state == 'Z' || state == 0;
  });
  // Read while the process stands still, so the figure cannot grow before the signal is sent.
  const std::chrono::microseconds used = processorTimeSoFar(pid);
  if (signalNumber != 0) ::kill(pid, signalNumber);
  ::kill(pid, SIGCONT);
  // Reported only after SIGCONT, so that a failure does not leave the process stopped.
  if (!stopped) ADD_FAILURE() << "the process did not stop on SIGSTOP";
  return used;
}

bool sleepsInCall(pid_t pid, int number, int fd) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : fs::directory_iterator(tasks, error)) {
    std::string state;
    {
      std::ifstream stat(task.path() / "stat");
      std::getline(stat, state);
      const std::size_t close = state.rfind(')');
      if (close == std::string::npos || close + 2 >= state.size() ||
          state[close + 2] != 'S') {
        continue;
      }
    }
    std::ifstream calls(task.path() / "syscall");
    std::string call, firstArgument;
    // A thread that is on the processor shows the single word "running", so the second extraction
    // fails and it is passed over.
    if (!(calls >> call >> firstArgument)) continue;
    char expected[32];
    // The kernel prints arguments in hexadecimal: descriptor 10 is looked for as "0xa".
    std::snprintf(expected, sizeof expected, "0x%x", static_cast<unsigned>(fd));
    if (call == std::to_string(number) && (fd < 0 || firstArgument == expected))
      return true;
  }
  return false;
}

bool waitsToWrite(pid_t pid) {
  // Some architectures have no poll system call and serve poll(2) through ppoll, hence the
  // condition.
  const long kWaits[] = {SYS_write, SYS_writev, SYS_ppoll,
#ifdef SYS_poll
                         SYS_poll
#endif
  };
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  // Threads, or the whole process, may go during the walk; the increment with an error code ends
  // the loop where ++ would throw.
  for (fs::directory_iterator task(tasks, error), end; !error && task != end;
       task.increment(error)) {
    const pid_t thread = std::stoi(task->path().filename().string());
    std::ifstream call(task->path() / "syscall");
    long number = -1;
    if (!(call >> number)) continue;  // "running"
    const char state = processState(thread);
    for (long wait : kWaits) {
      if (number == wait && state == 'S') return true;
    }
  }
  return false;
}

bool waitUntilItWaitsOnItsReader(pid_t pid, int writeEnd, bool* ended) {
  *ended = false;
  // WNOWAIT leaves an ended child to be reaped later. With WNOHANG a child still running also
  // gives 0, but si_pid stays 0 in the zeroed info, which tells the two apart.
  const bool waited = waitFor([&] {
    siginfo_t info{};
    *ended = ::waitid(P_PID, static_cast<id_t>(pid), &info,
                      WEXITED | WNOHANG | WNOWAIT) != 0 ||
             info.si_pid != 0;
    // waitsToWrite cannot tell what a poll waits for, so the pipe must be full as well. Zero from
    // this poll means no room; a pipe whose reader has gone reports an error event and does not
    // count.
    struct pollfd room = {writeEnd, POLLOUT, 0};
    return *ended || ((writeEnd < 0 || ::poll(&room, 1, 0) == 0) && waitsToWrite(pid));
  });
  // False with *ended still false means the guard ran out.
  return waited && !*ended;
}

unsigned long long bytesRead(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  unsigned long long value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return 0;
}

char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(')');
  // The letter follows the parenthesis and a space: in "42 (job) S 1" it is two places after the
  // ')'.
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

std::vector<std::string> jobFilesLeft(const fs::path& dir) {
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // rfind from position 0 matches only at the start, so a name that merely contains the prefix
    // is not counted.
    if (name.rfind("tmp_tovrenk_", 0) == 0 || name.rfind(".zundervik-out-", 0) == 0) {
      left.push_back(name);
    }
  }
  return left;
}

int runInOutCommandLine() {
  char program[] = "zundervik", input[] = "in.txt", output[] = "out.txt";
  char* argv[] = {program, input, output, nullptr};
  return runCommandLine(3, argv);
}

JobRun runJobInProcess(const JobSetup& setup) {
  ScratchDir dir;
  // Declared after dir and so destroyed before it: the process leaves the scratch directory before
  // it is removed.
  WorkingDirectory here(dir.path());
  writeFile("in.txt", setup.input);
  if (setup.prepare) setup.prepare();
  JobRun run;
  {
    // The inner block ends these settings before the results are gathered; the trace is taken
    // inside it, while its capture still lives.
    MemorySetting budget(setup.memory);
    EnvironmentSetting spillTo("ZUNDERVIK_TMPDIR", setup.spillDirectory);
    SmallestPiece pieces(setup.smallPieces ? 0 : zundervik::kSmallestPiece);
    FileSystemInUse use(setup.files);
    TraceCapture trace;
    run.status = runInOutCommandLine();
    run.trace = trace.take();
  }
  zundervik::forgetSignal();  // a signal a job was sent was for it alone
  // Looked at without following links, so a dangling link at out.txt counts as an output, with
  // empty contents.
  run.outputExists = fs::exists(fs::symlink_status("out.txt"));
  if (run.outputExists) run.output = readFile("out.txt");
  run.files = dir.listing();
  run.left = jobFilesLeft(dir.path());
  return run;
}

void forEachInProcessCase(const std::filesystem::path& cases,
                          const std::function<void(const std::string& input)>& use) {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::directory_iterator(cases)) {
    const fs::path input = entry.path() / "work" / "in.txt";
    if (fs::exists(entry.path() / "args") || !fs::exists(input)) continue;
    if (fs::exists(entry.path() / "setup")) continue;
    SCOPED_TRACE(entry.path().filename().string());
    use(readFile(input));
  }
}

}  // namespace zundervik::testing
