#include "input_diagnostics.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "job_error.h"
#include "message_text.h"
#include "posix_file.h"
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

// Columns of equal name and different type named in one warning.
constexpr std::size_t kMismatchesNamed = 5;

std::string_view trimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

std::string lineNumber(long line) { return std::to_string(line); }

std::string counted(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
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

// The left input of a join as a message names it.
std::string leftInputInMessage(const PairwiseJoin& join) {
  if (join.a >= 0) return quotedInMessage(join.tableNames[join.a]);
  return "the result of " + quotedInMessage(join.tableNames[0]) + " to " +
         quotedInMessage(join.tableNames[join.b - 1]);
}

// A UTF-16 text: a byte order mark of UTF-16, or a NUL after every other
// byte at its start (ASCII text in UTF-16).
bool looksLikeUtf16(std::string_view line) {
  if (line.size() >= 2 && ((line[0] == '\xFF' && line[1] == '\xFE') ||
                           (line[0] == '\xFE' && line[1] == '\xFF'))) {
    return true;
  }
  if (line.size() < 4) return false;
  return (line[1] == '\0' && line[3] == '\0' && line[0] != '\0' && line[2] != '\0') ||
         (line[0] == '\0' && line[2] == '\0' && line[1] != '\0' && line[3] != '\0');
}

// An optional '-' and at least one digit.
bool isIntForm(std::string_view value) {
  if (!value.empty() && value.front() == '-') value.remove_prefix(1);
  if (value.empty()) return false;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isCharForm(std::string_view value) {
  return value.size() >= 2 && value.front() == '\'' && value.back() == '\'';
}

// What a row of the wrong number of values shows of its cause.
std::string widthCause(std::string_view row, int columnCount) {
  if (row.find('\t') != std::string_view::npos) {
    return "its values are separated by tabs: separate them with commas";
  }
  if (row.find(';') != std::string_view::npos) {
    return "its values are separated by ';': separate them with commas";
  }
  // A comma between two apostrophes of one value: 'Smith, Ann'.
  bool inQuote = false;
  for (char c : row) {
    if (c == '\'') inQuote = !inQuote;
    if (c == ',' && inQuote) {
      return "it has a comma inside apostrophes, which separates values too: there is "
             "no quoting, so leave the comma out of the value";
    }
  }
  if (columnCount == 1) return "write one value, with no comma";
  return "write " + std::to_string(columnCount) + " values separated by commas";
}

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// A schema whose columns have no types: an entry without a type, or one
// without a name (a comma after the name, "R(a, b)", makes the next name a
// type).
bool hasTypelessColumns(std::string_view schema) {
  for (std::string_view entry : schemaEntries(schema)) {
    if (columnTypeOf(entry).empty() || columnNameOf(entry).empty()) return true;
  }
  return false;
}

// The first entry whose type holds a ';' or a blank: columns separated by
// something else than commas.
std::string_view entryWithSeparatorInType(std::string_view schema) {
  for (std::string_view entry : schemaEntries(schema)) {
    if (columnTypeOf(entry).find_first_of("; ") != std::string_view::npos) return entry;
  }
  return {};
}

}  // namespace

// ---- Where the reader is ----

void InputDiagnostics::startInput(std::string_view inputFile) {
  inputName_ = shownInMessage(inputFile);
  line_ = 0;
}

std::string InputDiagnostics::here() const {
  return inputName_ + ":" + lineNumber(line_) + ": ";
}

void InputDiagnostics::endOfInput() {
  lineCount_ = line_;
  summarizeCapped();
}

void InputDiagnostics::summarizeCapped() {
  const char* const kWhat[kCappedKinds] = {
      "lines that begin with a tab",
      "tables not on the join line",
      "data rows before the first table header",
      "second headers of a table",
      "headers that do not end with \")\"",
      "columns without a type",
      "tables of the join line without a table section",
      "tables with rows of another number of values",
      "columns with values that cannot be of their type",
      "joins with columns of equal name and different type, or without a common column",
  };
  for (int kind = 0; kind < kCappedKinds; ++kind) {
    const long more =
        cappedCounts_[kind] - std::max(kShownOfAKind, summarizedCounts_[kind]);
    if (more <= 0) continue;
    summarizedCounts_[kind] = cappedCounts_[kind];
    reportWarning(inputName_ + ": " + std::to_string(more) + " more " + kWhat[kind] +
                  ", not shown one by one");
  }
}

bool InputDiagnostics::shows(Capped kind) const {
  return cappedCounts_[static_cast<int>(kind)] < kShownOfAKind;
}

bool InputDiagnostics::warnCapped(Capped kind, const std::string& message) {
  if (++cappedCounts_[static_cast<int>(kind)] > kShownOfAKind) return false;
  reportWarning(message);
  return true;
}

void InputDiagnostics::carriageReturnLineEnds() {
  if (carriageReturns_) return;
  carriageReturns_ = true;
  reportWarning(here() +
                "the lines end in a carriage return alone (an old Mac file), so lines "
                "run together and names hold \\x0D; save the file with line feeds");
}

// ---- The join line ----

void InputDiagnostics::joinLine(std::string_view line,
                                const std::vector<std::string>& tableNames) {
  if (tableNames.empty()) return;
  const std::string where = inputName_ + ":1: ";
  // The whole file, read as its first line: every other warning about it
  // would only repeat this one.
  if (line.find('\r') != std::string_view::npos) {
    carriageReturnLineEnds();
    return;
  }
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
  if (looksLikeUtf16(line)) {
    return "not a join line (the file is UTF-16 text; save it as UTF-8)";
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
  if (line.find('\r') != std::string_view::npos) {
    return "not a join line (the lines end in a carriage return alone, an old Mac "
           "file, so the whole file is read as its first line; save it with line "
           "feeds)";
  }
  return "not a join line: found \"" + shownInMessage(line) +
         "\"; the first line must begin with \"join(\" in lower case, with no blank "
         "before the parenthesis, such as join(A, B)";
}

void InputDiagnostics::tablesWithoutSection(
    const std::vector<std::string>& tableNames,
    const std::function<bool(const std::string&)>& hasSection) {
  // Names that run on past a carriage return were warned about as such.
  if (carriageReturns_) return;
  std::unordered_set<std::string_view> warned;
  for (const std::string& name : tableNames) {
    // An empty name was warned about with the join line.
    if (name.empty() || hasSection(name) || !warned.insert(name).second) continue;
    if (!shows(Capped::kNoSection)) {
      ++cappedCounts_[static_cast<int>(Capped::kNoSection)];
      continue;
    }
    std::string message = inputName_ + ":1: table " + quotedInMessage(name) +
                          " of the join line has no table section; it is joined as a "
                          "table without rows";
    // "join(Emp Dept)": names of tables with sections, run together.
    std::vector<std::string> words;
    bool wordHasSection = false;
    for (std::size_t start = 0; start < name.size();) {
      const std::size_t blank = std::min(name.find(' ', start), name.size());
      if (blank > start) {
        words.push_back(name.substr(start, blank - start));
        wordHasSection = wordHasSection || hasSection(words.back());
      }
      start = blank + 1;
    }
    if (words.size() > 1 && wordHasSection) {
      std::string list;
      for (const std::string& word : words) list += (list.empty() ? "" : ", ") + word;
      message += " (separate the names on the join line with commas: join(" +
                 shownInMessage(list) + "))";
    } else {
      for (const auto& [header, line] : unjoinedHeaders_) {
        if (!isNearName(name, header)) continue;
        message += " (did you mean " + quotedInMessage(header) + " on line " +
                   lineNumber(line) + "?)";
        break;
      }
    }
    warnCapped(Capped::kNoSection, message);
  }
  summarizeCapped();
}

// ---- Headers and rows ----

void InputDiagnostics::rowBeforeHeader() {
  warnCapped(
      Capped::kRowBeforeHeader,
      here() + "data row before the first table header; copied to the output only");
}

void InputDiagnostics::columnWithoutType(std::string_view column,
                                         std::string_view table) {
  if (!shows(Capped::kNoType)) {
    ++cappedCounts_[static_cast<int>(Capped::kNoType)];
    return;
  }
  warnCapped(Capped::kNoType, here() + "column '" + shownInMessage(column) +
                                  "' of table '" + shownInMessage(table) +
                                  "' has no type; it is stored with an empty type");
}

void InputDiagnostics::header(std::string_view header, const std::string& tableName,
                              const std::string& fileName, int columnCount,
                              bool hasJoin) {
  if (!hasJoin) return;  // no join: the first line says it all
  if (header.find('\r') != std::string_view::npos) carriageReturnLineEnds();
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
    if (!shows(Capped::kNotJoined)) {
      ++cappedCounts_[static_cast<int>(Capped::kNotJoined)];
      return;
    }
    warnCapped(
        Capped::kNotJoined,
        where + "table " + table + " is not on the join line; its rows are not joined" +
            (looksLikeRow ? " (a data row must begin with a digit or ', such as 'Ann',1)"
                          : " (add the table to the join line, or remove its section)"));
    return;
  }
  if (header.back() != ')') {
    const std::size_t close = header.find_last_not_of(" \t");
    if (header[close] == ')') {
      warnCapped(
          Capped::kHeaderEnd,
          where + "the header of table " + table +
              " has a tab after its \")\"; only spaces are trimmed, so \")\" is read "
              "into its last column (end the line with \")\")");
    } else {
      warnCapped(Capped::kHeaderEnd,
                 where + "the header of table " + table +
                     " does not end with \")\"; its last character was "
                     "dropped (end the line with \")\")");
    }
  }
  const auto [first, isNew] = headerLines_.try_emplace(fileName, TableHeader{line_, 0});
  if (!isNew) {
    warnCapped(Capped::kSecondHeader, where + "a second header for table " + table +
                                          " (the first is on line " +
                                          lineNumber(first->second.line) +
                                          "); the rows of the first are dropped");
    first->second = TableHeader{line_, 0};
  }
}

void InputDiagnostics::noteUnjoinedHeader(const std::string& tableName) {
  // The first few are enough to find a slip of the keys; a file of
  // thousands of them must not fill the memory.
  constexpr std::size_t kKept = 64;
  if (unjoinedHeaders_.size() < kKept) unjoinedHeaders_.push_back({tableName, line_});
}

bool InputDiagnostics::tableNameFits(const std::string& tableName,
                                     const std::string& fileName, bool joined,
                                     bool hasJoin) const {
  // The longest file name of most file systems.
  constexpr std::size_t kLongestFileName = 255;
  if (fileName.size() <= kLongestFileName) return true;
  if (hasJoin && !joined) return false;
  const std::size_t prefix = tempFileName("").size();
  const std::size_t room = kLongestFileName - prefix;
  std::string message = here();
  if (tableName.size() <= room) {
    // Only its escaped bytes make the name too long.
    message += "table name of " + std::to_string(tableName.size()) + " bytes is " +
               std::to_string(fileName.size() - prefix) +
               " bytes once escaped for its temp file name ('/', '\\', '%', '(', ')' and "
               "control bytes take three bytes each), longer than " +
               std::to_string(room) + ": '" + shownInMessage(tableName) + "'";
  } else {
    message += "table name longer than " + std::to_string(room) +
               " bytes (its temp file name would be too long): '" +
               shownInMessage(tableName) + "'";
  }
  if (!hasJoin) {
    message += "; line 1 is not a join line either: is this a file of tables?";
  } else {
    message += "; give the table a shorter name";
  }
  throw JobError{message};
}

void InputDiagnostics::rowWidths(const std::string& table, long rows, long firstLine,
                                 std::string_view firstRow, int columnCount) {
  if (rows == 0) return;
  if (!shows(Capped::kRowWidth)) {
    ++cappedCounts_[static_cast<int>(Capped::kRowWidth)];
    return;
  }
  warnCapped(Capped::kRowWidth,
             inputName_ + ":" + lineNumber(firstLine) + ": " +
                 counted(static_cast<std::uint64_t>(rows), "row", "rows") +
                 " of table '" + shownInMessage(table) + "' (the first here) " +
                 (rows == 1 ? "does" : "do") + " not have " +
                 counted(static_cast<std::uint64_t>(columnCount), "value", "values") +
                 ", one per column; joined as they stand (" +
                 widthCause(firstRow, columnCount) + ")");
}

// ---- Values of int and char columns ----

void InputDiagnostics::startTable(std::string_view schema) {
  forms_.clear();
  oddValues_.clear();
  schema_.clear();
  bool checked = false;
  std::vector<ValueForm> forms;
  for (std::string_view entry : schemaEntries(schema)) {
    const std::string_view type = columnTypeOf(entry);
    const ValueForm form = type == "int"    ? ValueForm::kInt
                           : type == "char" ? ValueForm::kChar
                                            : ValueForm::kOther;
    checked = checked || form != ValueForm::kOther;
    forms.push_back(form);
  }
  if (!checked) return;
  // Columns past the last checked one are never looked at.
  while (forms.back() == ValueForm::kOther) forms.pop_back();
  forms_ = std::move(forms);
  oddValues_.resize(forms_.size());
  schema_.assign(schema);
}

void InputDiagnostics::checkValues(std::string_view row) {
  // The values are matched with the schema text's fields as the join
  // matches them. A header whose column name holds a comma (`Emp(Name,
  // DeptId int)`) has more fields than the columns the header parser
  // counted, so a row of the header's width can end before the last
  // checked field: the fields past its end are not there to check.
  std::size_t start = 0;
  for (std::size_t column = 0; column < forms_.size() && start <= row.size(); ++column) {
    const std::size_t comma = row.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? row.size() : comma;
    const std::string_view value = row.substr(start, end - start);
    start = end + 1;
    // An empty value keeps its column: it is no mistake of form.
    if (value.empty() || forms_[column] == ValueForm::kOther) continue;
    const bool fits =
        forms_[column] == ValueForm::kInt ? isIntForm(value) : isCharForm(value);
    if (fits) continue;
    OddValues& odd = oddValues_[column];
    if (odd.count++ == 0) {
      odd.firstLine = line_;
      odd.firstValue.assign(value.substr(0, kShownBytes + 1));
    }
  }
}

void InputDiagnostics::endTable(const std::string& table, const std::string& fileName,
                                long rows) {
  const auto header = headerLines_.find(fileName);
  if (header != headerLines_.end())
    header->second.rows = static_cast<std::uint64_t>(rows);
  if (forms_.empty()) return;
  const std::vector<std::string_view> entries = schemaEntries(schema_);
  for (std::size_t column = 0; column < forms_.size(); ++column) {
    const OddValues& odd = oddValues_[column];
    if (odd.count == 0) continue;
    if (!shows(Capped::kValueForm)) {
      ++cappedCounts_[static_cast<int>(Capped::kValueForm)];
      continue;
    }
    const bool isInt = forms_[column] == ValueForm::kInt;
    const std::string_view name = columnNameOf(entries[column]);
    warnCapped(Capped::kValueForm,
               inputName_ + ":" + lineNumber(odd.firstLine) + ": " +
                   counted(static_cast<std::uint64_t>(odd.count), "value", "values") +
                   " of column " + quotedInMessage(name) + " (" +
                   (isInt ? "int" : "char") + ") of table " + quotedInMessage(table) +
                   " (the first here: \"" + shownInMessage(odd.firstValue) + "\") " +
                   (odd.count == 1 ? "is" : "are") +
                   (isInt ? " not an optional - and digits" : " not in apostrophes") +
                   "; such a value matches only the same text (write " +
                   (isInt ? "an int such as 42 or -7"
                          : "a char such as 'p', with no blank "
                            "before it") +
                   ")");
  }
  forms_.clear();
  oddValues_.clear();
}

std::uint64_t InputDiagnostics::rowsOfTable(const std::string& fileName) const {
  const auto header = headerLines_.find(fileName);
  return header == headerLines_.end() ? 0 : header->second.rows;
}

long InputDiagnostics::headerLineOfTable(const std::string& fileName) const {
  const auto header = headerLines_.find(fileName);
  return header == headerLines_.end() ? 0 : header->second.line;
}

void InputDiagnostics::checkWorkingDirectory() const {
  if (fileSystem().access(".", W_OK) == 0) return;
  const int err = errno;
  if (err != EACCES && err != EPERM && err != EROFS) return;
  throw JobError{std::string("cannot make files in the working directory (") +
                 std::strerror(err) +
                 "): the job writes its temp files there; run it from a directory it "
                 "can write"};
}

// ---- Pairwise joins ----

std::string InputDiagnostics::nearestMiss(const PairwiseJoin& join) const {
  const std::string left = leftInputInMessage(join);
  const std::string right = quotedInMessage(join.tableNames[join.b]);
  for (const auto& [schema, table] :
       {std::pair{join.leftSchema, left}, std::pair{join.rightSchema, right}}) {
    if (hasTypelessColumns(schema)) {
      return "; the columns of " + table +
             " have no types (write a name and a type for each column, such as "
             "R(Name char, DeptId int))";
    }
  }
  for (const auto& [schema, table] :
       {std::pair{join.leftSchema, left}, std::pair{join.rightSchema, right}}) {
    const std::string_view entry = entryWithSeparatorInType(schema);
    if (entry.empty()) continue;
    return "; column " + quotedInMessage(columnNameOf(entry)) + " of " + table +
           " has type " + quotedInMessage(columnTypeOf(entry)) +
           " (columns are separated by commas)";
  }
  // Names equal but for letter case: each side's names looked up once.
  std::unordered_map<std::string, std::string_view> rightByLowerName;
  for (std::string_view entry : schemaEntries(join.rightSchema))
    rightByLowerName.emplace(lowerCase(columnNameOf(entry)), columnNameOf(entry));
  for (std::string_view entry : schemaEntries(join.leftSchema)) {
    const std::string_view name = columnNameOf(entry);
    const auto other = rightByLowerName.find(lowerCase(name));
    if (other == rightByLowerName.end() || other->second == name) continue;
    return "; column " + quotedInMessage(name) + " of " + left + " and " +
           quotedInMessage(other->second) + " of " + right +
           " differ only in letter case (write the names alike)";
  }
  return "";
}

void InputDiagnostics::columnsOfJoin(const PairwiseJoin& join) {
  std::vector<TypeMismatch> mismatches =
      typeMismatches(join.leftSchema, join.rightSchema);
  // Columns without a name come of a header without types; the cross
  // product warning names that.
  mismatches.erase(std::remove_if(mismatches.begin(), mismatches.end(),
                                  [](const TypeMismatch& mismatch) {
                                    return columnNameOf(mismatch.leftEntry).empty();
                                  }),
                   mismatches.end());
  std::uint64_t leftRows = 0, rightRows = 0;
  if (!join.hasCommonColumn && join.rightRows > 0) {
    rightRows = join.rightRows;
    leftRows = join.leftRows();
  }
  const bool crossProduct = leftRows > 0 && rightRows > 0;
  if (mismatches.empty() && !crossProduct) return;
  if (!shows(Capped::kJoinColumns)) {
    ++cappedCounts_[static_cast<int>(Capped::kJoinColumns)];
    return;
  }
  const auto header = headerLines_.find(join.rightFile);
  std::string message = inputName_;
  if (header != headerLines_.end()) message += ":" + lineNumber(header->second.line);
  message += ": ";
  const std::string rightTable = quotedInMessage(join.tableNames[join.b]);
  const std::size_t named = std::min(mismatches.size(), kMismatchesNamed);
  for (std::size_t i = 0; i < named; ++i) {
    const auto& [leftEntry, rightEntry] = mismatches[i];
    if (i > 0) message += "; ";
    message += "column ";
    message += quotedInMessage(columnNameOf(leftEntry)) + " has " +
               typeInMessage(leftEntry) + " in table " +
               quotedInMessage(leftTableOf(join, leftEntry)) + " but " +
               typeInMessage(rightEntry) + " in table " + rightTable;
  }
  if (mismatches.size() > named) {
    message +=
        "; and " + std::to_string(mismatches.size() - named) + " more such columns";
  }
  if (!mismatches.empty()) {
    message += mismatches.size() == 1 ? "; the join does not use it"
                                      : "; the join does not use them";
    message +=
        " (columns are common only when name and type are equal: give both the same "
        "type)";
  }
  if (crossProduct) {
    if (!mismatches.empty()) message += "; ";
    const bool leftCounted = leftRows != kRowsNotCounted;
    message += "the join of " + leftInputInMessage(join);
    if (leftCounted) message += " (" + counted(leftRows, "row", "rows") + ")";
    message += " with " + rightTable + " (" + counted(rightRows, "row", "rows") +
               ") has no common column, so its result is every combination of their "
               "rows";
    if (leftCounted) {
      message += " (" + std::to_string(leftRows) + " x " + std::to_string(rightRows);
      if (leftRows <= UINT64_MAX / rightRows)
        message += " = " + counted(leftRows * rightRows, "row", "rows");
      message += ")";
    }
    if (mismatches.empty()) message += nearestMiss(join);
  }
  warnCapped(Capped::kJoinColumns, message);
}

}  // namespace zundervik
