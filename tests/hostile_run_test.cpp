// Runs of the real binary in hostile surroundings: closed standard
// descriptors, FIFOs, a trace nobody reads, endless lines, very wide
// headers, and signals in each long phase. Whatever happens, the job ends
// with a clear status and leaves no temp or work file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "job_limits.h"
#include "memory_limit.h"
#include "posix_file.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zundervik::testing::bytesRead;
using zundervik::testing::Child;
using zundervik::testing::finishProcess;
using zundervik::testing::jobFilesLeft;
using zundervik::testing::processorTimeSoFar;
using zundervik::testing::processState;
using zundervik::testing::readFile;
using zundervik::testing::readUntil;
using zundervik::testing::runProcess;
using zundervik::testing::ScratchDir;
using zundervik::testing::signalAtStandstill;
using zundervik::testing::sleepsInCall;
using zundervik::testing::spawnPrepared;
using zundervik::testing::startProcess;
using zundervik::testing::Stdout;
using zundervik::testing::waitFor;
using zundervik::testing::waitsToWrite;
using zundervik::testing::waitWithin;
using zundervik::testing::writeFile;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

const char kSmallInput[] =
    "join(A, B)\nA(x int, y int)\n1,2\n3,4\nB(y int, z int)\n2,5\n";
const char kSmallOutput[] =
    "join(A, B)\nA(x int, y int)\n1,2\n3,4\nB(y int, z int)\n2,5\n\n\nresult(x int,y "
    "int,z int)\n"
    "1,2,5\n";

// Points a descriptor of the child at a file (async-signal-safe).
void redirect(int fd, const char* path, int flags) {
  const int opened = ::open(path, flags, 0644);
  ::dup2(opened, fd);
  if (opened != fd) ::close(opened);
}

// Sends the signal where the job stands and waits for its end: it ends
// with `expectedStatus`, having used little processor time after the
// signal. Processor time, which a busy machine does not stretch as it does
// wall time: a phase that does not look for signals uses many seconds of
// it here, and a job that never ends is stopped by the guard.
void expectEndsSoonAfter(pid_t pid, int signalNumber, int expectedStatus) {
  const std::chrono::microseconds sent = signalAtStandstill(pid, signalNumber);
  bool timedOut = false;
  std::chrono::microseconds used{0};
  const int status = waitWithin(pid, 120s, &timedOut, &used);
  EXPECT_FALSE(timedOut) << "still running 120 s after signal " << signalNumber;
  EXPECT_EQ(status, expectedStatus);
  EXPECT_LT(used - sent, 1s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(used - sent).count()
      << " ms of processor time after the signal";
}

// The trace stops being read while the job removes thousands of temp
// files; the user presses Ctrl-C twice. The clean-up finishes anyway, and
// the job, stopped by the signal, leaves the earlier output as it was.
TEST(HostileRun, SignalsWhileTheTraceIsStalledDuringCleanUp) {
  // {tables, read the trace up to "Normal EXIT" first}: with 6000 tables
  // the trace blocks in the temp files' removal lines; with 700 the whole
  // trace fits one block and blocks in the last flush.
  const std::pair<int, bool> kRuns[] = {{6000, true}, {700, false}};
  for (const auto& [tables, readFirst] : kRuns) {
    SCOPED_TRACE(tables);
    ScratchDir dir;
    std::string input = "join(A)\nA(x int)\n1\n";
    const std::string padding(64, 'n');
    for (int i = 0; i < tables; ++i)
      input += "T" + padding + std::to_string(i) + "(x int)\n1\n";
    writeFile(dir.path() / "in.txt", input);
    writeFile(dir.path() / "out.txt", "earlier\n");
    Child child =
        startProcess({ZUNDERVIK_BINARY, "in.txt", "out.txt"}, dir.path(), Stdout::kPipe);
    std::string out;
    if (readFirst) readUntil(child, "Normal EXIT", &out);
    // Wait until it waits to write its trace to the full pipe.
    ASSERT_TRUE(waitFor([&] { return waitsToWrite(child.pid); }))
        << "the job never waited on its trace";
    ASSERT_EQ(::kill(child.pid, SIGINT), 0);
    std::this_thread::sleep_for(20ms);
    ::kill(child.pid, SIGINT);
    auto result = finishProcess(child, out);

    EXPECT_EQ(result.status, 128 + SIGINT) << result.err;
    EXPECT_EQ(result.err.find("terminate called"), std::string::npos) << result.err;
    EXPECT_TRUE(jobFilesLeft(dir.path()).empty())
        << jobFilesLeft(dir.path()).size() << " files left";
    EXPECT_EQ(readFile(dir.path() / "out.txt"), "earlier\n");
  }
}

// One endless line: from a pipe that the test keeps feeding, and from
// /dev/zero. A signal stops the read at once.
TEST(HostileRun, SignalStopsTheReadOfAnEndlessLine) {
  for (int signalNumber : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signalNumber);
    ScratchDir dir;
    int feed[2];
    ASSERT_EQ(::pipe(feed), 0);
    const pid_t pid =
        spawnPrepared({ZUNDERVIK_BINARY, "/dev/stdin", "out.txt"}, dir.path(), [&] {
          ::dup2(feed[0], STDIN_FILENO);
          ::close(feed[0]);
          ::close(feed[1]);
          redirect(STDOUT_FILENO, "/dev/null", O_WRONLY);
        });
    ::close(feed[0]);
    const std::string chunk(1 << 16, 'x');
    for (int i = 0; i < 16; ++i)
      ASSERT_EQ(::write(feed[1], chunk.data(), chunk.size()), 65536);
    // Then, all of it read, it waits in a read of the pipe.
    ASSERT_TRUE(waitFor([&] {
      return bytesRead(pid) >= 16u << 16 && sleepsInCall(pid, 0);
    })) << "the job never waited for more of its input";
    expectEndsSoonAfter(pid, signalNumber, 128 + signalNumber);
    ::close(feed[1]);
    EXPECT_TRUE(jobFilesLeft(dir.path()).empty());
    EXPECT_FALSE(fs::exists(dir.path() / "out.txt"));
  }
  ScratchDir dir;
  const pid_t pid = spawnPrepared({ZUNDERVIK_BINARY, "/dev/zero", "out.txt"}, dir.path(),
                                  [] { redirect(STDOUT_FILENO, "/dev/null", O_WRONLY); });
  // The signal comes while it reads the line.
  EXPECT_TRUE(waitFor([&] { return bytesRead(pid) >= 1u << 20; }));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  bool timedOut = false;
  const int status = waitWithin(pid, 120s, &timedOut);
  EXPECT_FALSE(timedOut);
  // A machine with little memory may reach the line limit first.
  EXPECT_TRUE(status == 128 + SIGTERM || status == 1) << status;
  EXPECT_TRUE(jobFilesLeft(dir.path()).empty());
  EXPECT_FALSE(fs::exists(dir.path() / "out.txt"));
}

