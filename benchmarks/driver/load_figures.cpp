// At the physical limit: the sensor sends a measurement every millisecond. The monitor
// runs in console mode with a log period of 1 s and a cloud recorder (1 s) posting to a
// local server; the bare reader reads the same reports and nothing else. CPU per report
// is taken over the same 20-second window in both, after the sensor has been open for a
// second: the process's CPU clock and the sensor's delivered-report count are read at
// both ends (a `dump` step writes the counts). The difference of the two per-report
// costs is the monitor's own work per report. Each report wakes each recorder, so its
// target rests on what a thread wake-up costs this machine, measured alongside.
#include <fmt/format.h>

#include <thread>

#include "figures.h"
#include "support/http_server.h"

namespace ferolt::bench {
namespace {

constexpr auto kWindow = std::chrono::seconds(20);
// The monitor's run has two: the log and the cloud recorder.
constexpr int kRecorders = 2;
// The wake-up baseline: rounds of two blocks of this many 1 ms ticks.
constexpr int kWakeRounds = 16;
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

struct LimitRun {
  double cpuPerReportUs = 0;
  long reports = 0;
  double seconds = 0;
  support::ExitStatus end;
  std::optional<ReportCounts> final;
};

Result<LimitRun> runAtLimit(Bench& b, const std::string& name, const std::string& program,
                            std::vector<std::string> args) {
  RunPlan plan;
  plan.name = name;
  plan.program = program;
  plan.args = std::move(args);
  plan.scenario = sensorScenario(1);
  auto started = SimRun::start(b.workDir, plan);
  if (!started) return started.error();
  SimRun& run = *started.value();

  const auto opened = waitForOpen(run, std::chrono::seconds(10));
  if (!opened) return Error(name + ": the sensor was not opened: " + run.errTail());
  std::this_thread::sleep_until(*opened + std::chrono::seconds(1));
  auto first = mark(run);
  if (!first) return first.error();
  std::this_thread::sleep_until(first.value().at + kWindow);
  auto last = mark(run);
  if (!last) return last.error();

  // Everything queued before the announcement is read before it.
  (void)run.control(fmt::format("stop-periodic {}", kSensorPath));
  LimitRun result;
  result.end = endByReset(run, std::chrono::seconds(10));
  if (auto exit = run.events().waitFor("exit", std::chrono::seconds(1))) {
    if (auto counters = run.events().waitFor("counters", std::chrono::seconds(1), exit->first)) {
      result.final = parseReportCounts(counters->second.line, kSensorPath);
    }
  }
  result.reports = last.value().delivered - first.value().delivered;
  result.seconds = std::chrono::duration<double>(last.value().at - first.value().at).count();
  if (result.reports <= 0) return Error(name + ": no report was read in the window");
  result.cpuPerReportUs =
      std::chrono::duration<double, std::micro>(last.value().cpu - first.value().cpu).count() /
      static_cast<double>(result.reports);
  return result;
}

// CPU time of one thread wake-up, paid as a recorder pays it (ferolt-wake-cost), in us:
// the median of the rounds, with the lowest and highest.
struct WakeUpCost {
  double medianUs = 0;
  double lowUs = 0;
  double highUs = 0;
};

Result<WakeUpCost> measureWakeUpCost(Bench& b) {
  support::ProcessOptions options;
  options.program = FEROLT_WAKE_COST;
  options.args = {std::to_string(kRecorders), std::to_string(kWakeTicks),
                  std::to_string(kWakeRounds)};
  options.preloadSim = false;
  options.stdoutPath = b.workDir / "wake-cost.stdout";
  options.stderrPath = b.workDir / "wake-cost.stderr";
  auto child = support::Process::start(options);
  if (!child) return child.error();
  const support::ExitStatus end = child.value().wait(std::chrono::minutes(1));
  const std::vector<double> ns =
      numbersAfter(support::fileTail(options.stdoutPath, 1 << 16), "wakeup_ns");
  if (!end.exitedCleanly() || ns.size() != kWakeRounds) {
    return Error("wake-up baseline: " + describe(end) + ": " +
                 support::fileTail(options.stderrPath));
  }
  return WakeUpCost{median(ns) / 1000, percentile(ns, 0) / 1000, percentile(ns, 100) / 1000};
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
  // Side by side, so that a change in the machine's load falls on all three alike; the
  // wake-up baseline starts once both windows have begun and ends before they do.
  Result<LimitRun> monitor = Error("not run");
  Result<LimitRun> bare = Error("not run");
  Result<WakeUpCost> wake = Error("not run");
  {
    const std::string logDir = (b.workDir / "limit-monitor" / "logs").string();
    std::jthread monitorRun([&] {
      monitor = runAtLimit(b, "limit-monitor", FEROLT_BINARY,
                           {"-cli", "-path", logDir, "-period", "1", "-cloud-period", "1",
                            "-cloud-token", benchToken(), "-cloud-url", server.value()->url()});
    });
    std::jthread bareRun([&] { bare = runAtLimit(b, "limit-bare", FEROLT_BARE_READER, {}); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    wake = measureWakeUpCost(b);
  }
  const std::size_t posts = server.value()->requests().size();
  server.value()->stop();

  if (!monitor || !bare || !wake) {
    const std::string why = !monitor ? monitor.error().text()
                            : !bare  ? bare.error().text()
                                     : wake.error().text();
    b.table.fail(kCpuPerReportRow, cpuFigure, cpuTarget, why);
  } else {
    const LimitRun& m = monitor.value();
    const LimitRun& r = bare.value();
    const WakeUpCost& w = wake.value();
    const double extra = m.cpuPerReportUs - r.cpuPerReportUs;
    const double target = kRecorders * w.medianUs + 3.0;
    b.table.add(
        {kCpuPerReportRow, cpuFigure, fmt::format("{:.2f} us", extra),
         fmt::format("<= {} x {:.2f} + 3 = {:.2f} us", kRecorders, w.medianUs, target),
         extra <= target,
         fmt::format("monitor {:.2f} us/report ({} reports in {:.1f} s, {} cloud posts), "
                     "bare reader {:.2f} us/report ({} reports); extra {:.2f} % of a core at "
                     "1000 reports/s. Baseline, a thread wake-up (ferolt-wake-cost: a reader "
                     "woken each 1 ms wakes {} sleeping threads, CPU of reader and sleepers "
                     "against quiet blocks): median {:.2f} us of {} rounds, {:.2f} to {:.2f}",
                     m.cpuPerReportUs, m.reports, m.seconds, posts, r.cpuPerReportUs, r.reports,
                     extra / 10.0, kRecorders, w.medianUs, kWakeRounds, w.lowUs, w.highUs)});
  }

  if (!monitor) {
    b.table.fail(kLostReportsRow, lostFigure, lostTarget, monitor.error().text());
    b.table.fail(kConsoleRssRow, rssFigure, rssTarget, monitor.error().text());
    return;
  }
  const LimitRun& m = monitor.value();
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
