// Steps of the wall clock under the real binary: a preloaded shim (clock_shift.cpp) adds
// the seconds written in a file to CLOCK_REALTIME, and the log must follow the new time.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "e2e/e2e_support.h"

namespace ferolt::e2e {
namespace {

using namespace std::chrono_literals;
using support::describe;
using support::ExitStatus;
using support::waitUntil;

// A second to notice the step, a log period to the next slot end, and slack for a loaded
// machine.
constexpr auto kResume = 2500ms;

TEST(ClockSteps, TheLogFollowsEachStepOfTheWallClockWithinAboutASecond) {
  useZone();
  TempDir dir;
  SimFiles sim(dir);
  sim.sensorReportingEvery(50);
  const fs::path shiftFile = dir.file("clock.shift");
  ASSERT_TRUE(writeFile(shiftFile, "0"));
  ProcessOptions options =
      monitor(sim, {"-cli", "-period", "0.2", "-path", dir.file("logs").string()});
  options.env.emplace_back("LD_PRELOAD", FEROLT_CLOCK_SHIFT_LIBRARY);
  options.env.emplace_back("FEROLT_TEST_CLOCK_SHIFT", shiftFile.string());
  Process p = start(options);
  ASSERT_TRUE(waitUntil([&] { return occurrences(p.out(), kReadingLine) >= 3; }, kWait))
      << p.out() << p.err();

  const struct {
    const char* name;
    std::time_t shift;
  } steps[] = {{"an hour back", -3600}, {"restored", 0}, {"an hour ahead", 3600}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const std::size_t mark = p.out().size();
    const std::time_t from = nowSeconds() + step.shift;
    ASSERT_TRUE(writeFile(shiftFile, std::to_string(step.shift)));
    const auto steppedAt = std::chrono::steady_clock::now();
    // Readings logged since the step with a prefix of the new time. The log's time comes
    // from std::chrono::system_clock, so this also shows that the shim is in its way.
    auto readingsAtNewTime = [&] {
      std::vector<std::string> allowed;
      for (std::time_t t = from; t <= nowSeconds() + step.shift + 1; ++t) {
        allowed.push_back(localText(t, "%Y/%m/%d %H:%M:%S ") + std::string(kReadingLine));
      }
      std::size_t n = 0;
      for (const std::string& line : splitLines(p.out().substr(mark))) {
        for (const std::string& expected : allowed) n += line == expected ? 1 : 0;
      }
      return n;
    };
    ASSERT_TRUE(waitUntil([&] { return readingsAtNewTime() >= 1; }, kWait))
        << p.out().substr(mark) << p.err();
    EXPECT_LE(std::chrono::steady_clock::now() - steppedAt, kResume);
    // The clock stays there for two seconds: a reading every 0.2 s goes on.
    std::this_thread::sleep_for(2s);
    EXPECT_GE(readingsAtNewTime(), 5u) << p.out().substr(mark);
  }

  ASSERT_TRUE(sim.announceReset());
  const ExitStatus status = p.wait(kWait);
  ASSERT_EQ(status.code, 0) << describe(status) << "\n" << p.err();
  EXPECT_EQ(p.err(), "");
  sim.expectHandlesClosed();
}

}  // namespace
}  // namespace ferolt::e2e
