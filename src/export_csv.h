// A table of the join line as a CSV file for other engines: its SQL
// column names, then each row of its temp table file with every field
// written as CSV readers take it. A row that no SQL table can hold (another
// number of values than columns, a NUL byte) refuses the export, naming
// its line.
#ifndef ZUNDERVIK_EXPORT_CSV_H_
#define ZUNDERVIK_EXPORT_CSV_H_

#include <cstddef>
#include <string>

#include "export_plan.h"
#include "split_record.h"

namespace zundervik {

// Writes `table` (the join line's table `tableName`, split from
// `inputFile` as `record` says) to `path`; returns the bytes of its
// longest line, its line end aside. Throws JobError.
std::size_t writeCsvFile(const std::string& path, const SqlTable& table,
                         const std::string& tableName, const std::string& inputFile,
                         const TableRecord& record);

}  // namespace zundervik

#endif  // ZUNDERVIK_EXPORT_CSV_H_