// Runs the job with `input` and `output` in `dir` under an address space
// limit; returns its exit status and standard error.
std::pair<int, std::string> runWithAddressLimit(const ScratchDir& dir, const char* input,
                                                rlim_t bytes) {
  ScratchDir logs;
  const std::string errPath = (logs.path() / "err").string();
  const pid_t pid = spawnPrepared({ZUNDERVIK_BINARY, input, "out.txt"}, dir.path(), [&] {
    redirect(STDOUT_FILENO, "/dev/null", O_WRONLY);
    redirect(STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    const rlimit space{bytes, bytes};
    ::setrlimit(RLIMIT_AS, &space);
  });
  bool timedOut = false;
  const int status = waitWithin(pid, 60s, &timedOut);
  EXPECT_FALSE(timedOut);
  return {status, readFile(errPath)};
}

TEST(HostileRun, LineLongerThanMemoryAllowsIsAnError) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer needs more address space";
  ScratchDir dir;
  const auto [status, err] = runWithAddressLimit(dir, "/dev/zero", rlim_t{768} << 20);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(std::regex_match(
      err,
      std::regex("zundervik: error: /dev/zero:1: line longer than [0-9]+\\.[0-9] MiB, a "
                 "quarter of the memory this process may use \\(break the line, or "
                 "run where more memory is free\\); job stopped\n")))
      << err;
  EXPECT_TRUE(jobFilesLeft(dir.path()).empty());
  EXPECT_FALSE(fs::exists(dir.path() / "out.txt"));
}

