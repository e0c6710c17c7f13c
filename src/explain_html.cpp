/*
 * Writes the whole page into one string, which the methods of one builder append to from top to
 * bottom. Parts of the page refer to each other through element ids: rows, matches and misses get
 * ids made from their step and number, and links elsewhere rebuild the same ids from the same
 * numbers. The builder also remembers which input lines already have an id; the steps fill that
 * set and the result reads it, so the steps must be written first. add() appends its parts as they
 * are, so text from the input has to be escaped by the caller.
 */
#include "explain_html.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "explain_escape.h"
#include "explain_links.h"
#include "explain_text.h"

namespace zundervik {

namespace {

// The selectors name classes that the methods below write, so a class renamed in one place must be
// renamed in the other. An empty value gets the word "empty" from the stylesheet and not from the
// cell's text, which sets it apart from a value that reads so; cells of class absent have no rule
// and stay blank.
constexpr std::string_view kStyle = R"css(
body { font-family: sans-serif; margin: 1.5em; line-height: 1.4; color: #111; }
h1 { font-size: 1.5em; } h2 { font-size: 1.25em; margin-top: 2em; }
h3 { font-size: 1.05em; margin-bottom: 0.3em; }
table { border-collapse: collapse; margin: 0.4em 0 1em; }
th, td { border: 1px solid #999; padding: 0.15em 0.5em; text-align: left;
         vertical-align: top; font-family: monospace; white-space: pre; }
th { background: #eee; }
th.common, td.common { background: #fff2b3; font-weight: bold; }
th.near-miss { text-decoration: underline dotted; }
td.place { color: #555; }
td.value.empty::after { content: "empty"; color: #888; font-style: italic;
                        font-family: sans-serif; }
td.reason { font-family: sans-serif; white-space: normal; max-width: 40em; }
td.unlisted { font-family: sans-serif; font-style: italic; color: #555; }
tr.match:target, tr:target, td:target { outline: 3px solid #36c; }
span.byte { border: 1px dotted #a00; padding: 0 1px; }
p.left-out { font-style: italic; }
.inputs { display: flex; flex-wrap: wrap; gap: 2em; align-items: flex-start; }
details.trace pre { background: #f6f6f6; padding: 0.5em; overflow-x: auto; }
del { color: #666; }
)css";

// The text and the number after it: "#3". (A literal + std::to_string(n)
// would be shorter, but GCC 12 warns about it wrongly.)
std::string withNumber(std::string_view text, std::uint64_t number) {
  return std::string(text).append(std::to_string(number));
}

// Names a part of a step: step index 0 with "left" gives s1-left. A link to a part must be built
// by the same function as its id, or the two drift apart.
std::string id(std::size_t step, std::string_view what) {
  return withNumber("s", step + 1).append("-").append(what);
}

// The step is counted from 1 but the number is put in as given, so what is shown as match 3 of the
// first step has the id s1-match-2.
std::string id(std::size_t step, std::string_view what, std::uint64_t number) {
  return id(step, what) + withNumber("-", number);
}

// Builds the page in one string, part by part.
class HtmlPage {
 public:
  explicit HtmlPage(const ExplainReport& report) : report_(report) {}

  // The steps come before the result because lineageLink() looks up the line ids that placeCell()
  // has written by then. The finished string is moved out, so an object makes one page.
  std::string page() {
    head();
    out_ += "<body>\n";
    opening();
    for (std::size_t i = 0; i < report_.steps.size(); ++i)
      if (report_.steps[i].drawn) step(i);
    if (const std::string words = stepsNotDrawnWords(report_); !words.empty())
      out_ += "<p class=\"steps-not-drawn\">" + htmlText(words) + "</p>\n";
    result();
    summary();
    out_ += "</body>\n</html>\n";
    return std::move(out_);
  }

 private:
  // Appends each part to the page, in order.
  template <typename... Parts>
  void add(const Parts&... parts) {
    ((out_ += parts), ...);
  }

  void head() {
    // The policy lets the page load nothing from outside; the exception for inline styles is
    // needed for the style element that follows.
    out_ +=
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "style-src 'unsafe-inline'\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>The join of ";
    // A title holds text only, and a span in it would be shown as letters; the attribute form
    // writes the byte escapes without spans.
    add(htmlAttribute(report_.inputName), "</title>\n<style>");
    out_ += kStyle;
    out_ += "</style>\n</head>\n";
  }

  void opening() {
    add("<h1>The join of ", htmlText(report_.inputName), "</h1>\n<p>join(");
    for (std::size_t i = 0; i < report_.tableNames.size(); ++i) {
      if (i > 0) out_ += ", ";
      out_ += htmlText(report_.tableNames[i]);
    }
    add("): ", countOf(report_.steps.size(), "step"),
        ", then the result (<a href=\"#result\">result</a>, "
        "<a href=\"#summary\">summary</a>). ★ marks a common column, ≈ a column "
        "that looks common but is not.</p>\n");
    if (report_.steps.empty()) {
      out_ += "<p>The join names one table: the result is its distinct rows.</p>\n";
    }
    trace(report_.trace, report_.traceBytes, "the split");
  }

  void leftOut(std::size_t listed, std::uint64_t count, std::string_view noun) {
    const std::string words = leftOutWords(listed, count, noun);
    if (!words.empty()) add("<p class=\"left-out\">", htmlText(words), ".</p>\n");
  }

  void trace(std::string_view text, std::uint64_t allBytes, std::string_view of) {
    if (text.empty() && allBytes == 0) return;
    add("<details class=\"trace\"><summary>", htmlText(traceWords(text, allBytes)), " (",
        htmlText(of), ")</summary><pre>");
    // Split at line feeds because htmlText would show them as \x0A. For a, line feed, b the loop
    // writes a and then b, each with a new line feed; a line feed at the end of the text makes no
    // further empty line.
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      out_ += htmlText(text.substr(0, end));
      out_ += '\n';
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    out_ += "</pre></details>\n";
  }

  // The words on what a row cut at ExplainCaps::rowBytes left out.
  void cutNote(std::uint64_t cutBytes) {
    if (cutBytes > 0)
      out_ += "<span class=\"cut\">" + htmlText(cutWords(cutBytes)) + "</span>";
  }

  // One <td class="value"> per value of the text (class "common" too under
  // a common column), then empty cells up to the table's columns (a row
  // shorter than its header); the words on a cut row after its last value.
  void valueCells(std::string_view text, const std::vector<ExplainColumn>& columns,
                  std::string_view extra = {}, std::uint64_t cutBytes = 0) {
    // extra is put into each tag as it stands, so it must be empty or start with a space, like the
    // rowspan text from matchSide().
    const std::vector<std::string_view> values = rowValues(text);
    for (std::size_t i = 0; i < values.size(); ++i) {
      out_ += "<td class=\"value";
      if (values[i].empty()) out_ += " empty";
      // The test of i keeps values beyond the last column from reading past the columns; they
      // still get a cell, without the common mark.
      if (i < columns.size() && columns[i].common) out_ += " common";
      out_ += "\"";
      out_ += extra;
      out_ += '>';
      out_ += htmlText(values[i]);
      if (i + 1 == values.size()) cutNote(cutBytes);
      out_ += "</td>";
    }
    // A row of 2 values under 4 columns gets 2 absent cells, which keep the cells behind them
    // under their headings.
    for (std::size_t i = values.size(); i < std::max<std::size_t>(1, columns.size());
         ++i) {
      out_ += "<td class=\"absent\"";
      out_ += extra;
      out_ += "></td>";
    }
  }

  // Writes nothing for a table without columns, so matches() adds a blank heading itself.
  void headerCells(const std::vector<ExplainColumn>& columns) {
    for (const ExplainColumn& column : columns) {
      if (column.common) {
        out_ += "<th class=\"common\" title=\"common column\">★ ";
      } else if (!column.nearMiss.empty()) {
        add("<th class=\"near-miss\" title=\"", htmlAttribute(column.nearMiss), "\">≈ ");
      } else {
        out_ += "<th>";
      }
      add(htmlText(columnHeading(column)), "</th>");
    }
  }

  void step(std::size_t index) {
    const ExplainStep& step = report_.steps[index];
    const StepLinks links(step);
    const std::string n = std::to_string(index + 1);
    add("<section class=\"step\" id=\"step-", n, "\" data-step=\"", n, "\">\n");
    add("<h2>", htmlText(stepTitle(step, index)), "</h2>\n");
    add("<p>", htmlText(commonColumnsWords(step)), ".</p>\n");
    nearMisses(step);
    out_ += "<div class=\"inputs\">\n";
    inputTable(index, step.left, true, links);
    inputTable(index, step.right, false, links);
    out_ += "</div>\n";
    matches(index, step, links);
    misses(index, step, true);
    misses(index, step, false);
    stepResult(index, step, links);
    trace(step.trace, step.traceBytes, withNumber("step ", index + 1));
    out_ += "</section>\n";
  }

  void nearMisses(const ExplainStep& step) {
    // Collected first, so that the words above the list are written only when there is an item.
    std::string items;
    for (const ExplainTable* table : {&step.left, &step.right}) {
      for (const ExplainColumn& column : table->columns) {
        if (column.nearMiss.empty()) continue;
        items.append("<li class=\"near-miss\">")
            .append(htmlText(nearMissWords(*table, column)))
            .append("</li>\n");
      }
    }
    if (!items.empty()) add("<p>Not common:</p>\n<ul>\n", items, "</ul>\n");
  }

  // The place cell of an input row: the id of its line, the first time the
  // line is shown.
  void placeCell(const ExplainRow& row) {
    out_ += "<td class=\"place\"";
    if (row.line > 0 && lineIds_.insert(row.line).second) {
      add(" id=\"line-", std::to_string(row.line), "\"");
    }
    add(">", htmlText(rowPlace(row)), "</td>");
  }

  void partnerCell(std::size_t index, const ExplainRow& row, bool left,
                   const StepLinks& links) {
    const auto match =
        left ? links.matchOfLeft(row.number) : links.matchOfRight(row.number);
    const auto miss = left ? links.missOfLeft(row.number) : links.missOfRight(row.number);
    out_ += "<td class=\"partner\">";
    // A match goes before a miss. *miss becomes the last part of the target, so it has to be the
    // position in the list of misses, which is what misses() writes into its row ids. With
    // neither, the cell stays empty.
    if (match) {
      add("<a href=\"#", id(index, "match", *match), "\">match ",
          std::to_string(*match + 1), "</a>");
    } else if (miss) {
      add("<a href=\"#", id(index, left ? "miss-left" : "miss-right", *miss),
          "\">no partner</a>");
    }
    out_ += "</td>";
  }

  void inputTable(std::size_t index, const ExplainTable& table, bool left,
                  const StepLinks& links) {
    const std::string side = left ? "left" : "right";
    add("<div>\n<h3>", std::string(left ? "Left: " : "Right: "), htmlText(table.name),
        ", ", countOf(table.rowCount, "row"), "</h3>\n");
    leftOut(table.rows.size(), table.rowCount, "row");
    add("<table class=\"input ", side, "\" id=\"", id(index, side), "\">\n<tr>");
    out_ += table.rows.empty() || table.rows.front().line > 0 ? "<th>line</th>"
                                                              : "<th>row</th>";
    headerCells(table.columns);
    out_ += "<th>partner</th></tr>\n";
    for (const ExplainRow& row : table.rows) {
      // The id takes the row's own number and not its position among the listed rows, because
      // matches and misses refer to it by that number.
      add("<tr id=\"", id(index, side, row.number), "\">");
      placeCell(row);
      valueCells(row.text, table.columns, {}, row.cutBytes);
      partnerCell(index, row, left, links);
      out_ += "</tr>\n";
    }
    out_ += "</table>\n</div>\n";
  }

  // The place and values of one side of a match, or words when the row is
  // not listed.
  void matchSide(std::size_t index, std::string_view side, std::uint64_t number,
                 const ExplainRow* row, const std::vector<ExplainColumn>& columns,
                 std::size_t span) {
    // The cells of one side all carry the same rowspan: for a left row with 3 matches they reach
    // over 3 table rows. A span of 1 needs no attribute.
    const std::string rowspan =
        span > 1 ? withNumber(" rowspan=\"", span).append("\"") : std::string();
    if (row == nullptr) {
      // The one cell spans what the values would have taken, so that the cells after this side
      // stay in their columns. There is no link, as the table has no such row to point to.
      add("<td class=\"place\"", rowspan, ">#", std::to_string(number + 1),
          "</td><td class=\"unlisted\" colspan=\"",
          std::to_string(std::max<std::size_t>(1, columns.size())), "\"", rowspan,
          ">not listed</td>");
      return;
    }
    add("<td class=\"place\"", rowspan, "><a href=\"#", id(index, side, number), "\">",
        htmlText(rowPlace(*row)), "</a></td>");
    valueCells(row->text, columns, rowspan, row->cutBytes);
  }

  void matchRow(std::size_t index, const ExplainStep& step, const StepLinks& links,
                std::size_t i, std::size_t leftSpan) {
    const ExplainMatch& match = step.matches[i];
    add("<tr class=\"match\" id=\"", id(index, "match", i), "\"><td class=\"place\">",
        std::to_string(i + 1), "</td>");
    // A span of 0 means that the cells of an earlier row reach down to this one; writing left
    // cells here would push the rest of the row to the right.
    if (leftSpan > 0) {
      matchSide(index, "left", match.left, links.leftRow(match.left), step.left.columns,
                leftSpan);
    }
    matchSide(index, "right", match.right, links.rightRow(match.right),
              step.right.columns, 1);
    add("<td class=\"merged\"><code>", htmlText(match.merged), "</code>");
    cutNote(match.mergedCutBytes);
    out_ += "</td>";
    const std::string out = withNumber("#", match.outRow + 1);
    // An out row that is not listed has no id to point to, so its number is shown without a link.
    if (links.outRow(match.outRow) != nullptr) {
      add("<td class=\"place\"><a href=\"#", id(index, "out", match.outRow), "\">", out,
          "</a></td>");
    } else {
      add("<td class=\"place\">", out, " (not listed)</td>");
    }
    out_ += "</tr>\n";
  }

  void matches(std::size_t index, const ExplainStep& step, const StepLinks& links) {
    add("<h3>Matches: ", countOf(step.matchCount, "matched pair"), "</h3>\n");
    leftOut(step.matches.size(), step.matchCount, "matched pair");
    if (step.matches.empty()) return;
    // At least 1, to go with the blank heading written below for a side without columns. The
    // headings over the sides span one more than this, for the place cell: 3 columns give a
    // colspan of 4.
    const std::size_t leftColumns = std::max<std::size_t>(1, step.left.columns.size());
    const std::size_t rightColumns = std::max<std::size_t>(1, step.right.columns.size());
    add("<table class=\"matches\" id=\"", id(index, "matches"),
        "\">\n<tr><th rowspan=\"2\">match</th><th colspan=\"",
        std::to_string(leftColumns + 1), "\">left row: ", htmlText(step.left.name),
        "</th><th colspan=\"", std::to_string(rightColumns + 1),
        "\">right row: ", htmlText(step.right.name),
        "</th><th rowspan=\"2\">merged, as the trace has it</th>"
        "<th rowspan=\"2\">out row</th></tr>\n<tr><th>place</th>");
    headerCells(step.left.columns);
    if (step.left.columns.empty()) out_ += "<th></th>";
    out_ += "<th>place</th>";
    headerCells(step.right.columns);
    if (step.right.columns.empty()) out_ += "<th></th>";
    out_ += "</tr>\n";
    for (std::size_t i = 0; i < step.matches.size(); ++i) {
      // The matches of one left row are side by side: its cells span them.
      std::size_t span = 0;
      // Left rows 4, 4, 7 give the spans 2, 0, 1. The count goes only over neighbours, so a left
      // row whose matches were not side by side would get its cells again for each run.
      if (i == 0 || step.matches[i - 1].left != step.matches[i].left) {
        span = 1;
        while (i + span < step.matches.size() &&
               step.matches[i + span].left == step.matches[i].left) {
          ++span;
        }
      }
      matchRow(index, step, links, i, span);
    }
    out_ += "</table>\n";
  }

  void misses(std::size_t index, const ExplainStep& step, bool left) {
    const ExplainTable& table = left ? step.left : step.right;
    const std::vector<ExplainMiss>& list = left ? step.leftMisses : step.rightMisses;
    const std::string side = left ? "miss-left" : "miss-right";
    // The heading is left open here; both ways below must close it, one with "not counted" and one
    // with the count.
    add("<h3>Rows of ", htmlText(table.name), " without a partner: ");
    if (!left && !step.rightMissesCounted) {
      add("not counted</h3>\n<p>", htmlText(rightMissesNotCountedWords(step)), ".</p>\n");
      return;
    }
    const std::uint64_t count = left ? step.leftMissCount : step.rightMissCount;
    add(countText(count), "</h3>\n");
    leftOut(list.size(), count, "row");
    if (list.empty()) return;
    add("<table class=\"misses ", side, "\" id=\"", id(index, side), "\">\n<tr>");
    out_ += list.front().row.line > 0 ? "<th>line</th>" : "<th>row</th>";
    headerCells(table.columns);
    out_ += "<th>why</th></tr>\n";
    for (std::size_t i = 0; i < list.size(); ++i) {
      const ExplainRow& row = list[i].row;
      // The id uses the position in this list, which partnerCell() links to; the link uses the
      // row's number, which inputTable() writes into the id of the input row.
      add("<tr class=\"", side, "\" id=\"", id(index, side, i),
          "\"><td class=\"place\"><a href=\"#",
          id(index, left ? "left" : "right", row.number), "\">", htmlText(rowPlace(row)),
          "</a></td>");
      valueCells(row.text, table.columns, {}, row.cutBytes);
      add("<td class=\"reason\">", htmlText(list[i].reason), "</td></tr>\n");
    }
    out_ += "</table>\n";
  }

  void stepResult(std::size_t index, const ExplainStep& step, const StepLinks& links) {
    add("<h3>Result of step ", std::to_string(index + 1), ": ",
        countOf(step.out.rowCount, "row"),
        ", duplicates kept as the join made them</h3>\n");
    leftOut(step.out.rows.size(), step.out.rowCount, "row");
    add("<table class=\"out\" id=\"", id(index, "out"), "\">\n<tr><th>row</th>");
    headerCells(step.out.columns);
    out_ += "<th>made by</th></tr>\n";
    for (const ExplainRow& row : step.out.rows) {
      // The id holds the number that matchRow() links to as outRow; the number shown is one
      // higher.
      add("<tr id=\"", id(index, "out", row.number), "\"><td class=\"place\">#",
          std::to_string(row.number + 1), "</td>");
      valueCells(row.text, step.out.columns, {}, row.cutBytes);
      out_ += "<td class=\"partner\">";
      if (const auto match = links.matchOfOut(row.number)) {
        add("<a href=\"#", id(index, "match", *match), "\">match ",
            std::to_string(*match + 1), "</a>");
      }
      out_ += "</td></tr>\n";
    }
    out_ += "</table>\n";
  }

  // A link to the input row of line `line` of table k of the join line, or
  // to its table when that row is not listed.
  void lineageLink(std::size_t k, long line) {
    std::string target;
    // The closest target is tried first: the row itself if a table above has shown that line, else
    // the table inputPlaceOf() finds for k, else no href at all, which leaves plain words. Lines
    // in the set are above 0, since placeCell() adds no others, so the cast keeps their value.
    if (lineIds_.count(line) != 0) {
      target = withNumber("line-", static_cast<std::uint64_t>(line));
    } else if (const auto place = inputPlaceOf(report_, k)) {
      target = id(place->step, place->left ? "left" : "right");
    }
    out_ += "<a class=\"lineage\"";
    if (!target.empty()) add(" href=\"#", target, "\"");
    add(">", htmlText(lineText(report_.inputName, line)), "</a>");
  }

  void origins(const ExplainResultRow& row) {
    out_ += "<td class=\"origins\">";
    for (std::size_t i = 0; i < row.origins.size(); ++i) {
      if (i > 0) out_ += "<br>";
      out_ += "<span class=\"origin\">";
      // Position k is the table's place in the join line, so one origin reads as its lines in that
      // order, joined by plus signs.
      for (std::size_t k = 0; k < row.origins[i].size(); ++k) {
        if (k > 0) out_ += " + ";
        lineageLink(k, row.origins[i][k]);
      }
      out_ += "</span>";
    }
    // With 2 origins kept of 5, the cell ends with "and 3 more".
    if (row.origins.size() < row.originCount) {
      add("<br>and ", countText(row.originCount - row.origins.size()), " more");
    }
    out_ += "</td>";
  }

  void result() {
    add("<section id=\"result\">\n<h2>The result</h2>\n<p>",
        htmlText(distinctWords(report_)), ", in the order of the output file.</p>\n");
    leftOut(report_.result.size(), report_.resultCount, "distinct row");
    if (!report_.lineageKept) {
      out_ += "<p>" + htmlText(lineageNotKeptWords(report_)) + "</p>\n";
    }
    out_ += "<table class=\"result\">\n<tr><th>row</th>";
    headerCells(report_.resultColumns);
    // This heading and the origins cell of each row hang on the same flag and must change
    // together.
    if (report_.lineageKept) out_ += "<th>from the input lines</th>";
    out_ += "</tr>\n";
    for (std::size_t i = 0; i < report_.result.size(); ++i) {
      const ExplainResultRow& row = report_.result[i];
      add("<tr class=\"result-row\" id=\"result-", std::to_string(i),
          "\"><td class=\"place\">#", std::to_string(i + 1), "</td>");
      valueCells(row.text, report_.resultColumns, {}, row.cutBytes);
      if (report_.lineageKept) origins(row);
      out_ += "</tr>\n";
    }
    out_ += "</table>\n";
    duplicates();
    out_ += "</section>\n";
  }

  void duplicates() {
    if (report_.duplicates.empty()) return;
    const std::uint64_t dropped = duplicatesDropped(report_);
    add("<h3>Duplicates dropped: ", countText(dropped), "</h3>\n");
    leftOut(report_.duplicates.size(), dropped, "duplicate");
    // Written without a heading row or padding cells, as no other column follows the values.
    out_ += "<table class=\"duplicates\">\n";
    for (const ExplainRow& row : report_.duplicates) {
      out_ += "<tr class=\"duplicate\">";
      const std::vector<std::string_view> values = rowValues(row.text);
      for (std::size_t i = 0; i < values.size(); ++i) {
        out_ += std::string("<td class=\"value\"><del>") + htmlText(values[i]) + "</del>";
        if (i + 1 == values.size()) cutNote(row.cutBytes);
        out_ += "</td>";
      }
      out_ += "</tr>\n";
    }
    out_ += "</table>\n";
  }

  void summary() {
    out_ += "<section id=\"summary\">\n<h2>Summary</h2>\n<table class=\"summary\">\n<tr>";
    for (const std::string& heading : summaryHeadings()) add("<th>", heading, "</th>");
    out_ += "</tr>\n";
    for (std::size_t i = 0; i < report_.steps.size(); ++i) {
      const ExplainStep& step = report_.steps[i];
      // The attributes hold plain digits from std::to_string, whereas the cells hold the texts of
      // summaryCells(). Right misses that were not counted are written as words, so code that
      // reads the attribute must not expect a number every time.
      add("<tr class=\"summary-step\" data-step=\"", std::to_string(i + 1),
          "\" data-rows-left=\"", std::to_string(step.left.rowCount),
          "\" data-rows-right=\"", std::to_string(step.right.rowCount),
          "\" data-matched=\"", std::to_string(step.matchCount), "\" data-left-misses=\"",
          std::to_string(step.leftMissCount), "\" data-right-misses=\"",
          (step.rightMissesCounted ? std::to_string(step.rightMissCount)
                                   : std::string("not counted")),
          "\" data-rows-out=\"", std::to_string(step.out.rowCount), "\">");
      const std::vector<std::string> cells = summaryCells(step, i);
      // Only a drawn step has a section with the id this link needs, so the others get their title
      // without a link.
      if (step.drawn) {
        add("<td><a href=\"#step-", std::to_string(i + 1), "\">", htmlText(cells[0]),
            "</a></td>");
      } else {
        add("<td>", htmlText(cells[0]), "</td>");
      }
      for (std::size_t c = 1; c < cells.size(); ++c) add("<td>", cells[c], "</td>");
      out_ += "</tr>\n";
    }
    const std::uint64_t dropped = duplicatesDropped(report_);
    // The words span all headings but the last, so that the count stands in the last column: 7
    // headings would give a colspan of 6 and one cell.
    add("<tr class=\"summary-result\" data-rows-before-distinct=\"",
        std::to_string(report_.rowsBeforeDistinct), "\" data-duplicates=\"",
        std::to_string(dropped), "\" data-distinct=\"",
        std::to_string(report_.resultCount), "\"><td colspan=\"",
        std::to_string(summaryHeadings().size() - 1), "\">distinct rows of the result (",
        countOf(dropped, "duplicate"), " dropped)</td><td>",
        countText(report_.resultCount), "</td></tr>\n");
    out_ += "</table>\n</section>\n";
  }

  const ExplainReport& report_;
  std::string out_;
  std::unordered_set<long> lineIds_;  // lines whose row has an id
};

}  // namespace

std::string explainHtml(const ExplainReport& report) { return HtmlPage(report).page(); }

}  // namespace zundervik
