/*
 * Tests logSensorSample, which logs one line per sample through the process-wide Logger. The
 * fixture points that logger at a LineRecorder and at a ManualClock fixed at kWriteTime, with TZ
 * set to UTC, so every line starts with "2024/03/05 08:22:09 ". TearDown removes the clock and
 * writes to descriptor 2 again. The cases check two-decimal output and its rounding, that the line
 * time comes from the clock and not from the sample, and that a decimal-comma locale does not
 * change the point.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/recorder.h"
#include "support/capture_log.h"

namespace ferolt {
namespace {

// 2024-03-05 08:22:09 UTC.
const WallTime kWriteTime{std::chrono::seconds(1709626929)};

class LogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    Logger::process().setOutput(lines_);
    Logger::process().setClock(&clock_);
  }
  void TearDown() override {
    // The clock belongs to the fixture, but Logger::process() outlives it, so the pointer is
    // cleared before the fixture is destroyed.
    Logger::process().setClock(nullptr);
    Logger::process().setOutput(std::make_shared<FdWriter>(2));
    unsetenv("TZ");
    tzset();
  }

  // The one line logged for `s`.
  std::string logged(const SensorSample& s) {
    const std::size_t before = lines_->lines().size();
    logSensorSample(s);
    const std::vector<std::string> all = lines_->lines();
    // Exactly one new line per call. On a miss the EXPECT records it and the last line, or an
    // empty string, is still returned.
    EXPECT_EQ(all.size(), before + 1);
    return all.empty() ? std::string() : all.back();
  }

  ManualClock clock_{kWriteTime};
  std::shared_ptr<support::LineRecorder> lines_ = std::make_shared<support::LineRecorder>();
};

// Builds a sample with only the three fields the message uses; At and Gen keep their defaults.
SensorSample sample(double temperature, double humidity, bool hasHumidity) {
  SensorSample s;
  s.Temperature = temperature;
  s.Humidity = humidity;
  s.HasHumidity = hasHumidity;
  return s;
}

TEST_F(LogSinkTest, WritesTemperatureAndKnownHumidityWithTwoExactDecimals) {
  const struct {
    SensorSample s;
    std::string message;
  } cases[] = {
      {sample(21.5, 45.25, true), "Температура: 21.50°C; Влажность: 45.25%"},
      {sample(-5.25, 0, false), "Температура: -5.25°C"},
      {sample(21.5, 45.25, false), "Температура: 21.50°C"},
      {sample(20, 0, true), "Температура: 20.00°C; Влажность: 0.00%"},
      // Exact binary halves go to the even digit.
      {sample(0.125, 0.375, true), "Температура: 0.12°C; Влажность: 0.38%"},
      // 23.445 is stored just above the half, 1.005 just below it.
      {sample(23.445, 1.005, true), "Температура: 23.45°C; Влажность: 1.00%"},
      {sample(-0.001, 100, true), "Температура: -0.00°C; Влажность: 100.00%"},
      {sample(-40.996, 0, false), "Температура: -41.00°C"},
  };
  for (const auto& c : cases) {
    // Humidity appears only when HasHumidity is set, whatever its value; -0.001 rounds to -0.00
    // and keeps its sign, and -40.996 rounds to -41.00.
    EXPECT_EQ(logged(c.s), "2024/03/05 08:22:09 " + c.message + "\n") << c.message;
  }
}

TEST_F(LogSinkTest, LineTimeIsTheTimeOfWritingNotOfTheReading) {
  SensorSample s = sample(21.5, 45.25, true);
  // At is 30 hours before kWriteTime and Gen is 7, yet the line carries the clock's time and no
  // generation.
  s.At = kWriteTime - std::chrono::hours(30);
  s.Gen = 7;
  EXPECT_EQ(logged(s), "2024/03/05 08:22:09 Температура: 21.50°C; Влажность: 45.25%\n");
}

TEST_F(LogSinkTest, DecimalPointStaysUnderACommaLocale) {
  const char* commaLocales[] = {"ru_RU.UTF-8", "ru_RU.utf8", "de_DE.UTF-8", "de_DE.utf8"};
  const char* found = nullptr;
  for (const char* name : commaLocales) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      found = name;
      break;
    }
  }
  // The test is skipped rather than failed on systems without any of these locales.
  if (found == nullptr) GTEST_SKIP() << "no comma locale installed";
  const std::string line = logged(sample(1234.5, 56.75, true));
  // The C locale is restored before the comparison, so a failing EXPECT cannot leave later tests
  // under a comma locale.
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(line, "2024/03/05 08:22:09 Температура: 1234.50°C; Влажность: 56.75%\n") << found;
}

}  // namespace
}  // namespace ferolt
