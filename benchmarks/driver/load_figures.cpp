// At the physical limit: the sensor sends a measurement every millisecond. The monitor
// runs in console mode with a log period of 1 s and a cloud recorder (1 s) posting to a
// local server. Two baselines read the same reports: the bare reader does nothing else,
// the waking reader also wakes two sleeping threads per report, as the monitor's reading
// loop wakes its two recorders. All three run side by side, and once the sensors have been
// open for a second their CPU clocks, delivered-report counts and voluntary context
// switches are read together every half second for 30 s (a `dump` step writes the
// counts), in rounds of three intervals over which each program runs once on each of three
// processors. The CPU figure is, round by round, the monitor's CPU per report over the
// waking reader's, so that a burst of the machine's own load or a slower processor moves
// the figure and its baseline alike; its median, so that a few such rounds do not make
// it. The switches figure counts how often the monitor's threads block per report over
// the whole 30 s, against the count its design needs: it does not move with the machine.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "figures.h"
#include "support/http_server.h"

namespace ferolt::bench {
namespace {

constexpr auto kInterval = std::chrono::milliseconds(500);
constexpr int kIntervals = 60;
// A round: as many intervals as there are programs, one on each of their processors.
constexpr std::size_t kRoundIntervals = 3;
// The monitor's run has two: the log and the cloud recorder.
constexpr int kRecorders = 2;
// The monitor's own work per report (decoding, storing, the recorders' bookkeeping, the
// log line and cloud post of each second spread over its reports) against the bare
// reader's whole CPU per report in the same run: at most a quarter of it (a correct
// monitor read a sixth at most here). A read's cost rises with the machine's load as the
// monitor's does, whereas a wake-up's does not follow it (one that finds its processor
// busy rather than idle costs less), so a target in wake-ups failed a correct monitor on
// a busy machine. A wake-up more per report is the switches row's to see.
constexpr double kOwnWorkInBareReads = 0.25;

// How often a thread of the process blocks per report, by design: the reading loop once,
// in its read; each recorder once, woken by the reading loop's hand-over and going back
// to its wait (the window's refresher is not in a console run, and it does not wake per
// report either); and the simulated sensor's timer thread, which runs inside the process
// (as the sensor's own hardware would not), once, until the next report is due.
constexpr double kReadsPerReport = 1;
constexpr double kSensorTimerPerReport = 1;
constexpr double kDesignSwitches = kReadsPerReport + kRecorders + kSensorTimerPerReport;
// Room for what happens once a second rather than per report (the log line and its
// console writer, the recorders' slot ends, the cloud post's socket waits: a few
// switches a second, thousandths per report) and for a lock found held now and then; under
// one wake-up, so that one more wake-up per report fails the row.
constexpr double kSwitchesMargin = 0.5;

// Voluntary context switches of each thread of a process, by thread id: the times it
// gave up its processor to wait (a blocking read, a condition variable, a lock held
// elsewhere, a sleep). The counts of threads that have ended are gone.
using Switches = std::map<pid_t, long>;

Switches voluntarySwitches(pid_t pid) {
  Switches out;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      constexpr std::string_view key = "voluntary_ctxt_switches:";
      if (line.starts_with(key)) {
        const pid_t tid = static_cast<pid_t>(std::atol(task.path().filename().c_str()));
        out[tid] = std::atol(line.c_str() + key.size());
        break;
      }
    }
  }
  return out;
}

struct Mark {
  std::chrono::nanoseconds cpu{0};
  long delivered = 0;
  Steady::time_point at;
  Switches switches;
};

Result<Mark> mark(SimRun& run) {
  const std::size_t from = run.events().count();
  if (Status err = run.control("dump")) return *err;
  auto counters = run.events().waitFor("counters", std::chrono::seconds(2), from);
  const auto cpu = run.child().cpuTime();
  if (!counters || !cpu) return Error("no counters from the running process");
  auto counts = parseReportCounts(counters->second.line, kSensorPath);
  if (!counts) return Error("unreadable counters: " + counters->second.line);
  return Mark{*cpu, counts->delivered, counters->second.at, voluntarySwitches(run.child().pid())};
}

// Voluntary context switches per report between two marks, over all threads and thread
// by thread (highest first); a thread started in between counts from zero.
struct SwitchesPerReport {
  double all = 0;
  std::vector<double> byThread;
};

std::optional<SwitchesPerReport> switchesPerReport(const Mark& from, const Mark& to) {
  const long reports = to.delivered - from.delivered;
  if (reports <= 0) return std::nullopt;
  SwitchesPerReport out;
  for (const auto& [tid, count] : to.switches) {
    const auto before = from.switches.find(tid);
    const long switches = count - (before == from.switches.end() ? 0 : before->second);
    out.byThread.push_back(static_cast<double>(switches) / static_cast<double>(reports));
    out.all += out.byThread.back();
  }
  std::sort(out.byThread.begin(), out.byThread.end(), std::greater<>());
  return out;
}

