#include "input_diagnostics.h"

#include <algorithm>
#include <unordered_set>

#include "job_error.h"
#include "message_text.h"
#include "report.h"
#include "schema_text.h"
#include "work_files.h"

namespace zundervik {

namespace {

// The first bytes of a file that starts with a UTF-8 byte order mark.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Warnings of one kind shown one by one: a few say what is wrong;
// thousands would bury the rest.
constexpr long kShownOfAKind = 5;

std::string_view trimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// "type 'int'" or "no type", of a column entry.
std::string typeInMessage(std::string_view entry) {
  const std::string_view type = columnTypeOf(entry);
  return type.empty() ? "no type" : "type " + quotedInMessage(type);
}

// The first of the tables before b whose schema has `entry` (a < 0), or
// table a.
std::string leftTableOf(const PairwiseJoin& join, std::string_view entry) {
  if (join.a >= 0) return join.tableNames[join.a];
  for (int i = 0; i < join.b; ++i) {
    for (std::string_view column : schemaEntries(join.tableSchemas[i])) {
      if (column == entry) return join.tableNames[i];
    }
  }
  return "result";
}

}  // namespace

// ---- Where the reader is ----

void InputDiagnostics::startInput(std::string_view inputFile) {
  inputName_ = shownInMessage(inputFile);
  line_ = 0;
}

std::string InputDiagnostics::here() const {
  return inputName_ + ":" + std::to_string(line_) + ": ";
}

void InputDiagnostics::endOfInput() {
  lineCount_ = line_;
  const char* const kWhat[kCappedKinds] = {"lines that begin with a tab",
                                           "tables not on the join line"};
  for (int kind = 0; kind < kCappedKinds; ++kind) {
    const long more = cappedCounts_[kind] - kShownOfAKind;
    if (more <= 0) continue;
    reportWarning(inputName_ + ": " + std::to_string(more) + " more " + kWhat[kind] +
                  ", not shown one by one");
  }
}

void InputDiagnostics::warnCapped(Capped kind, const std::string& message) {
  if (++cappedCounts_[static_cast<int>(kind)] <= kShownOfAKind) reportWarning(message);
}

// ---- The join line ----

void InputDiagnostics::joinLine(std::string_view line,
                                const std::vector<std::string>& tableNames) const {
  if (tableNames.empty()) return;
  const std::string where = inputName_ + ":1: ";
  if (line.empty() || line.back() != ')') {
    reportWarning(
        where +
        "the join line does not end with \")\"; its last character was dropped, so " +
        "its last table is '" + shownInMessage(tableNames.back()) +
        "' (end the line with \")\")");
  }
  if (tableNames.size() == 1 && tableNames.front().empty()) {
    reportWarning(where + "the join line names no table; write join(A, B)");
  } else if (std::any_of(tableNames.begin(), tableNames.end(),
                         [](const std::string& name) { return name.empty(); })) {
    reportWarning(where +
                  "the join line has an empty table name (two commas, or one "
                  "at an end); it is joined as a table without rows");
  }
}

std::string InputDiagnostics::whyNotAJoinLine(std::string_view line) const {
  if (line.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0) {
    return "not a join line (the file starts with a UTF-8 byte order mark; save it "
           "without one)";
  }
  if (lineCount_ <= 1 && line.empty()) {
    return "the file is empty; its first line must be a join line such as join(A, B)";
  }
  if (trimBlanks(line).empty()) {
    return "the first line is empty; it must be a join line such as join(A, B)";
  }
  if (line.find('\0') != std::string_view::npos) {
    return "not a join line (the file looks binary, not a text of tables)";
  }
  return "not a join line: found \"" + shownInMessage(line) +
         "\"; the first line must begin with \"join(\" in lower case, with no blank "
         "before the parenthesis, such as join(A, B)";
}

void InputDiagnostics::tablesWithoutSection(
    const std::vector<std::string>& tableNames,
    const std::function<bool(const std::string&)>& hasSection) const {
  std::unordered_set<std::string_view> warned;
  for (const std::string& name : tableNames) {
    // An empty name was warned about with the join line.
    if (name.empty() || hasSection(name) || !warned.insert(name).second) continue;
    std::string message = inputName_ + ": table " + quotedInMessage(name) +
                          " of the join line has no table section; it is joined as a "
                          "table without rows";
    for (const auto& [header, line] : unjoinedHeaders_) {
      if (!isNearName(name, header)) continue;
      message += " (did you mean " + quotedInMessage(header) + " on line " +
                 std::to_string(line) + "?)";
      break;
    }
    reportWarning(message);
  }
}

// ---- Headers and rows ----

void InputDiagnostics::rowBeforeHeader() const {
  reportWarning(here() +
                "data row before the first table header; copied to the output only");
}

void InputDiagnostics::columnWithoutType(std::string_view column,
                                         std::string_view table) const {
  reportWarning(here() + "column '" + shownInMessage(column) + "' of table '" +
                shownInMessage(table) + "' has no type; it is stored with an empty type");
}

void InputDiagnostics::header(std::string_view header, const std::string& tableName,
                              const std::string& fileName, int columnCount,
                              bool hasJoin) {
  if (!hasJoin) return;  // no join: the first line says it all
  const std::string where = here();
  const std::string table = quotedInMessage(tableName);
  if (header.front() == '\t') {
    warnCapped(Capped::kTab,
               where +
                   "the line begins with a tab; only spaces are trimmed, so it is read "
                   "as a table header (indent with spaces)");
  }
  if (columnCount < 0) {
    // Values, or a number with a sign: meant as a row, read as a header.
    const bool looksLikeRow = header.find('(') == std::string_view::npos &&
                              (header.find(',') != std::string_view::npos ||
                               header.front() == '-' || header.front() == '+');
    noteUnjoinedHeader(tableName);
    warnCapped(
        Capped::kNotJoined,
        where + "table " + table + " is not on the join line; its rows are not joined" +
            (looksLikeRow ? " (a data row must begin with a digit or ', such as 'Ann',1)"
                          : ""));
    return;
  }
  if (header.back() != ')') {
    reportWarning(where + "the header of table " + table +
                  " does not end with \")\"; its last character was dropped "
                  "(end the line with \")\")");
  }
  const auto [first, isNew] = headerLines_.try_emplace(fileName, line_);
  if (!isNew) {
    reportWarning(where + "a second header for table " + table +
                  " (the first is on line " + std::to_string(first->second) +
                  "); the rows of the first are dropped");
    first->second = line_;
  }
}

void InputDiagnostics::noteUnjoinedHeader(const std::string& tableName) {
  // The first few are enough to find a slip of the keys; a file of
  // thousands of them must not fill the memory.
  constexpr std::size_t kKept = 64;
  if (unjoinedHeaders_.size() < kKept) unjoinedHeaders_.push_back({tableName, line_});
}

void InputDiagnostics::refuseLongTableName(const std::string& tableName,
                                           const std::string& fileName,
                                           bool hasJoin) const {
  // The longest file name of most file systems.
  constexpr std::size_t kLongestFileName = 255;
  if (fileName.size() <= kLongestFileName) return;
  const std::size_t room = kLongestFileName - tempFileName("").size();
  std::string message = here() + "table name longer than " + std::to_string(room) +
                        " bytes (its temp file name would be too long): '" +
                        shownInMessage(tableName) + "'";
  if (!hasJoin) {
    message += "; line 1 is not a join line either: is this a file of tables?";
  } else {
    message += "; give the table a shorter name";
  }
  throw JobError{message};
}

void InputDiagnostics::rowWidths(const std::string& table, long rows, long firstLine,
                                 int columnCount) const {
  if (rows == 0) return;
  reportWarning(inputName_ + ":" + std::to_string(firstLine) + ": " +
                std::to_string(rows) + (rows == 1 ? " row" : " rows") + " of table '" +
                shownInMessage(table) + "' (the first here) " +
                (rows == 1 ? "does" : "do") + " not have " + std::to_string(columnCount) +
                " values, one per column; joined as they stand");
}

// ---- Pairwise joins ----

void InputDiagnostics::columnsOfJoin(const PairwiseJoin& join) const {
  const std::vector<TypeMismatch> mismatches =
      typeMismatches(join.leftSchema, join.rightSchema);
  if (mismatches.empty()) return;
  const auto header = headerLines_.find(join.rightFile);
  std::string message = inputName_;
  if (header != headerLines_.end()) {
    message.push_back(':');
    message += std::to_string(header->second);
  }
  message += ": ";
  const std::string rightTable = quotedInMessage(join.tableNames[join.b]);
  for (std::size_t i = 0; i < mismatches.size(); ++i) {
    const auto& [leftEntry, rightEntry] = mismatches[i];
    if (i > 0) message += "; ";
    message += "column ";
    message += quotedInMessage(columnNameOf(leftEntry)) + " has " +
               typeInMessage(leftEntry) + " in table " +
               quotedInMessage(leftTableOf(join, leftEntry)) + " but " +
               typeInMessage(rightEntry) + " in table " + rightTable;
  }
  message += mismatches.size() == 1 ? "; the join does not use it"
                                    : "; the join does not use them";
  message +=
      " (columns are common only when name and type are equal: give both the same type)";
  reportWarning(message);
}

}  // namespace zundervik
