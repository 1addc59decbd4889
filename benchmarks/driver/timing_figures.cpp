// Timing figures: how late slots are served, how fast the process starts and ends.
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "figures.h"
#include "support/http_server.h"

namespace ferolt::bench {
namespace {

// How much later than the machine's own worst timer wake-up in the same run the log
// recorder may serve its 99th-percentile slot end.
constexpr double kSlotP99AllowanceMs = 3.0;

// Sorts a copy and joins the values with single spaces at one decimal place: {3.24, 1.26} gives
// "1.3 3.2".
std::string msList(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::string text;
  for (double v : values) text += fmt::format("{}{:.1f}", text.empty() ? "" : " ", v);
  return text;
}

}  // namespace

// Runs the slot-lateness program alone (no preloaded sensor) with a 60 s limit. It takes every
// number after "lateness_ns" and "baseline_ns" in its output and converts nanoseconds to
// milliseconds. The median row has a fixed 0.5 ms limit. The p99 row's limit is the allowance plus
// the baseline's worst value from the same run.
void measureSlotLateness(Bench& b) {
  const std::string medianFigure = "log slot lateness, median (0.1 s)";
  const std::string p99Figure = "log slot lateness, p99 (0.1 s)";
  const std::string medianTarget = "<= 0.50 ms";
  const std::string p99Target = "<= 3.00 ms + the baseline's worst";
  support::ProcessOptions options;
  options.program = FEROLT_SLOT_LATENESS;
  options.args = {"100", "300", "1000"};
  options.preloadSim = false;
  options.stdoutPath = b.workDir / "slot-lateness.stdout";
  options.stderrPath = b.workDir / "slot-lateness.stderr";
  auto child = support::Process::start(options);
  const support::ExitStatus end =
      child ? child.value().wait(std::chrono::seconds(60)) : support::ExitStatus{};
  // Up to 1 MiB of output is read even when the run failed, so the failure reason can report how
  // many slots came back.
  const std::string output = support::fileTail(options.stdoutPath, 1 << 20);
  std::vector<double> ms, baseline;
  for (double ns : numbersAfter(output, "lateness_ns")) ms.push_back(ns / 1e6);
  for (double ns : numbersAfter(output, "baseline_ns")) baseline.push_back(ns / 1e6);
  // Exactly 300 lateness values are required; any other count fails both rows with the same
  // reason.
  if (!child || !end.exitedCleanly() || ms.size() != 300) {
    const std::string why = !child ? child.error().text()
                                   : describe(end) + ", " + std::to_string(ms.size()) +
                                         " slots: " + support::fileTail(options.stderrPath);
    b.table.fail(kSlotMedianRow, medianFigure, medianTarget, why);
    b.table.fail(kSlotP99Row, p99Figure, p99Target, why);
    return;
  }
  const double med = median(ms);
  // Nearest rank of 300 values: p99 is rank 297, the fourth worst.
  const double p99 = percentile(ms, 99);
  b.table.add({kSlotMedianRow, medianFigure, fmtMs(med), medianTarget, med <= 0.5,
               fmt::format("in process: real clock, 300 slots, a sample every 1 ms; sink entry "
                           "minus slot end. Baseline (a bare condition-variable wait in the same "
                           "process): median {}",
                           fmtMs(median(baseline)))});
  // The machine's own worst lateness, on top of the recorder's allowance: a busy machine
  // makes any thread woken a thousand times a second wait for a processor now and then,
  // for milliseconds, in a few of 300 slots and by a different amount each time, so the
  // baseline's worst rather than its value at the same rank (one run read the recorder's
  // 4.9 ms against the baseline's 2.4 ms and worst 9.1 ms).
  const double baselineWorst = percentile(baseline, 100);
  // Example: a baseline worst of 2.0 ms gives a limit of 3.0 + 2.0 = 5.0 ms.
  const double p99Limit = kSlotP99AllowanceMs + baselineWorst;
  b.table.add(
      {kSlotP99Row, p99Figure, fmtMs(p99),
       fmt::format("<= {:.2f} + {:.2f} = {}", kSlotP99AllowanceMs, baselineWorst, fmtMs(p99Limit)),
       p99 <= p99Limit,
       fmt::format("max {}, late > 1 ms in {} of 300 slots. Baseline: median {}, p99 {}, "
                   "max {}, late > 1 ms in {} of {}",
                   fmtMs(percentile(ms, 100)),
                   std::count_if(ms.begin(), ms.end(), [](double v) { return v > 1; }),
                   fmtMs(median(baseline)), fmtMs(percentile(baseline, 99)), fmtMs(baselineWorst),
                   std::count_if(baseline.begin(), baseline.end(), [](double v) { return v > 1; }),
                   baseline.size())});
}

// Starts a local HTTP server whose handler records, for each request, how far past the last 0.5 s
// wall-clock boundary it arrived. It then runs the monitor in console mode with a 0.5 s cloud
// period pointed at that server. After 60 s of sleep the run is ended by reset and the server
// stopped, and the row is judged on the p99 of those offsets.
void measureCloudLateness(Bench& b) {
  // 120 posts: the 99th percentile is then the second worst, not the worst.
  constexpr auto kCloudSpan = std::chrono::seconds(60);
  const std::string figure = "cloud post lateness, p99 (0.5 s)";
  const std::string target = "<= 5.00 ms";
  constexpr std::int64_t kPeriodNs = 500'000'000;
  auto server = support::HttpServer::start();
  // Returning the void result of fail ends the measurement after writing the failed row.
  if (!server) return b.table.fail(kCloudP99Row, figure, target, server.error().text());
  std::mutex mutex;
  std::vector<double> lateMs;
  server.value()->setHandler([&](const support::RecordedRequest&) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::lock_guard lock(mutex);
    // The system clock's nanoseconds since the epoch, modulo the period, give the offset into the
    // current half second: an arrival at x.5021 s records 2.1 ms.
    lateMs.push_back(static_cast<double>(now % kPeriodNs) / 1e6);
    return support::ScriptedReply::status(200, "OK");
  });

