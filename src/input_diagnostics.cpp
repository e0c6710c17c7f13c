/*
 * Turns slips in a text of tables and its join line into warnings that say where the slip is, what
 * it does to the result and how to mend it. Much of the state is carried from one call to a later
 * one: joinLine() keeps a fix that header() and tablesWithoutSection() repeat, and header() keeps
 * a fault that rowWidths() blames for rows of the wrong width. For a table, the notes on its
 * columns come before header(), and startTable() and the row checks before rowWidths() and
 * endTable(), which clears the checks. Warnings are counted by kind and capped, and
 * summarizeCapped() tells how many were held back. Two conditions stop the job with a JobError
 * instead: a table name too long for its temp file and a working directory that cannot be written.
 */
#include "input_diagnostics.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "file_names.h"
#include "job_error.h"
#include "message_text.h"
#include "near_miss.h"
#include "posix_file.h"
#include "report.h"
#include "result_fields.h"
#include "schema_text.h"

namespace zundervik {

namespace {

// The first bytes of a file that starts with a UTF-8 byte order mark.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Warnings of one kind shown one by one: a few say what is wrong;
// thousands would bury the rest.
constexpr long kShownOfAKind = 5;

// The longest file name of most file systems.
constexpr std::size_t kLongestFileName = 255;

// Columns of equal name and different type named in one warning.
constexpr std::size_t kMismatchesNamed = 5;

// Trims spaces only, not tabs. The result is a view into `text`, and a text of nothing but spaces
// gives an empty view.
std::string_view trimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

std::string lineNumber(long line) { return std::to_string(line); }

// The singular is for exactly one, so a count of 0 reads "0 rows".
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
  // A negative join.a means that the left input is the result of the joins so far, so the table an
  // entry came from has to be searched for.
  if (join.a >= 0) return join.tableNames[join.a];
  for (int i = 0; i < join.b; ++i) {
    for (std::string_view column : schemaEntries(join.tableSchemas[i])) {
      if (column == entry) return join.tableNames[i];
    }
  }
  // Reached when no schema before b has exactly this entry; the message still needs some name for
  // the left side.
  return "result";
}

// The left input of a join as a message names it.
std::string leftInputInMessage(const PairwiseJoin& join) {
  if (join.a >= 0) return quotedInMessage(join.tableNames[join.a]);
  // The left input is then built from the tables 0 to b - 1, so the first and the last of them are
  // named.
  return "the result of " + quotedInMessage(join.tableNames[0]) + " to " +
         quotedInMessage(join.tableNames[join.b - 1]);
}

// A UTF-16 text: a byte order mark of UTF-16, or a NUL after every other
// byte at its start (ASCII text in UTF-16).
bool looksLikeUtf16(std::string_view line) {
  // Both sides of these comparisons are plain char, so they hold whether char is signed or not.
  if (line.size() >= 2 && ((line[0] == '\xFF' && line[1] == '\xFE') ||
                           (line[0] == '\xFE' && line[1] == '\xFF'))) {
    return true;
  }
  if (line.size() < 4) return false;
  // Two pairs of bytes are asked for, so that one stray NUL is not enough. "jo" is 6A 00 6F 00 in
  // little-endian order and matches the first half; 00 6A 00 6F in big-endian order matches the
  // second.
  return (line[1] == '\0' && line[3] == '\0' && line[0] != '\0' && line[2] != '\0') ||
         (line[0] == '\0' && line[2] == '\0' && line[1] != '\0' && line[3] != '\0');
}

// An optional '-' and at least one digit.
bool isIntForm(std::string_view value) {
  // The sign is taken off before the test for empty, so "-" alone is no int. "-42" passes; "+42",
  // " 42" and "4.2" do not.
  if (!value.empty() && value.front() == '-') value.remove_prefix(1);
  if (value.empty()) return false;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The size test keeps a single apostrophe from counting as both the opening and the closing one.
// What stands between the two is not looked at, so '' passes as well.
bool isCharForm(std::string_view value) {
  return value.size() >= 2 && value.front() == '\'' && value.back() == '\'';
}

// The no-break spaces that a web page or a word processor puts where a
// plain space was meant: their UTF-8 bytes and how a message names them.
struct NoBreakSpace {
  std::string_view bytes;
  const char* name;
};
constexpr NoBreakSpace kNoBreakSpaces[] = {
    {"\xC2\xA0", "a no-break space (U+00A0)"},
    {"\xE2\x80\xAF", "a narrow no-break space (U+202F)"},
    {"\xE2\x80\x87", "a figure space (U+2007)"},
};

// The first no-break space in `text`: its place (npos: none) and kind.
std::pair<std::size_t, const NoBreakSpace*> findNoBreakSpace(std::string_view text) {
  // Starting at npos makes the first hit smaller than the start value, while a kind that is not
  // found (npos again) never replaces anything. The kind nearest the start of the text wins,
  // whatever its place in the table.
  std::pair<std::size_t, const NoBreakSpace*> first{std::string_view::npos, nullptr};
  for (const NoBreakSpace& space : kNoBreakSpaces) {
    const std::size_t at = text.find(space.bytes);
    if (at < first.first) first = {at, &space};
  }
  return first;
}

// How a message names the typographic quote that `text` begins with, or
// nullptr: a word processor's quotes where apostrophes were meant.
const char* typographicQuoteAtStart(std::string_view text) {
  static constexpr std::pair<std::string_view, const char*> kQuotes[] = {
      {"\xE2\x80\x98", "a typographic quote (U+2018)"},
      {"\xE2\x80\x99", "a typographic quote (U+2019)"},
      {"\xE2\x80\x9C", "a typographic double quote (U+201C)"},
      {"\xE2\x80\x9D", "a typographic double quote (U+201D)"},
      {"\xC2\xB4", "an acute accent (U+00B4)"},
      {"`", "a backquote"},
  };
  for (const auto& [bytes, name] : kQuotes) {
    // substr() cuts at the end of the text, so a text shorter than the quote's bytes compares
    // unequal rather than reading past its end.
    if (text.substr(0, bytes.size()) == bytes) return name;
  }
  return nullptr;
}

bool hasTypographicQuote(std::string_view text) {
  // Trying every byte offset finds no quote inside another character of valid UTF-8: the lead
  // bytes C2 and E2 and the backquote do not occur there as later bytes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (typographicQuoteAtStart(text.substr(i)) != nullptr) return true;
  }
  return false;
}

// "1", "12" or "123", with an optional '-' in front: the first group of a
// number written with thousands separators.
bool isFirstThousandsGroup(std::string_view field) {
  // A sign can stand before the first group only, as in "-1,500"; isThousandsGroup() therefore
  // takes none.
  if (!field.empty() && field.front() == '-') field.remove_prefix(1);
  return !field.empty() && field.size() <= 3 &&
         field.find_first_not_of("0123456789") == std::string_view::npos;
}

// A later group has exactly three digits: "500" is one, "50" and "5000" are not, which keeps
// ordinary neighbouring ints such as 1,20 from being read as one number.
bool isThousandsGroup(std::string_view field) {
  return field.size() == 3 &&
         field.find_first_not_of("0123456789") == std::string_view::npos;
}

// What to write instead of a value that cannot be of its column's type.
std::string valueFix(bool isInt, std::string_view value) {
  if (isInt) {
    if (!value.empty() && value.front() == ' ')
      return "write an int such as 42, with no blank before it";
    if (isCharForm(value)) return "write an int such as 42, without apostrophes";
    return "write an int such as 42: digits only";
  }
  if (hasTypographicQuote(value))
    return "it has typographic quotes: write ' instead, such as 'p'";
  return "write a char such as 'p', with no blank before it";
}

// The fields of a row, cut at every comma.
std::vector<std::string_view> fieldsOf(std::string_view row) {
  // There is at least one field: an empty row gives one empty field, "a,,b" gives three and "a,"
  // gives two, the last one empty. The fields are views into the row.
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t comma = row.find(',', start);
    // At the last field `comma` is npos, so the length is far too large and substr() cuts it at
    // the end of the row.
    fields.push_back(row.substr(start, comma - start));
    if (comma == std::string_view::npos) return fields;
    start = comma + 1;
  }
}

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char is needed because std::tolower() is undefined for negative values,
  // which bytes above 0x7F are where char is signed.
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
  // The name is made fit for a message once, here, since it begins nearly every warning.
  inputName_ = shownInMessage(inputFile);
}

