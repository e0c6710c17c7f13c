/*
 * Merges a left and a right record field by field. joinColumnsOf prepares the key positions, then
 * mergeRecords empties each left key through emptyFieldTraced, which prints the text before and
 * after. What dropsField lets through is copied to merged.
 */
#include "merge_sink.h"

#include <algorithm>

namespace zundervik {

void emptyFieldTraced(std::string& text, int index) {
  traceWrite(kRemoveColumnValueTag);
  traceWrite(text);
  traceWrite(IndexArrow(index).view());
  emptyField(text, index);
  traceWrite(text);
  traceEndLine();
}

JoinColumns joinColumnsOf(std::span<const columnPair> pairs, int leftColumnCount) {
  JoinColumns columns;
  columns.pairs = pairs;
  for (const columnPair& pair : pairs) {
    columns.leftKeys.push_back(pair.leftIndex);
    columns.rightKeys.push_back(pair.rightIndex);
    columns.drop.push_back(pair.leftIndex);
  }
  // dropsField searches this list by bisection, so it must be sorted; a left column paired twice
  // is listed once.
  std::sort(columns.drop.begin(), columns.drop.end());
  columns.drop.erase(std::unique(columns.drop.begin(), columns.drop.end()),
                     columns.drop.end());
  columns.leftColumnCount = leftColumnCount;
  return columns;
}

void mergeRecords(const JoinColumns& columns, std::string_view left,
                  std::string_view right, std::string& merged, std::string& scratch) {
  scratch.assign(left);
  scratch.push_back(',');
  scratch.append(right);
  for (const columnPair& pair : columns.pairs) {
    emptyFieldTraced(scratch, pair.leftIndex);
    stopIfSignalled();
  }
  // Counted in left alone, so empty right fields stay: "1,2," and "1,9" with key 0 and two schema
  // commas give "2,1,9".
  const int lastLeftField = countCommas(left);
  merged.clear();
  bool firstKept = true;
  std::size_t start = 0;
  for (int position = 0;; ++position) {
    const std::size_t comma = findComma(scratch, start);
    const std::string_view field(scratch.data() + start,
                                 (comma == kNoField ? scratch.size() : comma) - start);
    if (!dropsField(columns.drop, columns.leftColumnCount, lastLeftField, position,
                    field)) {
      // A flag rather than merged.empty(), since an empty first field still needs a comma after
      // it.
      if (!firstKept) merged.push_back(',');
      merged.append(field);
      firstKept = false;
    }
    if (comma == kNoField) break;
    start = comma + 1;
  }
}

}  // namespace zundervik
