// The explained job against zundervik's own run of the same input: the
// view's counts, rows, trace and lineage must be what the tool did, and
// its matches and misses what a plain nested loop over the rows gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "explain_report.h"
#include "job_explain.h"
#include "job_limits.h"
#include "test_support.h"

namespace zundervik::testing {
namespace {

// An empty line inside the text is kept as an empty string, but the newline that ends the text
// adds no further line, and empty text gives an empty vector.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Splits at each comma and knows nothing of quotes, so `'Ann',1` gives `'Ann'` with its quotes and
// `1`. Values in the test tables must therefore hold no comma of their own. The result has at
// least one field: an empty row gives one empty string.
std::vector<std::string> fieldsOf(const std::string& row) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = row.find(',', start);
    // With no comma left, npos is passed on as the length, which makes substr take the rest of the
    // row.
    fields.push_back(
        row.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

// A table as the test builds it: columns "name type" and rows of as many
// values.
struct Table {
  std::string name;
  // The type is part of the string, and nestedLoop compares whole strings: two columns are common
  // only if name and type are both equal.
  std::vector<std::string> columns;
  std::vector<std::string> rows;
};

// The order written here (join line, then each table's header directly followed by its rows, with
// no blank lines) is what nestedLoop counts on when it works out line numbers. Change both
// together.
std::string inputOf(const std::vector<Table>& tables) {
  std::string text = "join(";
  for (std::size_t i = 0; i < tables.size(); ++i)
    text += (i > 0 ? ", " : "") + tables[i].name;
  text += ")\n";
  for (const Table& table : tables) {
    text += table.name + "(";
    for (std::size_t i = 0; i < table.columns.size(); ++i)
      text += (i > 0 ? ", " : "") + table.columns[i];
    text += ")\n";
    for (const std::string& row : table.rows) text += row + "\n";
  }
  return text;
}

// The natural join of well-formed tables by a nested loop, as the tool
// merges rows: the left row without its common columns, then the right
// row. Each step's rows, with the input lines of each.
struct NestedStep {
  // Left misses are rows of the result so far that found no partner, which after the first step
  // are not rows of a single input table.
  std::uint64_t matches = 0, leftMisses = 0, rightMisses = 0;
};
// There is one step for each table after the first, so a single table gives no steps but still has
// origins.
struct NestedJoin {
  std::vector<NestedStep> steps;
  // The key is the row's text. Each vector holds one input line per joined table, in join order,
  // and the size of a multiset is the number of copies of that row before duplicates are dropped.
  std::map<std::string, std::multiset<std::vector<long>>> origins;  // of the last rows
};

// Needs at least one table, since the first one seeds the columns and rows. Values are compared as
// text, so `01` and `1` do not match.
NestedJoin nestedLoop(const std::vector<Table>& tables) {
  // Input lines: line 1 is the join line, then each table's header and rows.
  std::vector<std::vector<long>> lines(tables.size());
  long line = 1;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    ++line;
    for (std::size_t r = 0; r < tables[t].rows.size(); ++r) lines[t].push_back(++line);
  }
  std::vector<std::string> columns = tables[0].columns;
  std::vector<std::pair<std::string, std::vector<long>>> rows;
  for (std::size_t r = 0; r < tables[0].rows.size(); ++r)
    rows.push_back({tables[0].rows[r], {lines[0][r]}});
  NestedJoin join;
  for (std::size_t t = 1; t < tables.size(); ++t) {
    const Table& right = tables[t];
    // Pairs of a position in the left columns and one in the right columns. If the list stays
    // empty, all_of below holds for every pair of rows and the step becomes a cross product.
    std::vector<std::pair<std::size_t, std::size_t>> common;
    for (std::size_t i = 0; i < columns.size(); ++i)
      for (std::size_t j = 0; j < right.columns.size(); ++j)
        if (columns[i] == right.columns[j]) common.push_back({i, j});
    NestedStep step;
    std::vector<bool> rightMatched(right.rows.size());
    std::vector<std::pair<std::string, std::vector<long>>> out;
    for (const auto& [leftRow, leftLines] : rows) {
      const std::vector<std::string> l = fieldsOf(leftRow);
      bool matched = false;
      for (std::size_t r = 0; r < right.rows.size(); ++r) {
        const std::vector<std::string> rf = fieldsOf(right.rows[r]);
        if (!std::all_of(common.begin(), common.end(),
                         [&](const auto& c) { return l[c.first] == rf[c.second]; }))
          continue;
        matched = true;
        // A flag for each right row, not a counter, because several left rows may match the same
        // one and a miss must be counted once per row.
        rightMatched[r] = true;
        ++step.matches;
        std::string merged;
        // The common values are left out here because the right row brings them: `'Ann',1` and
        // `1,'Sales'` share DeptId, so `'Ann',` is followed by the whole right row and gives
        // `'Ann',1,'Sales'`.
        for (std::size_t i = 0; i < l.size(); ++i) {
          if (std::any_of(common.begin(), common.end(),
                          [&](const auto& c) { return c.first == i; }))
            continue;
          merged += l[i] + ",";
        }
        merged += right.rows[r];
        // Copied, since the same left row may match further right rows, each needing its own list
        // of lines.
        std::vector<long> origin = leftLines;
        origin.push_back(lines[t][r]);
        out.push_back({merged, origin});
      }
      if (!matched) ++step.leftMisses;
    }
    step.rightMisses = static_cast<std::uint64_t>(
        std::count(rightMatched.begin(), rightMatched.end(), false));
    join.steps.push_back(step);
    // The new column list must follow the order in which the values were merged above, because the
    // next step uses positions in it to index the fields of those rows.
    std::vector<std::string> next;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (std::none_of(common.begin(), common.end(),
                       [&](const auto& c) { return c.first == i; }))
        next.push_back(columns[i]);
    }
    next.insert(next.end(), right.columns.begin(), right.columns.end());
    columns = next;
    // Replaced only after the loop, which holds references into the old rows. Duplicates are
    // carried on to the next step and not merged here.
    rows = out;
  }
  // Rows of equal text from different input lines meet under one key, which is how the checks
  // learn how many duplicates the tool had to drop.
  for (const auto& [row, origin] : rows) join.origins[row].insert(origin);
  return join;
}

struct Explained {
  int status = -1;
  ExplainReport report;
};

// Passing a memory setting also lowers the smallest piece to 0. The checks in here are EXPECTs
// because gtest's ASSERT macros cannot be used in a function that returns a value; callers must
// check the status themselves.
Explained explainInScratch(const std::string& input, ExplainCaps caps = {},
                           const char* memory = nullptr) {
  ScratchDir dir;
  WorkingDirectory here(dir.path());
  writeFile("in.txt", input);
  Explained run;
  ExplainOptions options;
  options.caps = caps;
  // The job fills the report through this pointer, so `run` has to outlive the call to explainJob.
  options.keep = &run.report;
  MemorySetting budget(memory);
  SmallestPiece pieces(memory != nullptr ? 0 : zundervik::kSmallestPiece);
  run.status = explainJob("in.txt", options);
  // Must be checked before the function returns, while the scratch directory still exists.
  EXPECT_EQ(jobFilesLeft(dir.path()), std::vector<std::string>{});
  return run;
}

// The trace the explained job kept, whole: before the joins, then each
// step's.
std::string keptTrace(const ExplainReport& report) {
  std::string trace = report.trace;
  for (const ExplainStep& step : report.steps) trace += step.trace;
  return trace;
}

// The tool's trace without the argument count before it and the closing
// lines after the joins.
std::string traceOfTheJoins(const std::string& trace) {
  // Without any newline, npos + 1 wraps to 0 and the whole trace is kept; likewise a trace without
  // the closing line is kept to its end.
  std::string text = trace.substr(trace.find('\n') + 1);
  return text.substr(0, text.find("Normal EXIT\n"));
}

std::vector<std::string> resultRowsOf(const std::string& output) {
  // The newline in the search makes `result(` match only at the start of a line, and the + 1 drops
  // it again. Everything after that header counts as a row, so the result has to come last in the
  // output.
  std::vector<std::string> lines = linesOf(output.substr(output.find("\nresult(") + 1));
  lines.erase(lines.begin());
  return lines;
}

// Checks the explained job of `tables` against the tool's run and a nested
// loop.
void checkAgainstTool(const std::vector<Table>& tables, const char* memory = nullptr) {
  const std::string input = inputOf(tables);
  SCOPED_TRACE(input);
  // Both runs get the same memory setting, as their traces are compared byte for byte below.
  const JobRun tool = runJobInProcess({input, memory, nullptr, memory != nullptr});
  ASSERT_EQ(tool.status, 0);
  const Explained explained = explainInScratch(input, {}, memory);
  ASSERT_EQ(explained.status, 0);
  const ExplainReport& report = explained.report;
  EXPECT_EQ(keptTrace(report), traceOfTheJoins(tool.trace));

  const std::vector<std::string> rows = resultRowsOf(tool.output);
  ASSERT_EQ(report.resultCount, rows.size());
  // With the default caps the list stops at 200 rows while resultCount covers them all, so the
  // texts are compared for the listed rows only.
  ASSERT_EQ(report.result.size(), std::min<std::size_t>(rows.size(), 200));
  for (std::size_t i = 0; i < report.result.size(); ++i)
    EXPECT_EQ(report.result[i].text, rows[i]);

  const NestedJoin nested = nestedLoop(tables);
  ASSERT_EQ(report.steps.size(), nested.steps.size());
  for (std::size_t s = 0; s < nested.steps.size(); ++s) {
    SCOPED_TRACE("step " + std::to_string(s + 1));
    const ExplainStep& step = report.steps[s];
    EXPECT_EQ(step.matchCount, nested.steps[s].matches);
    // Each match makes one output row, because duplicates are dropped from the final result and
    // not within a step.
    EXPECT_EQ(step.out.rowCount, nested.steps[s].matches);
    EXPECT_EQ(step.leftMissCount, nested.steps[s].leftMisses);
    if (step.rightMissesCounted) {
      EXPECT_EQ(step.rightMissCount, nested.steps[s].rightMisses);
    } else {
      EXPECT_NE(memory, nullptr) << "only a join past the budget loses the right rows";
    }
    for (const ExplainMiss& miss : step.leftMisses) EXPECT_FALSE(miss.reason.empty());
    for (const ExplainMiss& miss : step.rightMisses) EXPECT_FALSE(miss.reason.empty());
  }
  // A report that gave up lineage has nothing for the checks below to compare, so they are skipped
  // and the test still passes.
  if (!report.lineageKept) return;
  EXPECT_EQ(report.rowsBeforeDistinct - report.resultCount, [&] {
    std::uint64_t dropped = 0;
    for (const auto& [row, origins] : nested.origins) dropped += origins.size() - 1;
    return dropped;
  }());
  for (const ExplainResultRow& row : report.result) {
    SCOPED_TRACE(row.text);
    const auto found = nested.origins.find(row.text);
    ASSERT_NE(found, nested.origins.end());
    // The count must be exact, whereas the listed origins may be fewer; each listed one is
    // therefore only looked up among the expected ones.
    EXPECT_EQ(row.originCount, found->second.size());
    for (const std::vector<long>& origin : row.origins)
      EXPECT_EQ(found->second.count(origin), 1u) << "an origin the rows do not give";
  }
}

TEST(ExplainRecorder, StepsRowsTraceAndLineageAreTheToolsOwn) {
  // Joined with Dept this gives 4 matches: both Anns, Bob and Cid. `'Dan',01` differs from 1 as
  // text and `'Eve',7` has no department, so there are 2 left misses, and Ops is the one right
  // miss.
  const Table emp{"Emp",
                  {"Name char", "DeptId int"},
                  {"'Ann',1", "'Bob',2", "'Cid',1", "'Dan',01", "'Eve',7", "'Ann',1"}};
  const Table dept{
      "Dept", {"DeptId int", "DName char"}, {"1,'Sales'", "2,'Support'", "3,'Ops'"}};
  const Table boss{"Boss", {"DName char", "Boss char"}, {"'Sales','Kim'", "'Ops','Lee'"}};
  const Table colour{"Colour", {"Hue char"}, {"'red'", "'blue'"}};
  const Table empty{"Nobody", {"DeptId int", "Why char"}, {}};
  const std::vector<std::vector<Table>> cases = {
      {emp, dept},                // matches, misses both sides, a duplicate, a near miss
      {emp, dept, boss},          // a chain: lineage through the result so far
      {dept, colour},             // a cross product
      {emp, empty},               // nothing on the right
      {empty, emp},               // nothing on the left
      {emp, dept, colour, boss},  // cross product inside a chain
      {emp},  // one table: its rows are the result, a duplicate dropped
      {colour},
  };
  for (const std::vector<Table>& tables : cases) checkAgainstTool(tables);
}

TEST(ExplainRecorder, GeneratedJoinsAgreeWithTheToolAndANestedLoop) {
  // The seed is fixed and values are taken with %, not through a distribution, because the
  // standard fixes the engine's sequence but not how distributions use it. A failing round
  // therefore repeats everywhere.
  std::mt19937 random(20270101);
  const std::vector<std::string> names = {"a int", "b int", "c char", "d int"};
  for (int round = 0; round < 120; ++round) {
    const std::size_t tableCount = 2 + random() % 3;
    std::vector<Table> tables;
    for (std::size_t t = 0; t < tableCount; ++t) {
      Table table{std::string("T").append(std::to_string(t)), {}, {}};
      // All tables draw from the same four columns, so they often share some, and at times none,
      // which gives a cross product.
      for (const std::string& name : names)
        if (random() % 2 == 0) table.columns.push_back(name);
      if (table.columns.empty()) table.columns.push_back(names[random() % names.size()]);
      const std::size_t rowCount = random() % 7;
      for (std::size_t r = 0; r < rowCount; ++r) {
        std::string row;
        for (std::size_t c = 0; c < table.columns.size(); ++c) {
          const bool text = table.columns[c].ends_with("char");
          // Three possible values keep partners and duplicate rows frequent in tables of at most
          // six rows.
          const int value = static_cast<int>(random() % 3);
          if (c > 0) row.push_back(',');
          if (text) {
            row.append({'\'', static_cast<char>('p' + value), '\''});
          } else {
            if (random() % 9 == 0) row.push_back('0');  // a leading zero
            row.append(std::to_string(value));
          }
        }
        table.rows.push_back(row);
      }
      tables.push_back(table);
    }
    checkAgainstTool(tables);
    // Rounds 0, 8, 16 and so on to 112 run a second time, 15 in all, with the memory setting that
    // may lose the right misses and the lineage.
    if (round % 8 == 0) checkAgainstTool(tables, "1");  // every join past the budget
  }
}

TEST(ExplainRecorder, ListsAreCappedAndCountsStayExact) {
  Table left{"L", {"k int", "x int"}, {}};
  Table right{"R", {"k int", "y int"}, {}};
  for (int i = 0; i < 50; ++i) {
    left.rows.push_back(std::to_string(i % 10).append(",").append(std::to_string(i)));
    right.rows.push_back(std::to_string(i % 20).append(",").append(std::to_string(i)));
  }
  // The row, match, miss and result caps lie below the real numbers, so those lists are cut while
  // the counts beside them must not be.
  ExplainCaps caps;
  caps.tableRows = 3;
  caps.matches = 4;
  caps.misses = 2;
  caps.resultRows = 5;
  caps.origins = 1;
  caps.traceBytes = 100;
  const Explained run = explainInScratch(inputOf({left, right}), caps);
  ASSERT_EQ(run.status, 0);
  const ExplainStep& step = run.report.steps.at(0);
  EXPECT_EQ(step.left.rowCount, 50u);
  EXPECT_EQ(step.left.rows.size(), 3u);
  EXPECT_EQ(step.matchCount, 150u);  // keys 0..9: 5 left rows, 3 right rows each
  EXPECT_EQ(step.matches.size(), 4u);
  EXPECT_EQ(step.rightMissCount, 20u);  // keys 10..19, two rows each
  EXPECT_EQ(step.rightMisses.size(), 2u);
  EXPECT_EQ(run.report.result.size(), 5u);
  EXPECT_LE(step.trace.size(), 100u);
  EXPECT_GT(step.traceBytes, 100u);
  // The cut has to fall after a whole line, so the kept trace may be shorter than its cap but
  // never ends inside a line.
  EXPECT_EQ(step.trace.back(), '\n');
  for (const ExplainResultRow& row : run.report.result) EXPECT_EQ(row.origins.size(), 1u);
}

TEST(ExplainRecorder, LineageIsGivenUpPastItsBoundAndSaidSo) {
  const Table a{"A", {"k int"}, {"1", "2", "3"}};
  const Table b{"B", {"k int", "v int"}, {"1,10", "2,20", "3,30"}};
  const Table c{"C", {"v int"}, {"10", "30"}};
  for (const std::uint64_t followed : {std::uint64_t{3}, std::uint64_t{2}}) {
    ExplainCaps caps;
    caps.followedRows = followed;
    const Explained run = explainInScratch(inputOf({a, b, c}), caps);
    ASSERT_EQ(run.status, 0);
    // The first step makes three rows: kept with three, not with two.
    EXPECT_EQ(run.report.lineageKept, followed == 3);
    ASSERT_EQ(run.report.result.size(), 2u);
    EXPECT_EQ(run.report.result[0].origins.empty(), followed != 3);
    if (followed == 3) {
      EXPECT_EQ(run.report.result[0].origins[0], (std::vector<long>{3, 7, 11}));
    }
  }
}

// Past the steps a report draws, a step keeps its counts and names only:
// the counts are those of the step drawn whole, and nothing is listed.
TEST(ExplainRecorder, StepsPastTheCapAreCountedNotListed) {
  std::vector<Table> tables;
  for (int t = 0; t < 6; ++t) {
    const std::string n = std::to_string(t);
    Table table{"T" + n, {"k int", "v" + n + " int"}, {}};
    // The keys are 0, 1, 2 and 0, so key 0 doubles at each step while 1 and 2 stay single: the
    // five steps make 6, 10, 18, 34 and 66 matches, of which three distinct rows remain.
    for (int r = 0; r < 4; ++r) table.rows.push_back(std::to_string(r % 3) + "," + n);
    tables.push_back(table);
  }
  const std::string input = inputOf(tables);
  ExplainCaps caps;
  caps.steps = 2;
  const Explained capped = explainInScratch(input, caps);
  const Explained whole = explainInScratch(input);
  ASSERT_EQ(capped.status, 0);
  ASSERT_EQ(whole.status, 0);
  ASSERT_EQ(capped.report.steps.size(), 5u);
  ASSERT_EQ(whole.report.steps.size(), 5u);
  for (std::size_t s = 0; s < 5; ++s) {
    SCOPED_TRACE("step " + std::to_string(s + 1));
    const ExplainStep& step = capped.report.steps[s];
    const ExplainStep& drawn = whole.report.steps[s];
    EXPECT_TRUE(drawn.drawn);
    EXPECT_EQ(step.drawn, s < 2);
    EXPECT_EQ(step.left.name, drawn.left.name);
    EXPECT_EQ(step.right.name, drawn.right.name);
    EXPECT_EQ(step.left.rowCount, drawn.left.rowCount);
    EXPECT_EQ(step.right.rowCount, drawn.right.rowCount);
    EXPECT_EQ(step.matchCount, drawn.matchCount);
    EXPECT_EQ(step.leftMissCount, drawn.leftMissCount);
    EXPECT_EQ(step.rightMissCount, drawn.rightMissCount);
    EXPECT_EQ(step.out.rowCount, drawn.out.rowCount);
    if (step.drawn) continue;
    EXPECT_TRUE(step.left.rows.empty() && step.left.columns.empty());
    EXPECT_TRUE(step.matches.empty() && step.out.rows.empty());
    EXPECT_TRUE(step.leftMisses.empty() && step.rightMisses.empty());
    EXPECT_TRUE(step.trace.empty());
    // The bytes of the trace are still counted although its text is not kept.
    EXPECT_GT(step.traceBytes, 0u);
  }
  // A name past a few tables holds the first and the last only.
  EXPECT_EQ(whole.report.steps[4].left.name, "the result of T0 to T4 (5 tables)");
  // Four tables are still all named; the short form starts with the fifth.
  EXPECT_EQ(whole.report.steps[3].left.name, "the result of T0, T1, T2 and T3");
  EXPECT_EQ(capped.report.resultCount, whole.report.resultCount);
}

// A long row is listed by its first bytes, with the count of the rest;
// why it found no partner is worked out on the whole row, whose key comes
// after the cut.
TEST(ExplainRecorder, LongRowsAreListedCutAndExplainedWhole) {
  const std::string longText = "'" + std::string(10000, 'x') + "'";
  // The two rows agree in their first 100 bytes and differ only in the key at the end, so a reason
  // worked out from the cut text could not tell them apart.
  const Table left{"L", {"t char", "k int"}, {longText + ",1", longText + ",7"}};
  const Table right{"R", {"k int", "u char"}, {"1,'u'"}};
  ExplainCaps caps;
  caps.rowBytes = 100;
  const Explained run = explainInScratch(inputOf({left, right}), caps);
  ASSERT_EQ(run.status, 0);
  const ExplainStep& step = run.report.steps.at(0);
  // The 2 is the comma and the one-digit key: 10002 + 2 = 10004 bytes, of which 9904 are cut.
  const std::uint64_t rowBytes = longText.size() + 2;
  for (const ExplainRow& row : step.left.rows) {
    EXPECT_EQ(row.text, longText.substr(0, 100));
    EXPECT_EQ(row.cutBytes, rowBytes - 100);
  }
  ASSERT_EQ(step.matches.size(), 1u);
  EXPECT_EQ(step.matches[0].merged.size(), 100u);
  EXPECT_EQ(step.matches[0].merged.size() + step.matches[0].mergedCutBytes,
            longText.size() + 1 + 5);  // the left row less its key, then 1,'u'
  ASSERT_EQ(step.leftMisses.size(), 1u);
  EXPECT_EQ(step.leftMisses[0].reason, "no row of 'R' has k 7");
  ASSERT_EQ(run.report.result.size(), 1u);
  EXPECT_EQ(run.report.result[0].text.size(), 100u);
  EXPECT_EQ(run.report.result[0].origins.size(), 1u);
}

TEST(ExplainRecorder, ReasonsOfRowsWithoutAPartnerNameTheValue) {
  const Table emp{"Emp", {"Name char", "DeptId int"}, {"'Ann',01", "'Bob',7", "'Cid',1"}};
  const Table dept{"Dept", {"DeptId int", "DName char"}, {"1,'Sales'", "9,'Ops'"}};
  const Explained run = explainInScratch(inputOf({emp, dept}));
  ASSERT_EQ(run.status, 0);
  const ExplainStep& step = run.report.steps.at(0);
  ASSERT_EQ(step.leftMisses.size(), 2u);
  // Only a part of this reason is fixed by the test, while the reasons for 7 and 9 are compared
  // whole.
  EXPECT_NE(step.leftMisses[0].reason.find("leading zeros"), std::string::npos)
      << step.leftMisses[0].reason;
  EXPECT_EQ(step.leftMisses[0].row.line, 3);
  EXPECT_EQ(step.leftMisses[1].reason, "no row of 'Dept' has DeptId 7");
  ASSERT_EQ(step.rightMisses.size(), 1u);
  EXPECT_EQ(step.rightMisses[0].reason, "no row of 'Emp' has DeptId 9");
  EXPECT_EQ(step.rightMisses[0].row.line, 8);
}

}  // namespace
}  // namespace zundervik::testing
