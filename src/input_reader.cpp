// Input reader: text utilities, the join line and table header parsers,
// and the splitter that copies the input and writes the temp table files.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "comma_fields.h"
#include "feladat.h"
#include "job_error.h"
#include "line_reader.h"
#include "message_text.h"
#include "output_file.h"
#include "posix_file.h"
#include "report.h"
#include "trace.h"

namespace zundervik {

namespace {

const char kPlaceholderSchema[] = "<>";

bool startsDataRow(char first) { return first == '\'' || (first >= '0' && first <= '9'); }

std::string_view trimBlanks(std::string_view text) {
  std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// The table name of a header line: the text before the first "(", trimmed.
std::string_view headerTableName(std::string_view header) {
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

std::string Feladat::tempFileOfTable(const std::string& tableName) {
  return fileNameFromTableName(sokSpaceBolEgymarad(tableName));
}

// ---- Join line ----

void Feladat::analyze_join_line(std::string line) {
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
  if (!list.empty()) list.remove_suffix(1);
  for (;;) {
    std::size_t comma = list.find(',');
    std::string name = trimString(std::string(list.substr(0, comma)));
    traceWrite("Found table in join query: [");
    traceWrite(name);
    traceWrite("]");
    traceEndLine();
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

void Feladat::get_table_schema(std::string line) {
  line = sokSpaceBolEgymarad(line);
  const std::string_view header = line;
  const std::size_t open = header.find('(');
  const std::string tableName(trimBlanks(header.substr(0, open)));
  traceWrite("TABLE_SCHEME:");
  traceWrite(tableName);
  traceWrite("(");

  std::string_view columns =
      open == std::string_view::npos ? header : header.substr(open + 1);
  if (!columns.empty()) columns.remove_suffix(1);
  columns = trimBlanks(columns);

  headerColumnCount_ = -1;
  headerSchemaColumns_ = -1;
  diagnostics_.startTable("");
  const auto positions = tablePositions_.find(tableName);
  if (positions == tablePositions_.end()) {
    traceWrite("FAIL: table not found in join query!");
    traceEndLine();
    return;
  }

  // Views into the line, each step moving forward: time in proportion to
  // the header's length, however many columns it has.
  std::string schema;
  int columnCount = 0;
  while (!columns.empty()) {
    stopIfSignalled();
    const std::size_t blank = columns.find(' ');
    const std::string_view columnName = trimBlanks(columns.substr(0, blank));
    traceWrite(columnName);
    traceWrite(",");
    schema += columnName;
    schema += ' ';
    ++columnCount;
    if (blank == std::string_view::npos) {
      // A column without a type keeps the shape of a whole column entry.
      diagnostics_.columnWithoutType(columnName, {});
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
    if (type.find(' ') != std::string_view::npos)
      diagnostics_.typeWithBlank(columnName, type);
    // "Name, DeptId": a name without a type runs on into the next column.
    if (const std::size_t nameComma = columnName.find(',');
        nameComma != std::string_view::npos) {
      diagnostics_.columnWithoutType(trimBlanks(columnName.substr(0, nameComma)),
                                     std::string(columnName) + ' ' + std::string(type));
    }
    columns = comma == std::string_view::npos ? std::string_view()
                                              : trimBlanks(columns.substr(comma + 1));
  }
  for (std::size_t position : positions->second) tableSchemas[position] = schema;
  headerColumnCount_ = columnCount;
  headerSchemaColumns_ = countCommas(schema);
  diagnostics_.startTable(schema);
  traceWrite(")");
  traceEndLine();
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
  while (more) {
    more = input.readLine(&line);
    split_.nextLine();
    stopIfSignalled();
    if (copy != nullptr) copy->writeLine(line);
    const std::string_view row = trimBlanks(line);
    if (row.empty()) continue;
    if (startsDataRow(row.front())) {
      addRow(section, row);
    } else {
      closeSection(section);
      startSection(section, std::string(row));
    }
  }
  closeSection(section);
  diagnostics_.endOfInput(line.empty());
  // The copy is complete: a job that stops from here on leaves an output
  // written in place holding it (one replaced is left as it was).
  if (copy != nullptr) output_.markKeptPart();
  return 0;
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
    diagnostics_.checkWorkingDirectory();
    throw;
  }
}

void Feladat::openOutput(const std::string& inputFile, const std::string& outputFile) {
  workFiles_.given().refuseAsOutput(inputFile, outputFile, output_.finalPath());
  output_.open();
}

}  // namespace zundervik
