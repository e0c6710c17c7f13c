// The HTML view of an ExplainReport: one self-contained page (inline CSS,
// no script, nothing loaded from anywhere: its Content-Security-Policy
// allows nothing but its own style), read fully without JavaScript; the
// trace of each step folded in a <details>.
//
// The page's stable hooks, which tests count (every count exact, every
// list as long as the report lists):
//   section.step[data-step=N]      one per step, N from 1, id "step-N"
//   th.common                      a common column's header cell (marked ★)
//   th.near-miss                   a column that looks common but is not
//                                  (marked ≈), its reason in li.near-miss
//   table.input.left / .right      the step's inputs, ids "sN-left", "sN-right"
//   tr.match                       one per listed match, id "sN-match-I"
//   tr.miss-left / tr.miss-right   one per listed row without a partner,
//                                  ids "sN-miss-left-I", "sN-miss-right-I";
//                                  the reason in td.reason
//   table.out                      the step's result, id "sN-out"
//   tr.result-row                  one per listed result row, id "result-I"
//   span.origin                    one per listed origin of a result row
//   a.lineage                      one per input line of an origin (one per
//                                  table of the join), to the input row
//   tr.duplicate                   one per listed duplicate, its values in <del>
//   td.value                       one value of a row (text cut at commas);
//                                  td.value.empty for an empty value
//   p.left-out                     says what a list left out and how many
//   tr.summary-step                data-step, data-rows-left, data-rows-right,
//                                  data-matched, data-left-misses,
//                                  data-right-misses ("not counted" when the
//                                  step could not tell), data-rows-out
//   tr.summary-result              data-rows-before-distinct, data-duplicates,
//                                  data-distinct
// Rows of an input table have the id "sN-left-R" / "sN-right-R" (R its
// number from 0), rows of a step's result "sN-out-R"; the cell of an input
// row's line has the id "line-L" (L its line in the input; the first such
// row when a table is joined twice).
#ifndef ZUNDERVIK_EXPLAIN_HTML_H_
#define ZUNDERVIK_EXPLAIN_HTML_H_

#include <string>

#include "explain_report.h"

namespace zundervik {

// The page of the report.
std::string explainHtml(const ExplainReport& report);

}  // namespace zundervik

#endif  // ZUNDERVIK_EXPLAIN_HTML_H_
