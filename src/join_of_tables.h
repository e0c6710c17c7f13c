// The facts of a job that a stage other than the join needs: the tables of
// the join line as the reader split them, and the common columns of each
// pairwise join as the join would find them. A value: the task class
// gives it and keeps nothing of the stage that asks.
#ifndef ZUNDERVIK_JOIN_OF_TABLES_H_
#define ZUNDERVIK_JOIN_OF_TABLES_H_

#include <string>
#include <vector>

#include "comma_fields.h"
#include "split_record.h"

namespace zundervik {

struct JoinOfTables {
  std::vector<std::string> names;       // the join line's tables, in order
  std::vector<std::string> schemas;     // the schema text of each
  std::vector<std::string> tableFiles;  // the temp table file of each ("": none)
  std::vector<TableRecord> records;     // what the split wrote of each
  // For join i (1 up to names.size() - 1): its common columns; entry 0 is
  // no join.
  std::vector<std::vector<columnPair>> pairs;
  // The result schema after the last join (table 0's schema when there is
  // none): one text, not one a join, which for many tables would hold the
  // square of their columns.
  std::string resultSchema;
  // The input as messages show it.
  std::string inputName;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_JOIN_OF_TABLES_H_
