// What zundervik-explain shows of one job: each pairwise join as tables a
// learner can read, then the result with the input lines of every row.
// The explain stage fills it from the job's own files and merges (never a
// join of its own); the HTML, Markdown and terminal views only draw it.
//
// Counts are always exact; what is listed is capped (ExplainCaps), and
// each list says how many it left out through its count.
#ifndef ZUNDERVIK_EXPLAIN_REPORT_H_
#define ZUNDERVIK_EXPLAIN_REPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zundervik {

// How much of each kind the report lists.
struct ExplainCaps {
  std::size_t tableRows = 200;        // rows listed of each input and each step's result
  std::size_t matches = 1000;         // matched pairs listed of each step
  std::size_t misses = 200;           // rows without a partner listed, of each side
  std::size_t resultRows = 200;       // rows listed of the result
  std::size_t duplicates = 200;       // duplicates dropped, listed struck through
  std::size_t origins = 8;            // origins listed of one result row
  std::size_t traceBytes = 64 << 10;  // trace kept of each step
  std::size_t rowBytes = 4096;        // bytes listed of one row; the rest counted
  // Steps drawn whole; those after them are only counted in the summary
  // (each step's tables are as wide as the steps before made them).
  std::size_t steps = 100;
  // Rows of the steps before the last, all together, whose parents are
  // kept (16 bytes a row) to follow the result rows back to their lines;
  // past that, the lineage is given up.
  std::uint64_t followedRows = std::uint64_t{1} << 21;
};

// A column of a table as its header gives it.
struct ExplainColumn {
  std::string name;     // as written in the header
  std::string type;     // "int", "char", or empty (no type)
  bool common = false;  // common to both inputs of the step
  // Why a column that looks common is not (equal names of other types,
  // names equal up to letter case, ...); empty when nothing looks so.
  std::string nearMiss;
};

// A row as listed: its place among its input's rows (from 0), its text as
// the tool has it (values cut at commas), and, for a row of a table, the
// input line it was read from (0 for a row the join made).
struct ExplainRow {
  std::uint64_t number = 0;
  std::string text;
  long line = 0;
  // The bytes of the row past ExplainCaps::rowBytes: not in `text`.
  std::uint64_t cutBytes = 0;
};

// An input of a step or a step's result, with its first rows.
struct ExplainTable {
  std::string name;  // "Emp", or "the result of Emp and Dept"
  std::vector<ExplainColumn> columns;
  std::uint64_t rowCount = 0;    // all of its rows
  std::vector<ExplainRow> rows;  // the first ExplainCaps::tableRows of them
};

// One merge: a left row with a right row it agrees with, and the row they
// made (as the trace shows it), which is row `outRow` of the step's result.
struct ExplainMatch {
  std::uint64_t left = 0, right = 0;  // row numbers in the step's inputs
  std::uint64_t outRow = 0;
  std::string merged;
  std::uint64_t mergedCutBytes = 0;  // past ExplainCaps::rowBytes, not in `merged`
};

// A row that found no partner, with its nearest miss in words ("'Ann',01
// has 01 in column 'DeptId' where 'Dept' has 1 (leading zeros)", "no row
// of 'Dept' has DeptId 7").
struct ExplainMiss {
  ExplainRow row;
  std::string reason;
};

struct ExplainStep {
  // False for a step past ExplainCaps::steps: it keeps its counts and
  // names only, and the views show it in the summary alone.
  bool drawn = true;
  ExplainTable left, right;
  // The names of the common columns, in the left input's order; empty for
  // a cross product.
  std::vector<std::string> commonColumns;
  std::vector<ExplainMatch> matches;  // the first ExplainCaps::matches
  std::uint64_t matchCount = 0;       // every merge of the step
  std::uint64_t leftRowsMatched = 0;  // left rows with at least one partner
  std::vector<ExplainMiss> leftMisses, rightMisses;  // the first ones
  std::uint64_t leftMissCount = 0, rightMissCount = 0;
  // False when the right rows without a partner could not be told apart:
  // the right input was joined past the memory budget, in partitions.
  bool rightMissesCounted = true;
  ExplainTable out;  // the step's result, duplicates as the join made them
  // The step's trace lines: the first ExplainCaps::traceBytes of them,
  // whole lines, and how many bytes the step traced in all.
  std::string trace;
  std::uint64_t traceBytes = 0;
};

// A result row and the input lines it came from: each origin is one line
// of every table of the join, in the join line's order.
struct ExplainResultRow {
  std::string text;
  std::vector<std::vector<long>> origins;  // the first ExplainCaps::origins
  std::uint64_t originCount = 0;
  std::uint64_t cutBytes = 0;  // past ExplainCaps::rowBytes, not in `text`
};

struct ExplainReport {
  std::string inputName;                // as given on the command line
  std::vector<std::string> tableNames;  // of the join line, in its order
  std::string trace;  // the trace before the first step (the split), capped
  std::uint64_t traceBytes = 0;
  std::vector<ExplainStep> steps;  // none for a join of one table
  // The result: its columns, its distinct rows in the tool's order (the
  // first ExplainCaps::resultRows), how many there are, and the rows the
  // last step made, of which the distinct ones are what is left.
  std::vector<ExplainColumn> resultColumns;
  std::vector<ExplainResultRow> result;
  std::uint64_t resultCount = 0;
  std::uint64_t rowsBeforeDistinct = 0;
  std::vector<ExplainRow> duplicates;  // dropped rows, the first ones
  // False when the lineage of the result rows was not kept: an
  // intermediate result had more rows than ExplainCaps allows to follow.
  bool lineageKept = true;
  // Why it was not: a right input joined past the memory budget, in
  // partitions, whose rows are no longer told apart (else the rows of an
  // intermediate result were too many to follow).
  bool lineageLostInPartitions = false;
  ExplainCaps caps;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_EXPLAIN_REPORT_H_
