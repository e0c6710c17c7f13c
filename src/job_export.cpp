#include "job_export.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command_help.h"
#include "export_csv.h"
#include "export_directory.h"
#include "export_plan.h"
#include "feladat.h"
#include "file_paths.h"
#include "job_dask_template.h"
#include "job_stage.h"
#include "message_text.h"
#include "output_file.h"
#include "report.h"
#include "trace.h"

namespace zundervik {

namespace {

// The export's stage of the job: the split job's tables as CSV files, the
// join as SQL scripts and a Dask job, in a directory that takes DIR's place.
class ExportStage final : public JobStage {
 public:
  explicit ExportStage(std::string inputFile) : inputFile_(std::move(inputFile)) {}

  Outcomes outcomes() const override {
    return {"nothing exported", "nothing exported", "nothing exported"};
  }

  // The copy of the input goes into the directory being built beside DIR.
  std::string copyFileFor(const std::string& target) override {
    directory_ = std::make_unique<ExportDirectory>(withoutTrailingSlashes(target));
    return directory_->pathOf(kExportCopyName);
  }

  void run(Feladat& job) override {
    job.putCopyInPlace();
    const JoinOfTables join = job.columnsOfJoins();
    job.enterPhase("writing the export", 0);
    ExportPlan plan(join);
    std::vector<std::string> written{kExportCopyName};
    // Each table's rows are those of its first place on the join line.
    std::vector<std::size_t> firstAlias(plan.tables().size(), join.names.size());
    for (std::size_t alias = join.names.size(); alias-- > 0;)
      firstAlias[static_cast<std::size_t>(plan.tableOfAlias()[alias])] = alias;
    for (std::size_t t = 0; t < plan.tables().size(); ++t) {
      const SqlTable& table = plan.tables()[t];
      const std::size_t alias = firstAlias[t];
      plan.noteLongestCsvLine(
          t, writeCsvFile(directory_->pathOf(plan.csvFileName(table)), table,
                          join.names[alias], inputFile_, join.records[alias]));
      written.push_back(plan.csvFileName(table));
    }
    struct File {
      const char* name;
      std::string text;
    };
    std::vector<File> files = {
        {"schema.sql", plan.schemaSql()},
        {"join.sql", plan.querySql()},
        {"job_dask.py", plan.daskJob(kJobDaskTemplate)},
        {"result_header.txt", plan.resultHeader() + "\n"},
        {"README", plan.readme(shownInAscii(inputFile_))},
    };
    // An engine script that passes a limit of its engine is left out, said.
    const struct {
      Engine engine;
      const char* name;
      std::string (ExportPlan::*text)() const;
    } scripts[] = {
        {Engine::kSqlite, "sqlite3.sql", &ExportPlan::sqliteScript},
        {Engine::kDuckdb, "duckdb.sql", &ExportPlan::duckdbScript},
        {Engine::kPostgresql, "postgresql.sql", &ExportPlan::postgresqlScript}};
    for (const auto& script : scripts) {
      if (plan.holds(script.engine)) {
        files.push_back({script.name, (plan.*script.text)()});
      } else {
        reportWarning(plan.whyNot(script.engine));
      }
    }
    for (const File& file : files) {
      writeWholeFile(directory_->pathOf(file.name), file.text);
      written.emplace_back(file.name);
    }
    directory_->putInPlace(written);
  }

 private:
  std::string inputFile_;
  std::unique_ptr<ExportDirectory> directory_;
};

}  // namespace

int exportJob(const std::string& inputFile, const std::string& directory) {
  // The reader's trace is zundervik's console; the export shows none of it.
  traceDiscard();
  ExportStage stage(inputFile);
  Feladat job;
  job.run(inputFile, directory, stage);
  return job.finish();
}

int runExportCommandLine(int argc, char** argv) {
  setReportProgram("zundervik-export");
  // The help on standard output, as zundervik gives its own.
  if (argc == 2 &&
      (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    traceWrite(kExportHelpText);
    traceFlush();
    return traceLost() ? 1 : 0;
  }
  if (argc != 3) {
    reportError(std::string("expected two arguments, the input file and a directory; ") +
                kExportUsage);
    return 1;
  }
  const std::string directory = argv[2];
  if (directory.empty()) {
    reportError("the directory name is empty; " + std::string(kExportUsage));
    return 1;
  }
  Feladat::installSignalHandlers();
  return exportJob(argv[1], directory);
}

}  // namespace zundervik
