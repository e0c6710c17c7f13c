// zundervik-explain as a user runs it: the report files it writes and
// refuses, the terminal view through a pseudo-terminal, and a signal that
// stops it, all on the built binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace zundervik::testing {
namespace {

namespace fs = std::filesystem;

const std::string kExample =
    "join(Emp, Dept)\n"
    "Emp(Name char, DeptId int)\n"
    "'Ann',1\n"
    "'Bob',2\n"
    "'Cid',01\n"
    "Dept(DeptId int, DName char)\n"
    "1,'Sales'\n"
    "2,'Support'\n"
    "3,'Ops'\n";

ProcessResult explain(const fs::path& dir, std::vector<std::string> arguments,
                      Stdout stdoutTo = Stdout::kPipe) {
  arguments.insert(arguments.begin(), ZUNDERVIK_EXPLAIN_BINARY);
  return runProcess(arguments, dir, stdoutTo);
}

class ExplainCommand : public InScratchDirectory {};

TEST_F(ExplainCommand, WritesReportsAndRefusesWhatItCannotWrite) {
  const std::string earlier = "an earlier report\n";
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> arguments;
    int status;
    const char* message;       // in standard error; "" for none
    const char* reportStarts;  // what the report begins with afterwards
  } cases[] = {
      {"a page", kExample, {"in.txt", "steps.html"}, 0, "", "<!DOCTYPE html>"},
      {"Markdown", kExample, {"in.txt", "steps.md"}, 0, "", "#"},
      {"a name of neither",
       kExample,
       {"in.txt", "steps.txt"},
       1,
       "its name says neither a page nor Markdown",
       "an earlier"},
      {"an empty name", kExample, {"in.txt", ""}, 1, "the report file name is empty", ""},
      {"no join line",
       "R(x int)\n1\n",
       {"in.txt", "steps.html"},
       1,
       "nothing to explain",
       "an earlier"},
      {"no input",
       kExample,
       {"missing.txt", "steps.html"},
       1,
       "cannot open input",
       "an earlier"},
      {"three arguments",
       kExample,
       {"in.txt", "a.html", "b.html"},
       1,
       "expected the input file",
       ""},
      // Refused before the input is read: no warning about it comes.
      {"a report in no directory",
       "join(A, B)\nA(x int)\n1\nB(y int)\n2\n",
       {"in.txt", "nowhere/steps.html"},
       1,
       "nowhere/steps.html",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir.path() / "in.txt", c.input);
    writeFile(dir.path() / "steps.html", earlier);
    writeFile(dir.path() / "steps.md", earlier);
    writeFile(dir.path() / "steps.txt", earlier);
    const ProcessResult run = explain(dir.path(), c.arguments);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, "") << "a report leaves standard output alone";
    if (*c.message != '\0') {
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    EXPECT_EQ(run.err.find("no common column"), std::string::npos)
        << "a refused report is refused before the input is read: " << run.err;
    if (c.arguments.size() == 2 && !c.arguments[1].empty()) {
      const std::string report = readFile(dir.path() / c.arguments[1]);
      EXPECT_EQ(report.rfind(c.reportStarts, 0), 0u) << report.substr(0, 80);
    }
    EXPECT_EQ(jobFilesLeft(dir.path()), std::vector<std::string>{});
  }
}