std::string switchesText(const SwitchesPerReport& s) {
  return fmt::format("{:.3f} (threads: {:.3f})", s.all, fmt::join(s.byThread, ", "));
}

// CPU per report between two marks, in us; nothing when no report came in between.
std::optional<double> cpuPerReportUs(const Mark& from, const Mark& to) {
  const long reports = to.delivered - from.delivered;
  if (reports <= 0) return std::nullopt;
  return std::chrono::duration<double, std::micro>(to.cpu - from.cpu).count() /
         static_cast<double>(reports);
}

// The three programs measured side by side each run on a processor of their own where the
// machine has three: what a wake-up costs depends on whether the woken thread shares the
// waker's processor, so that every wake-up of every program is of one kind. (On two
// processors each, the scheduler put the woken threads beside the waker or apart in
// patterns that lasted through a run: a wake-up cost the waking reader 3 to 17 us from
// run to run.) Processors of a virtual machine differ, and the difference lasts (other
// guests on the host's cores), so the programs change processors every interval, in
// turn: over a round of three intervals each has run on every one once. Empty where the
// machine has fewer than three.
std::vector<cpu_set_t> ownProcessors() {
  cpu_set_t all;
  CPU_ZERO(&all);
  if (::sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 3) return {};
  std::vector<cpu_set_t> processors;
  for (int cpu = 0; cpu < CPU_SETSIZE && processors.size() < 3; ++cpu) {
    if (!CPU_ISSET(cpu, &all)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    processors.push_back(one);
  }
  return processors;
}

// Moves every thread of process `pid` to `processors`; new threads inherit them.
void moveProcess(pid_t pid, const cpu_set_t& processors) {
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    const pid_t tid = static_cast<pid_t>(std::atol(task.path().filename().c_str()));
    (void)::sched_setaffinity(tid, sizeof processors, &processors);
  }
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

// CPU per report of a program in each round, from marks taken together.
Result<std::vector<double>> perRound(const std::vector<Mark>& marks) {
  std::vector<double> out;
  for (std::size_t i = kRoundIntervals; i < marks.size(); i += kRoundIntervals) {
    const auto us = cpuPerReportUs(marks[i - kRoundIntervals], marks[i]);
    if (!us) return Error(fmt::format("no report was read in round {}", i / kRoundIntervals));
    out.push_back(*us);
  }
  return out;
}

// a[i] - b[i] for each round.
std::vector<double> minus(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(a[i] - b[i]);
  return out;
}

// "median m, lowest to highest (middle half)" of per-round figures, in us.
std::string spread(const std::vector<double>& us) {
  return fmt::format("median {:.2f}, {:.2f} to {:.2f} (middle half {:.2f} to {:.2f})", median(us),
                     percentile(us, 0), percentile(us, 100), percentile(us, 25),
                     percentile(us, 75));
}

}  // namespace

