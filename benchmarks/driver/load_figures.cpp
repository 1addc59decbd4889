// At the physical limit: the sensor sends a measurement every millisecond. The monitor
// runs in console mode with a log period of 1 s and a cloud recorder (1 s) posting to a
// local server; the bare reader reads the same reports and nothing else. Both run side by
// side, and once the sensor has been open for a second their CPU clocks and the sensor's
// delivered-report counts are read together every second for 30 s (a `dump` step writes
// the counts). In each interval the difference of the two per-report costs is the
// monitor's extra work per report; the figure is the median of the thirty, so that a
// burst of the machine's own load in a few intervals does not make the figure. Each report
// wakes each recorder, so its target rests on what a thread wake-up costs this machine,
// measured beside them through the same thirty seconds, one round a second: the machine's
// own load moves the baseline as it moves the figure.
#include <fmt/format.h>
#include <sched.h>

#include <functional>
#include <thread>

#include "figures.h"
#include "support/http_server.h"

namespace ferolt::bench {
namespace {

constexpr auto kInterval = std::chrono::seconds(1);
constexpr int kIntervals = 30;
// The monitor's run has two: the log and the cloud recorder.
constexpr int kRecorders = 2;
// The wake-up baseline: rounds of two blocks of this many 1 ms ticks, one round a second
// through the intervals.
constexpr int kWakeRounds = kIntervals;
constexpr int kWakeTicks = 500;

struct Mark {
  std::chrono::nanoseconds cpu{0};
  long delivered = 0;
  Steady::time_point at;
};

Result<Mark> mark(SimRun& run) {
  const std::size_t from = run.events().count();
  if (Status err = run.control("dump")) return *err;
  auto counters = run.events().waitFor("counters", std::chrono::seconds(2), from);
  const auto cpu = run.child().cpuTime();
  if (!counters || !cpu) return Error("no counters from the running process");
  auto counts = parseReportCounts(counters->second.line, kSensorPath);
  if (!counts) return Error("unreadable counters: " + counters->second.line);
  return Mark{*cpu, counts->delivered, counters->second.at};
}

// CPU per report between two marks, in us; nothing when no report came in between.
std::optional<double> cpuPerReportUs(const Mark& from, const Mark& to) {
  const long reports = to.delivered - from.delivered;
  if (reports <= 0) return std::nullopt;
  return std::chrono::duration<double, std::micro>(to.cpu - from.cpu).count() /
         static_cast<double>(reports);
}

// The three programs measured side by side each get two processors of their own where the
// machine has six: what a wake-up costs depends on whether the woken thread shares the
// waker's processor, so each program's threads should be spread alike. `slot` 0, 1 or 2.
// A started process keeps the processors of the thread that started it.
template <class Start>
auto onProcessorPair(int slot, Start start) {
  cpu_set_t before;
  CPU_ZERO(&before);
  const bool pin = ::sched_getaffinity(0, sizeof before, &before) == 0 && CPU_COUNT(&before) >= 6;
  if (pin) {
    cpu_set_t pair;
    CPU_ZERO(&pair);
    int seen = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &before)) continue;
      if (seen / 2 == slot) CPU_SET(cpu, &pair);
      ++seen;
    }
    (void)::sched_setaffinity(0, sizeof pair, &pair);
  }
  auto started = start();
  if (pin) (void)::sched_setaffinity(0, sizeof before, &before);
  return started;
}

// A program reading the 1 kHz sensor, started and with the sensor open.
Result<std::unique_ptr<SimRun>> startAtLimit(Bench& b, const std::string& name,
                                             const std::string& program,
                                             std::vector<std::string> args) {
  RunPlan plan;
  plan.name = name;
  plan.program = program;
  plan.args = std::move(args);
  plan.scenario = sensorScenario(1);
  auto started = SimRun::start(b.workDir, plan);
  if (!started) return started.error();
  if (!waitForOpen(*started.value(), std::chrono::seconds(10))) {
    return Error(name + ": the sensor was not opened: " + started.value()->errTail());
  }
  return std::move(started).value();
}

struct LimitEnd {
  support::ExitStatus end;
  std::optional<ReportCounts> final;
};

// Ends the run through a reset announcement, after everything queued before it is read.
LimitEnd endAtLimit(SimRun& run) {
  (void)run.control(fmt::format("stop-periodic {}", kSensorPath));
  LimitEnd result;
  result.end = endByReset(run, std::chrono::seconds(10));
  if (auto exit = run.events().waitFor("exit", std::chrono::seconds(1))) {
    if (auto counters = run.events().waitFor("counters", std::chrono::seconds(1), exit->first)) {
      result.final = parseReportCounts(counters->second.line, kSensorPath);
    }
  }
  return result;
}

