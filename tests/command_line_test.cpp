
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "fault_file_system.h"
#include "test_support.h"

namespace {

using zundervik::testing::FaultFileSystem;
using zundervik::testing::FileSystemInUse;
using zundervik::testing::MemorySetting;
using zundervik::testing::readFile;
using zundervik::testing::runInOutCommandLine;
using zundervik::testing::ScratchDir;
using zundervik::testing::TraceCapture;
using zundervik::testing::WorkingDirectory;
using zundervik::testing::writeFile;

struct CommandRun {
  int status;
  std::string trace;
  std::string standardError;
  std::vector<std::string> files;
};

CommandRun runWithBudget(const char* setting) {
  ScratchDir dir;
  WorkingDirectory here(dir.path());
  writeFile("in.txt", "join(A, B)\nA(x int)\n2\n1\nB(x int)\n1\n2\n");
  FaultFileSystem files;  // no faults: it keeps standard error
  CommandRun run;
  {
    MemorySetting budget(setting);
    TraceCapture trace;
    FileSystemInUse keepErrors(&files);
    run.status = runInOutCommandLine();
    run.trace = trace.take();
  }
  run.standardError = files.standardError();
  run.files = dir.listing();
  return run;
}

// A setting that is not a positive size, or one too large to hold, stops
// the command before it prints or touches anything, and says which it is.
TEST(CommandLine, MemorySettingsRefused) {
  const std::string notASize =
      " is not a memory size (a positive byte count, a number with K, M or G, or a "
      "percentage of memory such as 25%); nothing was done\n";
  const std::string tooLarge =
      " is too large for a memory size; nothing was done (give at most what the "
      "machine has, such as 50%)\n";
  const std::pair<const char*, const std::string&> kCases[] = {
      {"lots", notASize},
      {"0", notASize},
      {"-5M", notASize},
      {"12Q", notASize},
      {"5 M", notASize},
      {"101%", notASize},
      {"64Mi", notASize},
      {"99999999999G", tooLarge},
      {"99999999999999999999", tooLarge},
      {" 18446744073709551616b", tooLarge},
  };
  for (const auto& [setting, why] : kCases) {
    SCOPED_TRACE(setting);
    const CommandRun run = runWithBudget(setting);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.trace, "");
    EXPECT_EQ(run.standardError,
              "zundervik: error: ZUNDERVIK_MEMORY=" + std::string(setting) + why);
    EXPECT_EQ(run.files, std::vector<std::string>{"in.txt"});
  }
}

// Any positive setting gives the same job, down to one byte.
TEST(CommandLine, EveryBudgetGivesTheSameJob) {
  const CommandRun reference = runWithBudget("");
  ASSERT_EQ(reference.status, 0);
  for (const char* setting : {"1", "7", "1K", "64M", "1G", " 64m ", "5MiB", "25%"}) {
    SCOPED_TRACE(setting);
    const CommandRun run = runWithBudget(setting);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.trace, reference.trace);
    EXPECT_EQ(run.standardError, "");
    EXPECT_EQ(run.files, (std::vector<std::string>{"in.txt", "out.txt"}));
  }
}

}  // namespace
