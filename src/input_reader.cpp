// Input reader: text utilities, the join line and table header parsers,
// and the splitter that copies the input and writes the temp table files.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "comma_fields.h"
#include "feladat.h"
#include "job_error.h"
#include "line_reader.h"
#include "memory_limit.h"
#include "message_text.h"
#include "output_file.h"
#include "posix_file.h"
#include "report.h"
#include "split_ranges.h"
#include "trace.h"

namespace zundervik {

namespace {

// Stands in tableSchemas for a join-line table until get_table_schema parses its header.
const char kPlaceholderSchema[] = "<>";

// Any other first character makes the line a table header. lineOfRow in job_export.cpp repeats
// this test to find a row's line number, so the two must change together.
bool startsDataRow(char first) { return first == '\'' || (first >= '0' && first <= '9'); }

// Trims spaces only, so a tab in front stays and counts as the first character. The result is a
// view into `text`, which must outlive it.
std::string_view trimBlanks(std::string_view text) {
  std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// The table name of a header line: the text before the first "(", trimmed.
std::string_view headerTableName(std::string_view header) {
  // Without a "(", find gives npos and the whole header is the name.
  return trimBlanks(header.substr(0, header.find('(')));
}

}  // namespace

// ---- Text utilities ----

std::string Feladat::trimString(std::string text) {
  return std::string(trimBlanks(text));
}

std::string Feladat::sokSpaceBolEgymarad(std::string text) {
  std::string collapsed;
  collapsed.reserve(text.size());
  for (char c : text) {
    if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
    collapsed.push_back(c);
  }
  return collapsed;
}

std::string Feladat::fileNameFromTableName(std::string tableName) {
  return tempFileName(tableName);
}

// Runs of spaces are collapsed first, so that two spellings of a table name that differ only in
// these share one temp file.
std::string Feladat::tempFileOfTable(const std::string& tableName) {
  return fileNameFromTableName(sokSpaceBolEgymarad(tableName));
}

// ---- Join line ----

void Feladat::analyze_join_line(std::string line) {
  // Cleared before the check, so that a bad first line leaves tableNames empty, which startSection
  // reads as no join line.
  tableNames.clear();
  tableSchemas.clear();
  tablePositions_.clear();
  if (line.compare(0, 5, "join(") != 0) {
    traceWrite("Invalid join line:");
    traceWrite(std::string_view(line).substr(0, 4));
    traceEndLine();
    traceWrite("First line of file should start with: 'join(' !");
    traceEndLine();
    return;
  }
  std::string_view list = std::string_view(line).substr(5);
  // The last character is taken for the closing parenthesis without a look at it: "join(a, b)"
  // leaves "a, b" and gives the names "a" and "b". An empty list still gives one empty name.
  if (!list.empty()) list.remove_suffix(1);
  for (;;) {
    std::size_t comma = list.find(',');
    std::string name = trimString(std::string(list.substr(0, comma)));
    traceWrite("Found table in join query: [");
    traceWrite(name);
    traceWrite("]");
    traceEndLine();
    // The size before the push is the index of this name. A table joined with itself has several
    // positions under one key, collapsed as get_table_schema collapses its header.
    tablePositions_[sokSpaceBolEgymarad(name)].push_back(tableNames.size());
    tableNames.push_back(std::move(name));
    tableSchemas.push_back(kPlaceholderSchema);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  traceWrite("Found ");
  traceWriteNumber(static_cast<long long>(tableNames.size()));
  traceWrite(" tables.");
  traceEndLine();
}

// ---- Table header ----

namespace {

// The column list of a header line (its runs of blanks shortened): what
// follows its "(", less its last character, trimmed.
std::string_view columnsOfHeader(std::string_view header) {
  const std::size_t open = header.find('(');
  std::string_view columns =
      open == std::string_view::npos ? header : header.substr(open + 1);
  if (!columns.empty()) columns.remove_suffix(1);
  return trimBlanks(columns);
}

// Reads the columns of a header's column list one by one into a schema
// text, which it returns (*count: its columns). `notes` is told of each
// column's name, a column without a type (its name, and what it was read
// into: a name and a type, both empty when it is stored without a type)
// and a type holding a blank.
template <typename Notes>
std::string readColumns(std::string_view columns, int* count, Notes& notes) {
  // Views into the line, each step moving forward: time in proportion to
  // the header's length, however many columns it has.
  std::string schema;
  int columnCount = 0;
  while (!columns.empty()) {
    stopIfSignalled();
    const std::size_t blank = columns.find(' ');
    const std::string_view columnName = trimBlanks(columns.substr(0, blank));
    notes.column(columnName);
    schema += columnName;
    schema += ' ';
    ++columnCount;
    if (blank == std::string_view::npos) {
      // A column without a type keeps the shape of a whole column entry.
      notes.noType(columnName, {}, {});
      schema += ',';
      break;
    }
    columns = trimBlanks(columns.substr(blank));
    const std::size_t comma = columns.find(',');
    const std::string_view type = trimBlanks(columns.substr(0, comma));
    schema += type;
    schema += ',';
    // "Name char DeptId int": a comma missing, or a type such as "unsigned
    // int".
    if (type.find(' ') != std::string_view::npos) notes.blankInType(columnName, type);
    // "Name, DeptId": a name without a type runs on into the next column.
    if (const std::size_t nameComma = columnName.find(',');
        nameComma != std::string_view::npos) {
      notes.noType(trimBlanks(columnName.substr(0, nameComma)), columnName, type);
    }
    columns = comma == std::string_view::npos ? std::string_view()
                                              : trimBlanks(columns.substr(comma + 1));
  }
  *count = columnCount;
  return schema;
}

// Notes that say nothing: for the shape of a header alone.
struct NoNotes {
  void column(std::string_view) {}
  void noType(std::string_view, std::string_view, std::string_view) {}
  void blankInType(std::string_view, std::string_view) {}
};

}  // namespace

void Feladat::get_table_schema(std::string line) {
  line = sokSpaceBolEgymarad(line);
  const std::string_view header = line;
  const std::string tableName(trimBlanks(header.substr(0, header.find('('))));
  traceWrite("TABLE_SCHEME:");
  traceWrite(tableName);
  traceWrite("(");

  headerColumnCount_ = -1;
  headerSchemaColumns_ = -1;
  diagnostics_.startTable("");
  const auto positions = tablePositions_.find(tableName);
  if (positions == tablePositions_.end()) {
    traceWrite("FAIL: table not found in join query!");
    traceEndLine();
    return;
  }

  // The trace names each column; the warnings keep what they need.
  struct TracedNotes {
    InputDiagnostics& diagnostics;
    void column(std::string_view name) {
      traceWrite(name);
      traceWrite(",");
    }
    void noType(std::string_view column, std::string_view name, std::string_view type) {
      diagnostics.columnWithoutType(
          column,
          name.empty() ? std::string() : std::string(name) + ' ' + std::string(type));
    }
    void blankInType(std::string_view column, std::string_view type) {
      diagnostics.typeWithBlank(column, type);
    }
  } notes{diagnostics_};
  int columnCount = 0;
  const std::string schema = readColumns(columnsOfHeader(header), &columnCount, notes);
  for (std::size_t position : positions->second) tableSchemas[position] = schema;
  headerColumnCount_ = columnCount;
  headerSchemaColumns_ = countCommas(schema);
  diagnostics_.startTable(schema);
  traceWrite(")");
  traceEndLine();
}

SectionShape Feladat::shapeOfHeader(std::string_view header) const {
  SectionShape shape;
  shape.rows = SectionShape::Rows::kKept;
  const std::string line = sokSpaceBolEgymarad(std::string(header));
  const std::string_view collapsed = line;
  const std::string tableName(trimBlanks(collapsed.substr(0, collapsed.find('('))));
  const bool joined = tablePositions_.contains(tableName);
  if (joined) {
    NoNotes notes;
    const std::string schema =
        readColumns(columnsOfHeader(collapsed), &shape.columnCount, notes);
    shape.schemaColumns = countCommas(schema);
    shape.forms = ValueChecks::formsOf(schema);
  }
  // As startSection() finds it: a table not on the join line whose name
  // is too long for a file name is skipped.
  const std::string fileName = tempFileOfTable(std::string(headerTableName(header)));
  if (!InputDiagnostics::fileNameFits(fileName) && !tableNames.empty() && !joined)
    shape.rows = SectionShape::Rows::kDropped;
  return shape;
}

// ---- Splitter ----

bool Feladat::hasTempFile(const std::string& tableName) const {
  return workFiles_.madeTempFile(tempFileOfTable(tableName));
}

int Feladat::tablakBontasaFajlokba(std::string inputFile, std::string outputFile) {
  split_.startInput();
  diagnostics_.startInput(inputFile);
  LineReader input;
  if (!openSplitFiles(inputFile, outputFile, input)) return -1;
  // The copy of the input, when the job makes one.
  OutputFile* copy = copiesInput_ ? &output_.file() : nullptr;

  std::string_view line;
  bool more = input.readLine(&line);
  split_.setLine(1);
  joinLine.assign(line);
  if (copy != nullptr) copy->writeLine(joinLine);
  analyze_join_line(joinLine);
  diagnostics_.joinLine(joinLine, tableNames);

  TableSection section;
  auto splitLine = [&](std::string_view text) {
    split_.nextLine();
    stopIfSignalled();
    if (copy != nullptr) copy->writeLine(text);
    const std::string_view row = trimBlanks(text);
    if (row.empty()) return;
    if (startsDataRow(row.front())) {
      addRow(section, row);
    } else {
      closeSection(section);
      startSection(section, std::string(row));
    }
  };
  // A large input is split in ranges on every core; its last line (after
  // its last line feed) comes back to be split here.
  std::string lastLine;
  SplitWorkers workers;
  if (more && splitsInRanges(input, &workers)) {
    lastLine = splitInRanges(
        input, workers, split_.line() + 1, split_.notesLinesOfRows(),
        [this](std::string_view header) { return shapeOfHeader(header); },
        [&](const ParsedRange& range) { takeRange(section, range, copy); });
    line = lastLine;
    more = false;
    splitLine(line);
  }
  while (more) {
    more = input.readLine(&line);
    splitLine(line);
  }
  closeSection(section);
  diagnostics_.endOfInput(line.empty());
  // The copy is complete: a job that stops from here on leaves an output
  // written in place holding it (one replaced is left as it was).
  if (copy != nullptr) output_.markKeptPart();
  return 0;
}

bool Feladat::splitsInRanges(const LineReader& input, SplitWorkers* workers) {
  *workers = defaultSplitWorkers();
  if (workers->threads < 2 || input.bytesLeft() < workers->fromBytes) return false;
  // Under a limit of the address space, the threads' stacks and arenas
  // would take room that a long line needs.
  if (mappingsLimited()) return false;
  if (workers->rangesInFlight == 0) workers->rangesInFlight = 2 * workers->threads;
  // The ranges in flight take an eighth of the budget at most: smaller
  // ranges, then fewer, and below three of the smallest, none.
  const std::uint64_t room = budget_.bytes() / 8;
  while (bytesInFlight(*workers) > room) {
    if (workers->rangeBytes > kReadBlock) {
      workers->rangeBytes /= 2;
    } else if (workers->rangesInFlight > 3) {
      --workers->rangesInFlight;
    } else {
      return false;
    }
  }
  return true;
}

void Feladat::takeRange(TableSection& section, const ParsedRange& range,
                        OutputFile* copy) {
  if (copy != nullptr) copy->writeThrough(range.copy);
  for (std::size_t i = 0; i < range.runs.size(); ++i) {
    if (i > 0) {
      const HeaderLine& header = range.headers[i - 1];
      split_.setLine(header.line);
      closeSection(section);
      startSection(section, header.text);
    }
    takeRun(section, range.runs[i], range);
  }
  split_.setLine(range.firstLine + range.lines - 1);
}

void Feladat::takeRun(TableSection& section, const RowRun& run,
                      const ParsedRange& range) {
  using Rows = SectionShape::Rows;
  const SectionShape& shape = *run.shape;
  // The shape the run was parsed with is the splitter's own here, or the
  // ranges were put together wrongly.
  const Rows rows = section.file.isOpen() ? Rows::kKept
                    : section.skipped     ? Rows::kDropped
                                          : Rows::kBeforeHeader;
  if (shape.rows != rows ||
      (rows == Rows::kKept &&
       (shape.columnCount != headerColumnCount_ ||
        shape.schemaColumns != headerSchemaColumns_ ||
        (headerColumnCount_ >= 0 && shape.forms != diagnostics_.checkedForms())))) {
    throw std::logic_error("a range of the input was parsed for another section");
  }
  if (rows == Rows::kBeforeHeader) {
    for (long line : run.linesBeforeHeader) {
      split_.setLine(line);
      diagnostics_.rowBeforeHeader();
    }
    diagnostics_.countRowsBeforeHeader(run.rowsBeforeHeader -
                                       static_cast<long>(run.linesBeforeHeader.size()));
    return;
  }
  if (rows == Rows::kDropped) return;
  for (const RowPiece& piece : run.pieces)
    section.file.writeThrough(range.bytesOf(piece));
  for (const auto& [row, line] : run.lineRuns) {
    split_.setLine(line);
    split_.noteRowLine(*section.record, static_cast<std::uint64_t>(section.rows) + row);
  }
  section.rows += run.rows;
  if (headerColumnCount_ < 0) return;
  TableRecord& record = *section.record;
  if (record.firstUnfitLine == 0) record.firstUnfitLine = run.firstUnfitLine;
  if (record.firstNulLine == 0) record.firstNulLine = run.firstNulLine;
  if (run.oddRows > 0) {
    if (section.oddRows == 0) {
      section.firstOddLine = run.firstOddLine;
      section.firstOddRow = run.firstOddRow;
    }
    section.oddRows += run.oddRows;
  }
  diagnostics_.addCheckedValues(run.values);
}

bool Feladat::openSplitFiles(const std::string& inputFile, const std::string& outputFile,
                             LineReader& input) {
  if (!input.open(inputFile)) {
    const int err = errno;
    traceWrite("Nem sikerult a fajlt megnyitni:");
    traceWrite(inputFile);
    traceEndLine();
    reportError(
        inputFile.empty()
            ? "the input file name is empty (name the file to read, such as in.txt)"
            : describeFileError("cannot open input", inputFile, err));
    return false;
  }
  input.setDropCarriageReturn(true);
  if (!copiesInput_) return true;
  try {
    openOutput(inputFile, outputFile);
  } catch (const JobError& error) {
    reportError(error.message);
    return false;
  }
  return true;
}

void Feladat::addRow(TableSection& section, std::string_view row) {
  if (!section.file.isOpen()) {
    if (!section.skipped) diagnostics_.rowBeforeHeader();
    return;
  }
  section.file.writeLine(row);
  if (split_.notesLinesOfRows()) [[unlikely]]
    split_.noteRowLine(*section.record, static_cast<std::uint64_t>(section.rows));
  ++section.rows;
  if (headerColumnCount_ < 0) return;
  const int values = countCommas(row) + 1;
  TableRecord& record = *section.record;
  if (values != headerSchemaColumns_ && record.firstUnfitLine == 0) [[unlikely]]
    record.firstUnfitLine = split_.line();
  if (record.firstNulLine == 0 && row.find('\0') != std::string_view::npos) [[unlikely]]
    record.firstNulLine = split_.line();
  if (values != headerColumnCount_) {
    if (section.oddRows++ == 0) {
      section.firstOddLine = split_.line();
      section.firstOddRow.assign(row);
    }
  } else if (diagnostics_.checksValues()) {
    diagnostics_.checkValues(row);
  }
}

void Feladat::closeSection(TableSection& section) {
  section.file.close();
  diagnostics_.rowWidths(section.name, section.oddRows, section.firstOddLine,
                         section.firstOddRow, headerColumnCount_);
  if (section.record != nullptr)
    section.record->rows = static_cast<std::uint64_t>(section.rows);
  diagnostics_.endTable(section.name, section.fileName, section.rows);
  section.oddRows = 0;
  section.rows = 0;
  section.skipped = false;
}

void Feladat::startSection(TableSection& section, const std::string& header) {
  section.name.assign(headerTableName(header));
  section.fileName = tempFileOfTable(section.name);
  get_table_schema(header);
  const bool hasJoin = !tableNames.empty();
  section.skipped = !diagnostics_.tableNameFits(section.name, section.fileName,
                                                headerColumnCount_ >= 0, hasJoin);
  diagnostics_.header(header, section.name, section.fileName, headerColumnCount_,
                      hasJoin);
  section.record = &split_.startTable(section.fileName);
  if (section.skipped) return;
  createInWorkingDirectory(section.file, section.fileName, FileKind::kTempFile);
  tempFiles.push_back(section.fileName);
}

void Feladat::createInWorkingDirectory(OutputFile& file, const std::string& name,
                                       FileKind kind) {
  try {
    workFiles_.createOutput(file, name, kind);
  } catch (const JobError&) {
    // Throws its own JobError when no file can be made in the directory at all; otherwise the
    // first error goes on to the caller.
    diagnostics_.checkWorkingDirectory();
    throw;
  }
}

void Feladat::openOutput(const std::string& inputFile, const std::string& outputFile) {
  workFiles_.given().refuseAsOutput(inputFile, outputFile, output_.finalPath());
  output_.open();
}

}  // namespace zundervik
