// The tool's own command line, run in this process with an observer of its
// phases: at each phase's start the wall clock and the CPU time of the
// whole process (every thread, getrusage) are read, so each phase's edges
// are exact, however short it is.
//
//   phase_times INPUT OUTPUT > TRACE
//
// Runs the job as `zundervik INPUT OUTPUT` does, then prints on standard
// error one Markdown row per phase: its name, wall seconds, CPU seconds and
// their ratio (how many cores it kept busy) and the minor page faults taken. A phase
// named with ": " (a step of a join) is shown under the join it belongs to.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "posix_file.h"
#include "progress.h"

namespace {

struct Mark {
  std::string name;
  double wall;
  double cpu;
  long faults;  // minor page faults: fresh pages touched, most of them
};

std::vector<Mark>& marks() {
  static std::vector<Mark> list;
  return list;
}

rusage usageNow() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage;
}

double cpuSeconds(const rusage& usage) {
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double wallSeconds() {
  using Clock = std::chrono::steady_clock;
  static const Clock::time_point start = Clock::now();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void notePhase(std::string_view name, std::uint64_t) {
  const rusage usage = usageNow();
  marks().push_back(
      {std::string(name), wallSeconds(), cpuSeconds(usage), usage.ru_minflt});
}

}  // namespace

int main(int argc, char** argv) {
  zundervik::openClosedStandardDescriptors();
  wallSeconds();
  notePhase("starting", 0);
  zundervik::setPhaseObserver(notePhase);
  const int status = runCommandLine(argc, argv);
  zundervik::setPhaseObserver(nullptr);
  notePhase("end", 0);
  std::fprintf(
      stderr,
      "| phase | wall s | CPU s | CPU / wall | page faults |\n|---|---|---|---|---|\n");
  const std::vector<Mark>& list = marks();
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    const double wall = list[i + 1].wall - list[i].wall;
    const double cpu = list[i + 1].cpu - list[i].cpu;
    std::fprintf(stderr, "| %s | %.3f | %.3f | %.2f | %ld |\n", list[i].name.c_str(),
                 wall, cpu, wall > 0 ? cpu / wall : 0.0,
                 list[i + 1].faults - list[i].faults);
  }
  std::fprintf(stderr, "| whole job | %.3f | %.3f | %.2f |\n", list.back().wall,
               list.back().cpu,
               list.back().wall > 0 ? list.back().cpu / list.back().wall : 0.0);
  return status;
}
