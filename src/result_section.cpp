#include "result_section.h"

#include <utility>

#include "interrupt.h"
#include "line_reader.h"
#include "posix_file.h"

namespace zundervik {

void ResultSection::write(const std::string& resultFile, OutputFile& output,
                          const PhaseNamer& enterPhase) {
  // Known before the heads may join the result file's rows.
  const std::uint64_t rowBytes = rows_.rowBytes() + fileSize(resultFile);
  spillHeadsThatDoNotFit(resultFile);
  enterPhase("sorting the result", fileSize(resultFile));
  // The runs take what the rows kept in memory leave of the budget.
  SortedRuns runs(files_, limits_, budget_, rows_.memoryBytes());
  readResultFile(resultFile, runs);
  enterPhase("writing the result", rowBytes);
  rows_.writeSortedDistinct(output, limits_, runs.cursors());
  stopIfSignalled();
}

void ResultSection::spillHeadsThatDoNotFit(const std::string& resultFile) {
  const std::size_t wholeBytes = rows_.prepareHeads(limits_);
  if (wholeBytes == 0 ||
      !budget_.exceeds(wholeBytes + rows_.memoryBytes() + fileSize(resultFile))) {
    return;
  }
  // Their rows join the result file's, to be sorted in runs with them.
  OutputFile result;
  result.open(resultFile, OutputFile::Mode::kAppend);
  rows_.writeHeadsWhole(result);
  result.close();
  rows_.releaseTailsIfUnused();  // the runs get their room
}

void ResultSection::readResultFile(const std::string& resultFile, SortedRuns& runs) {
  // More rows than the budget holds beside the rows kept in memory, their
  // sort entries counted, are sorted in runs on disk.
  const std::uint64_t held = rows_.memoryBytes();
  if (!budget_.exceeds(held + fileSize(resultFile))) {
    LineReader result;
    if (!openIfPresent(result, resultFile)) return;
    std::string rows;
    const std::size_t lineFeeds = result.readAll(&rows);
    if (!budget_.exceeds(held + MemoryBudget::ofSortedRows(rows.size(), lineFeeds))) {
      rows_.takeWholeRows(std::move(rows), lineFeeds);
      return;
    }
  }
  LineReader result;
  if (openIfPresent(result, resultFile)) runs.sort(result);
}

}  // namespace zundervik