  RunPlan plan;
  plan.name = "cloud-lateness";
  plan.args = {"-cli",          "-path",      (b.workDir / plan.name / "logs").string(),
               "-cloud-period", "0.5",        "-cloud-token",
               benchToken(),    "-cloud-url", server.value()->url()};
  plan.scenario = sensorScenario(100);
  auto run = SimRun::start(b.workDir, plan);
  if (!run) return b.table.fail(kCloudP99Row, figure, target, run.error().text());
  if (!waitForOpen(*run.value(), std::chrono::seconds(10))) {
    return b.table.fail(kCloudP99Row, figure, target, "no open sensor: " + run.value()->errTail());
  }
  std::this_thread::sleep_for(kCloudSpan);
  const support::ExitStatus end = endByReset(*run.value(), std::chrono::seconds(5));
  // The server stops only after the child has ended; the vector is then copied under the mutex
  // that the handler also takes.
  server.value()->stop();
  std::vector<double> late;
  {
    std::lock_guard lock(mutex);
    late = lateMs;
  }
  {
    // Each offset is written into the run's folder, so it is there to read when --keep is given.
    std::ofstream out(run.value()->dir() / "lateness-ms");
    for (double v : late) out << fmt::format("{:.3f}\n", v);
  }
  // One post per half second; a few may be missing at the edges of the span.
  if (late.size() + 5 < 2 * static_cast<std::size_t>(kCloudSpan.count())) {
    return b.table.fail(
        kCloudP99Row, figure, target,
        fmt::format("only {} posts in {} s ({})", late.size(), kCloudSpan.count(), describe(end)));
  }
  const double p99 = percentile(late, 99);
  b.table.add({kCloudP99Row, figure, fmtMs(p99), target, p99 <= 5.0,
               fmt::format("{} posts to a local server, arrival minus the 0.5 s boundary; median "
                           "{}, max {}",
                           late.size(), fmtMs(median(late)), fmtMs(percentile(late, 100)))});
}

