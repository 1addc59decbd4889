// Steps of the wall clock under the real binary: a preloaded shim (clock_shift.cpp) adds
// the seconds written in a file to CLOCK_REALTIME, and the log must follow the new time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "fault_support.h"

namespace ferolt::e2e {
namespace {

using namespace std::chrono_literals;
using support::describe;
using support::ExitStatus;
using support::waitUntil;

// The monitor's clock with the shift in `file` applied (the shim's shift is whole seconds).
ProcessOptions withClockShift(ProcessOptions options, const fs::path& file) {
  options.env.emplace_back("LD_PRELOAD", FEROLT_CLOCK_SHIFT_LIBRARY);
  options.env.emplace_back("FEROLT_TEST_CLOCK_SHIFT", file.string());
  return options;
}

// The reading lines of `text` whose prefix is one of the seconds from `from` to `to`.
std::size_t readingsBetween(std::string_view text, std::time_t from, std::time_t to) {
  std::vector<std::string> allowed;
  for (std::time_t t = from; t <= to; ++t) {
    allowed.push_back(localText(t, "%Y/%m/%d %H:%M:%S ") + std::string(kReadingLine));
  }
  std::size_t n = 0;
  for (const std::string& line : splitLines(text)) {
    for (const std::string& expected : allowed) n += line == expected ? 1 : 0;
  }
  return n;
}

// How soon the log follows a step is timed exactly with a manual clock in the recorder's
// own tests; here the deadlines only catch a log that does not follow.
TEST(ClockSteps, TheLogFollowsEachStepOfTheWallClock) {
  useZone();
  TempDir dir;
  SimFiles sim(dir);
  sim.sensorReportingEvery(50);
  const fs::path shiftFile = dir.file("clock.shift");
  ASSERT_TRUE(writeFile(shiftFile, "0"));
  Process p = start(withClockShift(
      monitor(sim, {"-cli", "-period", "0.2", "-path", dir.file("logs").string()}), shiftFile));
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
    // Readings logged since the step with a prefix of the new time. The log's time comes
    // from std::chrono::system_clock, so this also shows that the shim is in its way.
    auto readingsAtNewTime = [&] {
      return readingsBetween(p.out().substr(mark), from, nowSeconds() + step.shift + 1);
    };
    // Set back an hour, a log that waited for its old slot end would stand still for it.
    ASSERT_TRUE(waitUntil([&] { return readingsAtNewTime() >= 1; }, kWait))
        << p.out().substr(mark) << p.err();
    // The clock stays there: the readings go on.
    EXPECT_TRUE(waitUntil([&] { return readingsAtNewTime() >= 5; }, kWait)) << p.out().substr(mark);
  }

  ASSERT_TRUE(sim.announceReset());
  const ExitStatus status = p.wait(kWait);
  ASSERT_EQ(status.code, 0) << describe(status) << "\n" << p.err();
  EXPECT_EQ(p.err(), "");
  sim.expectHandlesClosed();
}

// A step forward past a slot end and more: the slot in progress at the step, with its
// readings taken before it, is logged when the step is noticed, and the next line comes at
// the end of the slot in progress at the new time. With a period of 30 s the test sets
// where the monitor's clock stands in its slots: it starts 1 s into a slot and, once
// readings have been taken, it is stepped about 2.7 periods forward to 6 s before the end
// of a slot: a busy machine has most of a slot to start the monitor, and 6 s to notice
// the step, before a slot end would blur what the log shows.
TEST(ClockSteps, AStepForwardPastTheSlotEndLogsTheSlotInProgressThenKeepsTheGrid) {
  useZone();
  TempDir dir;
  SimFiles sim(dir);
  sim.sensorReportingEvery(50);
  constexpr std::time_t kPeriod = 30;
  const fs::path shiftFile = dir.file("clock.shift");
  // Slot ends are whole multiples of 30 s since 1970 (30 s divides a day).
  const std::time_t realStart = nowSeconds();
  const std::time_t slotStart = realStart - realStart % kPeriod + kPeriod;
  const std::time_t shiftBefore = slotStart + 1 - realStart;
  ASSERT_TRUE(writeFile(shiftFile, std::to_string(shiftBefore)));
  const std::time_t dueEnd = slotStart + kPeriod;
  Process p = start(withClockShift(
      monitor(sim, {"-cli", "-period", "30", "-path", dir.file("logs").string()}), shiftFile));

  // Twenty reports read: the recorder has readings of the slot in progress.
  support::SimControl control(sim.control);
  support::SimEvents events(sim.events);
  ASSERT_TRUE(waitUntil(
      [&] {
        return support::dumpedCounter(control, events, std::string(kSensor) + ":delivered")
                   .value_or(0) >= 20;
      },
      kWait))
      << p.err();
  ASSERT_LT(nowSeconds() + shiftBefore, dueEnd - 1) << "the monitor took most of a slot to start";
  EXPECT_EQ(occurrences(p.out(), kReadingLine), 0u) << p.out();

  const std::time_t gridEnd = dueEnd + 2 * kPeriod;
  const std::time_t landing = gridEnd - 6;
  ASSERT_TRUE(writeFile(shiftFile, std::to_string(landing - nowSeconds())));
  // The first line at the new time is the slot in progress at the step; the next comes
  // at the end of the slot in progress at the new time, with nothing logged between.
  ASSERT_TRUE(waitUntil([&] { return readingsBetween(p.out(), landing, gridEnd + 5) >= 2; }, kWait))
      << p.out() << p.err();
  EXPECT_EQ(readingsBetween(p.out(), landing, gridEnd - 1), 1u) << p.out();
  EXPECT_EQ(occurrences(p.out(), kReadingLine), 2u) << p.out();

  endConsoleRun(sim, p);
  EXPECT_EQ(p.err(), "");
  sim.expectHandlesClosed();
}

}  // namespace
}  // namespace ferolt::e2e
