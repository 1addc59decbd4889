// The Google Benchmark figures: runs the micro benchmark program (median of five
// repetitions) and reads the results file it writes.
#include <fmt/format.h>

#include <fstream>
#include <map>

#include "figures.h"

namespace ferolt::bench {

void measureMicro(Bench& b) {
  const std::filesystem::path results = b.workDir / "micro.results";
  support::ProcessOptions options;
  options.program = FEROLT_MICRO_BENCH;
  options.args = {"--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true",
                  "--results=" + results.string()};
  options.preloadSim = false;
  options.stdoutPath = b.workDir / "micro.stdout";
  options.stderrPath = b.workDir / "micro.stderr";
  const std::string hotTarget = "<= 150 ns";
  const std::string lineFigure = "log line, logging thread's CPU";
  const std::string lineTarget = "<= 1.5 x bare line";
  auto child = support::Process::start(options);
  const support::ExitStatus end =
      child ? child.value().wait(std::chrono::minutes(3)) : support::ExitStatus{};
  if (!child || !end.exitedCleanly()) {
    const std::string why =
        child ? describe(end) + ": " + support::fileTail(b.workDir / "micro.stderr")
              : child.error().text();
    b.table.fail(kHotPathRow, "report hot path", hotTarget, why);
    b.table.fail(kLogLineRow, lineFigure, lineTarget, why);
    return;
  }

  // "<name> <real ns> <CPU ns>" per benchmark; a failed one has "error" and is left out.
  struct Timing {
    double realNs = 0;
    double cpuNs = 0;
  };
  std::map<std::string, Timing> timings;
  std::ifstream in(results);
  for (std::string line; std::getline(in, line);) {
    const std::string name = line.substr(0, line.find(' '));
    const std::vector<double> ns = numbersAfter(line, name);
    if (ns.size() == 2) timings[name] = {ns[0], ns[1]};
  }
  auto timing = [&](const std::string& name) -> std::optional<Timing> {
    auto it = timings.find(name);
    if (it == timings.end()) return std::nullopt;
    return it->second;
  };

  if (auto hot = timing("BM_ReportHotPath")) {
    const double ns = hot->realNs;
    b.table.add({kHotPathRow, "report hot path", fmt::format("{:.0f} ns", ns), hotTarget, ns <= 150,
                 fmt::format("decode, store, stamp, offer to two channels (median of 5 "
                             "repetitions). On this machine: decoding alone {:.0f} ns, a "
                             "wall-clock read {:.0f} ns, a lock and unlock {:.0f} ns",
                             timing("BM_DecodeOnly").value_or(Timing{}).realNs,
                             timing("BM_WallClockRead").value_or(Timing{}).realNs,
                             timing("BM_LockUnlock").value_or(Timing{}).realNs)});
  } else {
    b.table.fail(kHotPathRow, "report hot path", hotTarget, "no result in " + results.string());
  }
  const auto line = timing("BM_LogLine");
  const auto bare = timing("BM_BareLine");
  if (line && bare) {
    const double target = 1.5 * bare->cpuNs;
    b.table.add(
        {kLogLineRow, lineFigure, fmt::format("{:.2f} us", line->cpuNs / 1000),
         fmt::format("<= 1.5 x {:.2f} = {:.2f} us", bare->cpuNs / 1000, target / 1000),
         line->cpuNs <= target,
         fmt::format("Logger + LogOutput: the line formatted, written to a file in /tmp and "
                     "handed to the console writer of a drained pipe, CPU time of the "
                     "logging thread (median of 5). Baseline, the bare line: the same text "
                     "stamped and formatted by one fmt call into a stack buffer, one "
                     "write(2) to the same file and one futex wake of a sleeping thread. "
                     "The write(2) alone {:.2f} us",
                     timing("BM_FileWriteOnly").value_or(Timing{}).cpuNs / 1000)});
  } else {
    b.table.fail(kLogLineRow, lineFigure, lineTarget, "no result in " + results.string());
  }
}

}  // namespace ferolt::bench
