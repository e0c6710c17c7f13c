#include "export_csv.h"

#include <cerrno>
#include <string>
#include <string_view>

#include "comma_fields.h"
#include "feladat.h"
#include "interrupt.h"
#include "job_error.h"
#include "line_reader.h"
#include "message_text.h"
#include "output_file.h"
#include "posix_file.h"

namespace zundervik {

namespace {

// The line of the input that holds the `row`-th data row (from 1) of the
// table whose temp file is `tableFile`, found by reading the input again
// the way the splitter does; 0 when it is not found.
long lineOfRow(const std::string& inputFile, const std::string& tableFile, long row) {
  LineReader input;
  if (!input.open(inputFile)) return 0;
  input.setDropCarriageReturn(true);
  std::string_view line;
  bool more = input.readLine(&line);
  long lineNumber = 1;
  bool inTable = false;
  long rows = 0;
  while (more) {
    more = input.readLine(&line);
    ++lineNumber;
    const std::string text = Feladat::trimString(std::string(line));
    if (text.empty()) continue;
    if (text.front() == '\'' || (text.front() >= '0' && text.front() <= '9')) {
      if (inTable && ++rows == row) return lineNumber;
      continue;
    }
    const std::string name = Feladat::trimString(text.substr(0, text.find('(')));
    inTable = Feladat::tempFileOfTable(name) == tableFile;
    if (inTable) rows = 0;  // a second header starts the table again
  }
  return 0;
}

}  // namespace

void writeCsvFile(const std::string& path, const SqlTable& table,
                  const std::string& tableName, const std::string& inputFile) {
  OutputFile file;
  file.open(path, OutputFile::Mode::kTruncate);
  std::string line;
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    if (c > 0) line.push_back(',');
    line.append(table.columns[c]);
  }
  file.writeLine(line);
  if (!table.tableFile.empty()) {
    LineReader rows;
    if (!rows.open(table.tableFile)) {
      throw JobError{describeFileError("cannot open", table.tableFile, errno)};
    }
    std::string_view row;
    long number = 0;
    for (bool more = true; more;) {
      more = rows.readLine(&row);
      if (!more && row.empty()) break;
      ++number;
      stopIfSignalled();
      const std::size_t values = static_cast<std::size_t>(countCommas(row)) + 1;
      const bool hasNul = row.find('\0') != std::string_view::npos;
      if (values != table.entries.size() || hasNul) {
        const std::string where =
            shownInMessage(inputFile) + ":" +
            std::to_string(lineOfRow(inputFile, table.tableFile, number)) + ": ";
        const std::string quotedTable = quotedInMessage(tableName);
        if (hasNul) {
          throw JobError{
              where + "a row of table " + quotedTable +
              " holds a NUL byte, which CSV readers cut or refuse (remove it)"};
        }
        throw JobError{where + "a row of table " + quotedTable + " has " +
                       std::to_string(values) + (values == 1 ? " value" : " values") +
                       " but the table has " + std::to_string(table.entries.size()) +
                       (table.entries.size() == 1 ? " column" : " columns") +
                       "; zundervik joins such rows by its own rules, which an SQL "
                       "table of one value per column cannot hold (give every row of " +
                       quotedTable + " one value per column)"};
      }
      line.clear();
      std::size_t start = 0;
      for (std::size_t comma = findComma(row, start);; comma = findComma(row, start)) {
        ExportPlan::appendCsvField(
            row.substr(start, comma == kNoField ? kNoField : comma - start), &line);
        if (comma == kNoField) break;
        line.push_back(',');
        start = comma + 1;
      }
      file.writeLine(line);
    }
  }
  file.close();
}

}  // namespace zundervik
