// Runs the duckdb.sql of many exports in one Node.js process, through the
// npm package @duckdb/node-api (installed beside this file by
// scripts/setup --tests), each in a fresh in-memory database of its own
// (attached to one DuckDB instance, which is slow to start).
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
const instance = await DuckDBInstance.create(":memory:", { threads: "2" });
const connection = await instance.connect();
let number = 0;
for (const line of list) {
  const [dir, extra] = line.split("\t");
  rmSync(dir + "/duckdb_rows.txt", { force: true });
  rmSync(dir + "/duckdb_error.txt", { force: true });
  process.chdir(dir);
  const database = "job" + ++number;
  await connection.run(`ATTACH ':memory:' AS ${database}; USE ${database};`);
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
  await connection.run(`USE memory; DETACH ${database};`);
}
connection.closeSync();
instance.closeSync();
