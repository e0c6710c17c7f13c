/*
 * Builds the names of a job's files and directories and reads such names back into a FileType. The
 * word tables serve both directions: the builders take a type's word through wordOf and
 * parseFileName matches against the same tables, so a word changed there changes for writing and
 * reading alike. Parsing is strict: a name that is only close to a job's form gives nullopt, not
 * the nearest type. leftOverOf then tells what becomes of a leftover of each type.
 */
#include "file_names.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace zundervik {

namespace {

constexpr std::string_view kTempFilePrefix = "tmp_tovrenk_";

// The words inside the parentheses of the work files.
struct WorkWord {
  FileType type;
  std::string_view word;
};
constexpr WorkWord kFixedWorkFiles[] = {{FileType::kJoinOutput, "res"},
                                        {FileType::kResult, "result"},
                                        {FileType::kLock, "lock"}};
constexpr WorkWord kNumberedWorkFiles[] = {{FileType::kRun, "run"},
                                           {FileType::kSpill, "spill"}};

// The prefixes of the names made unique by mkostemp(3) and mkdtemp(3).
constexpr WorkWord kUniqueNames[] = {{FileType::kNewOutput, ".zundervik-out-"},
                                     {FileType::kJobDirectory, "zundervik-job-"},
                                     {FileType::kExportStaging, ".zundervik-export-"}};
// What mkostemp(3) and mkdtemp(3) put in place of "XXXXXX".
constexpr std::size_t kUniqueLetters = 6;

// tempFileName escapes these bytes and the parsers refuse them, so both must use this one set. '%'
// belongs to it so that a '%' in a table name cannot be read as the start of an escape. Bytes from
// 0x80 up stay as they are.
bool needsEscapeInFileName(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '%' || c == '(' ||
         c == ')';
}

bool isUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// A type without a word in the tables, kTempTable, gives an empty view; its names come from
// tempFileName instead.
std::string_view wordOf(FileType type) {
  for (const WorkWord& w : kFixedWorkFiles)
    if (w.type == type) return w.word;
  for (const WorkWord& w : kNumberedWorkFiles)
    if (w.type == type) return w.word;
  for (const WorkWord& w : kUniqueNames)
    if (w.type == type) return w.word;
  return {};
}

// Takes a number without a leading zero off the front of `text`.
bool takeNumber(std::string_view* text) {
  const auto digits = static_cast<std::size_t>(
      std::find_if(text->begin(), text->end(),
                   [](char c) { return !std::isdigit(static_cast<unsigned char>(c)); }) -
      text->begin());
  // Any 19 digits fit in 64 unsigned bits, which 20 may not. A plain 0 is refused along with
  // leading zeros, so run and spill numbers must start at 1 to be read back.
  if (digits == 0 || digits > 19 || text->front() == '0') return false;
  text->remove_prefix(digits);
  return true;
}

// The escaped table name of a temp file: no unsafe byte, every '%' the
// start of %XX.
bool isEscapedTableName(std::string_view name) {
  // An empty table name yields the bare prefix, which is not taken for a temp file.
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte == '%') {
      // Two characters must follow the '%': "a%2" is refused here, "a%2F" goes on.
      if (i + 2 >= name.size()) return false;
      if (!isUpperHexDigit(name[i + 1]) || !isUpperHexDigit(name[i + 2])) return false;
      i += 2;
    } else if (needsEscapeInFileName(byte)) {
      return false;
    }
  }
  return true;
}

// "<number>" or "<number> <detail>", the inside of a numbered work file's
// parentheses after its word and blank.
bool isNumberAndDetail(std::string_view text) {
  if (!takeNumber(&text)) return false;
  if (text.empty()) return true;
  // A blank with nothing after it is refused, since spillFileName writes the blank only before a
  // detail.
  if (text.front() != ' ' || text.size() == 1) return false;
  // '%' is let through, so a detail may hold text that is already escaped.
  return std::none_of(text.begin(), text.end(), [](char c) {
    return needsEscapeInFileName(static_cast<unsigned char>(c)) && c != '%';
  });
}

