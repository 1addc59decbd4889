// Idle figures: console mode, default log period, over 30 s after start-up has settled
// (one second after the first enumeration, or after the sensor was opened).
#include <fmt/format.h>

#include <thread>

#include "figures.h"

namespace ferolt::bench {
namespace {

// Both idle figures fail when their CPU share over this span is above kTarget percent of one core.
constexpr auto kSpan = std::chrono::seconds(30);
constexpr double kTarget = 0.1;

void measureIdle(Bench& b, int order, const std::string& figure, const std::string& name,
                 const std::string& scenario, const std::string& settleOn,
                 const std::string& what) {
  const std::string target = fmt::format("<= {:.1f} % core", kTarget);
  RunPlan plan;
  plan.name = name;
  plan.args = {"-cli", "-path", (b.workDir / name / "logs").string()};
  plan.scenario = scenario;
  auto run = SimRun::start(b.workDir, plan);
  if (!run) return b.table.fail(order, figure, target, run.error().text());
  // Returns the first event line matching settleOn. The quiet period is timed from its arrival.
  auto settled = run.value()->events().waitFor(settleOn, std::chrono::seconds(10));
  if (!settled) {
    return b.table.fail(order, figure, target,
                        "no '" + settleOn + "' from the sensor: " + run.value()->errTail());
  }
  // Start-up work in the second after settling stays out of the measurement.
  std::this_thread::sleep_until(settled->second.at + std::chrono::seconds(1));
  // The event count is taken here so the tally below covers only the 30 s window.
  const std::size_t before = run.value()->events().count();
  auto percent = cpuPercentOver(*run.value(), kSpan);
  // The events are copied before the kill, so nothing the kill causes is counted.
  const auto events = run.value()->events().events();
  run.value()->child().kill();
  if (!percent) return b.table.fail(order, figure, target, percent.error().text());
  int enumerations = 0, opens = 0;
  // Enumerations and opens seen in the window are reported with the figure, showing how often the
  // monitor searched or reopened.
  for (std::size_t i = before; i < events.size(); ++i) {
    enumerations += events[i].line.starts_with("enumerate");
    opens += events[i].line.starts_with("open ");
  }
  b.table.add({order, figure, fmt::format("{:.3f} % core", percent.value()), target,
               percent.value() <= kTarget,
               fmt::format("{} over 30 s: {} enumerations, {} opens", what, enumerations, opens)});
}

}  // namespace

void measureIdleSearching(Bench& b) {
  measureIdle(b, kIdleSearchingRow, "idle, searching (no sensor)", "idle-searching", "",
              "enumerate", "console mode, no sensor plugged in");
}

void measureIdleSilent(Bench& b) {
  // With a silent sensor the run settles on its first open of the sensor path.
  measureIdle(b, kIdleSilentRow, "idle, silent open sensor", "idle-silent", sensorScenario(0),
              "open " + std::string(kSensorPath),
              "console mode, a sensor that sends nothing (closed and opened again on silence)");
}

}  // namespace ferolt::bench