// Gives "name:line: " for the line the splitter is at now. Warnings about an earlier line build
// the prefix themselves from a line number they kept.
std::string InputDiagnostics::here() const {
  return inputName_ + ":" + lineNumber(split_.line()) + ": ";
}

void InputDiagnostics::endOfInput(bool lastLineEmpty) {
  lineCount_ = split_.line();
  lostRowsAfterTab(lastLineEmpty ? split_.line() : split_.line() + 1);
  summarizeCapped();
}

void InputDiagnostics::summarizeCapped() {
  // Indexed by the value of Capped: an entry's place here must match its enumerator, or the
  // summary describes another kind.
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
      "headers with a no-break space",
      "joins that give no row, or whose rows without a partner equal one up to form",
  };
  for (int kind = 0; kind < kCappedKinds; ++kind) {
    // What was shown or summarized already is taken off, so repeated calls do not tell the same
    // cases twice. With 12 cases the first call says 7 more (12 - 5) and remembers 12; if 3 more
    // come, the next call says 3 (15 - 12).
    const long more =
        cappedCounts_[kind] - std::max(kShownOfAKind, summarizedCounts_[kind]);
    if (more <= 0) continue;
    summarizedCounts_[kind] = cappedCounts_[kind];
    reportWarning(inputName_ + ": " + std::to_string(more) + " more " + kWhat[kind] +
                  ", not shown one by one");
  }
}

// Lets a caller skip building a long message that would not be shown. A caller that skips must
// raise the count itself, or the summary comes out too low.
bool InputDiagnostics::shows(Capped kind) const {
  return cappedCounts_[static_cast<int>(kind)] < kShownOfAKind;
}

// The count goes up before the test, so the fifth case is still shown and the sixth is the first
// to be held back. The result tells whether the message was reported.
bool InputDiagnostics::warnCapped(Capped kind, const std::string& message) {
  if (++cappedCounts_[static_cast<int>(kind)] > kShownOfAKind) return false;
  reportWarning(message);
  return true;
}

void InputDiagnostics::carriageReturnLineEnds() {
  // Both the join line and any header can lead here, but the cause is the same for the whole file,
  // so it is said once. The flag also silences tablesWithoutSection().
  if (carriageReturns_) return;
  carriageReturns_ = true;
  reportWarning(here() +
                "the lines end in a carriage return alone (an old Mac file), so lines "
                "run together and names hold \\x0D; save the file with line feeds");
}

// ---- The join line ----