std::optional<FileType> parseWorkFileName(std::string_view inside) {
  for (const WorkWord& w : kFixedWorkFiles)
    if (inside == w.word) return w.type;
  for (const WorkWord& w : kNumberedWorkFiles) {
    // The order counts: for a bare "run" the one-character substr is empty, and the test stops
    // before the last substr, which would start past the end and throw.
    if (inside.starts_with(w.word) && inside.substr(w.word.size(), 1) == " " &&
        isNumberAndDetail(inside.substr(w.word.size() + 1))) {
      return w.type;
    }
  }
  return std::nullopt;
}

bool isUniqueTail(std::string_view tail) {
  // Of "4121-a8Kf2Q" takeNumber leaves "-a8Kf2Q": seven characters, the '-' and six letters or
  // digits.
  if (!takeNumber(&tail) || tail.size() != 1 + kUniqueLetters || tail.front() != '-')
    return false;
  return std::all_of(tail.begin() + 1, tail.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
  });
}

}  // namespace

LeftOver leftOverOf(FileType type) {
  // No default: a new kind of file must say here what becomes of it.
  switch (type) {
    case FileType::kTempTable:
    case FileType::kJoinOutput:
    case FileType::kResult:
      return LeftOver::kTakenOverByName;
    case FileType::kLock:
      return LeftOver::kLockedAgain;
    case FileType::kRun:
    case FileType::kSpill:
      return LeftOver::kRemovedByNextJob;
    case FileType::kNewOutput:
    case FileType::kJobDirectory:
    case FileType::kExportStaging:
      return LeftOver::kRemovedOnceUnlocked;
  }
  return LeftOver::kTakenOverByName;
}

bool isWorkFileName(std::string_view name) { return name.starts_with(kWorkFilePrefix); }

std::string tempFileName(std::string_view tableName) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string name(kTempFilePrefix);
  for (char c : tableName) {
    const auto byte = static_cast<unsigned char>(c);
    if (needsEscapeInFileName(byte)) {
      name.push_back('%');
      // The unsigned byte keeps both indexes within 0 to 15: '/' is 0x2F, so its halves 2 and 15
      // give "%2F".
      name.push_back(kHex[byte >> 4]);
      name.push_back(kHex[byte & 0xF]);
    } else {
      name.push_back(c);
    }
  }
  return name;
}

std::string workFileName(FileType type) {
  std::string name(kWorkFilePrefix);
  name.append(wordOf(type));
  name.push_back(')');
  return name;
}

std::string spillFileName(FileType type, std::uint64_t number, std::string_view detail) {
  std::string name(kWorkFilePrefix);
  name.append(wordOf(type));
  name.push_back(' ');
  name += std::to_string(number);
  if (!detail.empty()) {
    name.push_back(' ');
    name.append(detail);
  }
  name.push_back(')');
  return name;
}

std::string uniqueNamePattern(FileType type) {
  // The X's must stand last, because mkostemp and mkdtemp replace the final six characters.
  return std::string(wordOf(type)) + std::to_string(::getpid()) + "-" +
         std::string(kUniqueLetters, 'X');
}

std::optional<FileType> parseFileName(std::string_view name) {
  for (const WorkWord& w : kUniqueNames) {
    if (name.starts_with(w.word) && isUniqueTail(name.substr(w.word.size())))
      return w.type;
  }
  if (isWorkFileName(name)) {
    // The prefix ends in '(', so a name ending in ')' is longer than it and both cuts below stay
    // inside the name. Every work file name is settled in this branch, though the temp table
    // prefix would match it too.
    if (!name.ends_with(')')) return std::nullopt;
    name.remove_prefix(kWorkFilePrefix.size());
    name.remove_suffix(1);
    return parseWorkFileName(name);
  }
  if (name.starts_with(kTempFilePrefix) &&
      isEscapedTableName(name.substr(kTempFilePrefix.size()))) {
    return FileType::kTempTable;
  }
  return std::nullopt;
}

}  // namespace zundervik
