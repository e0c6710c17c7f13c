/*
 * Splits schema texts into entries and pairs up columns whose names agree but whose types do not.
 * The views handed back point into the caller's schema texts, which must outlive them.
 */
#include "schema_text.h"

#include <unordered_map>
#include <unordered_set>

#include "comma_fields.h"

namespace zundervik {

std::vector<std::string_view> schemaEntries(std::string_view schema) {
  std::vector<std::string_view> entries;
  std::size_t start = 0;
  // An entry counts only once its comma is found: "x int,y char" without a closing comma gives
  // just "x int".
  for (std::size_t comma = findComma(schema, start); comma != kNoField;
       comma = findComma(schema, start)) {
    entries.push_back(schema.substr(start, comma - start));
    start = comma + 1;
  }
  return entries;
}

std::string_view columnNameOf(std::string_view entry) {
  const std::size_t blank = entry.find(' ');
  return blank == std::string_view::npos ? entry : entry.substr(0, blank);
}

std::string_view columnTypeOf(std::string_view entry) {
  const std::size_t blank = entry.find(' ');
  // Without the npos case, blank + 1 would wrap to 0 and return the whole entry as its type.
  return blank == std::string_view::npos ? std::string_view() : entry.substr(blank + 1);
}

std::vector<TypeMismatch> typeMismatches(std::string_view left, std::string_view right) {
  const std::vector<std::string_view> rightEntries = schemaEntries(right);
  const std::unordered_set<std::string_view> rightWhole(rightEntries.begin(),
                                                        rightEntries.end());
  std::unordered_map<std::string_view, std::string_view> rightByName;
  // emplace leaves an existing key alone, so a name repeated on the right keeps its first entry.
  for (std::string_view entry : rightEntries)
    rightByName.emplace(columnNameOf(entry), entry);
  const std::vector<std::string_view> leftEntries = schemaEntries(left);
  // Names that are a common column once are no mismatch.
  std::unordered_set<std::string_view> namesDone;
  // This pass must finish before mismatches are gathered: for left "x int,x char," and right "x
  // char,", the earlier "x int" would otherwise be reported.
  for (std::string_view entry : leftEntries) {
    if (rightWhole.count(entry) != 0) namesDone.insert(columnNameOf(entry));
  }
  std::vector<TypeMismatch> mismatches;
  for (std::string_view entry : leftEntries) {
    const auto other = rightByName.find(columnNameOf(entry));
    // The insert fails for common columns and for names already reported, so one set rules out
    // both.
    if (other == rightByName.end() || !namesDone.insert(other->first).second) continue;
    mismatches.push_back({entry, other->second});
  }
  return mismatches;
}

}  // namespace zundervik
