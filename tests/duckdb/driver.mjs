// Runs the duckdb.sql of many exports in one Node.js process, through the
// npm package @duckdb/node-api (installed beside this file by
// scripts/setup --tests), each in a fresh in-memory database of its own.
//
//   node tests/duckdb/driver.mjs LIST
//
// LIST holds one export directory a line, optionally followed by a tab
// and one more query to run after the script. The script runs in its
// directory, as `duckdb < duckdb.sql` would; DIR/duckdb_rows.txt gets the
// rows of the last query, one a line with the values separated by "|"
// (the extra query's rows follow a line of its column names), or
// DIR/duckdb_error.txt DuckDB's message when the script failed.
import { readFileSync, writeFileSync, rmSync } from "node:fs";
import { DuckDBInstance } from "@duckdb/node-api";

const list = readFileSync(process.argv[2], "utf8").split("\n").filter((l) => l !== "");
for (const line of list) {
  const [dir, extra] = line.split("\t");
  rmSync(dir + "/duckdb_rows.txt", { force: true });
  rmSync(dir + "/duckdb_error.txt", { force: true });
  process.chdir(dir);
  const instance = await DuckDBInstance.create(":memory:");
  const connection = await instance.connect();
  try {
    let reader = await connection.runAndReadAll(readFileSync("duckdb.sql", "utf8"));
    let text = "";
    if (extra !== undefined) {
      reader = await connection.runAndReadAll(extra);
      text = reader.columnNames().join("|") + "\n";
    }
    for (const row of reader.getRows()) text += row.join("|") + "\n";
    writeFileSync("duckdb_rows.txt", text);
  } catch (error) {
    writeFileSync("duckdb_error.txt", String(error.message) + "\n");
  }
  connection.closeSync();
  instance.closeSync();
}
