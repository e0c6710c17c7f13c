// Messages on standard error: "zundervik: error: ..." and
// "zundervik: warning: ...", one line each.
#ifndef ZUNDERVIK_REPORT_H_
#define ZUNDERVIK_REPORT_H_

#include <string_view>

namespace zundervik {

enum class ReportKind { kError, kWarning };

// Names the program in every message ("zundervik" unless set); the name
// must outlive its use.
void setReportProgram(std::string_view name);

// Prints "zundervik: <kind>: <message>" as one line on standard error.
void report(ReportKind kind, std::string_view message);

inline void reportError(std::string_view message) { report(ReportKind::kError, message); }
inline void reportWarning(std::string_view message) {
  report(ReportKind::kWarning, message);
}

}  // namespace zundervik

#endif  // ZUNDERVIK_REPORT_H_
