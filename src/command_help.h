// The help texts of the commands, side by side: what `--help` prints and
// the usage line a refusal of the arguments repeats.
#ifndef ZUNDERVIK_COMMAND_HELP_H_
#define ZUNDERVIK_COMMAND_HELP_H_

namespace zundervik {

// zundervik --help.
inline constexpr char kHelpText[] =
    "usage: zundervik INPUT OUTPUT\n"
    "       zundervik --help | -h | --version\n"
    "Joins the tables of INPUT (natural join, left to right), shows every step on\n"
    "standard output, and writes a copy of INPUT followed by the result section\n"
    "(\"result(...)\" and the joined rows, sorted and distinct) to OUTPUT.\n"
    "INPUT begins with a join line such as join(R, S); then each table: a header\n"
    "such as R(x int, y char), then its rows such as 1,'p'.\n"
    "The trace is large for a large input: send it to a file (> trace.txt).\n"
    "The rows alone: sed -n '/^result(/,$p' OUTPUT\n"
    "Environment: ZUNDERVIK_MEMORY (memory budget, such as 64M or 25%),\n"
    "ZUNDERVIK_TMPDIR (where work files past the budget go).\n"
    "With any other number of arguments, or one other than --help, -h and\n"
    "--version, it prints three usage lines, works on testadatok/testinput.txt\n"
    "and writes testadatok/testinput_result.txt.\n"
    "More: man zundervik.\n";

// zundervik --version: "zundervik <version>" and a line end.
const char* versionText();

// zundervik-explain: its usage line, and --help.
inline constexpr char kExplainUsage[] = "usage: zundervik-explain [--ascii] INPUT [REPORT]";
// The adjacent literals join into one array with nothing put between them, so each line needs its
// own \n; without it two lines of the help run together. The first line spells out kExplainUsage
// again, with a line end that kExplainUsage itself lacks: a change to the arguments has to be made
// in both. The caps (200 rows, 1,000 matches) are plain text here, not taken from a constant, so
// changing a limit in the code leaves these words as they were.
inline constexpr char kExplainHelpText[] =
    "usage: zundervik-explain [--ascii] INPUT [REPORT]\n"
    "Runs the join of INPUT as zundervik does (the same warnings, refusals and\n"
    "memory budget) and shows each step as tables: the two inputs with their\n"
    "common columns marked, every match, every row left without a partner and\n"
    "why, each step's result and its trace lines, then the result rows with the\n"
    "input lines each came from. REPORT ending in .html: one page that needs\n"
    "nothing else; ending in .md: Markdown tables. Without REPORT: the view on\n"
    "standard output (--ascii: drawn with +-| only; so too outside a UTF-8\n"
    "locale; colour on a terminal unless NO_COLOR is set).\n"
    "Counts are exact; the lists are capped (200 rows a table, 1,000 matches a\n"
    "step), and the view says what it left out.\n"
    "More: man zundervik-explain.\n";

// zundervik-export: its usage line, and --help.
inline constexpr char kExportUsage[] = "usage: zundervik-export INPUT DIR";
// Its first line is kExportUsage plus a line end, written out a second time, so the two must
// change together. The file names are plain text too: renaming, adding or dropping an exported
// file does not alter this list. The same goes for the two commands in parentheses, which name
// sqlite3.sql and job_dask.py and run them from inside DIR. Being inline constexpr, the array can
// sit in a header that several sources include and still be one object in the program.
inline constexpr char kExportHelpText[] =
    "usage: zundervik-export INPUT DIR\n"
    "Reads INPUT as zundervik does (the same warnings and refusals) and writes its\n"
    "join into DIR for other engines: a CSV file per table, schema.sql, join.sql,\n"
    "sqlite3.sql (cd DIR && sqlite3 < sqlite3.sql prints the result rows),\n"
    "duckdb.sql, postgresql.sql, job_dask.py (cd DIR && python3 job_dask.py),\n"
    "result_header.txt, input_copy.txt and a README.\n"
    "DIR is made if missing; an earlier export there is replaced, unless it holds\n"
    "files that export did not write: then they are named, and nothing changes;\n"
    "any other directory that holds files is refused.\n"
    "More: man zundervik-export.\n";

}  // namespace zundervik

#endif  // ZUNDERVIK_COMMAND_HELP_H_
