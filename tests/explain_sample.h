// Reports of explained jobs built by hand, for the tests of the views: the
// README's Emp and Dept with a row on each side left without a partner,
// and a report whose names and values are hostile to every view.
#ifndef ZUNDERVIK_TESTS_EXPLAIN_SAMPLE_H_
#define ZUNDERVIK_TESTS_EXPLAIN_SAMPLE_H_

#include <string>
#include <utility>

#include "explain_report.h"

namespace zundervik::testing {

inline ExplainMiss miss(ExplainRow row, std::string reason) {
  ExplainMiss miss;
  miss.row = std::move(row);
  miss.reason = std::move(reason);
  return miss;
}

// join(Emp, Dept) of in.txt:
//   2 Emp(Name char, DeptId int)       7 Dept(DeptId int, DName char)
//   3 'Ann',1                          8 1,'Sales'
//   4 'Bob',2                          9 2,'Support'
//   5 'Cid',1                         10 3,'Legal'
//   6 'Dan',7
// 3 matches; 'Dan',7 and 3,'Legal' have no partner.
inline ExplainReport empDeptReport() {
  ExplainReport report;
  report.inputName = "in.txt";
  report.tableNames = {"Emp", "Dept"};
  report.trace = "3\nFound table in join query: [Emp]\n";
  report.traceBytes = report.trace.size();
  ExplainStep step;
  step.left.name = "Emp";
  step.left.columns = {{"Name", "char", false, ""}, {"DeptId", "int", true, ""}};
  step.left.rowCount = 4;
  step.left.rows = {
      {0, "'Ann',1", 3}, {1, "'Bob',2", 4}, {2, "'Cid',1", 5}, {3, "'Dan',7", 6}};
  step.right.name = "Dept";
  step.right.columns = {{"DeptId", "int", true, ""}, {"DName", "char", false, ""}};
  step.right.rowCount = 3;
  step.right.rows = {{0, "1,'Sales'", 8}, {1, "2,'Support'", 9}, {2, "3,'Legal'", 10}};
  step.commonColumns = {"DeptId"};
  step.matches = {{0, 0, 0, "'Ann',,1,'Sales'"},
                  {1, 1, 1, "'Bob',,2,'Support'"},
                  {2, 0, 2, "'Cid',,1,'Sales'"}};
  step.matchCount = 3;
  step.leftRowsMatched = 3;
  step.leftMisses.push_back(miss({3, "'Dan',7", 6}, "no row of 'Dept' has DeptId 7"));
  step.leftMissCount = 1;
  step.rightMisses.push_back(miss({2, "3,'Legal'", 10}, "no row of 'Emp' has DeptId 3"));
  step.rightMissCount = 1;
  step.out.name = "the result of Emp and Dept";
  step.out.columns = {{"Name", "char", false, ""},
                      {"DeptId", "int", false, ""},
                      {"DName", "char", false, ""}};
  step.out.rowCount = 3;
  step.out.rows = {
      {0, "'Ann',1,'Sales'", 0}, {1, "'Bob',2,'Support'", 0}, {2, "'Cid',1,'Sales'", 0}};
  step.trace =
      "Joining:Emp:Dept\nsamecols:\n1:0\n"
      "removeColumnValue:'Ann',1,1,'Sales'[1]->'Ann',,1,'Sales'\n";
  step.traceBytes = step.trace.size();
  report.steps.push_back(step);
  report.resultColumns = step.out.columns;
  report.result = {{"'Ann',1,'Sales'", {{3, 8}}, 1},
                   {"'Bob',2,'Support'", {{4, 9}}, 1},
                   {"'Cid',1,'Sales'", {{5, 8}}, 1}};
  report.resultCount = 3;
  report.rowsBeforeDistinct = 3;
  return report;
}

// Every name and value of empDeptReport made hostile to one view or
// another; the counts stay.
inline ExplainReport hostileReport() {
  ExplainReport report = empDeptReport();
  ExplainStep& step = report.steps[0];
  report.inputName = "<b>in</b>.txt";
  report.tableNames = {"<script>alert(1)</script>", "</td>|`x`"};
  step.left.name = report.tableNames[0];
  step.right.name = report.tableNames[1];
  step.left.columns[0].name = "<img src=x onerror=alert(1)>";
  step.left.columns[0].nearMiss = "equal to \"name\" up to \x1b[31mcase";
  step.left.rows[0].text = "'</td><td>',1";
  step.left.rows[1].text = std::string("'\x1b]0;title\x07\x1b[2J',2");
  step.left.rows[2].text = std::string("'a\0b\r\t\xff\xc3',1", 11);
  step.left.rows[3].text = "'*_[x](y)_* | ``` ~~ $z$ \\ &amp;',7";
  step.leftMisses[0].row.text = step.left.rows[3].text;
  step.leftMisses[0].reason = "<iframe src=x></iframe> \x1b[1m";
  step.matches[0].merged = "'</td><td>',,1,'Sales'";
  step.trace += "removeColumnValue:```` ``` <script>x</script>\x1b[0m\n";
  step.traceBytes = step.trace.size();
  report.result[0].text = "'<svg onload=alert(1)>',1,'Sales'";
  return report;
}

}  // namespace zundervik::testing

#endif  // ZUNDERVIK_TESTS_EXPLAIN_SAMPLE_H_
