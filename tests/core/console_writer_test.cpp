#include "core/console_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/log_setup.h"
#include "support/capture_log.h"
#include "support/process.h"

namespace ferolt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using support::LineRecorder;

// A console that takes lines while open and, like a paused terminal, keeps a write
// waiting while shut. Apart from that it says whether it has room: yes for the first
// `roomForLooks` questions (always, unless set).
class GatedConsole final : public LineWriter {
 public:
  bool hasRoom() override {
    std::lock_guard lock(mutex_);
    ++looks_;
    changed_.notify_all();
    return roomForLooks_ < 0 || looks_ <= roomForLooks_;
  }
  void setRoomForLooks(int n) {
    std::lock_guard lock(mutex_);
    roomForLooks_ = n;
  }
  // Waits until it has been asked for room more than `n` times.
  bool awaitLooksPast(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, seconds(5), [&] { return looks_ > n; });
  }
  int looks() {
    std::lock_guard lock(mutex_);
    return looks_;
  }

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
  int looks_ = 0;
  int roomForLooks_ = -1;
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

// Shutdown's grace under load: the writer thread may not run for a while, and a console
// that has room is waited for however long that takes, up to the deadline.
TEST(ConsoleWriter, FlushWaitsForAConsoleWithRoomHoweverSlowlyTheWriterGetsThrough) {
  LogWithConsole log;
  log.console->setOpen(false);  // the writer gets nowhere for now
  log.logger.print("reading");
  ASSERT_TRUE(log.console->awaitBlockedWrite());
  log.logger.print("Приложение закрыто");
  ManualClock clock(WallTime{});
  const SteadyTime start = clock.steadyNow();
  auto flushed =
      std::async(std::launch::async, [&] { return log.writer.flush(clock, start + seconds(2)); });
  clock.awaitSleepers(1);
  // Long past a fixed grace of a fraction of a second, short of the deadline: it looks
  // again and waits on.
  const int looks = log.console->looks();
  clock.advance(milliseconds(1900));
  EXPECT_TRUE(log.console->awaitLooksPast(looks)) << "it did not look again";
  log.console->setOpen(true);
  EXPECT_TRUE(flushed.get());
  EXPECT_EQ(log.consoleMessages(), (std::vector<std::string>{"reading", "Приложение закрыто"}));
  EXPECT_EQ(clock.steadyNow() - start, milliseconds(1900));
}

TEST(ConsoleWriter, FlushGivesUpAtOnceWhenTheConsoleHasNoRoomAndAtItsDeadlineOtherwise) {
  const struct Case {
    const char* name;
    int roomForLooks;  // -1: always
    Nanoseconds waited;
  } cases[] = {
      {"no room from the start (a full pipe nobody drains)", 0, Nanoseconds(0)},
      {"no room from the fourth look on", 3, 3 * ConsoleWriter::kLookEvery},
      {"room, and a write that never returns", -1, seconds(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogWithConsole log;
    log.console->setOpen(false);
    log.console->setRoomForLooks(c.roomForLooks);
    log.logger.print("last");
    ASSERT_TRUE(log.console->awaitBlockedWrite());
    ManualClock clock(WallTime{});
    clock.setAutoAdvance(true);
    const SteadyTime start = clock.steadyNow();
    EXPECT_FALSE(log.writer.flush(clock, start + seconds(2)));
    EXPECT_EQ(clock.steadyNow() - start, c.waited);
    // Given up on, not dropped: the line follows when the console takes it.
    log.console->setOpen(true);
    log.console->setRoomForLooks(-1);
    EXPECT_TRUE(log.flush());
    EXPECT_EQ(log.consoleMessages(), std::vector<std::string>{"last"});
  }
}

// A pipe's two ends, closed on destruction.
struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      reader = fds[0];
      writer = fds[1];
    }
  }
  ~Pipe() {
    for (int fd : {reader, writer}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Writes until the pipe takes no more.
  void fill() const {
    const int flags = ::fcntl(writer, F_GETFL);
    ::fcntl(writer, F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(writer, block.data(), block.size()) > 0) {
    }
    ::fcntl(writer, F_SETFL, flags);
  }
  // Reads what is there without waiting.
  std::string drain() const {
    std::string all;
    char buffer[4096];
    pollfd in{.fd = reader, .events = POLLIN, .revents = 0};
    while (::poll(&in, 1, 0) > 0) {
      const ssize_t n = ::read(reader, buffer, sizeof buffer);
      if (n <= 0) break;
      all.append(buffer, static_cast<std::size_t>(n));
    }
    return all;
  }

  int reader = -1;
  int writer = -1;
};

TEST(FdWriter, HasRoomUnlessTheDescriptorWouldMakeAWriteWait) {
  {
    Pipe pipe;
    EXPECT_TRUE(FdWriter(pipe.writer).hasRoom()) << "an empty pipe";
    pipe.fill();
    EXPECT_FALSE(FdWriter(pipe.writer).hasRoom()) << "a full pipe";
    (void)pipe.drain();
    EXPECT_TRUE(FdWriter(pipe.writer).hasRoom()) << "a drained pipe";
  }
  {
    // A write fails at once: nothing to wait for.
    Pipe pipe;
    pipe.fill();
    ::close(pipe.reader);
    pipe.reader = -1;
    EXPECT_TRUE(FdWriter(pipe.writer).hasRoom()) << "a pipe whose reader is gone";
  }
}

TEST(ConsoleWriter, AFullPipeIsGivenUpAtOnceAndGetsTheLinesOnceDrained) {
  Pipe pipe;
  ASSERT_GE(pipe.writer, 0);
  pipe.fill();
  ConsoleWriter writer(std::make_unique<FdWriter>(pipe.writer));
  (void)writer.write("Приложение закрыто\n");
  // No time passes unless the test moves it: a flush that waited would not return.
  ManualClock clock(WallTime{});
  auto flushed = std::async(std::launch::async,
                            [&] { return writer.flush(clock, clock.steadyNow() + seconds(2)); });
  const bool returned = flushed.wait_for(seconds(10)) == std::future_status::ready;
  if (!returned) clock.advance(seconds(2));
  EXPECT_TRUE(returned) << "the flush waited for a pipe nobody drains";
  EXPECT_FALSE(flushed.get());

  std::string read = pipe.drain();
  ASSERT_TRUE(support::waitUntil(
      [&] {
        read += pipe.drain();
        return read.ends_with("Приложение закрыто\n");
      },
      seconds(5)));
  EXPECT_TRUE(writer.flush(realClock(), realClock().steadyNow() + seconds(5)));
}

}  // namespace
}  // namespace ferolt
