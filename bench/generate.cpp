// Writes the benchmark workloads: for each, the tool's input file and the
// same tables as CSV files for the peers, plus a small description file the
// runner reads (tables, their columns, join order).
//
//   generate OUTDIR [ROWS_W1 [ROWS_W2 [ROWS_W3 [ROWS_W5]]]]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

struct Table {
  std::string name;
  std::vector<std::string> columns;  // whole column entries: "k int"
  std::vector<std::string> rows;     // row texts
};

struct Workload {
  std::string name;
  std::vector<Table> tables;
};

std::string columnList(const Table& table, const char* glue) {
  std::string text;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (i > 0) text += glue;
    text += table.columns[i];
  }
  return text;
}

void write(const std::string& dir, const Workload& w) {
  std::ofstream input(dir + "/" + w.name + ".txt", std::ios::binary);
  input << "join(";
  for (std::size_t i = 0; i < w.tables.size(); ++i) {
    input << (i ? ", " : "") << w.tables[i].name;
  }
  input << ")\n";
  std::ofstream about(dir + "/" + w.name + ".tables", std::ios::binary);
  for (const Table& table : w.tables) {
    input << table.name << "(" << columnList(table, ", ") << ")\n";
    std::ofstream csv(dir + "/" + w.name + "_" + table.name + ".csv", std::ios::binary);
    for (const std::string& row : table.rows) {
      input << row << "\n";
      csv << row << "\n";
    }
    about << table.name << "|" << columnList(table, "|") << "\n";
  }
}

std::vector<int> shuffled(int n, std::mt19937& random) {
  std::vector<int> v(n);
  std::iota(v.begin(), v.end(), 0);
  std::shuffle(v.begin(), v.end(), random);
  return v;
}

std::string quotedText(int i) { return "'v" + std::to_string(i) + "'"; }

// Two tables, one common column with unique keys: about one match per row.
Workload uniqueKeys(int rows, std::mt19937& random) {
  Workload w{"w1", {{"A", {"k int", "a char"}, {}}, {"B", {"k int", "b char"}, {}}}};
  for (int k : shuffled(rows, random))
    w.tables[0].rows.push_back(std::to_string(k) + "," + quotedText(k));
  for (int k : shuffled(rows, random))
    w.tables[1].rows.push_back(std::to_string(k) + "," + quotedText(k + 1));
  return w;
}

// A chain of four tables, each neighbour pair sharing one column.
Workload chain(int rows, std::mt19937& random) {
  Workload w{"w2",
             {{"P", {"a int", "pv char"}, {}},
              {"Q", {"a int", "b int"}, {}},
              {"R", {"b int", "c int"}, {}},
              {"S", {"c int", "sv char"}, {}}}};
  for (int k : shuffled(rows, random))
    w.tables[0].rows.push_back(std::to_string(k) + "," + quotedText(k));
  for (int k : shuffled(rows, random))
    w.tables[1].rows.push_back(std::to_string(k) + "," + std::to_string((k * 7) % rows));
  for (int k : shuffled(rows, random))
    w.tables[2].rows.push_back(std::to_string(k) + "," + std::to_string((k * 3) % rows));
  for (int k : shuffled(rows, random))
    w.tables[3].rows.push_back(std::to_string(k) + "," + quotedText(k));
  return w;
}

// Two tables on few distinct keys: rows * rows / keys result rows.
Workload fewKeys(int rows, int keys, std::mt19937& random) {
  Workload w{"w3", {{"A", {"k int", "a int"}, {}}, {"B", {"k int", "b int"}, {}}}};
  for (int i : shuffled(rows, random))
    w.tables[0].rows.push_back(std::to_string(i % keys) + "," + std::to_string(i));
  for (int i : shuffled(rows, random))
    w.tables[1].rows.push_back(std::to_string(i % keys) + "," + std::to_string(i));
  return w;
}

// Two tables without a common column.
Workload crossProduct(int rows, std::mt19937& random) {
  Workload w{"w5", {{"A", {"x int", "a char"}, {}}, {"B", {"y int", "b char"}, {}}}};
  for (int i : shuffled(rows, random))
    w.tables[0].rows.push_back(std::to_string(i) + "," + quotedText(i));
  for (int i : shuffled(rows, random))
    w.tables[1].rows.push_back(std::to_string(i) + "," + quotedText(i));
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: generate OUTDIR [W1 [W2 [W3 [W5]]]] (row counts)\n");
    return 2;
  }
  std::string dir = argv[1];
  auto rowsArg = [&](int i, int fallback) {
    return argc > i ? std::atoi(argv[i]) : fallback;
  };
  std::mt19937 random(42);
  write(dir, uniqueKeys(rowsArg(2, 100000), random));
  write(dir, chain(rowsArg(3, 20000), random));
  write(dir, fewKeys(rowsArg(4, 10000), 100, random));
  write(dir, crossProduct(rowsArg(5, 2000), random));
  return 0;
}
