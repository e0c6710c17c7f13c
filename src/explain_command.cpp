/*
 * Turns the arguments of one run into an input name and a drawing function, then hands both to
 * explainJob. The form of the drawing follows from whether a report name is given and how it ends;
 * only the terminal form needs the width, character set and colour of standard output. Arguments
 * that do not fit are refused before the job starts.
 */
#include "explain_command.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "command_help.h"
#include "explain_html.h"
#include "explain_markdown.h"
#include "explain_terminal.h"
#include "feladat.h"
#include "job_explain.h"
#include "message_text.h"
#include "report.h"
#include "trace.h"

namespace zundervik {

namespace {

// The width of the terminal standard output goes to, or COLUMNS, or 80.
std::size_t terminalWidth() {
  winsize size{};
  // The call fails when standard output is not a terminal, and then COLUMNS is asked.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
    return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    const long width = std::strtol(columns, nullptr, 10);
    // strtol gives 0 when it finds no digits, so words that are no number fall through to 80 as
    // well.
    if (width > 1 && width < 100000) return static_cast<std::size_t>(width);
  }
  return 80;
}

bool colourWanted() {
  const char* noColour = std::getenv("NO_COLOR");
  return ::isatty(STDOUT_FILENO) == 1 && (noColour == nullptr || *noColour == '\0');
}

}  // namespace

int runExplainCommandLine(int argc, char** argv) {
  setReportProgram("zundervik-explain");
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
    traceWrite(kExplainHelpText);
    traceFlush();
    return traceLost() ? 1 : 0;
  }
  // Taken only as the first argument and then erased, so that the count below sees just the file
  // names.
  const bool asciiAsked = !arguments.empty() && arguments[0] == "--ascii";
  if (asciiAsked) arguments.erase(arguments.begin());
  const auto refuse = [](const std::string& why) {
    reportError(why + "; nothing was done (" + kExplainUsage + ")");
    return static_cast<int>(ExitStatus::kFailure);
  };
  if (arguments.empty() || arguments.size() > 2)
    return refuse("expected the input file and, if wanted, a report file");
  ExplainOptions options;
  if (arguments.size() == 2) {
    options.report = arguments[1];
    if (options.report.empty()) return refuse("the report file name is empty");
    // The endings are compared as written, so STEPS.HTML is refused.
    if (options.report.ends_with(".html") || options.report.ends_with(".htm")) {
      options.draw = explainHtml;
    } else if (options.report.ends_with(".md")) {
      options.draw = explainMarkdown;
    } else {
      return refuse("report " + shownInMessage(options.report) +
                    ": its name says neither a page nor Markdown (name it such as "
                    "steps.html or steps.md, or leave it out for the view on standard "
                    "output)");
    }
  } else {
    const TerminalLook look{terminalWidth(), asciiAsked || !keepsUtf8InMessages(),
                            colourWanted()};
    // look is copied into the function, since it goes out of scope before explainJob is called.
    options.draw = [look](const ExplainReport& report) {
      return explainTerminal(report, look);
    };
  }
  Feladat::installSignalHandlers();
  return explainJob(std::string(arguments[0]), options);
}

}  // namespace zundervik
