// Runs one workload's SQL in DuckDB (the npm package @duckdb/node-api,
// which bench/scaling.sh installs into bench/node_modules), with a memory
// limit, as a peer of the tool in the scaling run.
//
//   node bench/duckdb_join.mjs SQL_FILE MEMORY_LIMIT [THREADS]
//
// THREADS: DuckDB's threads (its default: every core of the machine, which
// taskset does not narrow).
// The SQL file is run statement by statement in an in-memory database
// whose work files go to the current directory. Exits 3, saying "out of
// memory" on standard error, when DuckDB gives up for want of memory, and 1
// on any other error.
import { readFileSync } from "node:fs";
import { DuckDBInstance } from "@duckdb/node-api";

const [sqlFile, memoryLimit, threads] = process.argv.slice(2);
try {
  const options = { memory_limit: memoryLimit, temp_directory: "duckdb.tmp" };
  if (threads !== undefined) options.threads = threads;
  const instance = await DuckDBInstance.create(":memory:", options);
  const connection = await instance.connect();
  for (const statement of readFileSync(sqlFile, "utf8").split(";\n")) {
    if (statement.trim() !== "") await connection.run(statement);
  }
} catch (error) {
  if (/out of memory/i.test(String(error.message))) {
    console.error("out of memory");
    process.exit(3);
  }
  console.error(String(error.message));
  process.exit(1);
}
