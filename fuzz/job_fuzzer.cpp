// Coverage-guided fuzzing of whole jobs: every input is a whole input file,
// run in a scratch directory. Checks, besides crashes and hangs:
//  - no job ends with an internal error (a std::logic_error caught by the
//    driver is a crash here, not a message);
//  - no temp or work file is left;
//  - the output starts with the exact copy of the input's lines;
//  - a finished job's result section is sorted and distinct, and when every
//    data row has as many values as its table's columns, every result row
//    has as many fields as the result header has columns;
//  - zundervik-explain's job on the same input ends as the job did, leaves
//    nothing but its page, counts the rows of the result section and lists
//    them in its order, and its page holds no script.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "explain_html.h"
#include "explain_report.h"
#include "feladat.h"
#include "job_explain.h"
#include "trace.h"

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "invariant broken: %s\n", why.c_str());
  std::abort();
}

std::vector<std::string> directoryEntries() {
  std::vector<std::string> names;
  DIR* dir = ::opendir(".");
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

std::string readWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, newline - start));
    start = newline + 1;
  }
}

// The output's first phase: every line as read (a CR before LF dropped),
// each followed by a newline; the read at the very end counts as a line.
std::string expectedCopy(std::string_view input) {
  std::vector<std::string> lines = splitLines(input);
  std::string copy;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    bool endedByNewline = i + 1 < lines.size();
    if (endedByNewline && !line.empty() && line.back() == '\r') line.pop_back();
    copy += line;
    copy += '\n';
  }
  return copy;
}

int commas(std::string_view text) {
  int count = 0;
  for (char c : text) count += c == ',';
  return count;
}

// True when every data row of a joined table has as many values as its
// table's schema has columns.
bool rowsMatchTheirSchemas(std::string_view input, const Feladat& task) {
  std::map<std::string, int> columns;
  for (std::size_t i = 0; i < task.names().size(); ++i) {
    // Names are matched with their runs of blanks shortened, as the tool does.
    columns[Feladat::sokSpaceBolEgymarad(task.names()[i])] = commas(task.schemas()[i]);
  }
  std::vector<std::string> lines = splitLines(input);
  const int* current = nullptr;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (i + 1 < lines.size() && !line.empty() && line.back() == '\r') line.pop_back();
    line = Feladat::trimString(line);
    if (line.empty()) continue;
    if (line[0] == '\'' || (line[0] >= '0' && line[0] <= '9')) {
      if (current != nullptr && commas(line) + 1 != *current) return false;
      continue;
    }
    auto found = columns.find(Feladat::trimString(
        Feladat::sokSpaceBolEgymarad(line.substr(0, line.find('(')))));
    current = found == columns.end() ? nullptr : &found->second;
  }
  return true;
}

void checkResultSection(std::string_view section, bool fieldsMustMatch) {
  if (section.substr(0, 8) != "\nresult(") fail("no result header");
  std::size_t headerEnd = section.find('\n', 1);
  std::string_view header = section.substr(8, headerEnd - 8);
  if (header.empty() || header.back() != ')') fail("bad result header");
  header.remove_suffix(1);
  std::vector<std::string> rows = splitLines(section.substr(headerEnd + 1));
  if (rows.back() != "") fail("result section does not end with a newline");
  rows.pop_back();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].empty()) fail("empty result row");
    if (i > 0 && !(rows[i - 1] < rows[i])) fail("result rows not sorted and distinct");
    if (fieldsMustMatch && !header.empty() && commas(rows[i]) != commas(header)) {
      fail("result row " + rows[i] + " does not fit header " + std::string(header));
    }
  }
}

// zundervik-explain on in.txt, against the job's status and the result
// section it wrote.
void checkExplained(int status, std::string_view section) {
  zundervik::ExplainReport report;
  zundervik::ExplainOptions options;
  options.report = "page.html";
  options.draw = zundervik::explainHtml;
  options.keep = &report;
  const int explained = zundervik::explainJob("in.txt", options);
  if (explained == static_cast<int>(zundervik::ExitStatus::kInternalError))
    fail("internal error of the explain (see the message above)");
  if (explained != status)
    fail("explain ended " + std::to_string(explained) + ", the job " +
         std::to_string(status));
  for (const std::string& name : directoryEntries()) {
    if (name != "in.txt" && name != "out.txt" && name != "page.html")
      fail("file left behind by the explain: " + name);
  }
  if (status != 0) return;
  std::vector<std::string> rows = splitLines(section.substr(section.find('\n', 1) + 1));
  rows.pop_back();  // after the last line end
  if (report.resultCount != rows.size()) fail("explain counts another result");
  for (std::size_t i = 0; i < report.result.size(); ++i) {
    if (report.result[i].cutBytes == 0 && report.result[i].text != rows[i])
      fail("explain lists another result row");
  }
  if (readWhole("page.html").find("<script") != std::string::npos)
    fail("a script in the page");
}

std::string scratchDirectory() {
  char pattern[] = "/tmp/zundervik-fuzz-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) fail("mkdtemp");
  return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string scratch = scratchDirectory();
  static std::string trace;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Keep cross products small enough to stay fast.
  if (commas(input) > 200 || splitLines(input).size() > 40) return -1;
  // libFuzzer reads and writes its corpus by relative names: come back.
  int home = ::open(".", O_RDONLY | O_DIRECTORY);
  if (home < 0 || ::chdir(scratch.c_str()) != 0) fail("chdir");
  {
    std::ofstream file("in.txt", std::ios::binary);
    file << input;
  }
  zundervik::traceCaptureInto(&trace);
  int status;
  bool fieldsMustMatch;
  {
    Feladat task;
    // Every other input at a small memory budget: the result is then
    // sorted in runs on disk.
    if (size % 2 == 1) {
      task.setMemoryBudget(1 + size % 16);
      task.setSmallestPiece(0);
    }
    task.run("in.txt", "out.txt");
    status = task.finish();
    // A broken internal rule is a crash, whatever the input held.
    if (status == static_cast<int>(zundervik::ExitStatus::kInternalError))
      fail("internal error (see the message above)");
    fieldsMustMatch = rowsMatchTheirSchemas(input, task);
  }
  zundervik::traceCaptureInto(nullptr);
  trace.clear();

  for (const std::string& name : directoryEntries()) {
    if (name != "in.txt" && name != "out.txt") fail("file left behind: " + name);
  }
  std::string output = readWhole("out.txt");
  std::string copy = expectedCopy(input);
  if (status == 0) {
    if (output.compare(0, copy.size(), copy) != 0)
      fail("output does not begin with the copy");
    checkResultSection(std::string_view(output).substr(copy.size()), fieldsMustMatch);
  }
  checkExplained(status, output.substr(std::min(copy.size(), output.size())));
  std::remove("in.txt");
  std::remove("out.txt");
  std::remove("page.html");
  if (::fchdir(home) != 0) fail("fchdir");
  ::close(home);
  return 0;
}
