/*
 * Collects result rows from measurement threads that run at the same time, all behind one mutex,
 * and prints them once at the end. Printing sorts the rows by their order field, lays them out in
 * four aligned columns, then lists each row's detail and a count of failing rows. The return value
 * says whether every row passed. The file also holds the nearest-rank percentile and median
 * helpers that the figures use.
 */
#include "report.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace ferolt::bench {
namespace {

// Width on a terminal: code points (the texts are ASCII but for degree signs).
std::size_t width(std::string_view s) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a multi-byte character
  // takes one column: "20 °C" is 6 bytes but has width 5.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string pad(const std::string& s, std::size_t w) {
  const std::size_t have = width(s);
  // A cell wider than its column is never cut, so it only pushes the rest of its line to the
  // right.
  return have >= w ? s : s + std::string(w - have, ' ');
}

}  // namespace

void Table::add(Row row) {
  std::lock_guard lock(mutex_);
  rows_.push_back(std::move(row));
}

void Table::fail(int order, std::string figure, std::string target, std::string why) {
  add({order, std::move(figure), "error", std::move(target), false, std::move(why)});
}

bool Table::print() const {
  std::vector<Row> rows;
  {
    std::lock_guard lock(mutex_);
    // Copies the rows under the lock, so sorting and formatting happen without holding it.
    rows = rows_;
  }
  // The sort is stable, so rows that share an order value keep the order in which add was called.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.order < b.order; });
  // The minimum widths are the lengths of the header words "figure", "measured" and "target".
  std::size_t w[3] = {6, 8, 6};
  for (const Row& r : rows) {
    w[0] = std::max(w[0], width(r.figure));
    w[1] = std::max(w[1], width(r.measured));
    w[2] = std::max(w[2], width(r.target));
  }
  std::string out;
  auto line = [&](const std::string& a, const std::string& b, const std::string& c,
                  const std::string& d) {
    out += fmt::format("{}  {}  {}  {}\n", pad(a, w[0]), pad(b, w[1]), pad(c, w[2]), d);
  };
  line("figure", "measured", "target", "result");
  line(std::string(w[0], '-'), std::string(w[1], '-'), std::string(w[2], '-'), "------");
  bool all = true;
  for (const Row& r : rows) {
    line(r.figure, r.measured, r.target, r.pass ? "PASS" : "FAIL");
    all = all && r.pass;
  }
  out += "\n";
  for (const Row& r : rows) {
    if (!r.detail.empty()) out += fmt::format("- {}: {}\n", r.figure, r.detail);
  }
  out += all ? "\nall figures within their targets\n"
             : fmt::format(
                   "\n{} of {} figures outside their targets\n",
                   std::count_if(rows.begin(), rows.end(), [](const Row& r) { return !r.pass; }),
                   rows.size());
  (void)!::write(STDOUT_FILENO, out.data(), out.size());
  return all;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank =
      static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  // For 300 values and p = 99 the rank is ceil(297) = 297, giving values[296]. p = 100 gives the
  // maximum. The clamp to 1 turns a tiny p into the minimum: p = 0.1 of 21 values gives
  // ceil(0.021) = 1, so values[0].
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // With an odd count this takes the middle value. With an even count it averages the two middle
  // ones: for 4 values, the mean of [1] and [2].
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace ferolt::bench