// Memory runs out in the join: a message that says so, the earlier output
// left as it was, no file left behind.
TEST(HostileRun, OutOfMemoryIsReportedAndCleanedUp) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer needs more address space";
  ScratchDir dir;
  std::string input = "join(A, B)\nA(k int, a int)\n";
  for (int i = 0; i < 300000; ++i)
    input += std::to_string(i) + "," + std::to_string(i) + "\n";
  input += "B(k int, b int)\n";
  for (int i = 0; i < 300000; ++i)
    input += std::to_string(i) + "," + std::to_string(i) + "\n";
  writeFile(dir.path() / "in.txt", input);
  writeFile(dir.path() / "out.txt", "an earlier result\n");
  const auto [status, err] = runWithAddressLimit(dir, "in.txt", rlim_t{16} << 20);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.rfind("zundervik: error: out of memory while ", 0), 0u) << err;
  EXPECT_NE(err.find("; job stopped\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("bad_alloc"), std::string::npos) << err;
  EXPECT_EQ(readFile(dir.path() / "out.txt"), "an earlier result\n");
  EXPECT_TRUE(jobFilesLeft(dir.path()).empty());
}

std::string wideHeader(const std::string& table, int columns, const std::string& prefix) {
  std::string header = table + "(";
  for (int i = 0; i < columns; ++i) {
    if (i > 0) header += ", ";
    header += prefix;
    header += std::to_string(i);
    header += " int";
  }
  return header + ")\n";
}

std::string wideRow(int columns) {
  std::string row;
  for (int i = 0; i < columns; ++i) {
    if (i > 0) row += ',';
    row += static_cast<char>('0' + i % 10);
  }
  return row + "\n";
}

// Headers of many thousand columns are parsed and matched in time that
// grows with their length, not its square or cube.
TEST(HostileRun, VeryWideHeadersAreJoined) {
  struct WideCase {
    const char* what;
    std::string input;
  };
  const WideCase kCases[] = {
      {"one header of 200,000 columns",
       "join(A)\n" + wideHeader("A", 200000, "c") + wideRow(200000)},
      {"two tables of 20,000 columns, none in common",
       "join(A, B)\n" + wideHeader("A", 20000, "a") + wideRow(20000) +
           wideHeader("B", 20000, "b") + wideRow(20000)},
  };
  for (const WideCase& wide : kCases) {
    SCOPED_TRACE(wide.what);
    ScratchDir dir;
    writeFile(dir.path() / "in.txt", wide.input);
    const pid_t pid =
        spawnPrepared({ZUNDERVIK_BINARY, "in.txt", "out.txt"}, dir.path(),
                      [] { redirect(STDOUT_FILENO, "/dev/null", O_WRONLY); });
    bool timedOut = false;
    EXPECT_EQ(waitWithin(pid, 120s, &timedOut), 0);
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(jobFilesLeft(dir.path()).empty());
  }
}

// Two tables sharing 4,000 columns: every merge prints 4,000 trace lines of
// some 20 KB. A signal in the middle of them stops the job at once.
TEST(HostileRun, SignalStopsTheMergeOfWideRows) {
  // 20 equal rows a side: 400 merges of some 0.1 s each, unless stopped.
  std::string input = "join(A, B)\n" + wideHeader("A", 4000, "c");
  for (int i = 0; i < 20; ++i) input += wideRow(4000);
  input += wideHeader("B", 4000, "c");
  for (int i = 0; i < 20; ++i) input += wideRow(4000);
  ScratchDir dir;
  writeFile(dir.path() / "in.txt", input);
  const pid_t pid = spawnPrepared({ZUNDERVIK_BINARY, "in.txt", "out.txt"}, dir.path(),
                                  [] { redirect(STDOUT_FILENO, "/dev/null", O_WRONLY); });
  // Reading the input and tracing the headers' columns take some 0.3 s of
  // processor time in a release build: by half a second of it the job is
  // in its merges, however busy the machine.
  ASSERT_TRUE(waitFor([&] { return processorTimeSoFar(pid) >= 500ms; }));
  expectEndsSoonAfter(pid, SIGINT, 128 + SIGINT);
  EXPECT_TRUE(jobFilesLeft(dir.path()).empty());
  EXPECT_FALSE(fs::exists(dir.path() / "out.txt"));
}

// At a budget of one byte the join works a right row at a time through
// spill files: a signal in the middle of it removes every one.
TEST(HostileRun, SignalDuringASpillRemovesItsFiles) {
  std::string input = "join(A, B)\nA(k int, a int)\n";
  for (int i = 0; i < 30000; ++i)
    input += std::to_string(i) + "," + std::to_string(i) + "\n";
  input += "B(k int, b int)\n";
  for (int i = 0; i < 30000; ++i)
    input += std::to_string(i) + "," + std::to_string(i) + "\n";
  ScratchDir dir;
  writeFile(dir.path() / "in.txt", input);
  writeFile(dir.path() / "out.txt", "an earlier result\n");
  // The trace goes into a pipe the test does not read: the job stops in
  // its first full trace block, the merges of the spill parts, with its
  // spill files there, however fast or slow the machine is.
  int trace[2];
  ASSERT_EQ(::pipe(trace), 0);
  const pid_t pid =
      spawnPrepared({ZUNDERVIK_BINARY, "in.txt", "out.txt"}, dir.path(), [&] {
        ::dup2(trace[1], STDOUT_FILENO);
        ::close(trace[0]);
        ::close(trace[1]);
        ::setenv("ZUNDERVIK_MEMORY", "1", 1);
      });
  ::close(trace[1]);
  const auto spillFileThere = [&] {
    try {
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind("tmp_tovrenk_(spill ", 0) == 0)
          return true;
      }
    } catch (const fs::filesystem_error&) {
      // A spill file removed while the folder was read: look again.
    }
    return false;
  };
  ASSERT_TRUE(waitFor([&] { return processState(pid) == 'Z' || waitsToWrite(pid); }));
  ASSERT_NE(processState(pid), 'Z');
  ASSERT_TRUE(spillFileThere()) << "the job waits on its trace with no spill file";
  expectEndsSoonAfter(pid, SIGINT, 128 + SIGINT);
  ::close(trace[0]);
  EXPECT_TRUE(jobFilesLeft(dir.path()).empty())
      << jobFilesLeft(dir.path()).size() << " files left";
  EXPECT_EQ(readFile(dir.path() / "out.txt"), "an earlier result\n");
}