TEST_F(ExplainCommand, NeverWritesOverItsInputOrThroughAReportThatIsNoFile) {
  writeFile(dir.path() / "in.html", kExample);
  ProcessResult run = explain(dir.path(), {"in.html", "in.html"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("are the same file; nothing was written\n"), std::string::npos)
      << run.err;
  EXPECT_EQ(readFile(dir.path() / "in.html"), kExample);

  // A link to the input under another name is the input too.
  fs::create_symlink("in.html", dir.path() / "link.html");
  run = explain(dir.path(), {"in.html", "link.html"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(readFile(dir.path() / "in.html"), kExample);

  // A directory in the report's place stays as it was.
  fs::create_directory(dir.path() / "dir.html");
  run = explain(dir.path(), {"in.html", "dir.html"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(fs::is_directory(dir.path() / "dir.html"));
  EXPECT_EQ(jobFilesLeft(dir.path()), std::vector<std::string>{});
}

// The display width of a terminal line: UTF-8 code points outside ANSI
// escape sequences.
std::size_t displayWidth(const std::string& line) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == 0x1b && i + 1 < line.size() && line[i + 1] == '[') {
      while (i < line.size() && !std::isalpha(static_cast<unsigned char>(line[i]))) ++i;
      continue;
    }
    if ((c & 0xc0) != 0x80) ++width;
  }
  return width;
}

TEST_F(ExplainCommand, TheTerminalViewFitsItsWidthAndColoursOnlyATerminal) {
  writeFile(dir.path() / "in.txt", kExample);
  for (const char* width : {"80", "160"}) {
    SCOPED_TRACE(width);
    EnvironmentSetting columns("COLUMNS", width);
    EnvironmentSetting locale("LC_ALL", "C.UTF-8");
    for (const bool ascii : {false, true}) {
      for (const char* noColour : {static_cast<const char*>(nullptr), "1"}) {
        EnvironmentSetting colour("NO_COLOR", noColour);
        std::vector<std::string> arguments = {"in.txt"};
        if (ascii) arguments.insert(arguments.begin(), "--ascii");
        const ProcessResult run = explain(dir.path(), arguments, Stdout::kTerminal);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("Emp"), std::string::npos);
        EXPECT_EQ(run.out.find("\x1b[") != std::string::npos, noColour == nullptr)
            << "colour on a terminal unless NO_COLOR is set";
        std::size_t start = 0;
        while (start < run.out.size()) {
          std::size_t end = run.out.find('\n', start);
          if (end == std::string::npos) end = run.out.size();
          std::string line = run.out.substr(start, end - start);
          if (!line.empty() && line.back() == '\r') line.pop_back();  // the terminal's
          EXPECT_LE(displayWidth(line), std::stoul(width)) << line;
          if (ascii) {
            for (unsigned char c : line) EXPECT_LT(c, 0x80) << line;
          }
          start = end + 1;
        }
      }
    }
  }
  // Into a pipe: no colour, whatever NO_COLOR says.
  EnvironmentSetting colour("NO_COLOR", nullptr);
  const ProcessResult piped = explain(dir.path(), {"in.txt"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out.find("\x1b["), std::string::npos);
  EXPECT_NE(piped.out.find("Emp"), std::string::npos);
}

TEST_F(ExplainCommand, ASignalWhileTheInputComesKeepsTheEarlierReport) {
  // The input is a FIFO that the test feeds: the job is surely reading it
  // when the signal comes.
  ASSERT_EQ(::mkfifo((dir.path() / "in.txt").c_str(), 0600), 0);
  writeFile(dir.path() / "steps.html", "earlier\n");
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signalNumber);
    const Child child = startProcess({ZUNDERVIK_EXPLAIN_BINARY, "in.txt", "steps.html"},
                                     dir.path(), Stdout::kPipe);
    const int fifo = ::open((dir.path() / "in.txt").c_str(), O_WRONLY);
    ASSERT_GE(fifo, 0);
    const std::string start = "join(A, B)\nA(x int)\n1\n2\n";
    ASSERT_EQ(::write(fifo, start.data(), start.size()),
              static_cast<ssize_t>(start.size()));
    ASSERT_TRUE(waitFor([&] { return bytesRead(child.pid) >= start.size(); }));
    ::kill(child.pid, signalNumber);
    const ProcessResult run = finishProcess(child);
    ::close(fifo);
    EXPECT_EQ(run.status, 128 + signalNumber) << run.err;
    EXPECT_EQ(readFile(dir.path() / "steps.html"), "earlier\n");
    EXPECT_EQ(jobFilesLeft(dir.path()), std::vector<std::string>{});
  }
}

