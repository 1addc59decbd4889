// The figures. Each one measures, adds its rows to the table (a failed measurement is a
// failing row with the reason) and cleans up what it started. How each is measured is
// told in BENCHMARKS.md at the repo root.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report.h"
#include "sim_run.h"

namespace ferolt::bench {

struct Bench {
  std::filesystem::path workDir;
  Table& table;
  std::string display;  // the Xvfb display, once it runs
  // Median spawn-to-end time of a do-nothing program linked with the monitor's
  // libraries, once measured.
  std::optional<double> linkedBaselineMs;
};

// Places in the table.
enum RowOrder : int {
  kHotPathRow = 1,
  kCpuPerReportRow,
  kLostReportsRow,
  kSwitchesPerReportRow,
  kIdleSearchingRow,
  kIdleSilentRow,
  kWindowCpuRow,
  kConsoleRssRow,
  kWindowRssRow,
  kSlotMedianRow,
  kSlotP99Row,
  kCloudP99Row,
  kHelpRow,
  kFirstEnumerationRow,
  kResetExitRow,
  kWindowCloseRow,
  kLogLineRow,
};

// Google Benchmark figures: the report hot path and a log line.
void measureMicro(Bench& b);
// At the physical limit: CPU per report against the bare reader, lost reports, context
// switches per report, and the console run's peak memory.
void measureAtLimit(Bench& b);
// Idle: no sensor, and a silent open sensor.
void measureIdleSearching(Bench& b);
void measureIdleSilent(Bench& b);

// The window under Xvfb: CPU with a sensor at 100 ms; the run's peak memory and how
// long it takes to end once its window is closed are returned for the rows that
// compare them.
struct WindowRun {
  std::optional<std::int64_t> peakRssKiB;
  std::optional<double> closeToExitMs;
  std::string error;
};
WindowRun measureWindowCpu(Bench& b);
// A window run with a silent sensor, closed while its reading loop waits in a read.
WindowRun measureWindowCloseInRead(Bench& b);
// The baseline window's peak memory.
Result<std::int64_t> minimalWindowPeakRss(Bench& b);
void addWindowRows(Bench& b, const WindowRun& busy, const WindowRun& silent,
                   const Result<std::int64_t>& minimalRss);

// Slot precision: the log recorder in process, and cloud posts of a whole process.
void measureSlotLateness(Bench& b);
void measureCloudLateness(Bench& b);

// Start-up and shutdown.
void measureHelp(Bench& b);
void measureFirstEnumeration(Bench& b);
void measureResetExit(Bench& b);

// --- Shared by the figures --------------------------------------------------------

// A sensor that sends a measurement (22.81 °C, 59.04 %) every `ms` milliseconds from the
// start; 0: a sensor that is plugged in and sends nothing.
std::string sensorScenario(int ms);
inline constexpr const char* kSensorPath = "/dev/hidraw0";
// Waits for the sensor's open in the event stream; its arrival, or nullopt.
std::optional<Steady::time_point> waitForOpen(SimRun& run, std::chrono::milliseconds timeout);
// Ends a console run by a reset announcement and waits for its end.
support::ExitStatus endByReset(SimRun& run, std::chrono::milliseconds timeout);
// CPU time of the child over [now, now + span] as a percentage of one core.
Result<double> cpuPercentOver(SimRun& run, std::chrono::milliseconds span);

// The numbers that follow the first `key` in `text`, up to the first word that is not one.
std::vector<double> numbersAfter(const std::string& text, std::string_view key);

std::string fmtMs(double ms);
std::string fmtKiB(std::int64_t kib);

}  // namespace ferolt::bench
