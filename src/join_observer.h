// A watcher of the pairwise joins as they run: told each join's inputs,
// every left row that finds a partner and every merge, in the order the
// join makes them. zundervik-explain draws its view from what it is told;
// a job without one pays a test of a null pointer per left row and merge.
#ifndef ZUNDERVIK_JOIN_OBSERVER_H_
#define ZUNDERVIK_JOIN_OBSERVER_H_

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "comma_fields.h"

namespace zundervik {

// One pairwise join, as its merges see it.
struct JoinStep {
  int left = 0;   // the table's place on the join line; -1: the result so far
  int right = 0;  // the right table's place
  // The inputs' files ("" for a table without rows) and schema texts.
  std::string leftFile, rightFile;
  std::string leftSchema, rightSchema;
  std::string resultSchema;           // the schema of the join's rows
  std::span<const columnPair> pairs;  // the common columns
  const std::vector<int>* leftKeys = nullptr;
  const std::vector<int>* rightKeys = nullptr;
};

class JoinObserver {
 public:
  // A right row whose place among the right rows is not known (a join past
  // the memory budget reads them from its partitions).
  static constexpr std::uint64_t kUnknownRow = std::numeric_limits<std::uint64_t>::max();

  virtual ~JoinObserver() = default;
  // A pairwise join starts; `step` holds until stepEnded().
  virtual void stepStarted(const JoinStep& step) = 0;
  // The left row numbered `number` (from 0, in the left input's order)
  // has partners: its merges follow.
  virtual void leftRowMatched(std::uint64_t number, std::string_view row) = 0;
  // The left row last told merged with right row `right` (kUnknownRow)
  // into the row `head` + `tail`, the next row of the join's result file.
  virtual void merged(std::uint64_t right, std::string_view rightRow,
                      std::string_view head, std::string_view tail) = 0;
  // The join is written whole: `resultFile` holds its rows, and the
  // inputs' files are still there.
  virtual void stepEnded(const std::string& resultFile) = 0;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_JOIN_OBSERVER_H_