// The view goes to standard output at the end of the job: a pipe nobody
// reads (`| less` with a full screen) or a terminal nobody reads (Ctrl-S)
// holds it in write(2). A signal then stops it as it stops the job: the
// status says the signal, and nothing of the job is left.
TEST_F(ExplainCommand, ASignalWhileTheViewWaitsForItsReaderStopsIt) {
  std::string input = "join(A, B)\nA(k int, a char)\n";
  for (int i = 0; i < 3000; ++i)
    input += std::to_string(i) + ",'a" + std::to_string(i) + "'\n";
  input += "B(k int, b char)\n";
  for (int i = 0; i < 3000; ++i)
    input += std::to_string(i) + ",'b" + std::to_string(i) + "'\n";
  writeFile(dir.path() / "in.txt", input);
  ScratchDir logs;
  for (const bool terminal : {false, true}) {
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(terminal ? "a terminal nobody reads" : "a pipe nobody reads");
      SCOPED_TRACE(signalNumber);
      int readEnd = -1, writeEnd = -1;
      if (terminal) {
        struct termios raw;
        ::cfmakeraw(&raw);
        ASSERT_EQ(::openpty(&readEnd, &writeEnd, nullptr, &raw, nullptr), 0);
        ::fcntl(readEnd, F_SETFD, FD_CLOEXEC);
        ::fcntl(writeEnd, F_SETFD, FD_CLOEXEC);
      } else {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        readEnd = ends[0];
        writeEnd = ends[1];
      }
      const std::string errPath = (logs.path() / "err").string();
      const pid_t pid =
          spawnPrepared({ZUNDERVIK_EXPLAIN_BINARY, "in.txt"}, dir.path(), [&] {
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(err, STDERR_FILENO);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(writeEnd, STDOUT_FILENO);
          });
      // Until the view fills the pipe and the job waits on its reader (a
      // terminal shows no room of its own).
      bool ended = false;
      EXPECT_TRUE(waitUntilItWaitsOnItsReader(pid, terminal ? -1 : writeEnd, &ended))
          << "the job never waited on its reader";
      ASSERT_EQ(::kill(pid, signalNumber), 0);
      bool hung = false;
      const int status = waitWithin(pid, std::chrono::seconds(30), &hung);
      ::close(readEnd);
      ::close(writeEnd);
      const std::string err = readFile(errPath);
      EXPECT_FALSE(hung) << "the job did not stop; it was killed";
      EXPECT_EQ(status, 128 + signalNumber) << err;
      EXPECT_NE(err.find("interrupted by signal " + std::to_string(signalNumber)),
                std::string::npos)
          << err;
      EXPECT_EQ(jobFilesLeft(dir.path()), std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(dir.path() / "tmp_tovrenk_(lock)"));
    }
  }
}

// Past the memory budget the right rows are joined in partitions, and the
// view says that this is why it lost the lineage and the right rows
// without a partner.
TEST_F(ExplainCommand, AJoinInPartitionsSaysWhyTheLineageIsNotKept) {
  writeFile(dir.path() / "in.txt", kExample);
  MemorySetting budget("1");
  const ProcessResult run = explain(dir.path(), {"in.txt", "steps.md"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string report = readFile(dir.path() / "steps.md");
  EXPECT_NE(report.find("were not kept: a right input was larger than the memory budget"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("an intermediate result"), std::string::npos) << report;
}

TEST_F(ExplainCommand, HostileNamesAndValuesStayText) {
  writeFile(dir.path() / "in.txt",
            "join(<script>, T|U)\n"
            "<script>(k int, `v` char)\n"
            "1,'</td><img src=x onerror=alert(1)>'\n"
            "2,'\x1b[31mred\xff'\n"
            "T|U(k int, w char)\n"
            "1,'a|b'\n");
  ProcessResult run = explain(dir.path(), {"in.txt", "steps.html"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string page = readFile(dir.path() / "steps.html");
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find('\x1b'), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos);

  run = explain(dir.path(), {"in.txt"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos)
      << "the input's ESC reached the view";
  EXPECT_NE(run.out.find("\\x1B"), std::string::npos);
}

}  // namespace
}  // namespace zundervik::testing