namespace {

// A non-empty error marks a program as failed; spawnToEnd skips it from then on, and its ms holds
// only the runs before the failure.
struct Timed {
  std::string program;
  std::vector<std::string> args;
  std::vector<double> ms;  // spawn to end of each run
  std::string error;
};

// Runs each program `runs` times, taking turns, so that a change in the machine's load
// falls on all of them alike.
void spawnToEnd(std::vector<Timed>& programs, int runs) {
  // One failing program drops out while the others keep taking their turns.
  for (int i = 0; i < runs; ++i) {
    for (Timed& t : programs) {
      if (!t.error.empty()) continue;
      support::ProcessOptions options;
      options.program = t.program;
      options.args = t.args;
      options.preloadSim = false;
      options.stdoutPath = "/dev/null";
      options.stderrPath = "/dev/null";
      auto child = support::Process::start(options);
      if (!child) {
        t.error = child.error().text();
        continue;
      }
      const support::ExitStatus end = child.value().wait(std::chrono::seconds(5));
      if (!end.exitedCleanly()) {
        t.error = t.program + " " + describe(end);
        continue;
      }
      // Time from the child's recorded start instant to the exit instant recorded in its
      // ExitStatus.
      t.ms.push_back(
          std::chrono::duration<double, std::milli>(end.at - child.value().startedAt()).count());
    }
  }
}

// Shows the error text instead of a median when that program failed.
std::string medianOf(const Timed& t) {
  return t.error.empty() ? fmtMs(median(t.ms)) : t.error;
}

}  // namespace

// Runs the monitor with -h, a do-nothing program and the same linked with the monitor's libraries,
// taking turns 21 times. Only a failure of the -h program fails the row. The linked program's
// median goes into b.linkedBaselineMs, which measureFirstEnumeration prints later, so this must
// run before it.
void measureHelp(Bench& b) {
  const std::string figure = "'ferolt-monitor -h' wall time, median";
  const std::string target = "<= 25.00 ms";
  std::vector<Timed> programs = {{FEROLT_BINARY, {"-h"}, {}, {}},
                                 {FEROLT_EMPTY, {}, {}, {}},
                                 {FEROLT_EMPTY_LINKED, {}, {}, {}}};
  spawnToEnd(programs, 21);
  const Timed& help = programs[0];
  if (!help.error.empty()) return b.table.fail(kHelpRow, figure, target, help.error);
  const double med = median(help.ms);
  // When the linked baseline failed, linkedBaselineMs keeps whatever it held before.
  if (programs[2].error.empty()) b.linkedBaselineMs = median(programs[2].ms);
  // percentile at 0.1 of 21 runs has rank ceil(0.021) = 1, so it prints the minimum.
  b.table.add({kHelpRow, figure, fmtMs(med), target, med <= 25,
               fmt::format("21 runs, spawn to end, min {}, max {}. Baselines, run in turn with "
                           "it: a do-nothing program {}, the same linked with the monitor's "
                           "libraries (Qt Widgets, libcurl, hidapi, fmt) {}",
                           fmtMs(percentile(help.ms, 0.1)), fmtMs(percentile(help.ms, 100)),
                           medianOf(programs[1]), medianOf(programs[2]))});
}

