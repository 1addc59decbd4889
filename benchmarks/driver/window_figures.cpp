// Window figures under Xvfb: CPU with a sensor at 100 ms, peak memory against a plain
// Qt window, and the time from a close request to the end of the process.
#include <fmt/format.h>

#include <thread>

#include "figures.h"
#include "x_display.h"

namespace ferolt::bench {
namespace {

// The span the CPU figure is averaged over; the busy row's note also says 30 s, so a change here
// should change that text too.
constexpr auto kSpan = std::chrono::seconds(30);

// Builds the launch plan shared by both window runs. Each run logs under a subdirectory of the
// work directory named after the run, and reportMs sets the sensor scenario's report period (0 for
// the silent run). The display comes from the bench, so the window appears on the same Xvfb that
// the close request is later sent to.
RunPlan windowSpec(Bench& b, const std::string& name, int reportMs) {
  RunPlan plan;
  plan.name = name;
  plan.args = {"-path", (b.workDir / name / "logs").string()};
  plan.scenario = sensorScenario(reportMs);
  plan.display = b.display;
  return plan;
}

// Closes the window and times the end of the process from the moment the server has
// the request.
Result<double> closeAndTime(SimRun& run, const std::string& display, unsigned long window) {
  // The clock starts only after requestClose returns, once the server has the request, so
  // connecting a client to the display is not counted.
  if (Status err = requestClose(display, window)) return *err;
  const Steady::time_point sent = Steady::now();
  const support::ExitStatus end = run.child().wait(std::chrono::seconds(5));
  if (!end.exitedCleanly()) return Error("after the close request the monitor " + describe(end));
  // The figure is the child's recorded end time minus the send time: sent at t and ended at t +
  // 0.8 s gives 800 ms.
  return std::chrono::duration<double, std::milli>(end.at - sent).count();
}

}  // namespace

// Runs the monitor with a sensor reporting every 100 ms and writes the CPU row itself. It then
// closes the window to time the exit and reads the peak RSS, handing both to addWindowRows through
// WindowRun. An early failure leaves both values unset.
WindowRun measureWindowCpu(Bench& b) {
  const std::string figure = "window mode, sensor at 100 ms";
  const std::string target = "<= 1.5 % core";
  WindowRun result;
  auto run = SimRun::start(b.workDir, windowSpec(b, "window-busy", 100));
  if (!run) {
    result.error = run.error().text();
    b.table.fail(kWindowCpuRow, figure, target, result.error);
    return result;
  }
  SimRun& r = *run.value();
  auto window = waitForWindowOf(b.display, r.child().pid(), std::chrono::seconds(10));
  const auto opened = waitForOpen(r, std::chrono::seconds(10));
  if (!window || !opened) {
    // If the window was found, the failure must be the sensor; otherwise the window's own error is
    // used. The tail of the monitor's stderr is appended in both cases.
    result.error = (window ? std::string("the sensor was not opened") : window.error().text()) +
                   ": " + r.errTail();
    b.table.fail(kWindowCpuRow, figure, target, result.error);
    return result;
  }
  // Since opened is normally already past, this settles 2 s from now, so the CPU span never starts
  // sooner than 2 s after the open.
  std::this_thread::sleep_until(std::max(*opened, Steady::now()) + std::chrono::seconds(2));
  auto percent = cpuPercentOver(r, kSpan);
  if (percent) {
    b.table.add({kWindowCpuRow, figure, fmt::format("{:.2f} % core", percent.value()), target,
                 percent.value() <= 1.5,
                 "window under Xvfb, readings shown every 200 ms, 30 s after a 2 s settle"});
  } else {
    b.table.fail(kWindowCpuRow, figure, target, percent.error().text());
  }
  // The close runs even when the CPU figure failed, so the close time and RSS are still collected.
  auto closed = closeAndTime(r, b.display, window.value());
  if (closed) {
    result.closeToExitMs = closed.value();
  } else {
    result.error = closed.error().text();
  }
  // Peak RSS is read only from an ended child; a zero-timeout wait does not block there. A zero
  // peak stays unset, which makes addWindowRows fail the RSS row.
  if (r.child().ended() && r.child().wait(std::chrono::milliseconds(0)).peakRssKiB > 0) {
    result.peakRssKiB = r.child().wait(std::chrono::milliseconds(0)).peakRssKiB;
  }
  return result;
}

// Same start as the busy run, but with report period 0, to time a close that lands while a read is
// blocked. It writes no table row; only the returned WindowRun carries the result.
WindowRun measureWindowCloseInRead(Bench& b) {
  WindowRun result;
  auto run = SimRun::start(b.workDir, windowSpec(b, "window-silent", 0));
  if (!run) {
    result.error = run.error().text();
    return result;
  }
  SimRun& r = *run.value();
  auto window = waitForWindowOf(b.display, r.child().pid(), std::chrono::seconds(10));
  const auto opened = waitForOpen(r, std::chrono::seconds(10));
  if (!window || !opened) {
    result.error = "no window or no open sensor: " + r.errTail();
    return result;
  }
  // The reading loop pauses 500 ms after the open, then reads with a one-second
  // timeout; 2.52 s after the open a read has just begun, the longest wait there is.
  std::this_thread::sleep_until(*opened + std::chrono::milliseconds(2520));
  auto closed = closeAndTime(r, b.display, window.value());
  if (closed) {
    result.closeToExitMs = closed.value();
  } else {
    result.error = closed.error().text();
  }
  return result;
}

// Runs the minimal Qt window program on the same display, without the sensor preload, and returns
// its peak RSS in KiB as the denominator of the RSS ratio. Unsetting WAYLAND_DISPLAY and
// QT_QPA_PLATFORM leaves DISPLAY to choose where Qt draws.
Result<std::int64_t> minimalWindowPeakRss(Bench& b) {
  support::ProcessOptions options;
  options.program = FEROLT_MINIMAL_WINDOW;
  options.args = {"4000"};
  options.env = {{"DISPLAY", b.display}};
  options.unsetEnv = {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  options.preloadSim = false;
  options.stdoutPath = "/dev/null";
  options.stderrPath = b.workDir / "minimal-window.stderr";
  auto child = support::Process::start(options);
  if (!child) return child.error();
  const support::ExitStatus end = child.value().wait(std::chrono::seconds(20));
  if (!end.exitedCleanly()) {
    return Error("the minimal window " + describe(end) + ": " +
                 support::fileTail(b.workDir / "minimal-window.stderr"));
  }
  return end.peakRssKiB;
}

// Example: a busy peak of 50,000 KiB over a minimal 42,000 KiB gives 1.190, which passes. Close
// times of 300 ms (busy) and 1050 ms (silent) give a worst of 1050 ms, which passes the 1100 ms
// target.
void addWindowRows(Bench& b, const WindowRun& busy, const WindowRun& silent,
                   const Result<std::int64_t>& minimalRss) {
  const std::string rssFigure = "window peak RSS / minimal Qt window";
  const std::string rssTarget = "<= 1.250";
  if (!busy.peakRssKiB || !minimalRss) {
    b.table.fail(kWindowRssRow, rssFigure, rssTarget,
                 !minimalRss ? minimalRss.error().text() : "no peak RSS: " + busy.error);
  } else {
    const double ratio =
        static_cast<double>(*busy.peakRssKiB) / static_cast<double>(minimalRss.value());
    b.table.add(
        {kWindowRssRow, rssFigure, fmt::format("{:.3f}", ratio), rssTarget, ratio <= 1.25,
         fmt::format("monitor window run {}, minimal two-label window {} (wait4, same Xvfb)",
                     fmtKiB(*busy.peakRssKiB), fmtKiB(minimalRss.value()))});
  }

  const std::string closeFigure = "window closed -> process end";
  const std::string closeTarget = "<= 1100 ms";
  if (!busy.closeToExitMs || !silent.closeToExitMs) {
    // Reports the busy run's error if its close time is missing, else the silent run's.
    b.table.fail(kWindowCloseRow, closeFigure, closeTarget,
                 !busy.closeToExitMs ? busy.error : silent.error);
    return;
  }
  const double worst = std::max(*busy.closeToExitMs, *silent.closeToExitMs);
  b.table.add({kWindowCloseRow, closeFigure, fmtMs(worst), closeTarget, worst <= 1100,
               fmt::format("worst of: sensor at 100 ms {}, silent sensor closed just as a "
                           "one-second read began {}",
                           fmtMs(*busy.closeToExitMs), fmtMs(*silent.closeToExitMs))});
}

}  // namespace ferolt::bench
