// Console mode of the real binary: the log file and standard output, the reset
// announcement that ends the run, -silent, the log directory and its failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <functional>

#include "e2e/e2e_support.h"

namespace ferolt::e2e {
namespace {

using support::describe;
using support::ExitStatus;
using support::waitUntil;
using ::testing::Contains;

// The messages of a console run that read a few reports and ended on a reset, readings
// left out, for a log period of 0.2 s.
const std::vector<std::string> kRunMessages = {
    "Период записи: 0.2 секунд",
    "Найдено устройство по пути: /dev/hidraw0",
    "Открываем устройство...",
    "Устройство успешно открыто",
    "Запуск цикла чтения данных с устройства",
    "Полученный интервал: 200 ms",
    std::string(kResetLine),
    std::string(kFinalLine),
};

// Every reading line is exact, the other lines are those of the run in order, and the
// final line comes last.
void expectRunLog(std::string_view text) {
  const std::vector<std::string> msgs = messages(text);
  for (const std::string& m : msgs) {
    if (m.starts_with("Температура")) {
      EXPECT_EQ(m, kReadingLine);
    }
  }
  EXPECT_EQ(withoutReadings(msgs), kRunMessages) << text;
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), kFinalLine);
}

class ConsoleRun : public ::testing::Test {
 protected:
  void SetUp() override {
    useZone();
    oldMask_ = ::umask(022);
  }
  void TearDown() override { ::umask(oldMask_); }

  TempDir dir;
  SimFiles sim{dir};

 private:
  mode_t oldMask_ = 0;
};

