// Helpers shared by the tests: trace capture, scratch directories and
// running the real binary.
#ifndef ZUNDERVIK_TESTS_TEST_SUPPORT_H_
#define ZUNDERVIK_TESTS_TEST_SUPPORT_H_

#include <filesystem>
#include <string>
#include <vector>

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

// A fresh directory under the system's temp directory, removed with
// everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }
  // Every regular file and link in the directory tree, relative names,
  // sorted.
  std::vector<std::string> listing() const;

 private:
  std::filesystem::path path_;
};

// Makes the scratch directory the working directory while it lives.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& path);
  ~WorkingDirectory();

 private:
  std::filesystem::path previous_;
};

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

// Runs argv[0] with the given arguments in directory cwd, standard input
// from /dev/null. With a pty, standard output is a raw terminal.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::filesystem::path& cwd, bool stdoutIsPty);

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& contents);

}  // namespace zundervik::testing

#endif  // ZUNDERVIK_TESTS_TEST_SUPPORT_H_
