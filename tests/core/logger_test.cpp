/*
 * Tests Logger: the line format with its local-time prefix, the moment the time is read,
 * discardAll, printLast, and that concurrent lines stay whole. It also tests FanOutWriter, which
 * hands one line to several LineWriters in turn. Advancing is a test-only argument whose fmt
 * formatter moves a ManualClock on while it is formatted, which shows whether the logger read its
 * clock before or after formatting. FixedZone tests run under TZ set to UTC+05:45; the others look
 * only at line bodies and sizes.
 */
#include "core/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "support/capture_log.h"

namespace ferolt {
namespace {
struct Advancing {
  ManualClock* clock;
};
}  // namespace
}  // namespace ferolt

// A specialisation of fmt::formatter must be declared outside namespace ferolt, which is why the
// namespaces are closed here and reopened after it.
template <>
struct fmt::formatter<ferolt::Advancing> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const ferolt::Advancing& a, Context& ctx) const {
    // The side effect lands during formatting, before the text "x" is produced.
    a.clock->advance(std::chrono::seconds(5));
    return fmt::formatter<std::string_view>::format("x", ctx);
  }
};

namespace ferolt {
namespace {

using support::LineRecorder;

// Builds a WallTime from Unix seconds plus an optional nanosecond part.
WallTime utc(std::int64_t unixSeconds, std::int64_t nanos = 0) {
  return WallTime(std::chrono::seconds(unixSeconds) + Nanoseconds(nanos));
}

class FixedZone : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Kathmandu", 1);  // UTC+05:45
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(FixedZone, LinePrefixIsLocalDateAndTimeAndNewlineIsAddedOnlyWhenMissing) {
  // 2024-03-05 08:22:09 UTC is 14:07:09 in UTC+05:45.
  const WallTime t = utc(1709626929, 999'000'000);
  struct Case {
    std::string message, line;
  } cases[] = {
      {"Привет", "2024/03/05 14:07:09 Привет\n"},
      {"с переводом\n", "2024/03/05 14:07:09 с переводом\n"},
      {"", "2024/03/05 14:07:09 \n"},
      {"два\n\n", "2024/03/05 14:07:09 два\n\n"},
  };
  // The 999 ms part of t is dropped, so the prefix is 14:07:09 and not 14:07:10. A newline is
  // added only when the message does not end in one, and "два\n\n" keeps both of its own.
  for (const Case& c : cases) EXPECT_EQ(Logger::formatLine(t, c.message), c.line) << c.message;
}

TEST_F(FixedZone, TimeIsReadBeforeTheMessageIsFormatted) {
  ManualClock clock(utc(1709626929));
  Logger logger;
  auto out = std::make_shared<LineRecorder>();
  logger.setOutput(out);
  logger.setClock(&clock);
  // Formatting this argument moves the clock on by five seconds.
  logger.printf("{}", Advancing{&clock});
  ASSERT_EQ(out->lines().size(), 1u);
  // 14:07:09 is the clock before the argument moved it; a time read after formatting would show
  // 14:07:14.
  EXPECT_EQ(out->lines()[0], "2024/03/05 14:07:09 x\n");
}

TEST(Logger, DiscardAllDropsEverything) {
  Logger logger;
  auto out = std::make_shared<LineRecorder>();
  logger.setOutput(out);
  logger.print("a");
  logger.discardAll();
  logger.print("b");
  logger.printf("{}", 1);
  // Only "a", written before discardAll, reaches the recorder; both the print and the printf after
  // it are dropped.
  EXPECT_EQ(out->lines().size(), 1u);
}

// The closing line of a run: whatever other threads log at the same time or later comes
// before it or not at all.
TEST(Logger, NothingIsWrittenAfterTheLastLine) {
  Logger logger;
  auto out = std::make_shared<LineRecorder>();
  logger.setOutput(out);
  std::atomic<bool> last{false};
  // The thread keeps logging until it sees last and then logs once more, so at least one of its
  // prints is attempted after printLast has returned.
  std::thread other([&] {
    while (!last) logger.print("other");
    logger.print("other");
  });
  logger.printLast("closing");
  last = true;
  other.join();
  const std::vector<std::string> lines = out->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(" closing\n")) << lines.back();
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  Logger logger;
  auto out = std::make_shared<LineRecorder>();
  logger.setOutput(out);
  const std::string a(300, 'a'), b(300, 'b');
  std::thread t1([&] {
    for (int i = 0; i < 500; ++i) logger.print(a);
  });
  std::thread t2([&] {
    for (int i = 0; i < 500; ++i) logger.printf("{}", b);
  });
  t1.join();
  t2.join();
  const auto lines = out->lines();
  // Two threads each write 500 lines, so 1000 lines in all.
  ASSERT_EQ(lines.size(), 1000u);
  for (const std::string& line : lines) {
    // Each line is 19 characters of date and time, a space, the 300-character body and a newline:
    // 19 + 1 + 300 + 1 = 321. Characters 20 to 319 are the body, so a body that mixes a and b
    // fails here.
    const std::string body = line.substr(20, 300);
    EXPECT_TRUE(body == a || body == b);
    EXPECT_EQ(line.size(), 321u);
  }
}

// A writer whose outcome a test sets.
class ScriptedWriter final : public LineWriter {
 public:
  // Counts calls in calls and returns whatever the test's function gives for the bytes.
  explicit ScriptedWriter(WriteOutcome (*outcome)(std::string_view)) : outcome_(outcome) {}
  WriteOutcome write(std::string_view bytes) override {
    ++calls;
    return outcome_(bytes);
  }
  int calls = 0;

 private:
  WriteOutcome (*outcome_)(std::string_view);
};

TEST(FanOutWriter, AFailedOrShortFileWriteKeepsTheLineFromTheConsole) {
  struct Case {
    const char* name;
    WriteOutcome (*file)(std::string_view);
    bool reachesConsole;
  } cases[] = {
      {"ok",
       [](std::string_view b) {
         return WriteOutcome{b.size(), false};
       },
       true},
      {"error",
       [](std::string_view) {
         return WriteOutcome{0, true};
       },
       false},
      {"short",
       [](std::string_view b) {
         return WriteOutcome{b.size() - 1, false};
       },
       false},
  };
  for (const Case& c : cases) {
    ScriptedWriter file(c.file);
    ScriptedWriter console([](std::string_view) { return WriteOutcome{0, true}; });
    // The console always fails, and the wrapper keeps that failure out of the fan-out's result.
    bestEffortWriter bestEffort(console);
    FanOutWriter fan({&file, &bestEffort});
    const WriteOutcome r = fan.write("line\n");
    // The console gets the line only when the file wrote all 5 bytes without error. A write of 4
    // bytes, or an error, stops the line before the console.
    EXPECT_EQ(console.calls, c.reachesConsole ? 1 : 0) << c.name;
    // A failing console never counts as a failure.
    EXPECT_EQ(!r.failed && r.written == 5, c.reachesConsole) << c.name;
  }
}

}  // namespace
}  // namespace ferolt
