// The warnings about an input that says something other than what its
// writer surely meant: one method per finding, each a line on standard
// error that names the file and line, what was wrong, what the job did and
// what to write instead. The task class calls them where it finds the
// mistake; this class keeps what they need between calls: the input's
// shown name, the line, the header lines, and the count of each kind.
#ifndef ZUNDERVIK_INPUT_DIAGNOSTICS_H_
#define ZUNDERVIK_INPUT_DIAGNOSTICS_H_

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zundervik {

// The two inputs of a pairwise join, as the warnings about its columns see
// them.
struct PairwiseJoin {
  int a;  // the left table, or -1 when the left input is the result so far
  int b;  // the right table
  const std::vector<std::string>& tableNames;
  const std::vector<std::string>& tableSchemas;
  std::string_view leftSchema;
  std::string_view rightSchema;
  const std::string& rightFile;  // the temp file of table b
};

class InputDiagnostics {
 public:
  // ---- Where the reader is ----

  // Starts on a new input, shown in messages as `inputFile` is.
  void startInput(std::string_view inputFile);
  const std::string& inputName() const { return inputName_; }
  void setLine(long line) { line_ = line; }
  void nextLine() { ++line_; }
  long line() const { return line_; }
  // The input was read to its end: the kinds shown a few times are summed
  // up.
  void endOfInput();

  // ---- The join line ----

  // Warns about a join line (`tableNames` parsed from it) that lost its
  // last character for want of a closing parenthesis, or that names no
  // table or an empty one.
  void joinLine(std::string_view line, const std::vector<std::string>& tableNames) const;
  // Why the first line (`line`) is no join line, and what to write instead.
  std::string whyNotAJoinLine(std::string_view line) const;
  // Warns about each join-line table without a table section, with a near
  // name among the headers of tables not on the join line.
  void tablesWithoutSection(
      const std::vector<std::string>& tableNames,
      const std::function<bool(const std::string&)>& hasSection) const;

  // ---- Headers and rows ----

  void rowBeforeHeader() const;
  void columnWithoutType(std::string_view column, std::string_view table) const;
  // Warns about a header line (trimmed `header`, its table and temp file;
  // `columnCount` -1 when its table is not on the join line, `hasJoin`
  // false when the first line is no join line): a tab in front, a table not
  // on the join line, no closing parenthesis, a second header of one table.
  void header(std::string_view header, const std::string& tableName,
              const std::string& fileName, int columnCount, bool hasJoin);
  // Throws JobError when a table's temp file name is too long for a file
  // name, before any file system says so of a name it made up.
  void refuseLongTableName(const std::string& tableName, const std::string& fileName,
                           bool hasJoin) const;
  // Warns about the rows of a table whose number of values is not its
  // number of columns.
  void rowWidths(const std::string& table, long rows, long firstLine,
                 int columnCount) const;

  // ---- Pairwise joins ----

  // Warns about column names both inputs of the join have with different
  // types: the join does not use them.
  void columnsOfJoin(const PairwiseJoin& join) const;

 private:
  // Header warnings that can come by the thousand are shown a few of a
  // kind, then counted and summed up at the end of the input.
  enum class Capped { kTab = 0, kNotJoined = 1 };
  static constexpr int kCappedKinds = 2;
  void warnCapped(Capped kind, const std::string& message);
  // Keeps the name and line of a header whose table is not on the join
  // line, for a "did you mean" about a join-line table without a section.
  void noteUnjoinedHeader(const std::string& tableName);
  // "in.txt:7: ", of the line the reader is on.
  std::string here() const;

  std::string inputName_;
  long line_ = 0;
  // Lines the input had (its last one may lack a line feed).
  long lineCount_ = 0;
  long cappedCounts_[kCappedKinds] = {};
  // The first headers of tables not on the join line: name and line.
  std::vector<std::pair<std::string, long>> unjoinedHeaders_;
  // The line of the last header of each temp table file.
  std::unordered_map<std::string, long> headerLines_;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_INPUT_DIAGNOSTICS_H_
