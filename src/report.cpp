/*
 * Builds each message whole, so that a single call writes it with the progress line out of its
 * way.
 */
#include "report.h"

#include <string>

#include "progress.h"

namespace zundervik {

namespace {

std::string_view programName = "zundervik";

}  // namespace

void setReportProgram(std::string_view name) { programName = name; }

void report(ReportKind kind, std::string_view message) {
  std::string line(programName);
  line.append(kind == ReportKind::kError ? ": error: " : ": warning: ");
  // Copied as it is: a line feed inside it would split the report.
  line.append(message);
  line.push_back('\n');
  writeStandardErrorLine(line);
}

}  // namespace zundervik
