// The HTML, Markdown and terminal views of an explained job, on reports
// built by hand (tests/explain_sample.h): the counts they show, the words
// for what a capped list left out, hostile names and values kept as text,
// and terminal lines that fit the width.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "explain_escape.h"
#include "explain_html.h"
#include "explain_markdown.h"
#include "explain_sample.h"
#include "explain_terminal.h"

namespace {

using namespace zundervik;
using zundervik::testing::empDeptReport;
using zundervik::testing::hostileReport;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The report of a large job: every count far past what is listed.
ExplainReport cappedReport() {
  ExplainReport report = empDeptReport();
  ExplainStep& step = report.steps[0];
  step.left.rowCount = 10'000'000;
  step.right.rowCount = 3'000;
  step.matchCount = 5'000;
  step.leftMissCount = 250;
  step.rightMissesCounted = false;
  step.rightMisses.clear();
  step.out.rowCount = 5'000;
  step.traceBytes = 265'000'000;
  report.resultCount = 4'000;
  report.rowsBeforeDistinct = 5'000;
  report.duplicates = {ExplainRow{0, "'Ann',1,'Sales'", 0, 0}};
  report.result[0].originCount = 12;
  return report;
}

ExplainReport crossProductReport() {
  ExplainReport report = empDeptReport();
  ExplainStep& step = report.steps[0];
  step.commonColumns.clear();
  for (ExplainColumn& column : step.left.columns) column.common = false;
  for (ExplainColumn& column : step.right.columns) column.common = false;
  step.right.columns[0].nearMiss = "type char in Dept, int in Emp";
  step.left.rowCount = 3;
  step.right.rowCount = 2;
  step.out.rowCount = 6;
  return report;
}

// Each view of a report, by name, and how it writes plain words.
struct View {
  const char* name;
  std::function<std::string(const ExplainReport&)> draw;
  std::function<std::string(const std::string&)> words;
};
const View kViews[] = {
    {"html", [](const ExplainReport& r) { return explainHtml(r); },
     [](const std::string& w) { return htmlText(w); }},
    {"markdown", [](const ExplainReport& r) { return explainMarkdown(r); },
     [](const std::string& w) { return markdownText(w); }},
    {"terminal",
     [](const ExplainReport& r) {
       return explainTerminal(r, {160, false, false});
     },
     [](const std::string& w) { return w; }},
    {"ascii",
     [](const ExplainReport& r) {
       return explainTerminal(r, {160, true, false});
     },
     [](const std::string& w) { return w; }},
};

// Whether the view holds the words, as it writes them.
bool says(const View& view, const std::string& text, const std::string& words) {
  return text.find(view.words(words)) != std::string::npos;
}

TEST(ExplainViews, EveryViewGivesTheCountsOfTheJob) {
  for (const View& view : kViews) {
    const std::string text = view.draw(empDeptReport());
    for (const char* words :
         {"Left: Emp, 4 rows", "Right: Dept, 3 rows", "Matches: 3 matched pairs",
          "Rows of Emp without a partner: 1", "Rows of Dept without a partner: 1",
          "no row of 'Dept' has DeptId 7", "Result of step 1: 3 rows",
          "common column: DeptId", "3 distinct rows; 0 duplicates dropped"}) {
      EXPECT_TRUE(says(view, text, words)) << view.name << ": " << words;
    }
    if (view.name != std::string("html")) {  // there each line is a link of its own
      EXPECT_TRUE(says(view, text, "in.txt:3 + in.txt:8")) << view.name;
      EXPECT_TRUE(says(view, text, "in.txt:5 + in.txt:8")) << view.name;
    }
  }
}

TEST(ExplainViews, HtmlHooksCountWhatTheReportLists) {
  const std::string page = explainHtml(empDeptReport());
  const struct {
    const char* hook;
    std::size_t count;
  } kHooks[] = {
      {"<tr class=\"match\"", 3},
      {"<tr class=\"miss-left\"", 1},
      {"<tr class=\"miss-right\"", 1},
      {"<tr class=\"result-row\"", 3},
      {"<span class=\"origin\"", 3},
      {"<a class=\"lineage\"", 6},
      // DeptId of Emp and Dept in the inputs, the matches and the misses.
      {"<th class=\"common\"", 6},
      {"data-matched=\"3\"", 1},
      {"data-left-misses=\"1\"", 1},
      {"data-right-misses=\"1\"", 1},
      {"data-rows-out=\"3\"", 1},
      {"data-distinct=\"3\"", 1},
      {"data-duplicates=\"0\"", 1},
      // Linked both ways: the rows to their match and the match to its rows.
      {"href=\"#s1-match-0\"", 3},  // from Ann, from Sales and from out row #1
      {"href=\"#s1-left-2\"", 1},
      {"href=\"#s1-right-0\"", 2},
      {"href=\"#s1-out-1\"", 1},
      {"href=\"#line-8\"", 2},  // the lineage of Ann and Cid
      {"id=\"line-10\"", 1},
      {"<script", 0},
      {" src=", 0},
      {"url(", 0},
  };
  for (const auto& hook : kHooks) {
    EXPECT_EQ(occurrences(page, hook.hook), hook.count) << hook.hook;
  }
}

TEST(ExplainViews, CappedListsSayWhatTheyLeftOutAndHowMany) {
  for (const View& view : kViews) {
    const std::string text = view.draw(cappedReport());
    for (const char* words :
         {"showing the first 4 of 10,000,000 rows; 9,999,996 are not listed",
          "showing the first 3 of 3,000 rows",
          "showing the first 3 of 5,000 matched pairs", "showing the first 1 of 250 rows",
          "showing the first 3 of 5,000 rows",
          "showing the first 3 of 4,000 distinct rows",
          "showing the first 1 of 1,000 duplicates", "and 11 more",
          "the first 88 of its 265,000,000 bytes", "without a partner: not counted",
          "were not counted"}) {
      EXPECT_TRUE(says(view, text, words)) << view.name << ": " << words;
    }
  }
  EXPECT_EQ(occurrences(explainHtml(cappedReport()), "data-right-misses=\"not counted\""),
            1u);
}

TEST(ExplainViews, ACrossProductIsSaidInWordsAndNearMissesNamed) {
  for (const View& view : kViews) {
    const std::string text = view.draw(crossProductReport());
    EXPECT_NE(
        text.find("no common column: every row of Emp meets every row of Dept, a cross "
                  "product of 3 x 2 = 6 rows"),
        std::string::npos)
        << view.name;
    EXPECT_NE(text.find("DeptId of Dept: type char in Dept, int in Emp"),
              std::string::npos)
        << view.name;
  }
  // In the right input, the matches and the right rows without a partner.
  EXPECT_EQ(occurrences(explainHtml(crossProductReport()), "<th class=\"near-miss\""),
            3u);
}

TEST(ExplainViews, ALostLineageAndAOneTableJobAreSaid) {
  ExplainReport report = empDeptReport();
  report.lineageKept = false;
  for (auto& row : report.result) row.origins.clear();
  for (const View& view : kViews) {
    const std::string text = view.draw(report);
    EXPECT_NE(text.find("input lines of the result rows were not kept"),
              std::string::npos)
        << view.name;
  }
  EXPECT_EQ(occurrences(explainHtml(report), "class=\"lineage\""), 0u);

  ExplainReport single = empDeptReport();
  single.tableNames = {"Emp"};
  single.steps.clear();
  for (const View& view : kViews) {
    EXPECT_NE(view.draw(single).find("the result is its distinct rows"),
              std::string::npos)
        << view.name;
  }
}

TEST(ExplainViews, HostileNamesAndValuesStayText) {
  for (const View& view : kViews) {
    const std::string text = view.draw(hostileReport());
    // No control byte but the line ends, no byte of no character.
    for (char c : std::string("\x1b\x07\r\t\xff\xc3") + '\0') {
      EXPECT_EQ(text.find(c), std::string::npos)
          << view.name << " holds byte "
          << static_cast<int>(static_cast<unsigned char>(c));
    }
  }
  // Outside its fenced traces, every < and > of the Markdown is escaped.
  bool fenced = false;
  for (const std::string& line : linesOf(explainMarkdown(hostileReport()))) {
    if (line.rfind("```", 0) == 0) fenced = !fenced;
    if (fenced) continue;
    for (std::size_t at = line.find_first_of("<>"); at != std::string::npos;
         at = line.find_first_of("<>", at + 1)) {
      EXPECT_TRUE(at > 0 && line[at - 1] == '\\') << line;
    }
  }
  const std::string page = explainHtml(hostileReport());
  for (const char* markup : {"<script", "<img", "<iframe", "<svg", "'</td>"}) {
    EXPECT_EQ(page.find(markup), std::string::npos) << markup;
  }
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("&#39;&lt;/td&gt;&lt;td&gt;&#39;"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"byte\">\\x1B</span>]0;title"), std::string::npos);
  EXPECT_NE(page.find("&#39;a<span class=\"byte\">\\x00</span>b"), std::string::npos);
  // Still exactly the listed rows: no value opened a row or a cell.
  EXPECT_EQ(occurrences(page, "<tr class=\"match\""), 3u);
  EXPECT_EQ(occurrences(page, "<tr class=\"result-row\""), 3u);
}