// With few files allowed open, partitions and merges of runs and spill
// parts narrow to fit, and the job gives the bytes it gives otherwise.
TEST(HostileRun, FewOpenFilesAllowedNarrowTheMerges) {
  // Partitions and parts merged by key, and a cross product joined in
  // blocks of right rows (more than the smallest piece of 4 MiB).
  std::string keyed = "join(A, B)\nA(k int, a int)\n";
  for (int i = 0; i < 3000; ++i)
    keyed += std::to_string(i % 700) + "," + std::to_string(i) + "\n";
  keyed += "B(k int, b int)\n";
  for (int i = 0; i < 3000; ++i)
    keyed += std::to_string(i % 900) + "," + std::to_string(i) + "\n";
  std::string blocks = "join(L, R)\nL(a int)\n1\n2\nR(b char)\n";
  for (int i = 0; i < 330000; ++i)
    blocks += "'r" + std::to_string(1000000000 + i) + "'\n";
  for (const std::string& input : {keyed, blocks}) {
    std::vector<std::string> traces, outputs;
    for (rlim_t files : {rlim_t{1024}, rlim_t{zundervik::kFewestOpenFiles}}) {
      SCOPED_TRACE(files);
      // The limit that leaves the job `files` (and the sanitizers theirs).
      const rlim_t limit = files + zundervik::descriptorsForTheSanitizers();
      ScratchDir dir, logs;
      writeFile(dir.path() / "in.txt", input);
      const std::string tracePath = (logs.path() / "trace").string();
      const pid_t pid =
          spawnPrepared({ZUNDERVIK_BINARY, "in.txt", "out.txt"}, dir.path(), [&] {
            redirect(STDOUT_FILENO, tracePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
            // Only what a shell would hand down.
            ::close_range(3, ~0U, 0);
            const rlimit open{limit, limit};
            ::setrlimit(RLIMIT_NOFILE, &open);
            ::setenv("ZUNDERVIK_MEMORY", files == 1024 ? "" : "1", 1);
          });
      bool timedOut = false;
      EXPECT_EQ(waitWithin(pid, 60s, &timedOut), 0);
      EXPECT_TRUE(jobFilesLeft(dir.path()).empty());
      traces.push_back(readFile(tracePath));
      outputs.push_back(readFile(dir.path() / "out.txt"));
    }
    EXPECT_TRUE(traces[0] == traces[1]);
    EXPECT_TRUE(outputs[0] == outputs[1]);
    EXPECT_NE(outputs[0].find("\nresult("), std::string::npos);
  }
}

// Below the fewest open files a job needs, it is refused before it
// touches anything.
TEST(HostileRun, TooFewOpenFilesAreRefusedAtTheStart) {
  ScratchDir dir, logs;
  writeFile(dir.path() / "in.txt", kSmallInput);
  writeFile(dir.path() / "out.txt", "earlier\n");
  const std::string errPath = (logs.path() / "err").string();
  const rlim_t files = zundervik::kFewestOpenFiles - 1;
  const rlim_t limit = files + zundervik::descriptorsForTheSanitizers();
  const pid_t pid =
      spawnPrepared({ZUNDERVIK_BINARY, "in.txt", "out.txt"}, dir.path(), [&] {
        redirect(STDOUT_FILENO, "/dev/null", O_WRONLY);
        redirect(STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        ::close_range(3, ~0U, 0);
        const rlimit open{limit, limit};
        ::setrlimit(RLIMIT_NOFILE, &open);
      });
  bool timedOut = false;
  EXPECT_EQ(waitWithin(pid, 60s, &timedOut), 1);
  EXPECT_EQ(readFile(errPath), "zundervik: error: the open-file limit leaves room for " +
                                   std::to_string(files) +
                                   " files; a job needs at least " +
                                   std::to_string(zundervik::kFewestOpenFiles) +
                                   " (raise it with ulimit -n); nothing was done\n");
  EXPECT_EQ(readFile(dir.path() / "out.txt"), "earlier\n");
  EXPECT_EQ(zundervik::testing::filesUnder(dir.path()),
            (std::vector<std::string>{"in.txt", "out.txt"}));
}

// Started with standard input, output and error closed, the job must not
// write its trace or warnings into the files it opens.
TEST(HostileRun, ClosedStandardDescriptorsCorruptNoFile) {
  ScratchDir dir;
  // A short row: the warning goes to standard error, which is closed.
  writeFile(dir.path() / "in.txt", std::string(kSmallInput) + "7\n");
  const pid_t pid =
      spawnPrepared({ZUNDERVIK_BINARY, "in.txt", "out.txt"}, dir.path(), [] {
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
      });
  bool timedOut = false;
  EXPECT_EQ(waitWithin(pid, 30s, &timedOut), 0);
  EXPECT_EQ(readFile(dir.path() / "out.txt"),
            "join(A, B)\nA(x int, y int)\n1,2\n3,4\nB(y int, z int)\n2,5\n7\n\n\n"
            "result(x int,y int,z int)\n1,2,5\n");
  EXPECT_TRUE(jobFilesLeft(dir.path()).empty());
}

// The output is the file that standard output goes to: refused, or the
// trace would write over it. On a pipe, /dev/stdout stays a fine output.
TEST(HostileRun, OutputThatIsStandardOutputsFile) {
  for (const char* output : {"/dev/stdout", "all.txt"}) {
    SCOPED_TRACE(output);
    ScratchDir dir, logs;
    writeFile(dir.path() / "in.txt", kSmallInput);
    const std::string errPath = (logs.path() / "err").string();
    const pid_t pid =
        spawnPrepared({ZUNDERVIK_BINARY, "in.txt", output}, dir.path(), [&] {
          redirect(STDOUT_FILENO, "all.txt", O_WRONLY | O_CREAT | O_TRUNC);
          redirect(STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        });
    bool timedOut = false;
    EXPECT_EQ(waitWithin(pid, 30s, &timedOut), 1);
    EXPECT_EQ(readFile(dir.path() / "all.txt"), "3\nNormal EXIT\n");
    const std::string err = readFile(errPath);
    EXPECT_NE(err.find("is the file standard output goes to"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  ScratchDir dir;
  writeFile(dir.path() / "in.txt", kSmallInput);
  auto piped =
      runProcess({ZUNDERVIK_BINARY, "in.txt", "/dev/stdout"}, dir.path(), Stdout::kPipe);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(piped.out.find("result(x int,y int,z int)\n1,2,5\n"), std::string::npos);
}

// A FIFO as output: opened once, read to its end by the reader.
TEST(HostileRun, FifoOutputIsWrittenOnce) {
  ScratchDir dir;
  writeFile(dir.path() / "in.txt", kSmallInput);
  const fs::path fifo = dir.path() / "o.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    char block[4096];
    for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) received.append(block, n);
    ::close(fd);
  });
  const pid_t pid = spawnPrepared({ZUNDERVIK_BINARY, "in.txt", "o.fifo"}, dir.path(),
                                  [] { redirect(STDOUT_FILENO, "/dev/null", O_WRONLY); });
  bool timedOut = false;
  const int status = waitWithin(pid, 30s, &timedOut);
  if (timedOut) {
    // Unblock the reader if the job never opened the FIFO.
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  }
  reader.join();
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(received, kSmallOutput);
  EXPECT_TRUE(jobFilesLeft(dir.path()).empty());
}

// Standard output or standard error sent to the name of a temp or work
// file: the job refuses that name like the output's, with the file kept
// (nothing truncated, nothing removed) and exit 1.
TEST(HostileRun, StandardStreamsAtAWorkFileNameAreRefused) {
  struct Case {
    int fd;
    const char* file;
    const char* message;  // on standard error, when it is not that file
  };
  const Case kCases[] = {
      {STDOUT_FILENO, "tmp_tovrenk_A",
       "zundervik: error: temp file tmp_tovrenk_A is the file standard output goes "
       "to; it was left untouched (send standard output to another file); job "
       "stopped\n"},
      {STDOUT_FILENO, "tmp_tovrenk_(res)",
       "zundervik: error: work file tmp_tovrenk_(res) is the file standard output "
       "goes to; it was left untouched (send standard output to another file); job "
       "stopped\n"},
      {STDERR_FILENO, "tmp_tovrenk_B", nullptr},
      {STDERR_FILENO, "tmp_tovrenk_(result)", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    ScratchDir dir;
    writeFile(dir.path() / "in.txt", kSmallInput);
    writeFile(dir.path() / "out.txt", "earlier\n");
    int errors[2];
    ASSERT_EQ(::pipe(errors), 0);
    const pid_t pid =
        spawnPrepared({ZUNDERVIK_BINARY, "in.txt", "out.txt"}, dir.path(), [&] {
          ::dup2(errors[1], STDERR_FILENO);
          ::close(errors[0]);
          ::close(errors[1]);
          redirect(c.fd, c.file, O_WRONLY | O_CREAT | O_TRUNC);
        });
    ::close(errors[1]);
    bool timedOut = false;
    const int status = waitWithin(pid, 60s, &timedOut);
    std::string err(4096, '\0');
    const ssize_t got = ::read(errors[0], err.data(), err.size());
    ::close(errors[0]);
    err.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    EXPECT_EQ(status, 1);
    if (c.message != nullptr) {
      EXPECT_EQ(err, c.message);
    } else {
      EXPECT_NE(readFile(dir.path() / c.file).find("it was left untouched"),
                std::string::npos);
    }
    // The stream's file holds what was written to it, and nothing else is
    // left: the earlier output is kept.
    EXPECT_EQ(readFile(dir.path() / "out.txt"), "earlier\n");
    EXPECT_EQ(zundervik::testing::filesUnder(dir.path()),
              (std::vector<std::string>{"in.txt", "out.txt", c.file}));
  }
}

// A directory this user may write but not read (mode 0733): it cannot be
// opened, yet another job there must still keep this one waiting.
TEST(HostileRun, JobWaitsForTheLockInADirectoryItCannotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the job as another user";
  ScratchDir top, logs;
  fs::permissions(top.path(), fs::perms(0711));
  const fs::path work = top.path() / "drop";
  fs::create_directory(work);
  writeFile(work / "in.txt", kSmallInput);
  fs::permissions(work / "in.txt", fs::perms(0644));
  fs::permissions(work, fs::perms(0733));
  // The test holds the lock, as a job running there would.
  const int held =
      ::open((work / "tmp_tovrenk_(lock)").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::string errPath = (logs.path() / "err").string();
  const pid_t pid = spawnPrepared({ZUNDERVIK_BINARY, "in.txt", "out.txt"}, work, [&] {
    redirect(STDOUT_FILENO, "/dev/null", O_WRONLY);
    redirect(STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    zundervik::testing::becomeNobody();
  });
  EXPECT_TRUE(
      waitFor([&] { return !readFile(errPath).empty() || processState(pid) == 'Z'; }));
  if (processState(pid) == 'Z') {
    bool timedOut = false;
    const int status = waitWithin(pid, 60s, &timedOut);
    ::close(held);
    if (zundervik::testing::couldNotRunAsNobody(status)) {
      GTEST_SKIP() << "the binary cannot be run as another user here";
    }
    FAIL() << "the job ended while another held the lock: " << status << " "
           << readFile(errPath);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(readFile(errPath),
            "zundervik: warning: another zundervik job is running in this directory; "
            "waiting for it\n");
  EXPECT_EQ(zundervik::testing::filesUnder(work),
            (std::vector<std::string>{"in.txt", "tmp_tovrenk_(lock)"}))
      << "a waiting job makes no file";
  ::close(held);
  bool timedOut = false;
  const int status = waitWithin(pid, 60s, &timedOut);
  if (zundervik::testing::couldNotRunAsNobody(status)) {
    GTEST_SKIP() << "the binary cannot be run as another user here";
  }
  EXPECT_EQ(status, 0) << readFile(errPath);
  EXPECT_EQ(readFile(work / "out.txt"), kSmallOutput);
  fs::permissions(work, fs::perms(0755));
  EXPECT_EQ(zundervik::testing::filesUnder(work),
            (std::vector<std::string>{"in.txt", "out.txt"}));
}

// A cgroup made for the test, removed with the object; empty when no
// memory cgroup can be made here (not root, no memory controller).
class MemoryCgroup {
 public:
  explicit MemoryCgroup(std::size_t limit) {
    const std::string procCgroup = readFile("/proc/self/cgroup");
    const std::string mountInfo = readFile("/proc/self/mountinfo");
    std::string mountPoint;
    for (const auto hierarchy :
         {zundervik::CgroupHierarchy::kMemory, zundervik::CgroupHierarchy::kUnified}) {
      const std::string parent =
          zundervik::cgroupDirectory(procCgroup, mountInfo, hierarchy, &mountPoint);
      if (parent.empty()) continue;
      const bool v1 = hierarchy == zundervik::CgroupHierarchy::kMemory;
      const fs::path dir =
          fs::path(parent) / ("zundervik-test-" + std::to_string(::getpid()));
      if (::mkdir(dir.c_str(), 0755) != 0) continue;
      const fs::path limitFile = dir / (v1 ? "memory.limit_in_bytes" : "memory.max");
      const int fd = ::open(limitFile.c_str(), O_WRONLY);
      const std::string text = std::to_string(limit);
      const bool limited =
          fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
      if (fd >= 0) ::close(fd);
      if (!limited) {
        ::rmdir(dir.c_str());
        continue;
      }
      procs_ = (dir / "cgroup.procs").string();
      dir_ = dir;
      return;
    }
  }
  ~MemoryCgroup() {
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  bool made() const { return !dir_.empty(); }
  // Moves the calling process into the cgroup (async-signal-safe); false
  // when it cannot.
  bool enter() const {
    char digits[24];
    int n = 0;
    for (pid_t pid = ::getpid(); pid > 0; pid /= 10) digits[n++] = char('0' + pid % 10);
    char text[24];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    const int fd = ::open(procs_.c_str(), O_WRONLY);
    if (fd < 0) return false;
    const bool moved = ::write(fd, text, std::size_t(n)) == n;
    ::close(fd);
    return moved;
  }

 private:
  fs::path dir_;
  std::string procs_;
};

// In a cgroup whose memory limit is far below what the machine has free,
// the default budget follows the cgroup's limit: the job finishes, where
// holding the whole right input in memory would get it killed.
TEST(HostileRun, DefaultBudgetKeepsWithinTheCgroupLimit) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory is not budgeted";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make a cgroup";
  constexpr std::size_t kLimit = std::size_t{32} << 20;
  MemoryCgroup cgroup(kLimit);
  if (!cgroup.made()) GTEST_SKIP() << "no memory cgroup can be made here";
  ScratchDir dir, logs;
  // 35 MB of rows, all of them in the result: held in memory, the right
  // input with its index and the result rows take some 45 MB.
  std::string input = "join(L, R)\nL(k int, a char)\n";
  for (int i = 0; i < 500000; ++i)
    input += std::to_string(i) + ",'left-" + std::to_string(i) + "-padding'\n";
  input += "R(k int, b char)\n";
  for (int i = 0; i < 500000; ++i)
    input += std::to_string(i) + ",'right-" + std::to_string(i) + "-padding'\n";
  writeFile(dir.path() / "in.txt", input);
  const std::string errPath = (logs.path() / "err").string();
  const pid_t pid =
      spawnPrepared({ZUNDERVIK_BINARY, "in.txt", "out.txt"}, dir.path(), [&] {
        redirect(STDOUT_FILENO, "/dev/null", O_WRONLY);
        redirect(STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        if (!cgroup.enter()) ::_exit(125);
      });
  bool timedOut = false;
  const int status = waitWithin(pid, 120s, &timedOut);
  if (status == 125) GTEST_SKIP() << "cannot move a process into the cgroup";
  EXPECT_EQ(status, 0) << readFile(errPath);
  EXPECT_TRUE(jobFilesLeft(dir.path()).empty());
  const std::string output = readFile(dir.path() / "out.txt");
  EXPECT_NE(output.find("\nresult(a char,k int,b char)\n'left-0-padding',0,'right-0-"
                        "padding'\n"),
            std::string::npos);
}

// Rows of megabytes: the job's peak stays within the budget, 16 MiB, and
// three times the longest row, in the join and in the result sort, rather
// than holding a buffer grown to a row for every run or partition.
TEST(HostileRun, LongRowsKeepWithinTheBudget) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory is not budgeted";
  constexpr std::size_t kRow = std::size_t{2} << 20;
  // Long left rows, or long right rows: each of the 30 result rows is as
  // long as one of them.
  const auto input = [](bool longLeft) {
    const auto longRow = [](int i) {
      return std::to_string(i) + ",'" + std::string(kRow, char('a' + i % 26)) + "'\n";
    };
    const auto shortRow = [](int i) {
      return std::to_string(i) + "," + std::to_string(i) + "\n";
    };
    std::string text =
        longLeft ? "join(A, B)\nA(k int, p char)\n" : "join(A, B)\nA(k int, a int)\n";
    for (int i = 0; i < 30; ++i) text += longLeft ? longRow(i) : shortRow(i);
    text += longLeft ? "B(k int, b int)\n" : "B(k int, p char)\n";
    for (int i = 0; i < 30; ++i) text += longLeft ? shortRow(i) : longRow(i);
    return text;
  };
  struct Case {
    const char* what;
    bool longLeft;
    const char* memory;
    std::size_t budget;
  };
  const Case kCases[] = {
      {"long left rows at 2M", true, "2M", std::size_t{2} << 20},
      {"long right rows at 8M", false, "8M", std::size_t{8} << 20},
      {"long left rows at one byte", true, "1", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    // Written and freed before the job starts: the peak of a forked child
    // counts what the test process held.
    writeFile(dir.path() / "in.txt", input(c.longLeft));
    const pid_t pid =
        spawnPrepared({ZUNDERVIK_BINARY, "in.txt", "out.txt"}, dir.path(), [&] {
          redirect(STDOUT_FILENO, "/dev/null", O_WRONLY);
          ::setenv("ZUNDERVIK_MEMORY", c.memory, 1);
        });
    int status = 0;
    rusage usage{};
    ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::size_t peak = static_cast<std::size_t>(usage.ru_maxrss) * 1024;
    EXPECT_LE(peak, c.budget + (std::size_t{16} << 20) + 3 * (kRow + 8))
        << "peak " << peak / 1024 << " KiB";
    EXPECT_TRUE(jobFilesLeft(dir.path()).empty());
  }
}

// A working directory the job cannot make files in (run as another user):
// the message says that the job writes its temp files there, not which of
// them it could not make.
TEST(HostileRun, WorkingDirectoryWithoutWriteAccessIsNamed) {
  ScratchDir dir, logs;
  writeFile(dir.path() / "in.txt", "join(A)\nA(x int)\n1\n");
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(dir.path() / "in.txt", fs::perms(0644));
  fs::permissions(logs.path(), fs::perms(0777));
  const std::string errors = (logs.path() / "err.txt").string();
  const std::string output = (logs.path() / "out.txt").string();
  const pid_t pid = spawnPrepared({ZUNDERVIK_BINARY, "in.txt", output}, dir.path(), [&] {
    redirect(STDOUT_FILENO, "/dev/null", O_WRONLY);
    redirect(STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    zundervik::testing::becomeNobody();
  });
  bool timedOut = false;
  const int status = waitWithin(pid, 60s, &timedOut);
  if (zundervik::testing::couldNotRunAsNobody(status)) {
    GTEST_SKIP() << "the binary cannot be run as another user here";
  }
  EXPECT_EQ(status, 1);
  EXPECT_EQ(
      readFile(errors),
      "zundervik: error: cannot make files in the working directory (Permission "
      "denied): the job writes its temp files there; run it from a directory it can "
      "write; job stopped\n");
  EXPECT_TRUE(jobFilesLeft(dir.path()).empty());
}

}  // namespace
