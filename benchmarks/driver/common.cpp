/*
 * Helpers shared by the figures: the simulated sensor's scenario text, waiting for its open,
 * ending a console run by reset, sampling a child's CPU share, and reading and formatting numbers.
 */
#include <fmt/format.h>

#include <charconv>
#include <sstream>
#include <thread>

#include "figures.h"

namespace ferolt::bench {

std::string sensorScenario(int ms) {
  std::string text = fmt::format("0 add {}\n", kSensorPath);
  // With ms 0 only the add line is written, so the sensor is present but silent.
  if (ms > 0) text += fmt::format("0 periodic {} {} 01 e9 08 10 17\n", kSensorPath, ms);
  return text;
}

std::optional<Steady::time_point> waitForOpen(SimRun& run, std::chrono::milliseconds timeout) {
  auto opened = run.events().waitFor(fmt::format("open {}", kSensorPath), timeout);
  if (!opened) return std::nullopt;
  return opened->second.at;
}

support::ExitStatus endByReset(SimRun& run, std::chrono::milliseconds timeout) {
  (void)run.control(fmt::format("report {} 04 f0", kSensorPath));
  return run.child().wait(timeout);
}

// This divides by the measured wall time rather than span. For example, 0.03 s of CPU over 30 s
// gives 0.1 %.
Result<double> cpuPercentOver(SimRun& run, std::chrono::milliseconds span) {
  const auto cpu0 = run.child().cpuTime();
  const Steady::time_point t0 = Steady::now();
  std::this_thread::sleep_until(t0 + span);
  const auto cpu1 = run.child().cpuTime();
  const Steady::time_point t1 = Steady::now();
  if (!cpu0 || !cpu1) return Error("the process ended during the measurement: " + run.errTail());
  const double wall = std::chrono::duration<double>(t1 - t0).count();
  return std::chrono::duration<double>(*cpu1 - *cpu0).count() / wall * 100.0;
}

// "x: 1 2.5 ms" with key "x:" gives {1, 2.5}, because "ms" stops the scan. A missing key gives an
// empty vector.
std::vector<double> numbersAfter(const std::string& text, std::string_view key) {
  std::vector<double> values;
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return values;
  std::istringstream in(text.substr(at + key.size()));
  for (std::string word; in >> word;) {
    double v = 0;
    if (std::from_chars(word.data(), word.data() + word.size(), v).ec != std::errc()) break;
    values.push_back(v);
  }
  return values;
}

std::string fmtMs(double ms) {
  return fmt::format("{:.2f} ms", ms);
}

std::string fmtKiB(std::int64_t kib) {
  // 16384 KiB gives "16.0 MiB".
  return fmt::format("{:.1f} MiB", static_cast<double>(kib) / 1024.0);
}

}  // namespace ferolt::bench