void InputDiagnostics::joinLine(std::string_view line,
                                const std::vector<std::string>& tableNames) {
  // Later steps take the last name with back(), which needs a list that is not empty.
  if (tableNames.empty()) return;
  const std::string where = inputName_ + ":1: ";
  // The whole file, read as its first line: every other warning about it
  // would only repeat this one.
  if (line.find('\r') != std::string_view::npos) {
    carriageReturnLineEnds();
    return;
  }
  if (line.empty() || line.back() != ')') {
    // Kept for later: when this table turns out to have no section, or its header is not on the
    // join line, the broken line end is the likely cause, and joinLineFix_ is the advice to
    // repeat.
    lastJoinName_ = tableNames.back();
    // Looks past trailing blanks and tabs for the last visible character. In "join(A, B) " that is
    // the ")", and dropping the last character takes the blank and leaves the ")" in the last
    // name.
    const std::size_t close = line.find_last_not_of(" \t");
    if (close != std::string_view::npos && line[close] == ')') {
      // "join(A, B) ": it ends with ")" to the eye.
      const std::string_view after = line.substr(close + 1);
      const auto tabs =
          static_cast<std::uint64_t>(std::count(after.begin(), after.end(), '\t'));
      // `after` holds only blanks and tabs, and at least one of them, since the line's last
      // character is not ")"; what is not a tab is therefore a blank.
      const std::uint64_t blanks = after.size() - tabs;
      const std::string what =
          tabs == 0     ? counted(blanks, "blank", "blanks")
          : blanks == 0 ? counted(tabs, "tab", "tabs")
                        : counted(after.size(), "blank or tab", "blanks and tabs");
      // One character reads "remove the blank", several read "remove the 3 blanks"; the number is
      // left out for one.
      joinLineFix_ = std::string("remove the ") +
                     (after.size() == 1 ? (tabs == 1 ? "tab" : "blank") : what.c_str()) +
                     " after \")\" on line 1";
      reportWarning(where + "the join line has " + what +
                    " after \")\"; the last character of the line is dropped, not "
                    "\")\", so its last table is " +
                    quotedInMessage(tableNames.back()) + " (" + joinLineFix_ + ")");
    } else {
      joinLineFix_ = "end the join line with \")\"";
      reportWarning(
          where +
          "the join line does not end with \")\"; its last character was dropped, so " +
          "its last table is " + quotedInMessage(tableNames.back()) +
          " (end the line with \")\")");
    }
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

// The first cause that fits is given, so the order matters. UTF-16 comes before the test for NUL,
// because its ASCII characters hold NUL bytes and would pass for binary data; NUL comes before the
// carriage return, because binary data can hold that byte too. Only a line with none of these
// causes is quoted back.
std::string InputDiagnostics::whyNotAJoinLine(std::string_view line) const {
  if (line.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0) {
    return "not a join line (the file starts with a UTF-8 byte order mark; save it "
           "without one)";
  }
  if (looksLikeUtf16(line)) {
    return "not a join line (the file is UTF-16 text; save it as UTF-8)";
  }
  // An empty first line alone does not prove an empty file. lineCount_, set by endOfInput(), tells
  // the two apart.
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

// Matches names against the headers that header() noted as not joined, so those headers must have
// been read before this call. For each name the advice is chosen in order: names run together, a
// broken end of the join line, a near name among the headers, and last a general hint.
void InputDiagnostics::tablesWithoutSection(
    const std::vector<std::string>& tableNames,
    const std::function<bool(const std::string&)>& hasSection) {
  // Names that run on past a carriage return were warned about as such.
  if (carriageReturns_) return;
  // A table named twice on the join line is warned about once. The views point into `tableNames`,
  // which outlives the set. Since insert() is the last test, only names without a section enter
  // it.
  std::unordered_set<std::string_view> warned;
  for (const std::string& name : tableNames) {
    // An empty name was warned about with the join line.
    if (name.empty() || hasSection(name) || !warned.insert(name).second) continue;
    if (!shows(Capped::kNoSection)) {
      ++cappedCounts_[static_cast<int>(Capped::kNoSection)];
      continue;
    }
    std::string message = inputName_ + ":1: table " + quotedInMessage(name) +
                          " of the join line has no table section, so it is joined as a "
                          "table without rows and the whole result is empty";
    // "join(Emp Dept)": names of tables with sections, run together.
    std::vector<std::string> words;
    bool wordHasSection = false;
    for (std::size_t start = 0; start < name.size();) {
      // After the last blank find() gives npos, which min() turns into the end of the name, so the
      // last word is cut like the others.
      const std::size_t blank = std::min(name.find(' ', start), name.size());
      // Two blanks in a row, or one at an end, would give an empty word; this skips it.
      if (blank > start) {
        words.push_back(name.substr(start, blank - start));
        wordHasSection = wordHasSection || hasSection(words.back());
      }
      start = blank + 1;
    }
    // At least one word must have a section of its own. Without that test, a missing table whose
    // name merely contains a blank would be told to use commas.
    if (words.size() > 1 && wordHasSection) {
      std::string list;
      for (const std::string& word : words) list += (list.empty() ? "" : ", ") + word;
      message += " (separate the names on the join line with commas: join(" +
                 shownInMessage(list) + "))";
    } else if (!joinLineFix_.empty() && name == lastJoinName_) {
      message += " (" + joinLineFix_ + ")";
    } else {
      bool near = false;
      for (const auto& [header, line] : unjoinedHeaders_) {
        // The first near header in the order of the file is offered, and the search stops there.
        if (!isNearName(name, header)) continue;
        message += " (did you mean " + quotedInMessage(header) + " on line " +
                   lineNumber(line) + "? Spell the table alike in both places)";
        near = true;
        break;
      }
      if (!near) {
        message += " (write its section, a header such as " + shownInMessage(name) +
                   "(x int) and its rows, or take it off the join line)";
      }
    }
    warnCapped(Capped::kNoSection, message);
  }
  // Cases counted here may pass the cap after an earlier summary; summarizeCapped() then tells
  // just the new ones.
  summarizeCapped();
}

// ---- Headers and rows ----

void InputDiagnostics::rowBeforeHeader() {
  warnCapped(Capped::kRowBeforeHeader,
             here() +
                 "data row before the first table header; copied to the output only, "
                 "not joined (put the header of its table above it)");
}

// Adds rows in bulk without a warning for each; they can show only as part of the summary's
// number.
void InputDiagnostics::countRowsBeforeHeader(long rows) {
  cappedCounts_[static_cast<int>(Capped::kRowBeforeHeader)] += rows;
}

// Leaves a note for header(), which builds the warning once the whole header is known and then
// clears the note for the next one.
void InputDiagnostics::columnWithoutType(std::string_view column, std::string readAs) {
  if (typelessNoted_) return;  // the first is named
  typelessNoted_ = true;
  // "Name,DeptId": no blank at all, so no type either.
  const std::size_t comma = column.find(',');
  // `readAs` must take the whole text before `column` is cut. "Name,DeptId" becomes the column
  // "Name", read as "Name,DeptId".
  if (readAs.empty() && comma != std::string_view::npos) {
    readAs.assign(column);
    column = trimBlanks(column.substr(0, comma));
  }
  // Cut to bound the memory. One byte beyond kShownBytes stays, so that a text longer than a
  // message shows is still longer than that after the cut.
  typelessColumn_.assign(column.substr(0, kShownBytes + 1));
  // What a message shows of it, however long the header.
  if (readAs.size() > kShownBytes + 1) readAs.resize(kShownBytes + 1);
  typelessReadAs_ = std::move(readAs);
}

// An empty blankTypeColumn_ means that nothing is noted yet; header() takes both strings and
// leaves them empty again.
void InputDiagnostics::typeWithBlank(std::string_view column, std::string_view type) {
  if (!blankTypeColumn_.empty()) return;  // the first is named
  blankTypeColumn_ = quotedInMessage(column);
  blankType_ = quotedInMessage(type);
}

// There are two cases. With an empty typelessReadAs_ the column stands alone and merely has an
// empty type. Otherwise the comma after it was read into a name, so two or more written columns
// became one, and the message shows that joined column.
std::string InputDiagnostics::typelessColumnsMessage(const std::string& table) const {
  const std::string column = quotedInMessage(typelessColumn_);
  if (typelessReadAs_.empty()) {
    return here() + "column " + column + " of table " + quotedInMessage(table) +
           " has no type; it is stored with an empty type, which no column with a type "
           "matches (write a blank and a type after the name, such as " +
           quotedInMessage(typelessColumn_ + " int") + " or " +
           quotedInMessage(typelessColumn_ + " char") + ")";
  }
  const std::string_view entry = typelessReadAs_;
  return here() + "column " + column + " of table " + quotedInMessage(table) +
         " has no type, so the comma after it is read into a name: " +
         quotedInMessage(entry) + " is one column, named " +
         quotedInMessage(columnNameOf(entry)) +
         " (a column is a name, a blank and a type); mend the header, not the rows: "
         "write a blank and a type after each name, such as " +
         quotedInMessage(typelessColumn_ + " char") + " or " +
         quotedInMessage(typelessColumn_ + " int");
}

// Takes over the notes on this header's columns, closes a pending tab line, and then splits by
// `columnCount`: negative for a table that is not on the join line, otherwise a joined table whose
// header is checked for its end, its spaces, its types and an earlier header. The headerFault_ it
// leaves is read by widthCause() for this table's rows.
void InputDiagnostics::header(std::string_view header, const std::string& tableName,
                              const std::string& fileName, int columnCount,
                              bool hasJoin) {
  // The notes are taken and cleared before the first return, so that those of one header never
  // show up in the warning of the next.
  const bool typeless = typelessNoted_;
  typelessNoted_ = false;
  headerFault_ = HeaderFault::kNone;
  std::string blankTypeColumn, blankType;
  // Swapping with an empty string reads the note and clears it in one step.
  std::swap(blankTypeColumn, blankTypeColumn_);
  std::swap(blankType, blankType_);
  // This header ends the rows that went to an earlier tab line. It has to be told before tabLine_
  // is set again below, which would overwrite the record.
  lostRowsAfterTab(split_.line());
  if (!hasJoin) return;  // no join: the first line says it all
  if (header.find('\r') != std::string_view::npos) carriageReturnLineEnds();
  const std::string where = here();
  const std::string table = quotedInMessage(tableName);
  if (columnCount < 0 && header.find_first_not_of(" \t") == std::string_view::npos) {
    // Only a tab: what it does to the rows after it is said once they are
    // read.
    tabLine_ = TabLine{true, split_.line(), lastTable_, fileName, 0};
    return;
  }
  // Set after the return for a tab-only line, so that such a line can name the table whose rows it
  // took, not itself.
  lastTable_ = tableName;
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
    // Noted even when the warning is held back, because tablesWithoutSection() searches these
    // names for a near one.
    noteUnjoinedHeader(tableName);
    if (!shows(Capped::kNotJoined)) {
      ++cappedCounts_[static_cast<int>(Capped::kNotJoined)];
      return;
    }
    std::string fix;
    // Tested first because a line such as ‘Ann’,1 also has a comma and would otherwise get the
    // general advice for rows, which does not name the quote.
    if (const char* quote = typographicQuoteAtStart(header)) {
      fix = std::string(" (it begins with ") + quote +
            ", not an apostrophe: write ' instead, such as 'Ann',1)";
    } else if (header.front() == ',') {
      fix =
          " (a row cannot begin with an empty value: write its first value, or put a "
          "column that always has a value first, in the header and in every row)";
    } else if (header.front() == '-' && looksLikeRow) {
      fix =
          " (a row cannot begin with '-': put a column whose values never do first, in "
          "the header and in every row)";
    } else if (header.front() == '+' && looksLikeRow) {
      fix = " (a row cannot begin with '+': write the number without it)";
    } else if (looksLikeRow) {
      fix =
          " (a data row must begin with a digit or ': put strings in apostrophes, such "
          "as 'Ann',1, and remove a line of column names, which the header gives)";
    } else if (!joinLineFix_.empty() && !lastJoinName_.empty() &&
               (isNearName(tableName, lastJoinName_) ||
                lastJoinName_.starts_with(tableName + ")"))) {
      // For "join(A, Dept) " the last name was read as "Dept)", which starts with this table's
      // name and a ")"; a lost last letter is left to isNearName(). In both cases the join line
      // needs mending, not this section.
      fix = " (the join line names it " + quotedInMessage(lastJoinName_) + ": " +
            joinLineFix_ + ")";
    } else {
      fix = " (add the table to the join line, or remove its section)";
    }
    warnCapped(Capped::kNotJoined, where + "table " + table +
                                       " is not on the join line; its rows are not "
                                       "joined" +
                                       fix);
    return;
  }
  if (header.back() != ')') {
    // A ")" that is followed only by blanks and tabs looks right to the eye, so it gets its own
    // message about the tab.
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
  if (const auto [at, space] = findNoBreakSpace(header); space != nullptr) {
    // The column names run on past it: what a column without a type would
    // say comes of it.
    headerFault_ = HeaderFault::kNoBreakSpace;
    // Finds the start of the word the space ends. In "R(Emp", a no-break space and "int)", the
    // space is at 5 and the "(" at 1, so the word runs from 2 and is "Emp". When `at` equals
    // `from` there is no word before it.
    const std::size_t word = header.find_last_of("(, ", at);
    const std::size_t from = word == std::string_view::npos ? 0 : word + 1;
    warnCapped(
        Capped::kNoBreakSpace,
        where + "the header of table " + table + " has " + space->name +
            (at == from ? std::string(" at the start of a column")
                        : " after " + quotedInMessage(header.substr(from, at - from))) +
            "; only a plain space ends a column name, so its columns are not "
            "those written (type a plain space there; the rows are not at "
            "fault)");
  } else if (typeless) {
    // Only a column that swallowed a comma makes the column count differ from what was written. A
    // lone column without a type keeps the count, so rows of another width are not its doing.
    if (!typelessReadAs_.empty()) headerFault_ = HeaderFault::kNoType;
    if (shows(Capped::kNoType)) {
      warnCapped(Capped::kNoType, typelessColumnsMessage(tableName));
    } else {
      ++cappedCounts_[static_cast<int>(Capped::kNoType)];
    }
  }
  // The weakest suspicion, so it is recorded only when no other fault was found. It gives no
  // warning by itself; widthCause() uses it if rows do not fit.
  if (headerFault_ == HeaderFault::kNone && !blankTypeColumn.empty()) {
    headerFault_ = HeaderFault::kTypeWithBlank;
    faultColumn_ = std::move(blankTypeColumn);
    faultType_ = std::move(blankType);
  }
  // The record of the table's header before this one, if it had one.
  if (const TableRecord* first = split_.find(fileName)) {
    const std::uint64_t dropped = first->rows;
    warnCapped(Capped::kSecondHeader,
               where + "a second header for table " + table + " (the first is on line " +
                   lineNumber(first->headerLine) + ")" +
                   (dropped == 0
                        ? std::string("; no row came after the first (remove "
                                      "one of the two headers)")
                        : "; the " + counted(dropped, "row", "rows") +
                              " after the first header " + (dropped == 1 ? "is" : "are") +
                              " dropped (put all rows of " + table +
                              " under one header, or give the second table "
                              "another name)"));
  }
}

void InputDiagnostics::lostRowsAfterTab(long nextLine) {
  if (!tabLine_.pending) return;
  // Cleared at once, so that the next header or the end of the input does not tell it again.
  tabLine_.pending = false;
  std::string message = inputName_ + ":" + lineNumber(tabLine_.line) +
                        ": the line holds only a tab, so it is read as a table header "
                        "(only spaces are trimmed)";
  const std::uint64_t rows = tabLine_.rows;
  if (rows > 0) {
    // The lower bound keeps the range from ending before the first line after the tab.
    const long last = std::max(nextLine - 1, tabLine_.line + 1);
    const std::string lines =
        last == tabLine_.line + 1
            ? "line " + lineNumber(last)
            : "lines " + lineNumber(tabLine_.line + 1) + " to " + lineNumber(last);
    message += ", and the " + counted(rows, "row", "rows") + " on " + lines + " " +
               (rows == 1 ? "goes" : "go") + " to that table";
    if (!tabLine_.tableBefore.empty())
      message += ", not to table " + quotedInMessage(tabLine_.tableBefore);
    message += rows == 1 ? ", and is not joined" : ", and are not joined";
  }
  message += " (delete the tab, leaving an empty line)";
  warnCapped(Capped::kTab, message);
}

void InputDiagnostics::noteUnjoinedHeader(const std::string& tableName) {
  // The first few are enough to find a slip of the keys; a file of
  // thousands of them must not fill the memory.
  constexpr std::size_t kKept = 64;
  if (unjoinedHeaders_.size() < kKept)
    unjoinedHeaders_.push_back({tableName, split_.line()});
}

// The limit counts bytes, not characters, and a name of exactly 255 bytes still fits.
bool InputDiagnostics::fileNameFits(const std::string& fileName) {
  return fileName.size() <= kLongestFileName;
}

// Has three outcomes. True means the name fits. False means it is too long, but the table is not
// on the join line, so the job need not fail over it. In the other cases it throws: the table is
// needed, or there is no join line at all.
bool InputDiagnostics::tableNameFits(const std::string& tableName,
                                     const std::string& fileName, bool joined,
                                     bool hasJoin) const {
  if (fileNameFits(fileName)) return true;
  if (hasJoin && !joined) return false;
  // An empty table name leaves just the fixed part of a temp file name, so the rest of the 255
  // bytes is the room for the escaped table name.
  const std::size_t prefix = tempFileName("").size();
  const std::size_t room = kLongestFileName - prefix;
  std::string message = here();
  // The name itself fits and only its escaping does not: 100 slashes are 100 bytes, but 300 once
  // escaped. Saying only "too long" would puzzle the reader, so both lengths are given.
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

// `rows` counts the rows of another width, and the first of them is examined for the cause. The
// cause rests on headerFault_ and on the column forms, so this belongs after header() and
// startTable() of the same table and before endTable(), which clears the forms.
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

// Goes from the most certain cause to the least. A header fault that changes the column count
// comes first, since the rows may then be right as written; next come wrong separators and stray
// commas in the row; the type with a blank is only a guess and comes near the end. The last two
// lines are plain advice.
std::string InputDiagnostics::widthCause(std::string_view row, int columnCount) const {
  const std::string columns =
      counted(static_cast<std::uint64_t>(columnCount), "column", "columns");
  if (headerFault_ == HeaderFault::kNoBreakSpace) {
    return "its header has a no-break space, so it has " + columns +
           ": mend the header, not the rows";
  }
  if (headerFault_ == HeaderFault::kNoType) {
    return "its header has a column without a type, so it has " + columns +
           ": mend the header, not the rows";
  }
  if (row.find('\t') != std::string_view::npos) {
    return "its values are separated by tabs: separate them with commas";
  }
  if (row.find(';') != std::string_view::npos) {
    return "its values are separated by ';': separate them with commas";
  }
  // A comma between two apostrophes of one value: 'Smith, Ann'.
  bool inQuote = false;
  // Each apostrophe flips the state, so a comma met while it is set lies inside a value: in
  // 'Smith, Ann',3 the first comma does, the second does not.
  for (char c : row) {
    if (c == '\'') inQuote = !inQuote;
    if (c == ',' && inQuote) {
      return "it has a comma inside apostrophes, which separates values too: there is "
             "no quoting, so leave the comma out of the value";
    }
  }
  // "1,500" where an int column is: a thousands separator.
  const std::vector<std::string_view> fields = fieldsOf(row);
  // Looks for one number that accounts for all the surplus fields. With a char and an int column,
  // 'Ann',1,500 has 3 fields, so `extra` is 1; at i = 1 the column is int, "1" is a first group
  // and "500" a later one, so the advice is 1500 for "1,500".
  if (fields.size() > static_cast<std::size_t>(columnCount)) {
    const std::size_t extra = fields.size() - static_cast<std::size_t>(columnCount);
    const std::vector<ValueChecks::Form>& forms = values_.forms();
    // The bound i + extra < fields.size() keeps the groups after field i inside the row. Fields
    // before the number still line up with their columns, so forms[i] is the form of field i.
    for (std::size_t i = 0; i < forms.size() && i + extra < fields.size(); ++i) {
      if (forms[i] != ValueChecks::Form::kInt || !isFirstThousandsGroup(fields[i]))
        continue;
      if (!std::all_of(fields.begin() + static_cast<std::ptrdiff_t>(i + 1),
                       fields.begin() + static_cast<std::ptrdiff_t>(i + 1 + extra),
                       isThousandsGroup)) {
        continue;
      }
      std::string number, written;
      for (std::size_t j = i; j <= i + extra; ++j) {
        number += fields[j];
        written += (j == i ? "" : ",") + std::string(fields[j]);
      }
      return "\"" + shownInMessage(written) +
             "\" is a number with a thousands separator, and every comma separates "
             "values: write " +
             shownInMessage(number) + ", with no comma";
    }
  }
  if (headerFault_ == HeaderFault::kTypeWithBlank) {
    return "its column " + faultColumn_ + " has type " + faultType_ + ", so it has " +
           columns +
           ": if a comma is missing between columns, mend the header, not the rows";
  }
  if (columnCount == 1) return "write one value, with no comma";
  return "write " + std::to_string(columnCount) + " values separated by commas";
}

// ---- Values of int and char columns ----

std::vector<ValueChecks::Form> ValueChecks::formsOf(std::string_view schema) {
  // Makes one form per schema entry, so that an index is a column number, and gives an empty list
  // when no column is int or char: there is then nothing to check.
  bool checked = false;
  std::vector<Form> forms;
  for (std::string_view entry : schemaEntries(schema)) {
    const std::string_view type = columnTypeOf(entry);
    const Form form = type == "int"    ? Form::kInt
                      : type == "char" ? Form::kChar
                                       : Form::kOther;
    checked = checked || form != Form::kOther;
    forms.push_back(form);
  }
  // Past this point at least one form is not kOther, so the trimming below stops before the list
  // is empty. Cutting the others off the end lets check() leave a row early; "a char, b text"
  // gives just kChar.
  if (!checked) return {};
  while (forms.back() == Form::kOther) forms.pop_back();
  return forms;
}

// Keeps odd_ as long as forms_, which check() and endTable() rely on when they index both. An
// empty list switches the checks off.
void ValueChecks::start(std::vector<Form> forms) {
  forms_ = std::move(forms);
  odd_.assign(forms_.size(), Odd{});
}

void ValueChecks::check(std::string_view row, long line) {
  // The values are matched with the schema text's fields as the join
  // matches them. A header whose column name holds a comma (`Emp(Name,
  // DeptId int)`) has more fields than the columns the header parser
  // counted, so a row of the header's width can end before the last
  // checked field: the fields past its end are not there to check.
  std::size_t start = 0;
  // The `<=` lets in an empty last field: in "7," the second field starts at 2, the size of the
  // row. After the last field `start` is one past the size, which ends the loop.
  for (std::size_t column = 0; column < forms_.size() && start <= row.size(); ++column) {
    const std::size_t comma = row.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? row.size() : comma;
    const std::string_view value = row.substr(start, end - start);
    start = end + 1;
    // An empty value keeps its column: it is no mistake of form.
    if (value.empty() || forms_[column] == Form::kOther) continue;
    const bool fits = forms_[column] == Form::kInt ? isIntForm(value) : isCharForm(value);
    if (fits) continue;
    Odd& odd = odd_[column];
    // Only the first odd value is kept, with its line, as the example for the warning; the later
    // ones are just counted.
    if (odd.count++ == 0) {
      odd.firstLine = line;
      odd.firstValue.assign(value.substr(0, kShownBytes + 1));
    }
  }
}

// `later` must hold rows that come after the ones here: a column that already has an odd value
// keeps its own first line and value and only adds the count.
void ValueChecks::add(const ValueChecks& later) {
  const std::size_t columns = std::min(odd_.size(), later.odd_.size());
  for (std::size_t column = 0; column < columns; ++column) {
    const Odd& more = later.odd_[column];
    if (more.count == 0) continue;
    Odd& odd = odd_[column];
    if (odd.count == 0) {
      odd.firstLine = more.firstLine;
      odd.firstValue = more.firstValue;
    }
    odd.count += more.count;
  }
}

// The schema is copied only when there is something to check, since endTable() needs it just for
// the column names in its warnings.
void InputDiagnostics::startTable(std::string_view schema) {
  schema_.clear();
  values_.start(ValueChecks::formsOf(schema));
  if (values_.checks()) schema_.assign(schema);
}

void InputDiagnostics::endTable(const std::string& table, const std::string& fileName,
                                long rows) {
  // Must come before the return below: a table made by a tab-only line needs its row count
  // recorded for lostRowsAfterTab() whether or not it has values to check.
  if (tabLine_.pending && fileName == tabLine_.fileName)
    tabLine_.rows = static_cast<std::uint64_t>(rows);
  if (!values_.checks()) return;
  const std::vector<std::string_view> entries = schemaEntries(schema_);
  const std::vector<ValueChecks::Form>& forms = values_.forms();
  for (std::size_t column = 0; column < forms.size(); ++column) {
    const ValueChecks::Odd& odd = values_.odd()[column];
    if (odd.count == 0) continue;
    if (!shows(Capped::kValueForm)) {
      ++cappedCounts_[static_cast<int>(Capped::kValueForm)];
      continue;
    }
    const bool isInt = forms[column] == ValueChecks::Form::kInt;
    // The index is in range because the forms come from these same entries, one each, with some
    // cut off the end.
    const std::string_view name = columnNameOf(entries[column]);
    warnCapped(Capped::kValueForm,
               inputName_ + ":" + lineNumber(odd.firstLine) + ": " +
                   counted(static_cast<std::uint64_t>(odd.count), "value", "values") +
                   " of column " + quotedInMessage(name) + " (" +
                   (isInt ? "int" : "char") + ") of table " + quotedInMessage(table) +
                   " (the first here: \"" + shownInMessage(odd.firstValue) + "\") " +
                   (odd.count == 1 ? "is" : "are") +
                   (isInt ? " not an optional - and digits" : " not in apostrophes") +
                   "; such a value matches only the same text (" +
                   valueFix(isInt, odd.firstValue) + ")");
  }
  // Drops this table's forms and counts, so that nothing of them carries over to the next table.
  values_.start({});
}

void InputDiagnostics::checkWorkingDirectory() const {
  if (fileSystem().access(".", W_OK) == 0) return;
  // Copied at once, because later calls may change errno.
  const int err = errno;
  // Only a refusal to write stops the job here. Any other error says nothing certain about the
  // directory, so the check lets it pass.
  if (err != EACCES && err != EPERM && err != EROFS) return;
  throw JobError{std::string("cannot make files in the working directory (") +
                 std::strerror(err) +
                 "): the job writes its temp files there; run it from a directory it "
                 "can write"};
}

// ---- Pairwise joins ----

std::string InputDiagnostics::nearestMiss(const PairwiseJoin& join,
                                          std::string_view leftSchema) const {
  // Explains why two schemas share no column, as a text that begins with "; " to be added to a
  // message. The first cause found is given: columns without types, then a separator other than a
  // comma, then names that differ in letter case. Faults of form come first because they garble
  // the names that the later steps compare.
  const std::string left = leftInputInMessage(join);
  const std::string right = quotedInMessage(join.tableNames[join.b]);
  for (const auto& [schema, table] :
       {std::pair{leftSchema, left}, std::pair{join.rightSchema, right}}) {
    if (hasTypelessColumns(schema)) {
      return "; the columns of " + table +
             " have no types (write a name and a type for each column, such as "
             "R(Name char, DeptId int))";
    }
  }
  for (const auto& [schema, table] :
       {std::pair{leftSchema, left}, std::pair{join.rightSchema, right}}) {
    const std::string_view entry = entryWithSeparatorInType(schema);
    if (entry.empty()) continue;
    return "; column " + quotedInMessage(columnNameOf(entry)) + " of " + table +
           " has type " + quotedInMessage(columnTypeOf(entry)) +
           " (columns are separated by commas)";
  }
  // Names equal but for letter case: each side's names looked up once.
  std::unordered_map<std::string, std::string_view> rightByLowerName;
  // emplace() keeps the first of several names that are equal in lower case.
  for (std::string_view entry : schemaEntries(join.rightSchema))
    rightByLowerName.emplace(lowerCase(columnNameOf(entry)), columnNameOf(entry));
  for (std::string_view entry : schemaEntries(leftSchema)) {
    const std::string_view name = columnNameOf(entry);
    const auto other = rightByLowerName.find(lowerCase(name));
    // Names that are equal as written are no slip of letter case, so the search goes on: "DeptId"
    // and "deptid" are told, "DeptId" and "DeptId" are not.
    if (other == rightByLowerName.end() || other->second == name) continue;
    return "; column " + quotedInMessage(name) + " of " + left + " and " +
           quotedInMessage(other->second) + " of " + right +
           " differ only in letter case (write the names alike)";
  }
  return columnNamesMissInWords(leftSchema, join.rightSchema, left, right);
}

// Covers two findings in one warning: columns of equal name but different type, and a join without
// a common column, which gives every combination of rows. It says nothing when neither applies.
void InputDiagnostics::columnsOfJoin(const PairwiseJoin& join) {
  std::vector<TypeMismatch> mismatches =
      join.leftFields != nullptr ? join.leftFields->typeMismatches(join.rightSchema)
                                 : typeMismatches(join.leftSchema, join.rightSchema);
  // Columns without a name come of a header without types; the cross
  // product warning names that.
  mismatches.erase(std::remove_if(mismatches.begin(), mismatches.end(),
                                  [](const TypeMismatch& mismatch) {
                                    return columnNameOf(mismatch.leftEntry).empty();
                                  }),
                   mismatches.end());
  // The left rows are asked for only when there is no common column and the right table has rows;
  // otherwise the count would not be used.
  std::uint64_t leftRows = 0, rightRows = 0;
  if (!join.hasCommonColumn && join.rightRows > 0) {
    rightRows = join.rightRows;
    leftRows = join.leftRows();
  }
  // With an empty input on either side the result has no rows, so there is no blow-up to warn
  // about.
  const bool crossProduct = leftRows > 0 && rightRows > 0;
  if (mismatches.empty() && !crossProduct) return;
  if (!shows(Capped::kJoinColumns)) {
    ++cappedCounts_[static_cast<int>(Capped::kJoinColumns)];
    return;
  }
  // The warning points at the header of the right table; without a record of it the message names
  // the file alone.
  const TableRecord* header = split_.find(join.rightFile);
  std::string message = inputName_;
  if (header != nullptr) message += ":" + lineNumber(header->headerLine);
  message += ": ";
  const std::string rightTable = quotedInMessage(join.tableNames[join.b]);
  // With 7 mismatches, five are spelled out and the rest become "and 2 more such columns".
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
    // kRowsNotCounted marks a left input of unknown size. The warning is still given, but without
    // the left count and the product.
    const bool leftCounted = leftRows != kRowsNotCounted;
    message += "the join of " + leftInputInMessage(join);
    if (leftCounted) message += " (" + counted(leftRows, "row", "rows") + ")";
    message += " with " + rightTable + " (" + counted(rightRows, "row", "rows") +
               ") has no common column, so its result is every combination of their "
               "rows";
    if (leftCounted) {
      message += " (" + std::to_string(leftRows) + " x " + std::to_string(rightRows);
      // The product is shown only if it fits in 64 bits; for 3 and 4 rows it reads "(3 x 4 = 12
      // rows)", and for huge inputs just the factors. The division cannot be by zero, since a
      // cross product needs rows on the right.
      if (leftRows <= UINT64_MAX / rightRows)
        message += " = " + counted(leftRows * rightRows, "row", "rows");
      message += ")";
    }
    // Named mismatches already explain why no column is common, so a further cause is looked for
    // only without them.
    if (mismatches.empty()) {
      message +=
          nearestMiss(join, join.leftFields != nullptr ? join.leftFields->text()
                                                       : std::string(join.leftSchema));
    }
  }
  warnCapped(Capped::kJoinColumns, message);
}

void InputDiagnostics::rowsOfJoin(const PairwiseJoin& join,
                                  std::span<const std::string> columns,
                                  const JoinMisses& misses, bool gaveNoRow) {
  // A join that gives no row is worth a warning only if both inputs had rows; with an empty input
  // the empty result is no surprise.
  const bool noRow = gaveNoRow && misses.leftRows() > 0 && misses.rightRows() > 0;
  // A join that gives rows is still reported when some left rows lack a partner only because of
  // the way a value is written.
  if (!noRow && misses.formMissRows() == 0) return;
  if (!shows(Capped::kJoinRows)) {
    ++cappedCounts_[static_cast<int>(Capped::kJoinRows)];
    return;
  }
  const TableRecord* header = split_.find(join.rightFile);
  std::string message = inputName_;
  if (header != nullptr) message += ":" + lineNumber(header->headerLine);
  message += ": ";
  const std::string left = leftInputInMessage(join);
  const std::string right = quotedInMessage(join.tableNames[join.b]);
  const std::string onColumns = commonColumnsInMessage(columns);
  const std::uint64_t missed = misses.formMissRows();
  if (noRow) {
    message += "the join of " + left + " (" + counted(misses.leftRows(), "row", "rows") +
               ") with " + right + " (" + counted(misses.rightRows(), "row", "rows") +
               ") on " + onColumns + " gives no row, so the whole result is empty";
    // The causes go from the most exact to the least: rows equal up to form, then what
    // columnLeftOutInWords() finds about the columns, then the plain statement that no keys agree.
    if (missed > 0) {
      message += "; " + counted(missed, "row", "rows") + " of " + left +
                 (missed == 1 ? " equals a row" : " equal rows") + " of " + right +
                 " up to form" + formMissesInWords(misses, columns, right) +
                 "; values match only as the same text (write the values as " + right +
                 " does)";
    } else if (const std::string without =
                   columnLeftOutInWords(misses, columns, left, join.tableNames[join.b]);
               !without.empty()) {
      message += without;
    } else {
      // The claim that the keys differ even up to form is made only when the right table's keys
      // were all kept for the comparison; with some of them missing it would not be proven.
      message += "; no row of " + left + " agrees with one of " + right + " in " +
                 onColumns +
                 (misses.keptEveryRightKey()
                      ? ", even up to leading zeros, letter case, blanks at the ends or "
                        "apostrophes"
                      : "") +
                 " (check that both tables hold the same keys)";
    }
  } else {
    // Here the join did give rows, so the loss would be easy to overlook: the message counts the
    // left rows that were left out for their form alone.
    message += counted(missed, "row", "rows") + " of " + left +
               (missed == 1 ? " has" : " have") + " no partner in " + right + " but " +
               (missed == 1 ? "equals a row" : "equal rows") + " of it up to form" +
               formMissesInWords(misses, columns, right) +
               "; values match only as the same text, so the join leaves " +
               (missed == 1 ? "it" : "them") + " out (write the values as " + right +
               " does)";
  }
  warnCapped(Capped::kJoinRows, message);
}

}  // namespace zundervik
