// A one-line progress report on standard error for long jobs: when standard
// error is a terminal and the trace goes elsewhere, a job that has run for
// a second shows its phase, how far it is and the time it has taken, redrawn
// a few times a second and erased when the job ends.
#ifndef ZUNDERVIK_PROGRESS_H_
#define ZUNDERVIK_PROGRESS_H_

#include <cstdint>
#include <string_view>

namespace zundervik {

// True when standard error is a terminal and standard output is not that
// same terminal (where the line would mix with the trace), or, with
// `besideNoTrace`, a job writes nothing there while it runs.
bool progressWanted(bool besideNoTrace = false);

// Starts the report (a helper thread that draws it) when progressWanted().
void startProgress(bool besideNoTrace = false);
// Stops it and erases the line. Never throws.
void stopProgress() noexcept;

// The job's phase, with the bytes it will read when known (0: unknown);
// the count of bytes done starts again at zero.
void progressPhase(std::string_view name, std::uint64_t totalBytes);
// Tests: a function told of every phase named from now on, whether or not
// the report is drawn (nullptr: none).
using PhaseObserver = void (*)(std::string_view name, std::uint64_t totalBytes);
void setPhaseObserver(PhaseObserver observer);

// Names a last phase and draws the line at once, however short the job
// has been (a job that stops says so while it cleans up).
void progressShowNow(std::string_view phase);
// Adds bytes read to the phase's count. Costs one relaxed load when the
// report is off.
void progressAdvance(std::uint64_t bytes);

// Writes one whole line to standard error, with the progress line out of
// its way (erased first; drawn again at the next tick).
void writeStandardErrorLine(std::string_view line);

// The progress line for a phase, as drawn (without the terminal controls).
std::string progressText(std::string_view phase, std::uint64_t done, std::uint64_t total,
                         double seconds);

}  // namespace zundervik

#endif  // ZUNDERVIK_PROGRESS_H_
