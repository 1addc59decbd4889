#include "core/console_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/log_setup.h"
#include "support/capture_log.h"
#include "support/process.h"

namespace ferolt {
namespace {

using std::chrono::seconds;
using support::LineRecorder;

// A console that takes lines while open and, like a paused terminal, keeps a write
// waiting while shut.
class GatedConsole final : public LineWriter {
 public:
  WriteOutcome write(std::string_view bytes) override {
    std::unique_lock lock(mutex_);
    ++blocked_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --blocked_;
    lines_.emplace_back(bytes);
    return {bytes.size(), false};
  }
  void setOpen(bool open) {
    std::lock_guard lock(mutex_);
    open_ = open;
    changed_.notify_all();
  }
  // Waits until a write is held at the shut gate.
  bool awaitBlockedWrite() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, seconds(5), [&] { return blocked_ > 0; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int blocked_ = 0;
  std::vector<std::string> lines_;
};

// A log file whose writes fail for lines that contain "bad", in the way `fail` says.
class FailingFile final : public LineWriter {
 public:
  explicit FailingFile(std::function<WriteOutcome(std::string_view)> fail)
      : fail_(std::move(fail)) {}
  WriteOutcome write(std::string_view bytes) override {
    if (bytes.find("bad") != std::string_view::npos) return fail_(bytes);
    return {bytes.size(), false};
  }

 private:
  std::function<WriteOutcome(std::string_view)> fail_;
};

// A logger over the log output, with a console that can be shut.
struct LogWithConsole {
  explicit LogWithConsole(std::size_t capacity = ConsoleWriter::kCapacity,
                          std::shared_ptr<LineWriter> fileWriter = nullptr)
      : file(fileWriter ? std::move(fileWriter) : recorder),
        writer(std::unique_ptr<LineWriter>(console), capacity) {
    logger.setOutput(std::make_shared<LogOutput>(*file, writer));
  }
  // The console thread must be free to end before the writer goes.
  ~LogWithConsole() { console->setOpen(true); }

  bool flush() { return writer.flush(realClock(), realClock().steadyNow() + seconds(5)); }
  // The messages that reached the console, without their prefix.
  std::vector<std::string> consoleMessages() {
    std::vector<std::string> out;
    for (const std::string& line : console->lines())
      out.push_back(line.substr(20, line.size() - 21));
    return out;
  }

  std::shared_ptr<LineRecorder> recorder = std::make_shared<LineRecorder>();
  std::shared_ptr<LineWriter> file;
  GatedConsole* console = new GatedConsole();  // owned by writer
  ConsoleWriter writer;
  Logger logger;
};

TEST(ConsoleWriter, TheConsoleGetsTheFileLinesWholeAndInTheSameOrder) {
  LogWithConsole log(1000);  // room for all: none is dropped however slow the console
  auto logMany = [&](char c) {
    for (int i = 0; i < 400; ++i) log.logger.printf("{} {}", std::string(200, c), i);
  };
  std::thread a(logMany, 'a'), b(logMany, 'b');
  a.join();
  b.join();
  ASSERT_TRUE(log.flush());
  EXPECT_EQ(log.recorder->lines().size(), 800u);
  EXPECT_EQ(log.console->lines(), log.recorder->lines());
}

TEST(ConsoleWriter, ABlockedConsoleHoldsUpNothingAndLosesOnlyTheLinesThatFindNoRoom) {
  LogWithConsole log(4);
  log.console->setOpen(false);
  log.logger.print("0");
  ASSERT_TRUE(log.console->awaitBlockedWrite());
  // Line 0 is being written and takes one of the four places: 1 to 3 wait, 4 to 9 find
  // no room.
  std::thread logging([&] {
    for (int i = 1; i < 10; ++i) log.logger.printf("{}", i);
  });
  const bool fileGotAll =
      support::waitUntil([&] { return log.recorder->lines().size() == 10; }, seconds(5));
  log.console->setOpen(true);
  logging.join();
  ASSERT_TRUE(fileGotAll) << "the logger waited for the console";

  ASSERT_TRUE(log.flush());
  EXPECT_EQ(log.consoleMessages(), (std::vector<std::string>{"0", "1", "2", "3"}));
  log.logger.print("10");
  ASSERT_TRUE(log.flush());
  EXPECT_EQ(log.consoleMessages(), (std::vector<std::string>{"0", "1", "2", "3", "10"}));
}

TEST(ConsoleWriter, AFailedOrShortFileWriteKeepsTheLineFromTheConsole) {
  struct Case {
    const char* name;
    std::function<WriteOutcome(std::string_view)> fail;
  } cases[] = {
      {"error",
       [](std::string_view) {
         return WriteOutcome{0, true};
       }},
      {"short",
       [](std::string_view b) {
         return WriteOutcome{b.size() - 1, false};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogWithConsole log(ConsoleWriter::kCapacity, std::make_shared<FailingFile>(c.fail));
    for (const char* m : {"a", "bad", "b"}) log.logger.print(m);
    ASSERT_TRUE(log.flush());
    EXPECT_EQ(log.consoleMessages(), (std::vector<std::string>{"a", "b"}));
  }
}

TEST(ConsoleWriter, FlushGivesUpAtItsDeadlineWhileTheConsoleIsBlocked) {
  LogWithConsole log;
  log.console->setOpen(false);
  log.logger.print("last");
  ASSERT_TRUE(log.console->awaitBlockedWrite());
  ManualClock clock(WallTime{});
  clock.setAutoAdvance(true);
  EXPECT_FALSE(log.writer.flush(clock, clock.steadyNow() + seconds(1)));
  log.console->setOpen(true);
  EXPECT_TRUE(log.flush());
  EXPECT_EQ(log.consoleMessages(), std::vector<std::string>{"last"});
}

}  // namespace
}  // namespace ferolt
