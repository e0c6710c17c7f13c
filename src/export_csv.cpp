/*
 * Writes one table as CSV: a header line of column names, then the rows of the table's file, split
 * at their commas and written field by field. Each row is checked before it is written, so a row
 * that does not fit stops the export with a JobError when the header and earlier rows have already
 * been handed to the output file. The longest line is tracked over header and rows as written.
 */
#include "export_csv.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "comma_fields.h"
#include "interrupt.h"
#include "job_error.h"
#include "line_reader.h"
#include "message_text.h"
#include "output_file.h"
#include "posix_file.h"

namespace zundervik {

std::size_t writeCsvFile(const std::string& path, const SqlTable& table,
                         const std::string& tableName, const std::string& inputFile,
                         const TableRecord& record) {
  OutputFile file;
  file.open(path, OutputFile::Mode::kTruncate);
  std::string line;
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    if (c > 0) line.push_back(',');
    line.append(table.columns[c]);
  }
  file.writeLine(line);
  std::size_t longest = line.size();
  // A table without a file gets the header line alone.
  if (!table.tableFile.empty()) {
    LineReader rows;
    if (!rows.open(table.tableFile)) {
      throw JobError{describeFileError("cannot open", table.tableFile, errno)};
    }
    std::string_view row;
    for (bool more = true; more;) {
      more = rows.readLine(&row);
      // Text that comes with a false return is still a row and is written before the loop ends. An
      // empty row with a true return is a row too, of one empty value.
      if (!more && row.empty()) break;
      stopIfSignalled();
      const std::size_t values = static_cast<std::size_t>(countCommas(row)) + 1;
      const bool hasNul = row.find('\0') != std::string_view::npos;
      if (values != table.entries.size() || hasNul) {
        // The first such row is the first the split saw of its kind.
        const std::string where =
            shownInMessage(inputFile) + ":" +
            std::to_string(hasNul ? record.firstNulLine : record.firstUnfitLine) + ": ";
        const std::string quotedTable = quotedInMessage(tableName);
        // A row with both troubles is reported for its NUL, in step with the line number chosen
        // above.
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
      // The last field has no comma after it, so kNoField serves as its length and substr takes
      // the rest. After a closing comma, start equals the row's size, which substr allows: "a,"
      // gives "a" and an empty field.
      for (std::size_t comma = findComma(row, start);; comma = findComma(row, start)) {
        ExportPlan::appendCsvField(
            row.substr(start, comma == kNoField ? kNoField : comma - start), &line);
        if (comma == kNoField) break;
        line.push_back(',');
        start = comma + 1;
      }
      file.writeLine(line);
      longest = std::max(longest, line.size());
    }
  }
  file.close();
  return longest;
}

}  // namespace zundervik