// For 11 rounds, starts the monitor in console mode and then the bare reader, each with a fresh
// run folder and a scenario from sensorScenario(0). Each run is timed from the child's start to
// the arrival stamp of its first "enumerate" event, and then killed. The row is judged on the
// monitor's median, which for 11 runs is the sixth value.
void measureFirstEnumeration(Bench& b) {
  const std::string figure = "start -> first enumeration, median";
  const std::string target = "<= 40.00 ms";
  // The bare reader, run in turn with the monitor, starts under the same preloaded
  // sensor but links only hidapi: what the sensor and a bare start cost on this machine.
  std::vector<double> ms, bare;
  for (int i = 0; i < 11; ++i) {
    for (bool monitor : {true, false}) {
      RunPlan plan;
      plan.name = fmt::format("startup-{}-{}", monitor ? "monitor" : "bare", i);
      if (monitor) {
        plan.args = {"-cli", "-path", (b.workDir / plan.name / "logs").string()};
      } else {
        plan.program = FEROLT_BARE_READER;
      }
      plan.scenario = sensorScenario(0);
      auto run = SimRun::start(b.workDir, plan);
      if (!run) return b.table.fail(kFirstEnumerationRow, figure, target, run.error().text());
      auto enumerated = run.value()->events().waitFor("enumerate", std::chrono::seconds(5));
      // The child is killed whether or not the event came. A missing event fails the whole row and
      // ends the rounds.
      run.value()->child().kill();
      if (!enumerated) {
        return b.table.fail(kFirstEnumerationRow, figure, target,
                            plan.name + ": no enumeration: " + run.value()->errTail());
      }
      (monitor ? ms : bare)
          .push_back(std::chrono::duration<double, std::milli>(enumerated->second.at -
                                                               run.value()->child().startedAt())
                         .count());
    }
  }
  b.table.add({kFirstEnumerationRow, figure, fmtMs(median(ms)), target, median(ms) <= 40,
               fmt::format("console mode, 11 runs, spawn to the sensor's 'enumerate' event "
                           "arriving on its event FIFO; runs: {} ms. Baselines: the bare "
                           "reader (hidapi only, same preloaded sensor) {}{}",
                           msList(ms), fmtMs(median(bare)),
                           b.linkedBaselineMs
                               ? fmt::format("; loading the monitor's libraries alone {} (the "
                                             "-h baseline)",
                                             fmtMs(*b.linkedBaselineMs))
                               : std::string())});
}

// Five monitor runs, each in console mode with a scenario from sensorScenario(100). Each waits for
// the sensor to open, then sleeps until 1000 + 17·i ms after that: 1000, 1017 ... 1068 ms. It then
// ends the run with endByReset and measures from just before that call to the process's end. The
// row is judged on the worst of the five.
void measureResetExit(Bench& b) {
  const std::string figure = "reset announcement -> process end, worst";
  const std::string target = "<= 100.00 ms";
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    RunPlan plan;
    plan.name = fmt::format("reset-{}", i);
    plan.args = {"-cli", "-path", (b.workDir / plan.name / "logs").string()};
    plan.scenario = sensorScenario(100);
    auto run = SimRun::start(b.workDir, plan);
    if (!run) return b.table.fail(kResetExitRow, figure, target, run.error().text());
    SimRun& r = *run.value();
    const auto opened = waitForOpen(r, std::chrono::seconds(10));
    if (!opened) return b.table.fail(kResetExitRow, figure, target, "no open: " + r.errTail());
    // Past the pause after opening, with the loop in its reads; at varying points of
    // the 100 ms report cycle.
    std::this_thread::sleep_until(*opened + std::chrono::milliseconds(1000 + 17 * i));
    // Events counted before the reset are skipped, so waitFor finds only a "step report" that
    // arrives after this point.
    const std::size_t from = r.events().count();
    const Steady::time_point sent = Steady::now();
    const support::ExitStatus end = endByReset(r, std::chrono::seconds(5));
    auto queued = r.events().waitFor("step report", std::chrono::seconds(1), from);
    // A run fails the row unless the process exited cleanly and a "step report" event arrived
    // within 1 s.
    if (!end.exitedCleanly() || !queued) {
      return b.table.fail(
          kResetExitRow, figure, target,
          "after the reset announcement the monitor " + describe(end) + ": " + r.errTail());
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end.at - sent).count());
  }
  // p = 100 is the maximum of the five runs.
  const double worst = percentile(ms, 100);
  b.table.add({kResetExitRow, figure, fmtMs(worst), target, worst <= 100,
               fmt::format("console mode, sensor at 100 ms, 5 runs, from writing the report "
                           "to the control FIFO to the end of the process; runs: {} ms",
                           msList(ms))});
}

}  // namespace ferolt::bench
