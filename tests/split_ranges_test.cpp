// The split in ranges on many threads against the split line by line on
// one: whatever the threads and however small the ranges (cut at every
// place of a line), the copy of the input, each temp table file and what
// the split record says of it, the trace, standard error and the exit
// status are those of one thread, byte for byte.
#include "split_ranges.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "feladat.h"
#include "interrupt.h"
#include "job_stage.h"
#include "posix_file.h"
#include "test_support.h"

namespace {

using zundervik::Feladat;
using zundervik::JobStage;
using zundervik::SplitWorkers;
using zundervik::TableRecord;
using zundervik::testing::readFile;
using zundervik::testing::ScratchDir;
using zundervik::testing::TraceCapture;
using zundervik::testing::WorkingDirectory;
using zundervik::testing::writeFile;

// The split's workers of the jobs started in this process while it lives.
class SplitSetting {
 public:
  explicit SplitSetting(const SplitWorkers& workers)
      : previous_(zundervik::defaultSplitWorkers()) {
    zundervik::defaultSplitWorkers() = workers;
  }
  ~SplitSetting() { zundervik::defaultSplitWorkers() = previous_; }
  SplitSetting(const SplitSetting&) = delete;
  SplitSetting& operator=(const SplitSetting&) = delete;

 private:
  SplitWorkers previous_;
};

// Standard error, into a file while it lives.
class StandardErrorCapture {
 public:
  StandardErrorCapture() : saved_(::dup(STDERR_FILENO)) {
    const int file = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
  }
  ~StandardErrorCapture() { restore(); }
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;
  std::string take() {
    restore();
    return readFile("stderr.txt");
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int saved_;
};

std::string recordOf(const TableRecord* table) {
  if (table == nullptr) return "no record\n";
  std::string text = "header line " + std::to_string(table->headerLine) + ", " +
                     std::to_string(table->rows) + " rows, unfit " +
                     std::to_string(table->firstUnfitLine) + ", NUL " +
                     std::to_string(table->firstNulLine) + ", lines";
  for (const auto& [row, line] : table->lineRuns)
    text += " " + std::to_string(row) + "@" + std::to_string(line);
  return text + "\n";
}

// Keeps each temp table file and its record, as the split left them, then
// joins as zundervik does.
class SplitCapture : public JobStage {
 public:
  Outcomes outcomes() const override {
    return {"job stopped", "temp and work files removed", "no join"};
  }
  bool keepsCopyWithoutJoinLine() const override { return true; }
  void run(Feladat& job) override {
    std::set<std::string> seen;
    for (const std::string& file : job.temporaryFiles()) {
      if (!seen.insert(file).second) continue;
      tables += file + ": " + recordOf(job.split().find(file)) + readFile(file);
    }
    job.joinAndWriteResult();
  }
  std::string tables;
};

struct SplitRun {
  int status = -1;
  std::string output, trace, errors, tables;
};

// One job on `input` in a scratch directory (fed through a FIFO when
// `throughFifo`), its lines of rows noted.
SplitRun runSplit(const SplitWorkers& workers, const std::string& input,
                  bool throughFifo = false) {
  ScratchDir dir;
  WorkingDirectory here(dir.path());
  std::thread feeder;
  if (throughFifo) {
    EXPECT_EQ(::mkfifo("in.txt", 0600), 0);
    feeder = std::thread([&] {
      const int fd = ::open("in.txt", O_WRONLY | O_CLOEXEC);
      // Small writes with pauses: the job reads what has come, and waits.
      for (std::size_t at = 0; at < input.size(); at += 3000) {
        const std::string_view piece = std::string_view(input).substr(at, 3000);
        EXPECT_EQ(::write(fd, piece.data(), piece.size()),
                  static_cast<ssize_t>(piece.size()));
        if (at % 30000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::close(fd);
    });
  } else {
    writeFile("in.txt", input);
  }
  SplitSetting setting(workers);
  SplitRun run;
  {
    StandardErrorCapture errors;
    TraceCapture trace;
    SplitCapture stage;
    {
      Feladat job;
      job.noteLinesOfRows();
      job.run("in.txt", "out.txt", stage);
      run.status = job.finish();
    }
    run.trace = trace.take();
    run.errors = errors.take();
    run.tables = stage.tables;
  }
  if (feeder.joinable()) feeder.join();
  zundervik::forgetSignal();
  run.output = readFile("out.txt");
  return run;
}

SplitWorkers oneThread() {
  SplitWorkers workers;
  workers.threads = 1;
  return workers;
}

SplitWorkers inRanges(unsigned threads, std::size_t rangeBytes, std::size_t inFlight) {
  SplitWorkers workers;
  workers.threads = threads;
  workers.fromBytes = 0;
  workers.rangeBytes = rangeBytes;
  workers.rangesInFlight = inFlight;
  return workers;
}

// Where two texts part, shortly: a diff of megabytes would bury it.
std::string firstDifference(const std::string& a, const std::string& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  auto around = [&](const std::string& text) {
    const std::size_t from = at < 80 ? 0 : at - 80;
    return "\"" + text.substr(from, 160) + "\"";
  };
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ", first difference at byte " + std::to_string(at) + ":\n" + around(a) + "\n" +
         around(b);
}

void expectSameSplit(const std::string& input, const SplitWorkers& workers,
                     const std::string& name, bool throughFifo = false) {
  const SplitRun one = runSplit(oneThread(), input);
  const SplitRun many = runSplit(workers, input, throughFifo);
  const std::string where = name + " on " + std::to_string(workers.threads) +
                            " threads, ranges of " + std::to_string(workers.rangeBytes) +
                            " bytes";
  EXPECT_EQ(many.status, one.status) << where;
  EXPECT_TRUE(many.output == one.output)
      << "output of " << where << ": " << firstDifference(many.output, one.output);
  EXPECT_TRUE(many.tables == one.tables)
      << "tables of " << where << ": " << firstDifference(many.tables, one.tables);
  EXPECT_TRUE(many.trace == one.trace)
      << "trace of " << where << ": " << firstDifference(many.trace, one.trace);
  EXPECT_TRUE(many.errors == one.errors)
      << "errors of " << where << ": " << firstDifference(many.errors, one.errors);
}

// A random input: headers of tables on and off the join line (one twice,
// one that no table section has, one whose name is too long for a file
// name), rows of the right and wrong width and form, rows before the first
// header, blank lines, lines of blanks, carriage returns before line feeds
// and inside lines, tabs, NUL bytes, long lines; with or without a last
// line feed.
std::string randomInput(std::mt19937& random) {
  auto pick = [&](int n) {
    return static_cast<int>(random() % static_cast<unsigned>(n));
  };
  std::string text = "join(A, B, C)\n";
  const std::vector<std::string> headers = {"A(x int, y char)",
                                            "B(y char, z int)",
                                            "  C(z int)  ",
                                            "D(q int)",
                                            "B(y char, z int, w int)",
                                            "C(z int",
                                            std::string(300, 'T') + "(t int)",
                                            "A(x int, y char) ",
                                            "\tA(x int)"};
  const int lines = 1 + pick(300);
  for (int i = 0; i < lines; ++i) {
    const int kind = pick(100);
    std::string line;
    if (kind < 6) {
      line = headers[static_cast<std::size_t>(pick(static_cast<int>(headers.size())))];
    } else if (kind < 10) {
      line = std::string(static_cast<std::size_t>(pick(4)), ' ');
    } else if (kind < 12) {
      line = std::string(static_cast<std::size_t>(200 + pick(3000)), '7');
    } else if (kind < 14) {
      line = "1,'a\t',2";
    } else if (kind < 16) {
      line = std::string("4,'n") + '\0' + "l'";
    } else if (kind < 18) {
      line = "x,1";  // a value that begins with a letter: a header
    } else {
      const int values = 1 + pick(4);
      for (int v = 0; v < values; ++v) {
        if (v > 0) line += ',';
        switch (pick(5)) {
          case 0:
            line += "'" + std::to_string(pick(50)) + "'";
            break;
          case 1:
            line += "q" + std::to_string(pick(9));
            break;
          case 2:
            line += "";
            break;
          default:
            line += std::to_string(pick(1000));
            break;
        }
      }
      if (pick(10) == 0) line = "  " + line + " ";
    }
    if (pick(12) == 0) line += '\r';
    if (pick(40) == 0) line.insert(line.size() / 2, "\r");
    text += line;
    if (i + 1 < lines || pick(3) != 0) text += '\n';
  }
  return text;
}

// The inputs the line-by-line split holds exact, each a case of its own.
struct FixedCase {
  const char* name;
  std::string input;
};

std::vector<FixedCase> fixedCases() {
  std::string many = "join(A, B)\nA(x int, y char)\n";
  for (int i = 0; i < 20000; ++i)
    many += std::to_string(i % 97) + ",'v" + std::to_string(i) + "'\n";
  many += "B(x int, z int)\n";
  for (int i = 0; i < 20000; ++i)
    many += std::to_string(i) + "," + std::to_string(i % 89) + "\n";
  std::string crlf;
  for (char c : many) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return {
      {"many rows", many},
      {"CRLF", crlf},
      {"no last line feed", "join(A)\nA(x int)\n1\n2\n3"},
      {"last line a header", "join(A)\nA(x int)\n1\nB(y int)"},
      {"last line a carriage return", "join(A)\nA(x int)\n1\n\r"},
      {"one line of 10 MB",
       "join(A)\nA(x char)\n'" + std::string(10 << 20, 'w') + "'\n2\n"},
      {"NUL bytes", std::string("join(A)\nA(x int, y char)\n1,'a") + '\0' + "'\n" + '\0' +
                        "2,'b'\n3,'c'\n"},
      {"a header in rows", "join(A, B)\nA(x int)\n1\n2\nB(x int)\n3\n4\nA(x int)\n5\n"},
      {"rows before any header", "join(A)\n1\n2\n'x'\n3\n4\n5\n6\n7\n8\nA(x int)\n9\n"},
      {"tables not on the join line",
       "join(A)\nQ(x int)\n1\nA(x int)\n2\nR(y int)\n3,4\n" + std::string(300, 'L') +
           "(z int)\n5\n"},
      {"no join line", "select(A)\nA(x int)\n1\n"},
      {"only a join line", "join(A)"},
      {"a line of only a tab", "join(A, B)\nA(x int)\n1\n\t\n2\n3\nB(x int)\n1\n"},
      {"values of the wrong form",
       "join(A)\nA(x int, y char, z "
       "int)\n1,'a',2\nx,'a',2\n1,b,2\n1,'a',z\n1,2\n1,2,3,4\n"},
  };
}

TEST(SplitRanges, FixedInputsAsOnOneThread) {
  const std::vector<FixedCase> cases = fixedCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const FixedCase& c = cases[i];
    // Standard error is seen (the comparisons below would pass for want of
    // any message): all but the first three cases warn.
    EXPECT_EQ(runSplit(oneThread(), c.input).errors.empty(), i < 3) << c.name;
    for (const SplitWorkers& workers : {inRanges(2, 1, 2), inRanges(3, 7, 3),
                                        inRanges(8, 4096, 16), inRanges(3, 1 << 20, 0)}) {
      expectSameSplit(c.input, workers, c.name);
    }
  }
}

TEST(SplitRanges, GeneratedInputsAsOnOneThread) {
  std::mt19937 random(20270101);
  for (int round = 0; round < 40; ++round) {
    const std::string input = randomInput(random);
    const unsigned threads[] = {1, 2, 3, 8};
    const std::size_t bytes[] = {1, 5, 64, 1000};
    const SplitWorkers workers = inRanges(threads[round % 4], bytes[(round / 4) % 4],
                                          static_cast<std::size_t>(round % 5));
    expectSameSplit(input, workers, "generated input " + std::to_string(round));
  }
}

// From a FIFO, neither sized nor to be mapped: read in blocks as they come.
TEST(SplitRanges, FifoInputAsOnOneThread) {
  const FixedCase c = fixedCases().front();
  expectSameSplit(c.input, inRanges(4, 4096, 0), c.name, /*throughFifo=*/true);
}

// The ranges themselves: cut after line feeds wherever the blocks end,
// chained line numbers, the copy's bytes without the carriage returns
// before line feeds, each header where it is and the rows between.
TEST(SplitRanges, RangesCutAtLineEndsAndChained) {
  ScratchDir dir;
  WorkingDirectory here(dir.path());
  const std::string rest = "1,2\r\n  3,4 \n\nA(x int)\n5\r\nB(y int)\n6\n7\n8";
  writeFile("in.txt", "join(A, B)\n" + rest);
  zundervik::LineReader input;
  ASSERT_TRUE(input.open("in.txt"));
  std::string_view first;
  ASSERT_TRUE(input.readLine(&first));
  auto shapeOf = [](std::string_view header) {
    zundervik::SectionShape shape;
    shape.rows = zundervik::SectionShape::Rows::kKept;
    shape.columnCount = header.front() == 'A' ? 1 : 2;
    return shape;
  };
  std::string copy, rows, headers, lastHeader;
  long nextLine = 2, ranges = 0, before = 0;
  const std::string last = zundervik::splitInRanges(
      input, inRanges(3, 4, 2), 2, false, shapeOf,
      [&](const zundervik::ParsedRange& range) {
        EXPECT_EQ(range.firstLine, nextLine);
        nextLine += range.lines;
        ++ranges;
        copy += range.copy;
        ASSERT_EQ(range.runs.size(), range.headers.size() + 1);
        for (std::size_t i = 0; i < range.runs.size(); ++i) {
          const zundervik::RowRun& run = range.runs[i];
          if (i > 0) {
            headers += std::to_string(range.headers[i - 1].line) + ":" +
                       range.headers[i - 1].text + " ";
            lastHeader = range.headers[i - 1].text;
          }
          // Each run has the shape of the last header before it, in this
          // range or an earlier one.
          if (lastHeader.empty()) {
            EXPECT_EQ(run.shape->rows, zundervik::SectionShape::Rows::kBeforeHeader);
          } else {
            EXPECT_EQ(run.shape->columnCount, lastHeader.front() == 'A' ? 1 : 2);
          }
          before += run.rowsBeforeHeader;
          for (const zundervik::RowPiece& piece : run.pieces)
            rows += range.bytesOf(piece);
        }
      });
  EXPECT_EQ(last, "8");
  EXPECT_EQ(copy, "1,2\n  3,4 \n\nA(x int)\n5\nB(y int)\n6\n7\n");
  EXPECT_EQ(rows, "5\n6\n7\n");
  EXPECT_EQ(headers, "5:A(x int) 7:B(y int) ");
  EXPECT_EQ(before, 2);
  EXPECT_EQ(nextLine, 10);
  EXPECT_GE(ranges, 5);  // blocks of 4 bytes: a range a line at least
}

// A line as long as a line may be stops the split once the lines before it
// are taken, naming its line as line by line does; one a byte shorter is
// split. (The limit is a quarter of the memory; here it is set small.)
TEST(SplitRanges, LineAsLongAsTheLimitStopsAfterTheLinesBefore) {
  constexpr std::size_t kLimit = 100;
  struct Case {
    std::size_t at;      // the long line's place among 30 short lines
    std::size_t length;  // its bytes, a carriage return included
    bool lastLine;       // it ends the input, without a line feed
    bool fails;
  };
  const Case cases[] = {
      {0, 99, false, false},  {0, 100, false, true},  {12, 100, false, true},
      {29, 99, false, false}, {29, 250, false, true}, {30, 100, true, true},
      {30, 99, true, false},  {5, 99, false, false},  {5, 101, false, true},
  };
  for (const Case& c : cases) {
    for (const std::size_t rangeBytes : {1, 7, 64, 4096}) {
      ScratchDir dir;
      WorkingDirectory here(dir.path());
      std::string text = "join(A)\n";
      for (std::size_t i = 0; i <= 30; ++i) {
        if (i == c.at) {
          text += std::string(c.length - 1, '4') + "\r";
          if (!c.lastLine) text += "\n";
        }
        if (i < 30) text += std::to_string(i) + "\n";
      }
      writeFile("in.txt", text);
      zundervik::LineReader input;
      ASSERT_TRUE(input.open("in.txt"));
      std::string_view first;
      ASSERT_TRUE(input.readLine(&first));
      SplitWorkers workers = inRanges(3, rangeBytes, 0);
      workers.longestLine = kLimit;
      long lines = 0;
      std::string error;
      try {
        zundervik::splitInRanges(
            input, workers, 2, false,
            [](std::string_view) { return zundervik::SectionShape{}; },
            [&](const zundervik::ParsedRange& range) { lines += range.lines; });
      } catch (const zundervik::JobError& e) {
        error = e.message;
      }
      const std::string what = "long line at " + std::to_string(c.at) + " of " +
                               std::to_string(c.length) + " bytes, ranges of " +
                               std::to_string(rangeBytes);
      const long longLine = 2 + static_cast<long>(c.at);
      if (c.fails) {
        EXPECT_EQ(
            error.rfind("in.txt:" + std::to_string(longLine) + ": line longer than ", 0),
            0u)
            << what << ": " << error;
        EXPECT_EQ(lines, longLine - 2) << what;
      } else {
        EXPECT_EQ(error, "") << what;
        EXPECT_EQ(lines, c.lastLine ? 30 : 31) << what;
      }
    }
  }
}

// A signal that a worker sees (here in the shape of a header it scans)
// stops every thread, and is thrown on the caller.
TEST(SplitRanges, SignalOnAWorkerStopsTheSplit) {
  ScratchDir dir;
  WorkingDirectory here(dir.path());
  std::string text = "join(A)\nA(x int)\n";
  for (int i = 0; i < 50000; ++i) text += std::to_string(i) + "\n";
  text += "S(x int)\n";
  for (int i = 0; i < 50000; ++i) text += std::to_string(i) + "\n";
  writeFile("in.txt", text);
  zundervik::LineReader input;
  ASSERT_TRUE(input.open("in.txt"));
  std::string_view first;
  ASSERT_TRUE(input.readLine(&first));
  auto shapeOf = [](std::string_view header) {
    if (header.front() == 'S') zundervik::pendingSignal = SIGINT;
    zundervik::SectionShape shape;
    shape.rows = zundervik::SectionShape::Rows::kKept;
    return shape;
  };
  long taken = 0;
  bool interrupted = false;
  try {
    zundervik::splitInRanges(input, inRanges(4, 4096, 0), 2, false, shapeOf,
                             [&](const zundervik::ParsedRange&) { ++taken; });
  } catch (const zundervik::Interrupted& signal) {
    interrupted = signal.signalNumber == SIGINT;
  }
  zundervik::pendingSignal = 0;
  EXPECT_TRUE(interrupted);
  EXPECT_GT(taken, 0);
}

// The input's reads, and a signal once a quarter of it was read.
class SignalAfterBytes : public zundervik::FileSystem {
 public:
  explicit SignalAfterBytes(std::size_t bytes) : bytes_(bytes) {}
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    const ssize_t n = zundervik::FileSystem::read(fd, buffer, size);
    if (n > 0 && (read_ += static_cast<std::size_t>(n)) >= bytes_)
      zundervik::pendingSignal = SIGINT;
    return n;
  }

 private:
  std::size_t bytes_;
  std::size_t read_ = 0;
};

// A job whose split in ranges a signal stops removes its files as ever.
TEST(SplitRanges, SignalDuringTheSplitRemovesTheFiles) {
  std::string text = "join(A, B)\nA(x int)\n";
  for (int i = 0; i < 300000; ++i) text += std::to_string(i) + "\n";
  text += "B(x int)\n";
  for (int i = 0; i < 300000; ++i) text += std::to_string(i) + "\n";
  SplitSetting setting(inRanges(4, 4096, 0));
  SignalAfterBytes files(text.size() / 4);
  const zundervik::testing::JobRun run =
      zundervik::testing::runJobInProcess({.input = text, .files = &files});
  EXPECT_EQ(run.status, 128 + SIGINT);
  EXPECT_TRUE(run.left.empty());
  EXPECT_EQ(run.files, std::vector<std::string>{"in.txt"});
}

}  // namespace