TEST_F(ConsoleRun, FileAndStdoutGetTheSameLinesUntilAResetEndsTheRun) {
  sim.sensorReportingEvery(50);
  const fs::path logDir = dir.file("logs") / "a" / "b";  // no part of it exists yet
  const std::time_t from = nowSeconds();
  Process p = start(monitor(sim, {"-cli", "-period", "0.2", "-path", logDir.string()}));
  ASSERT_TRUE(waitUntil([&] { return occurrences(p.out(), kReadingLine) >= 3; }, kWait))
      << p.out() << p.err();
  ASSERT_TRUE(sim.announceReset());
  const ExitStatus status = p.wait(kWait);
  const std::time_t to = nowSeconds();
  ASSERT_EQ(status.code, 0) << describe(status) << "\n" << p.err();

  EXPECT_EQ(p.err(), "");
  expectRunLog(p.out());
  expectLocalPrefixes(p.out(), from, to);
  const std::vector<fs::path> files = filesIn(logDir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(logFileNames(from, to), Contains(files[0].filename().string()));
  EXPECT_EQ(readFile(files[0]), p.out());
  EXPECT_EQ(modeOf(files[0]), 0644u);
  for (const fs::path& d : {dir.file("logs"), dir.file("logs") / "a", logDir}) {
    EXPECT_EQ(modeOf(d), 0755u) << d;
  }
  // The reading loop was given the log period as the shortest one: 200 ms.
  EXPECT_THAT(sim.eventLines(), Contains("feature-send /dev/hidraw0 04c8000000000000"));
  sim.expectHandlesClosed();
}

TEST_F(ConsoleRun, SilentWritesNothingAndMakesNothing) {
  sim.sensorReportingEvery(50);
  TempDir work;
  ASSERT_TRUE(writeFile(dir.file("plain"), "x"));
  // A path that could not be made is not even looked at.
  ProcessOptions options = monitor(
      sim, {"-cli", "-silent", "-period", "0.2", "-path", (dir.file("plain") / "logs").string()});
  options.workingDir = work.path();
  Process p = start(options);
  ASSERT_TRUE(waitForText(sim.events, "feature-get", kWait)) << p.err();
  ASSERT_TRUE(sim.announceReset());
  const ExitStatus status = p.wait(kWait);
  ASSERT_EQ(status.code, 0) << describe(status) << "\n" << p.err();

  EXPECT_EQ(p.out(), "");
  EXPECT_EQ(p.err(), "");
  EXPECT_THAT(filesIn(work.path()), ::testing::IsEmpty());
  EXPECT_TRUE(fs::is_regular_file(dir.file("plain")));
  sim.expectHandlesClosed();
}

TEST_F(ConsoleRun, ALogThatCannotBeSetUpEndsTheRunWithStatus1) {
  struct Case {
    const char* name;
    const char* simName;
    std::function<fs::path()> logPath;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"a regular file in the way of the directory", "file",
       [&] {
         EXPECT_TRUE(writeFile(dir.file("plain"), "x"));
         return dir.file("plain") / "logs";
       },
       "Ошибка создания директории лога: "},
      {"directories where the log file would be", "dirs",
       [&] {
         const fs::path logDir = dir.file("taken");
         const std::time_t now = nowSeconds();
         for (const std::string& name : logFileNames(now - 2, now + 60)) {
           fs::create_directories(logDir / name);
         }
         return logDir;
       },
       "Ошибка открытия файла лога: "},
      {"FIFOs where the log file would be, which nobody reads", "fifos",
       [&] {
         const fs::path logDir = dir.file("fifos");
         fs::create_directories(logDir);
         const std::time_t now = nowSeconds();
         for (const std::string& name : logFileNames(now - 2, now + 60)) {
           EXPECT_EQ(::mkfifo((logDir / name).c_str(), 0644), 0);
         }
         return logDir;
       },
       "Ошибка открытия файла лога: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimFiles files(dir, c.simName);
    files.sensorReportingEvery(50);
    const fs::path logDir = c.logPath();
    const std::time_t from = nowSeconds();
    Process p = start(monitor(files, {"-cli", "-path", logDir.string()}));
    const ExitStatus status = p.wait(kWait);
    EXPECT_EQ(status.code, 1) << describe(status);

    EXPECT_EQ(p.out(), "");
    const std::vector<std::string> lines = splitLines(p.err());
    ASSERT_EQ(lines.size(), 1u) << p.err();
    expectLocalPrefixes(p.err(), from, nowSeconds());
    EXPECT_THAT(messages(p.err())[0], ::testing::StartsWith(std::string(c.message)));
    EXPECT_GT(messages(p.err())[0].size(), c.message.size()) << "the cause is missing";
    EXPECT_THAT(files.eventLines(), ::testing::Not(Contains("init")))
        << "the sensor is not touched before the log is set up";
  }
}

TEST_F(ConsoleRun, TwoRunsStartedInTheSameSecondAppendToOneFile) {
  // The file name has whole seconds; runs that straddle a second make two files and
  // are tried again.
  for (int attempt = 1; attempt <= 10; ++attempt) {
    TempDir logDir;
    SimFiles first(dir, "first" + std::to_string(attempt));
    SimFiles second(dir, "second" + std::to_string(attempt));
    for (const SimFiles* s : {&first, &second}) {
      s->setScenario("0 add /dev/hidraw0\n0 report /dev/hidraw0 04 f0\n");
    }
    Process a = start(monitor(first, {"-cli", "-period", "0.2", "-path", logDir.path().string()}));
    Process b = start(monitor(second, {"-cli", "-period", "0.3", "-path", logDir.path().string()}));
    const ExitStatus statusA = a.wait(kWait);
    const ExitStatus statusB = b.wait(kWait);
    ASSERT_EQ(statusA.code, 0) << describe(statusA) << "\n" << a.err();
    ASSERT_EQ(statusB.code, 0) << describe(statusB) << "\n" << b.err();
    first.expectHandlesClosed();
    second.expectHandlesClosed();

    const std::vector<fs::path> files = filesIn(logDir.path());
    if (files.size() == 2) continue;
    ASSERT_EQ(files.size(), 1u);
    // Whole lines of both runs, none lost or torn.
    std::vector<std::string> inFile = splitLines(readFile(files[0]));
    std::vector<std::string> written = splitLines(a.out() + b.out());
    std::sort(inFile.begin(), inFile.end());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(inFile, written);
    const std::vector<std::string> msgs = messages(readFile(files[0]));
    EXPECT_EQ(countOf(msgs, "Период записи: 0.2 секунд"), 1u);
    EXPECT_EQ(countOf(msgs, "Период записи: 0.3 секунд"), 1u);
    EXPECT_EQ(countOf(msgs, std::string(kFinalLine)), 2u);
    return;
  }
  FAIL() << "the two runs never set up their logs within one second";
}

// The file gets the run whole; used where standard output is unusable.
void expectFileHoldsTheRun(const fs::path& logDir) {
  const std::vector<fs::path> files = filesIn(logDir);
  ASSERT_EQ(files.size(), 1u);
  const std::string text = readFile(files[0]);
  expectRunLog(text);
  // Each line once: a second copy would mean the console writes reached the file too.
  const std::vector<std::string> msgs = messages(text);
  for (const std::string& m : kRunMessages) EXPECT_EQ(countOf(msgs, m), 1u) << m;
}

TEST_F(ConsoleRun, ClosedStdoutKeepsNoLineFromTheFile) {
  // Without the sensor's event log and control FIFO: the simulated sensor would take the
  // free descriptor 1 for them before the monitor starts. The reset comes from the
  // scenario instead, queued after the reports of the first 1.5 s.
  sim.setScenario(
      "0 add /dev/hidraw0\n0 periodic /dev/hidraw0 50 01 29 09 10 17\n"
      "1500 report /dev/hidraw0 04 f0\n");
  ProcessOptions options =
      monitor(sim, {"-cli", "-period", "0.2", "-path", dir.file("logs").string()});
  std::erase_if(options.env, [](const auto& var) {
    return var.first == "FEROLT_SIM_LOG" || var.first == "FEROLT_SIM_CONTROL";
  });
  options.closeStdout = true;
  Process p = start(options);
  const ExitStatus status = p.wait(kWait);
  ASSERT_EQ(status.code, 0) << describe(status) << "\n" << p.err();
  EXPECT_EQ(p.err(), "");
  expectFileHoldsTheRun(dir.file("logs"));
}

TEST_F(ConsoleRun, StdoutPipeWithoutReaderKeepsNoLineFromTheFile) {
  sim.sensorReportingEvery(50);
  const fs::path flag = dir.file("reader-gone");
  // The reading end is closed before the monitor starts, so every console write fails.
  ProcessOptions options = monitor(sim, {});
  options.program = "sh";
  options.args = {"-c",
                  "( while [ ! -e \"$READER_GONE\" ]; do sleep 0.02; done; \"$0\" \"$@\"; "
                  "echo \"status $?\" >&2 ) | { exec 0<&-; : > \"$READER_GONE\"; }",
                  FEROLT_BINARY,
                  "-cli",
                  "-period",
                  "0.2",
                  "-path",
                  dir.file("logs").string()};
  options.env.emplace_back("READER_GONE", flag.string());
  Process p = start(options);
  ASSERT_TRUE(waitUntil(
      [&] { return occurrences(sim.eventText(), "feature-get") >= 2 || !p.running(); }, kWait));
  if (p.running()) {
    ASSERT_TRUE(sim.announceReset());
  }
  const ExitStatus status = p.wait(kWait);
  ASSERT_EQ(status.code, 0) << describe(status);
  EXPECT_EQ(p.err(), "status 0\n") << "the monitor died of the broken pipe";
  expectFileHoldsTheRun(dir.file("logs"));
  sim.expectHandlesClosed();
}

TEST_F(ConsoleRun, AStdoutNobodyReadsHoldsUpNeitherTheFileNorTheShutdown) {
  sim.sensorReportingEvery(1);
  UnreadFifo console(dir.file("console"));
  ASSERT_TRUE(console.ok());
  ProcessOptions options =
      monitor(sim, {"-cli", "-period", "0.01", "-path", dir.file("logs").string()});
  options.stdoutPath = console.path();
  const std::time_t from = nowSeconds();
  Process p = start(options);
  expectTheFileOutrunsAFullConsole(p, console, dir.file("logs"), from,
                                   [&] { return sim.announceReset(); });
  sim.expectHandlesClosed();
}

TEST_F(ConsoleRun, InterruptEndsTheRunAtOnceWithoutShutdown) {
  sim.sensorReportingEvery(50);
  Process p = start(monitor(sim, {"-cli", "-period", "0.2", "-path", dir.file("logs").string()}));
  ASSERT_TRUE(waitUntil([&] { return occurrences(p.out(), kReadingLine) >= 1; }, kWait)) << p.err();
  ASSERT_TRUE(p.sendSignal(SIGINT));
  const ExitStatus status = p.wait(kWait);
  EXPECT_EQ(status.signal, SIGINT) << describe(status);
  EXPECT_EQ(p.out().find(kFinalLine), std::string::npos);
  EXPECT_THAT(sim.eventLines(), ::testing::Not(Contains("exit")));
}

}  // namespace
}  // namespace ferolt::e2e
