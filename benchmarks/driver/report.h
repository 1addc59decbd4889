// The driver's table: one row per figure, with what was measured, the target and
// whether it holds; and the small statistics the figures use.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ferolt::bench {

struct Row {
  int order = 0;         // place in the table
  std::string figure;    // what is measured
  std::string measured;  // the value, with its unit, or "error: ..."
  std::string target;    // e.g. "<= 150 ns"
  bool pass = false;
  std::string detail;  // how it came about (baseline, counts); shown under the table
};

// Rows from several threads.
class Table {
 public:
  void add(Row row);
  // An error instead of a value: the row fails.
  void fail(int order, std::string figure, std::string target, std::string why);
  // Prints the table and the details; true when every row passes.
  bool print() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Row> rows_;
};

// Nearest-rank percentile (0 < p <= 100) of `values`; 0 for none.
double percentile(std::vector<double> values, double p);
double median(std::vector<double> values);

}  // namespace ferolt::bench