void measureAtLimit(Bench& b) {
  const std::string cpuFigure =
      fmt::format("CPU per report at 1 kHz, over a reader waking {} threads", kRecorders);
  const std::string cpuTarget = fmt::format("<= {} x a bare read", kOwnWorkInBareReads);
  const std::string lostFigure = "reports lost at 1 kHz";
  const std::string lostTarget = "0";
  const std::string rssFigure = "console peak RSS";
  const std::string rssTarget = "<= 16.0 MiB";
  const std::string switchesFigure = "voluntary context switches per report at 1 kHz";
  const double switchesLimit = kDesignSwitches + kSwitchesMargin;
  const std::string switchesTarget =
      fmt::format("<= {} + {} = {}", kDesignSwitches, kSwitchesMargin, switchesLimit);

  auto server = support::HttpServer::start();
  if (!server) {
    for (auto [order, figure, target] :
         {std::tuple{kCpuPerReportRow, cpuFigure, cpuTarget},
          std::tuple{kLostReportsRow, lostFigure, lostTarget},
          std::tuple{kSwitchesPerReportRow, switchesFigure, switchesTarget},
          std::tuple{kConsoleRssRow, rssFigure, rssTarget}}) {
      b.table.fail(order, figure, target, "no local HTTP server: " + server.error().text());
    }
    return;
  }
  // The monitor and both readers side by side through the same intervals, so that a
  // change in the machine's load falls on all three alike.
  const std::string logDir = (b.workDir / "limit-monitor" / "logs").string();
  auto monitor = startAtLimit(b, "limit-monitor", FEROLT_BINARY,
                              {"-cli", "-path", logDir, "-period", "1", "-cloud-period", "1",
                               "-cloud-token", benchToken(), "-cloud-url", server.value()->url()});
  auto bare = startAtLimit(b, "limit-bare", FEROLT_BARE_READER, {});
  auto waking = startAtLimit(b, "limit-waking", FEROLT_BARE_READER, {std::to_string(kRecorders)});
  // Per round: the monitor's, the bare reader's and the waking reader's CPU per report.
  Result<std::array<std::vector<double>, 3>> costs = Error("not run");
  // Over the whole measurement: the same three programs' switches per report.
  std::array<std::optional<SwitchesPerReport>, 3> switches;
  if (!monitor || !bare || !waking) {
    costs = !monitor ? monitor.error() : !bare ? bare.error() : waking.error();
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::array<SimRun*, 3> runs{monitor.value().get(), bare.value().get(), waking.value().get()};
    const std::vector<cpu_set_t> processors = ownProcessors();
    std::array<std::vector<Mark>, 3> marks;
    const Steady::time_point from = Steady::now();
    Status failed;
    for (int i = 0; i <= kIntervals && !failed; ++i) {
      std::this_thread::sleep_until(from + i * kInterval);
      for (std::size_t p = 0; p < runs.size() && !failed; ++p) {
        auto m = mark(*runs[p]);
        if (m) {
          marks[p].push_back(m.value());
        } else {
          failed = m.error();
        }
      }
      for (std::size_t p = 0; p < runs.size() && !processors.empty(); ++p) {
        moveProcess(runs[p]->child().pid(), processors[(i + p) % processors.size()]);
      }
    }
    std::array<std::vector<double>, 3> perReport;
    for (std::size_t p = 0; p < runs.size() && !failed; ++p) {
      auto us = perRound(marks[p]);
      if (us) {
        perReport[p] = std::move(us).value();
      } else {
        failed = us.error();
      }
    }
    costs = failed ? Result<std::array<std::vector<double>, 3>>(*failed) : perReport;
    for (std::size_t p = 0; p < runs.size() && !failed; ++p) {
      switches[p] = switchesPerReport(marks[p].front(), marks[p].back());
    }
  }
  std::optional<LimitEnd> monitorEnd;
  if (monitor) monitorEnd = endAtLimit(*monitor.value());
  if (bare) (void)endAtLimit(*bare.value());
  if (waking) (void)endAtLimit(*waking.value());
  const std::size_t posts = server.value()->requests().size();
  server.value()->stop();

  if (!costs) {
    b.table.fail(kCpuPerReportRow, cpuFigure, cpuTarget, costs.error().text());
  } else {
    const auto& [monitorUs, bareUs, wakingUs] = costs.value();
    // Round by round, so that a burst of load moves the figure and its baseline alike; the
    // median, so that a few such rounds do not make it.
    const std::vector<double> overWaking = minus(monitorUs, wakingUs);
    std::vector<double> wakeUpUs;
    for (double d : minus(wakingUs, bareUs)) wakeUpUs.push_back(d / kRecorders);
    const double figure = median(overWaking);
    const double bareRead = median(bareUs);
    const double target = kOwnWorkInBareReads * bareRead;
    b.table.add(
        {kCpuPerReportRow, cpuFigure, fmt::format("{:.2f} us", figure),
         fmt::format("<= {} x {:.2f} = {:.2f} us", kOwnWorkInBareReads, bareRead, target),
         figure <= target,
         fmt::format("per round of {} s, {} rounds: monitor over the waking reader {}; "
                     "monitor over the bare reader {}; one wake-up (waking reader over bare "
                     "reader / {}) {}. CPU per report, median: monitor {:.2f}, bare reader "
                     "{:.2f}, waking reader {:.2f} us ({} cloud posts)",
                     std::chrono::duration<double>(kRoundIntervals * kInterval).count(),
                     kIntervals / kRoundIntervals, spread(overWaking),
                     spread(minus(monitorUs, bareUs)), kRecorders, spread(wakeUpUs),
                     median(monitorUs), median(bareUs), median(wakingUs), posts)});
  }

  if (!costs) {
    b.table.fail(kSwitchesPerReportRow, switchesFigure, switchesTarget, costs.error().text());
  } else if (!switches[0] || !switches[1] || !switches[2]) {
    b.table.fail(kSwitchesPerReportRow, switchesFigure, switchesTarget, "no report was read");
  } else {
    const SwitchesPerReport& m = *switches[0];
    b.table.add(
        {kSwitchesPerReportRow, switchesFigure, fmt::format("{:.3f}", m.all), switchesTarget,
         m.all <= switchesLimit,
         fmt::format("over all threads of each process, {} s; by design {} per report: the "
                     "reading loop's read {}, a wake-up for each of the {} recorders, the "
                     "simulated sensor's timer {}; margin {}, under one wake-up. Monitor {}; "
                     "bare reader {} (by design {}); waking reader {} (by design {})",
                     std::chrono::duration<double>(kIntervals * kInterval).count(), kDesignSwitches,
                     kReadsPerReport, kRecorders, kSensorTimerPerReport, kSwitchesMargin,
                     switchesText(m), switchesText(*switches[1]),
                     kReadsPerReport + kSensorTimerPerReport, switchesText(*switches[2]),
                     kDesignSwitches)});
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
