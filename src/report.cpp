#include "report.h"

#include <string>

#include "progress.h"

namespace zundervik {

void report(ReportKind kind, std::string_view message) {
  std::string line =
      kind == ReportKind::kError ? "zundervik: error: " : "zundervik: warning: ";
  line.append(message);
  line.push_back('\n');
  writeStandardErrorLine(line);
}

}  // namespace zundervik
