// The settings a job reads before it starts: refused ones stop it before
// it prints or touches anything.
#include "command_line.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fault_file_system.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using zundervik::testing::FaultFileSystem;
using zundervik::testing::FileSystemInUse;
using zundervik::testing::JobRun;
using zundervik::testing::MemorySetting;
using zundervik::testing::runJobInProcess;
using zundervik::testing::ScratchDir;
using zundervik::testing::TraceCapture;
using zundervik::testing::WorkingDirectory;
using zundervik::testing::writeFile;

struct CommandRun {
  JobRun job;
  std::string standardError;
};

// The job of a small input under the settings given.
CommandRun runWithSettings(const char* memory, const char* spillDirectory = nullptr) {
  FaultFileSystem files;  // no faults: it keeps standard error
  CommandRun run;
  run.job = runJobInProcess({.input = "join(A, B)\nA(x int)\n2\n1\nB(x int)\n1\n2\n",
                             .memory = memory,
                             .spillDirectory = spillDirectory,
                             .files = &files});
  run.standardError = files.standardError();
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
    const CommandRun run = runWithSettings(setting);
    EXPECT_EQ(run.job.status, 1);
    EXPECT_EQ(run.job.trace, "");
    EXPECT_EQ(run.standardError,
              "zundervik: error: ZUNDERVIK_MEMORY=" + std::string(setting) + why);
    EXPECT_EQ(run.job.files, std::vector<std::string>{"in.txt"});
  }
}

// Any positive setting gives the same job, down to one byte.
TEST(CommandLine, EveryBudgetGivesTheSameJob) {
  const CommandRun reference = runWithSettings("");
  ASSERT_EQ(reference.job.status, 0);
  for (const char* setting : {"1", "7", "1K", "64M", "1G", " 64m ", "5MiB", "25%"}) {
    SCOPED_TRACE(setting);
    const CommandRun run = runWithSettings(setting);
    EXPECT_EQ(run.job.status, 0);
    EXPECT_EQ(run.job.trace, reference.job.trace);
    EXPECT_EQ(run.standardError, "");
    EXPECT_EQ(run.job.files, (std::vector<std::string>{"in.txt", "out.txt"}));
  }
}

// A directory for spill files that is not there, not a directory, or not
// writable stops the command before it prints or touches anything; a
// blank one is no setting.
TEST(CommandLine, SpillDirectoriesRefused) {
  ScratchDir place;
  writeFile(place.path() / "file", "");
  fs::create_directory(place.path() / "read-only");
  fs::permissions(place.path() / "read-only",
                  fs::perms::owner_read | fs::perms::owner_exec);
  const std::string nothingDone =
      "; nothing was done (name a directory this user can write, or unset it to keep "
      "work files in the working directory)\n";
  struct Case {
    std::string setting, why;
  };
  std::vector<Case> cases = {
      {(place.path() / "missing").string(), "No such file or directory"},
      {(place.path() / "file").string(), "not a directory"},
      {(place.path() / "file" / "below").string(), "Not a directory"},
  };
  if (::geteuid() != 0) {
    cases.push_back(
        {(place.path() / "read-only").string(), "this user cannot make files in it"});
  } else {
    // access(2) lets root write anywhere; the job's directory is really made.
    cases.push_back(
        {"/proc", "cannot make a directory in it: No such file or directory"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    const CommandRun run = runWithSettings(nullptr, c.setting.c_str());
    EXPECT_EQ(run.job.status, 1);
    EXPECT_EQ(run.job.trace, "");
    EXPECT_EQ(run.standardError, "zundervik: error: ZUNDERVIK_TMPDIR=" + c.setting +
                                     ": " + c.why + nothingDone);
    EXPECT_EQ(run.job.files, std::vector<std::string>{"in.txt"});
  }
  const CommandRun blank = runWithSettings("1", " ");
  EXPECT_EQ(blank.job.status, 0);
  EXPECT_EQ(blank.standardError, "");
}

// The command with these arguments, in a scratch directory that holds the
// bundled example, under ZUNDERVIK_MEMORY=lots: a job is refused at once,
// before it prints or touches anything.
struct ArgumentsRun {
  int status = -1;
  std::string trace;
  std::string standardError;
  std::vector<std::string> files;
};

ArgumentsRun runWithRefusedSetting(std::vector<std::string> arguments) {
  ScratchDir dir;
  WorkingDirectory here(dir.path());
  writeFile(dir.path() / "testadatok" / "testinput.txt", "join(A)\nA(x int)\n1\n");
  std::vector<char*> argv;
  std::string program = "zundervik";
  argv.push_back(program.data());
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  ArgumentsRun run;
  {
    MemorySetting refused("lots");
    FaultFileSystem files;  // no faults: it keeps standard error
    FileSystemInUse use(&files);
    TraceCapture trace;
    run.status = runCommandLine(static_cast<int>(argv.size()) - 1, argv.data());
    run.trace = trace.take();
    run.standardError = files.standardError();
  }
  run.files = dir.listing();
  return run;
}

// --help, -h and --version alone answer on standard output with exit status
// 0 before any setting is read or file touched; any other argument, or one
// of them beside another, asks for a job, which the refused setting stops.
TEST(CommandLine, HelpAndVersionAnswerWithoutAJob) {
  const std::string usage = "usage: zundervik INPUT OUTPUT\n";
  const std::string version = "zundervik " ZUNDERVIK_VERSION "\n";
  const std::pair<std::vector<std::string>, const std::string&> kAnswers[] = {
      {{"--help"}, usage},
      {{"-h"}, usage},
      {{"--version"}, version},
  };
  const std::vector<std::string> onlyTheExample = {"testadatok/testinput.txt"};
  for (const auto& [arguments, answerBegins] : kAnswers) {
    SCOPED_TRACE(arguments[0]);
    const ArgumentsRun run = runWithRefusedSetting(arguments);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.trace.substr(0, answerBegins.size()), answerBegins);
    EXPECT_TRUE(run.trace.ends_with('\n'));
    EXPECT_EQ(run.standardError, "");
    EXPECT_EQ(run.files, onlyTheExample);
  }
  const std::vector<std::string> kJobs[] = {
      {"--HELP"},
      {"help"},
      {"-help"},
      {"--version=1"},
      {""},
      {"--help", "out.txt"},
      {"in.txt", "--version"},
      {"--help", "in.txt", "out.txt"},
  };
  for (const std::vector<std::string>& arguments : kJobs) {
    SCOPED_TRACE(arguments[0] + " and " + std::to_string(arguments.size() - 1) + " more");
    const ArgumentsRun run = runWithRefusedSetting(arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.trace, "");
    EXPECT_EQ(
        run.standardError.rfind("zundervik: error: ZUNDERVIK_MEMORY=lots is not", 0), 0u)
        << run.standardError;
    EXPECT_EQ(run.files, onlyTheExample);
  }
}

}  // namespace
