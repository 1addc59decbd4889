// Runs the micro benchmarks with the usual console output and, with --results=PATH, also
// writes one line "<name> <real ns> <CPU ns>" per benchmark to PATH for the driver, per
// iteration: the median of the repetitions when there are several, else the single run.
// The CPU time is the benchmark thread's. A benchmark that failed is written with the
// value "error".
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

class RecordingReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && run.run_type != Run::RT_Iteration) continue;
      if (run.error_occurred) {
        lines_.push_back(fmt::format("{} error\n", run.run_name.function_name));
        continue;
      }
      const double toNs = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      // A median replaces the single repetitions reported before it.
      std::string line =
          fmt::format("{} {} {}\n", run.run_name.function_name, run.GetAdjustedRealTime() * toNs,
                      run.GetAdjustedCPUTime() * toNs);
      if (median) {
        std::erase_if(lines_, [&](const std::string& l) {
          return l.starts_with(run.run_name.function_name + " ");
        });
      }
      lines_.push_back(std::move(line));
    }
  }

  bool writeTo(const std::string& path) const {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (!out) return false;
    for (const std::string& line : lines_) std::fputs(line.c_str(), out);
    return std::fclose(out) == 0;
  }

 private:
  std::vector<std::string> lines_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string results;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], "--results=", 10) == 0) {
      results = argv[i] + 10;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 2;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (!results.empty() && !reporter.writeTo(results)) {
    std::fputs("cannot write the results file\n", stderr);
    return 1;
  }
  return 0;
}
