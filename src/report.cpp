/*
 * Builds a message as one string, program name first, and hands it over in a single call, so that
 * it goes out whole and clear of the progress line.
 */
#include "report.h"

#include <string>

#include "progress.h"

namespace zundervik {

namespace {

std::string_view programName = "zundervik";

}  // namespace

// No lock guards the name, so it has to be set before other threads report.
void setReportProgram(std::string_view name) { programName = name; }

void report(ReportKind kind, std::string_view message) {
  std::string line(programName);
  line.append(kind == ReportKind::kError ? ": error: " : ": warning: ");
  line.append(message);
  line.push_back('\n');
  writeStandardErrorLine(line);
}

void reportInternalError(std::string_view what, std::string_view consequence) {
  std::string message("internal error: ");
  message.append(what);
  message.append("; ");
  message.append(consequence);
  message.append(" (a bug of ");
  message.append(programName);
  message.append(": please report it with the input)");
  report(ReportKind::kError, message);
}

}  // namespace zundervik
