// End-to-end cases: each folder under tests/cases is one run of the real
// binary in a fresh directory.
//
//   args            the arguments, one per line (absent: in.txt and out.txt)
//   work/           the working directory's files before the run
//   setup           things git cannot hold, made in the working directory
//                   before the run, one a line: "hardlink <file> <name>"
//                   or "fifo <name>" or "symlink <target> <name>"; they must
//                   be there unchanged after it
//   expected/stdout the exact console trace
//   expected/status the exit status
//   expected/stderr the exact standard error (optional)
//   expected/files/ files that must exist afterwards, byte for byte
//   expected/removed work files that must be gone afterwards, one a line
//
// Afterwards the directory must hold exactly the work files and the
// expected files: no temp or work file, nothing else. Every case runs with
// standard output on a pipe, on a terminal and to a file, and once more at a
// memory budget of one byte (ZUNDERVIK_MEMORY=1); all must match.
// ZUNDERVIK_WRAPPER (e.g. "valgrind -q --error-exitcode=99") runs the
// binary under another program.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using zundervik::testing::MemorySetting;
using zundervik::testing::ProcessResult;
using zundervik::testing::readFile;
using zundervik::testing::runProcess;
using zundervik::testing::ScratchDir;
using zundervik::testing::Stdout;

std::vector<std::string> caseNames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(ZUNDERVIK_CASES_DIR)) {
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> splitWords(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::vector<std::string> commandLine(const fs::path& caseDir) {
  std::vector<std::string> argv;
  if (const char* wrapper = std::getenv("ZUNDERVIK_WRAPPER")) argv = splitWords(wrapper);
  argv.push_back(ZUNDERVIK_BINARY);
  if (!fs::exists(caseDir / "args")) {
    argv.push_back("in.txt");
    argv.push_back("out.txt");
    return argv;
  }
  std::istringstream lines(readFile(caseDir / "args"));
  for (std::string line; std::getline(lines, line);) argv.push_back(line);
  return argv;
}

std::set<std::string> relativeFiles(const fs::path& root) {
  std::vector<std::string> names = zundervik::testing::filesUnder(root);
  return {names.begin(), names.end()};
}

// What a setup line made, to be checked after the run.
struct MadeBySetup {
  enum class Kind { kHardLink, kFifo, kSymlink };
  std::string name;
  Kind kind;
  std::string target;  // of a symbolic link
};

std::vector<MadeBySetup> applySetup(const fs::path& caseDir, const fs::path& dir) {
  std::vector<MadeBySetup> made;
  if (!fs::exists(caseDir / "setup")) return made;
  std::istringstream lines(readFile(caseDir / "setup"));
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string> words = splitWords(line);
    if (words.size() == 3 && words[0] == "hardlink") {
      fs::create_hard_link(dir / words[1], dir / words[2]);
      made.push_back({words[2], MadeBySetup::Kind::kHardLink, ""});
    } else if (words.size() == 2 && words[0] == "fifo") {
      EXPECT_EQ(::mkfifo((dir / words[1]).c_str(), 0644), 0) << words[1];
      made.push_back({words[1], MadeBySetup::Kind::kFifo, ""});
    } else if (words.size() == 3 && words[0] == "symlink") {
      fs::create_symlink(words[1], dir / words[2]);
      made.push_back({words[2], MadeBySetup::Kind::kSymlink, words[1]});
    } else {
      ADD_FAILURE() << "bad setup line: " << line;
    }
  }
  return made;
}

void expectSetupIntact(const std::vector<MadeBySetup>& made, const fs::path& dir) {
  for (const MadeBySetup& thing : made) {
    struct stat info;
    ASSERT_EQ(::lstat((dir / thing.name).c_str(), &info), 0) << thing.name << " is gone";
    switch (thing.kind) {
      case MadeBySetup::Kind::kFifo:
        EXPECT_TRUE(S_ISFIFO(info.st_mode)) << thing.name;
        break;
      case MadeBySetup::Kind::kHardLink:
        EXPECT_EQ(info.st_nlink, 2u) << thing.name << " lost its second link";
        break;
      case MadeBySetup::Kind::kSymlink:
        ASSERT_TRUE(S_ISLNK(info.st_mode)) << thing.name << " is no link any more";
        EXPECT_EQ(fs::read_symlink(dir / thing.name).string(), thing.target)
            << thing.name;
        break;
    }
  }
}

class Golden : public ::testing::TestWithParam<std::string> {};

TEST_P(Golden, Case) {
  const fs::path caseDir = fs::path(ZUNDERVIK_CASES_DIR) / GetParam();
  const fs::path expected = caseDir / "expected";
  const int expectedStatus = std::stoi(readFile(expected / "status"));

  struct Run {
    Stdout stdoutTo;
    const char* memory;  // ZUNDERVIK_MEMORY, or nullptr for the default
    const char* what;
  };
  const Run kRuns[] = {
      {Stdout::kPipe, nullptr, "stdout on a pipe"},
      {Stdout::kTerminal, nullptr, "stdout on a terminal"},
      {Stdout::kFile, nullptr, "stdout to a file"},
      {Stdout::kPipe, "1", "a memory budget of one byte"},
  };
  for (const auto& [stdoutTo, memory, where] : kRuns) {
    SCOPED_TRACE(where);
    ScratchDir dir;
    if (fs::exists(caseDir / "work")) {
      fs::copy(caseDir / "work", dir.path(),
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    const std::vector<MadeBySetup> made = applySetup(caseDir, dir.path());
    ProcessResult result;
    {
      MemorySetting budget(memory);
      result = runProcess(commandLine(caseDir), dir.path(), stdoutTo);
    }
    expectSetupIntact(made, dir.path());

    EXPECT_EQ(result.out, readFile(expected / "stdout"));
    EXPECT_EQ(result.status, expectedStatus) << result.err;
    if (fs::exists(expected / "stderr")) {
      EXPECT_EQ(result.err, readFile(expected / "stderr"));
    }
    for (const std::string& name : relativeFiles(expected / "files")) {
      EXPECT_EQ(readFile(dir.path() / name), readFile(expected / "files" / name))
          << "file " << name;
    }
    std::set<std::string> wanted = relativeFiles(caseDir / "work");
    if (fs::exists(expected / "removed")) {
      std::istringstream removed(readFile(expected / "removed"));
      for (std::string name; std::getline(removed, name);) wanted.erase(name);
    }
    for (const std::string& name : relativeFiles(expected / "files")) wanted.insert(name);
    for (const MadeBySetup& thing : made) wanted.insert(thing.name);
    EXPECT_EQ(relativeFiles(dir.path()), wanted)
        << "files in the working directory afterwards";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Golden, ::testing::ValuesIn(caseNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