// The number of '|' not behind a backslash: the cell borders of a line.
std::size_t cellBorders(const std::string& line) {
  std::size_t borders = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '|') {
      ++borders;
    }
  }
  return borders;
}

TEST(ExplainViews, MarkdownTablesKeepTheirCellsWhateverTheValues) {
  const std::string markdown = explainMarkdown(hostileReport());
  // Every line of one table has the borders of its header line.
  std::size_t borders = 0;
  for (const std::string& line : linesOf(markdown)) {
    if (line.empty() || line[0] != '|') {
      borders = 0;
      continue;
    }
    if (borders == 0) borders = cellBorders(line);
    EXPECT_EQ(cellBorders(line), borders) << line;
  }
  EXPECT_NE(markdown.find("\\<script\\>alert(1)\\</script\\>"), std::string::npos);
  EXPECT_NE(
      markdown.find(
          "| 6 | '\\*\\_\\[x\\](y)\\_\\* \\| \\`\\`\\` \\~\\~ \\$z\\$ \\\\ \\&amp;'"),
      std::string::npos);
  // The trace holds a run of four backticks: its fence has five.
  EXPECT_NE(markdown.find("\n`````text\n"), std::string::npos);
  EXPECT_EQ(markdown.find("\n``````"), std::string::npos);
}

