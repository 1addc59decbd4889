// The Google Benchmark figures: runs the micro benchmark program (median of five
// repetitions) and reads the results file it writes.
#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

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
  const std::string logTarget = "<= 5 us";
  auto child = support::Process::start(options);
  const support::ExitStatus end =
      child ? child.value().wait(std::chrono::minutes(3)) : support::ExitStatus{};
  if (!child || !end.exitedCleanly()) {
    const std::string why =
        child ? describe(end) + ": " + support::fileTail(b.workDir / "micro.stderr")
              : child.error().text();
    b.table.fail(kHotPathRow, "report hot path", hotTarget, why);
    b.table.fail(kLogLineRow, "log line (file + stdout)", logTarget, why);
    return;
  }

  std::map<std::string, std::string> values;
  std::ifstream in(results);
  for (std::string line; std::getline(in, line);) {
    const std::size_t space = line.find(' ');
    if (space != std::string::npos) values[line.substr(0, space)] = line.substr(space + 1);
  }
  auto nsOf = [&](const std::string& name) -> std::optional<double> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    double ns = 0;
    const auto [p, ec] =
        std::from_chars(it->second.data(), it->second.data() + it->second.size(), ns);
    if (ec != std::errc()) return std::nullopt;
    return ns;
  };

  if (auto hot = nsOf("BM_ReportHotPath")) {
    b.table.add(
        {kHotPathRow, "report hot path", fmt::format("{:.0f} ns", *hot), hotTarget, *hot <= 150,
         fmt::format("decode, store, stamp, offer to two channels (median of 5 "
                     "repetitions). On this machine: decoding alone {:.0f} ns, a "
                     "wall-clock read {:.0f} ns, a lock and unlock {:.0f} ns",
                     nsOf("BM_DecodeOnly").value_or(0), nsOf("BM_WallClockRead").value_or(0),
                     nsOf("BM_LockUnlock").value_or(0))});
  } else {
    b.table.fail(kHotPathRow, "report hot path", hotTarget, "no result in " + results.string());
  }
  if (auto line = nsOf("BM_LogLine")) {
    b.table.add({kLogLineRow, "log line (file + stdout)", fmt::format("{:.2f} us", *line / 1000),
                 logTarget, *line <= 5000,
                 fmt::format("Logger + LogOutput to a file in /tmp and a drained pipe on stdout "
                             "(median of 5). On this machine: the two write(2) calls alone {:.2f} "
                             "us; a log line with stdout at /dev/null {:.2f} us",
                             nsOf("BM_TwoWritesOnly").value_or(0) / 1000,
                             nsOf("BM_LogLineToDevNull").value_or(0) / 1000)});
  } else {
    b.table.fail(kLogLineRow, "log line (file + stdout)", logTarget,
                 "no result in " + results.string());
  }
}

}  // namespace ferolt::bench