// The monitor's own work per report, in us, interval by interval, from marks of both
// programs taken together.
struct PerReport {
  std::vector<double> extrasUs;
  double monitorUs = 0;  // over the whole window
  double bareUs = 0;
  long reports = 0;
  double seconds = 0;
};

Result<PerReport> perReport(const std::vector<Mark>& monitor, const std::vector<Mark>& bare) {
  PerReport out;
  for (std::size_t i = 1; i < monitor.size(); ++i) {
    const auto m = cpuPerReportUs(monitor[i - 1], monitor[i]);
    const auto r = cpuPerReportUs(bare[i - 1], bare[i]);
    if (!m || !r) return Error(fmt::format("no report was read in interval {}", i));
    out.extrasUs.push_back(*m - *r);
  }
  out.monitorUs = cpuPerReportUs(monitor.front(), monitor.back()).value_or(0);
  out.bareUs = cpuPerReportUs(bare.front(), bare.back()).value_or(0);
  out.reports = monitor.back().delivered - monitor.front().delivered;
  out.seconds = std::chrono::duration<double>(monitor.back().at - monitor.front().at).count();
  return out;
}

// CPU time of one thread wake-up, paid as a recorder pays it (ferolt-wake-cost), in us:
// the median of the rounds, with the lowest, the highest and the middle half.
struct WakeUpCost {
  double medianUs = 0;
  double lowUs = 0;
  double highUs = 0;
  double lowerQuartileUs = 0;
  double upperQuartileUs = 0;
};

// Starts ferolt-wake-cost; it runs for about as long as the intervals.
Result<support::Process> startWakeUpCost(Bench& b) {
  support::ProcessOptions options;
  options.program = FEROLT_WAKE_COST;
  options.args = {std::to_string(kRecorders), std::to_string(kWakeTicks),
                  std::to_string(kWakeRounds)};
  options.preloadSim = false;
  options.stdoutPath = b.workDir / "wake-cost.stdout";
  options.stderrPath = b.workDir / "wake-cost.stderr";
  return support::Process::start(options);
}

Result<WakeUpCost> wakeUpCostOf(support::Process& child, Bench& b) {
  const support::ExitStatus end = child.wait(std::chrono::minutes(1));
  const std::vector<double> ns =
      numbersAfter(support::fileTail(b.workDir / "wake-cost.stdout", 1 << 16), "wakeup_ns");
  if (!end.exitedCleanly() || ns.size() != kWakeRounds) {
    return Error("wake-up baseline: " + describe(end) + ": " +
                 support::fileTail(b.workDir / "wake-cost.stderr"));
  }
  return WakeUpCost{median(ns) / 1000, percentile(ns, 0) / 1000, percentile(ns, 100) / 1000,
                    percentile(ns, 25) / 1000, percentile(ns, 75) / 1000};
}

}  // namespace

