// Input reader: text utilities, the join line and table header parsers,
// and the splitter that copies the input and writes the temp table files.
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "feladat.h"
#include "file_io.h"

using zundervik::JobError;
using zundervik::LineReader;
using zundervik::OutputFile;

namespace {

const char kTempPrefix[] = "tmp_tovrenk_";
const char kPlaceholderSchema[] = "<>";

bool needsEscapeInFileName(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '%' || c == '(' ||
         c == ')';
}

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

// A temp table file must never be the input or the output file itself (a
// file named like one): emptying it would destroy that file.
void refuseToOverwrite(const std::string& tempFile, const std::string& inputFile,
                       const std::string& outputFile) {
  if (zundervik::sameExistingFile(tempFile, inputFile)) {
    throw JobError{"temp file " + tempFile + " is the input file " + inputFile +
                   " itself; it was left untouched"};
  }
  if (zundervik::sameExistingFile(tempFile, outputFile)) {
    throw JobError{"temp file " + tempFile + " is the output file " + outputFile +
                   " itself; it was left untouched"};
  }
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
  static const char kHex[] = "0123456789ABCDEF";
  std::string name = kTempPrefix;
  for (char c : tableName) {
    auto byte = static_cast<unsigned char>(c);
    if (needsEscapeInFileName(byte)) {
      name.push_back('%');
      name.push_back(kHex[byte >> 4]);
      name.push_back(kHex[byte & 0xF]);
    } else {
      name.push_back(c);
    }
  }
  return name;
}

// ---- Join line ----

void Feladat::analyze_join_line(std::string line) {
  using zundervik::traceEndLine;
  using zundervik::traceWrite;
  tableNames.clear();
  tableSchemas.clear();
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
    tableNames.push_back(std::move(name));
    tableSchemas.push_back(kPlaceholderSchema);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  traceWrite("Found ");
  zundervik::traceWriteNumber(static_cast<long long>(tableNames.size()));
  traceWrite(" tables.");
  traceEndLine();
}

// ---- Table header ----

void Feladat::get_table_schema(std::string line) {
  using zundervik::traceEndLine;
  using zundervik::traceWrite;
  line = sokSpaceBolEgymarad(line);
  std::size_t open = line.find('(');
  std::string tableName = trimString(line.substr(0, open));
  traceWrite("TABLE_SCHEME:");
  traceWrite(tableName);
  traceWrite("(");

  std::string columns = open == std::string::npos ? line : line.substr(open + 1);
  if (!columns.empty()) columns.pop_back();
  columns = trimString(columns);

  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < tableNames.size(); ++i) {
    if (tableNames[i] == tableName) positions.push_back(i);
  }
  if (positions.empty()) {
    traceWrite("FAIL: table not found in join query!");
    traceEndLine();
    return;
  }

  std::string schema;
  while (!columns.empty()) {
    std::size_t blank = columns.find(' ');
    std::string columnName = trimString(columns.substr(0, blank));
    traceWrite(columnName);
    traceWrite(",");
    schema += columnName;
    schema += ' ';
    if (blank == std::string::npos) {
      // A column without a type keeps the shape of a whole column entry.
      zundervik::reportWarning(inputName_ + ":" + std::to_string(inputLine_) +
                               ": column '" + columnName + "' of table '" + tableName +
                               "' has no type; it is stored with an empty type");
      schema += ',';
      break;
    }
    columns = trimString(columns.substr(blank));
    std::size_t comma = columns.find(',');
    schema += trimString(columns.substr(0, comma));
    schema += ',';
    columns = comma == std::string::npos ? std::string()
                                         : trimString(columns.substr(comma + 1));
  }
  for (std::size_t position : positions) tableSchemas[position] = schema;
  traceWrite(")");
  traceEndLine();
}

// ---- Splitter ----

int Feladat::tablakBontasaFajlokba(std::string inputFile, std::string outputFile) {
  inputName_ = inputFile;
  inputLine_ = 0;
  LineReader input;
  if (!input.open(inputFile)) {
    int err = errno;
    zundervik::traceWrite("Nem sikerult a fajlt megnyitni:");
    zundervik::traceWrite(inputFile);
    zundervik::traceEndLine();
    zundervik::reportError(
        zundervik::describeFileError("cannot open input", inputFile, err));
    return -1;
  }
  input.setDropCarriageReturn(true);
  if (zundervik::sameExistingFile(inputFile, outputFile)) {
    zundervik::reportError("input " + inputFile + " and output " + outputFile +
                           " are the same file; nothing was written");
    return -1;
  }
  OutputFile output;
  try {
    output.open(outputFile, OutputFile::Mode::kTruncate, OutputFile::Links::kFollow);
  } catch (const JobError& error) {
    zundervik::reportError(error.message);
    return -1;
  }

  std::string_view line;
  bool more = input.readLine(&line);
  inputLine_ = 1;
  joinLine.assign(line);
  output.writeLine(joinLine);
  analyze_join_line(joinLine);

  OutputFile table;
  while (more) {
    more = input.readLine(&line);
    ++inputLine_;
    stopIfInterrupted();
    output.writeLine(line);
    std::string_view row = trimBlanks(line);
    if (row.empty()) continue;
    if (startsDataRow(row.front())) {
      if (table.isOpen()) {
        table.writeLine(row);
      } else {
        zundervik::reportWarning(inputName_ + ":" + std::to_string(inputLine_) +
                                 ": data row before the first table header; "
                                 "copied to the output only");
      }
      continue;
    }
    table.close();
    std::string header(row);
    std::string fileName = fileNameFromTableName(std::string(headerTableName(header)));
    get_table_schema(header);
    refuseToOverwrite(fileName, inputFile, outputFile);
    table.open(fileName, OutputFile::Mode::kTruncate, OutputFile::Links::kRefuseSymlink);
    tempFiles.push_back(fileName);
  }
  table.close();
  output.close();
  return 0;
}
