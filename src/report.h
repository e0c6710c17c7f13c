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

// Reports a broken internal rule (a std::logic_error: out_of_range, a bad
// argument) as the bug it is, never as a fault of the input: "internal
// error: <what>; <consequence> (a bug of <program>: please report it with
// the input)".
void reportInternalError(std::string_view what, std::string_view consequence);

}  // namespace zundervik

#endif  // ZUNDERVIK_REPORT_H_