// The text with the view's own colour sequences (ESC [ digits ; m) taken
// out; fails the test on any other ESC.
std::string withoutColour(const std::string& text) {
  static const std::regex kSequence("\x1b\\[[0-9;]*m");
  std::string plain = std::regex_replace(text, kSequence, "");
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  return plain;
}

TEST(ExplainViews, TerminalLinesFitTheWidthInEveryLook) {
  const ExplainReport reports[] = {empDeptReport(), hostileReport(), cappedReport(),
                                   crossProductReport()};
  for (const ExplainReport& report : reports) {
    for (std::size_t width : {24u, 40u, 80u, 160u}) {
      for (bool ascii : {false, true}) {
        for (bool colour : {false, true}) {
          const std::string text = explainTerminal(report, {width, ascii, colour});
          if (!colour) {
            EXPECT_EQ(text.find('\x1b'), std::string::npos);
          }
          for (const std::string& line : linesOf(withoutColour(text))) {
            EXPECT_LE(displayWidth(line), width)
                << width << (ascii ? " ascii: " : ": ") << line;
          }
          if (ascii) {
            for (char c : text) {
              EXPECT_LT(static_cast<unsigned char>(c), 0x80) << width;
              if (static_cast<unsigned char>(c) >= 0x80) break;
            }
          }
        }
      }
    }
  }
}

TEST(ExplainViews, TerminalSaysWhatItCut) {
  const std::string narrow = explainTerminal(empDeptReport(), {40, false, false});
  EXPECT_NE(narrow.find("(cells ending in \xe2\x80\xa6 are cut to fit"),
            std::string::npos);
  EXPECT_NE(narrow.find("(the last "), std::string::npos);  // the matches' 11 columns
  const std::string ascii = explainTerminal(empDeptReport(), {40, true, false});
  EXPECT_NE(ascii.find("(cells ending in ... are cut to fit"), std::string::npos);
  EXPECT_NE(explainTerminal(empDeptReport(), {160, true, false}).find("| * DeptId int |"),
            std::string::npos);
  EXPECT_NE(
      explainTerminal(empDeptReport(), {160, false, false}).find("│ ★ DeptId int │"),
      std::string::npos);
  // Wide enough: nothing cut, nothing said.
  EXPECT_EQ(explainTerminal(empDeptReport(), {160, false, false}).find("cut to fit"),
            std::string::npos);
}

}  // namespace