void measureAtLimit(Bench& b) {
  const std::string cpuFigure = "CPU per report at 1 kHz, over bare reader";
  const std::string cpuTarget = fmt::format("<= {} x wake-up + 3 us", kRecorders);
  const std::string lostFigure = "reports lost at 1 kHz";
  const std::string lostTarget = "0";
  const std::string rssFigure = "console peak RSS";
  const std::string rssTarget = "<= 16.0 MiB";

  auto server = support::HttpServer::start();
  if (!server) {
    for (auto [order, figure, target] : {std::tuple{kCpuPerReportRow, cpuFigure, cpuTarget},
                                         std::tuple{kLostReportsRow, lostFigure, lostTarget},
                                         std::tuple{kConsoleRssRow, rssFigure, rssTarget}}) {
      b.table.fail(order, figure, target, "no local HTTP server: " + server.error().text());
    }
    return;
  }
  // The monitor, the bare reader and the wake-up baseline side by side through the same
  // intervals, so that a change in the machine's load falls on all three alike.
  const std::string logDir = (b.workDir / "limit-monitor" / "logs").string();
  auto monitor = onProcessorPair(0, [&] {
    return startAtLimit(b, "limit-monitor", FEROLT_BINARY,
                        {"-cli", "-path", logDir, "-period", "1", "-cloud-period", "1",
                         "-cloud-token", benchToken(), "-cloud-url", server.value()->url()});
  });
  auto bare =
      onProcessorPair(1, [&] { return startAtLimit(b, "limit-bare", FEROLT_BARE_READER, {}); });
  std::optional<Result<support::Process>> wakeRun;
  if (monitor && bare) wakeRun.emplace(onProcessorPair(2, [&] { return startWakeUpCost(b); }));
  Result<PerReport> costs = Error("not run");
  if (!monitor || !bare) {
    costs = !monitor ? monitor.error() : bare.error();
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<Mark> monitorMarks, bareMarks;
    const Steady::time_point from = Steady::now();
    Status failed;
    for (int i = 0; i <= kIntervals && !failed; ++i) {
      std::this_thread::sleep_until(from + i * kInterval);
      auto m = mark(*monitor.value());
      auto r = mark(*bare.value());
      if (!m || !r) {
        failed = !m ? m.error() : r.error();
      } else {
        monitorMarks.push_back(m.value());
        bareMarks.push_back(r.value());
      }
    }
    costs = failed ? Result<PerReport>(*failed) : perReport(monitorMarks, bareMarks);
  }
  Result<WakeUpCost> wake = Error("not run");
  if (wakeRun) wake = *wakeRun ? wakeUpCostOf(wakeRun->value(), b) : wakeRun->error();
  std::optional<LimitEnd> monitorEnd;
  if (monitor) monitorEnd = endAtLimit(*monitor.value());
  if (bare) (void)endAtLimit(*bare.value());
  const std::size_t posts = server.value()->requests().size();
  server.value()->stop();

  if (!costs || !wake) {
    b.table.fail(kCpuPerReportRow, cpuFigure, cpuTarget,
                 !costs ? costs.error().text() : wake.error().text());
  } else {
    const PerReport& c = costs.value();
    const WakeUpCost& w = wake.value();
    const double extra = median(c.extrasUs);
    const double target = kRecorders * w.medianUs + 3.0;
    b.table.add(
        {kCpuPerReportRow, cpuFigure, fmt::format("{:.2f} us", extra),
         fmt::format("<= {} x {:.2f} + 3 = {:.2f} us", kRecorders, w.medianUs, target),
         extra <= target,
         fmt::format("median of {} intervals of {} s, {:.2f} to {:.2f} us (middle half {:.2f} "
                     "to {:.2f}); over the whole window monitor {:.2f} us/report ({} reports in "
                     "{:.1f} s, {} cloud posts), bare reader {:.2f} us/report; extra {:.2f} % of "
                     "a core at 1000 reports/s. Baseline, a thread wake-up measured beside them "
                     "through the same window (ferolt-wake-cost: a reader woken each 1 ms wakes "
                     "{} sleeping threads, CPU of reader and sleepers against quiet blocks): "
                     "median {:.2f} us of {} rounds, {:.2f} to {:.2f} (middle half {:.2f} to "
                     "{:.2f})",
                     kIntervals, kInterval.count(), percentile(c.extrasUs, 0),
                     percentile(c.extrasUs, 100), percentile(c.extrasUs, 25),
                     percentile(c.extrasUs, 75), c.monitorUs, c.reports, c.seconds, posts, c.bareUs,
                     extra / 10.0, kRecorders, w.medianUs, kWakeRounds, w.lowUs, w.highUs,
                     w.lowerQuartileUs, w.upperQuartileUs)});
  }

  if (!monitorEnd) {
    b.table.fail(kLostReportsRow, lostFigure, lostTarget, monitor.error().text());
    b.table.fail(kConsoleRssRow, rssFigure, rssTarget, monitor.error().text());
    return;
  }
  const LimitEnd& m = *monitorEnd;
  if (!m.final || !m.end.exitedCleanly()) {
    b.table.fail(
        kLostReportsRow, lostFigure, lostTarget,
        fmt::format("the run did not end cleanly ({}), no final counters", describe(m.end)));
  } else {
    const ReportCounts& c = *m.final;
    const long lost = c.generated - c.delivered;
    b.table.add({kLostReportsRow, lostFigure, fmt::format("{}", lost + c.dropped), lostTarget,
                 lost == 0 && c.dropped == 0,
                 fmt::format("sensor counters at exit: generated {}, delivered {}, dropped {}",
                             c.generated, c.delivered, c.dropped)});
  }
  if (m.end.peakRssKiB > 0) {
    b.table.add({kConsoleRssRow, rssFigure, fmtKiB(m.end.peakRssKiB), rssTarget,
                 m.end.peakRssKiB <= 16 * 1024,
                 "peak resident set (wait4) of the 1 kHz console run with the cloud recorder"});
  } else {
    b.table.fail(kConsoleRssRow, rssFigure, rssTarget, "no resource usage from the run");
  }
}

}  // namespace ferolt::bench
