// The simulated sensor preloaded under a program linked with the real hidapi library:
// the scenario, the control FIFO and the event log work across the process boundary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim/sim_test_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using ferolt::support::describe;
using ferolt::support::ExitStatus;
using ferolt::support::Process;
using ferolt::support::ProcessOptions;
using ferolt::support::readFile;
using ferolt::support::TempDir;
using ferolt::support::waitForText;
using ferolt::support::writeFile;
using fsim::support::lines;
using std::chrono::milliseconds;

// Each test gets a new temporary directory; the scenario file and the event log that the preloaded
// library writes both live in it.
class Preloaded : public ::testing::Test {
 protected:
  // The scenario text is written before the options are returned, so the file is complete before
  // any process can read it. A failed write is only an EXPECT failure, so the test still goes on.
  ProcessOptions probe(std::vector<std::string> calls, const std::string& scenarioText) {
    EXPECT_TRUE(writeFile(scenario, scenarioText));
    ProcessOptions options;
    options.program = SIM_HID_PROBE;
    options.args = std::move(calls);
    // The sim library itself is not named here: the runner adds it to LD_PRELOAD by default, as
    // its own tests check.
    options.env = {{"FEROLT_SIM_LOG", log.string()}, {"FEROLT_SIM_SCENARIO", scenario.string()}};
    return options;
  }
  // The log without the lines of the steps run, whose place among the calls is timing.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    // Lines starting "step " are logged as scenario or control steps are applied. A timed step
    // such as the 300 report can fall anywhere among the calls, so dropping these lines keeps the
    // expected list fixed.
    for (const std::string& line : lines(readFile(log))) {
      if (!line.starts_with("step ")) out.push_back(line);
    }
    return out;
  }

  // Declared first, so the directory exists before log and scenario take file names inside it.
  TempDir dir;
  std::filesystem::path log = dir.file("events");
  std::filesystem::path scenario = dir.file("scenario");
};

// /dev/other has other ids and must stay out of the enumeration. The first read finds the report
// queued by the 0 step; the second is given 3000 ms so it can wait for the report from the 300
// step.
TEST_F(Preloaded, TheScenarioAnswersTheCallsOfARealHidapiClient) {
  auto started =
      Process::start(probe({"init", "enum", "open", "read:1000", "read:3000", "get:64",
                            "send:04f4010000aa", "write:04f10000000000", "close", "exit"},
                           "0 add /dev/other 1234 5678\n"
                           "0 add /dev/sensor\n"
                           "0 feature /dev/sensor 04 10 27 00 00 aa\n"
                           "0 report /dev/sensor 01 29 09\n"
                           "300 report /dev/sensor 04 f0\n"));
  ASSERT_TRUE(started.ok()) << started.error().text();
  Process& p = started.value();
  const ExitStatus status = p.wait(milliseconds(5000));
  ASSERT_EQ(status.code, 0) << describe(status) << "\n" << p.err();

  // get asks for 64 bytes but gets 6, the length of the held feature report. send sends 6 bytes
  // and write sends 7, as their hex arguments count.
  EXPECT_EQ(lines(p.out()),
            (std::vector<std::string>{"init 0", "enum /dev/sensor", "open ok", "read 3 012909",
                                      "read 2 04f0", "get 6 0410270000aa", "send 6", "write 7",
                                      "close", "exit 0"}));
  // Reads leave no line of their own; they show only in the counters line after exit. There,
  // reads=2 and generated=delivered=2 match the two reports.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{
                "init", "enumerate 0483 a26a 1", "open /dev/sensor",
                "feature-get /dev/sensor 0410270000aa", "feature-send /dev/sensor 04f4010000aa",
                "write /dev/sensor 04f10000000000", "close /dev/sensor", "exit",
                "counters inits=1 exits=1 enumerations=1 freedEnumerations=1 opens=1 "
                "closes=1 badCloses=0 openHandles=0 reads=2 badCalls=0 "
                "/dev/other:generated=0 /dev/other:delivered=0 /dev/other:dropped=0 "
                "/dev/sensor:generated=2 /dev/sensor:delivered=2 /dev/sensor:dropped=0"}));
}

// read:-1 blocks until an item comes, so the probe can only finish once the report written to the
// FIFO has arrived.
TEST_F(Preloaded, ControlFifoFeedsTheRunningProcess) {
  const auto fifo = dir.file("control");
  ProcessOptions options =
      probe({"init", "enum", "open", "read:-1", "close"}, "0 add /dev/sensor\n");
  options.env.emplace_back("FEROLT_SIM_CONTROL", fifo.string());
  auto started = Process::start(options);
  ASSERT_TRUE(started.ok()) << started.error().text();
  Process& p = started.value();
  // Until this line appears the probe has not reached its blocking read, so the report sent next
  // is meant for that read.
  ASSERT_TRUE(waitForText(log, "open /dev/sensor\n", milliseconds(5000))) << p.err();

  // Opening a FIFO for writing without O_NONBLOCK waits until a reader has it open, so this
  // returns only once the preloaded library is listening.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string line = "report /dev/sensor 01 18 fc\n";
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(fd);

  const ExitStatus status = p.wait(milliseconds(5000));
  ASSERT_EQ(status.code, 0) << describe(status);
  // Index 3 is the output of the fourth call, read:-1.
  EXPECT_EQ(lines(p.out())[3], "read 3 0118fc");
  EXPECT_NE(readFile(log).find("step report /dev/sensor 01 18 fc\n"), std::string::npos);
}

TEST_F(Preloaded, EventsWrittenBeforeAKillAreKept) {
  auto started = Process::start(probe({"init", "enum", "open", "read:-1"}, "0 add /dev/sensor\n"));
  ASSERT_TRUE(started.ok()) << started.error().text();
  Process& p = started.value();
  // Seen while the process still runs and blocks: nothing waits in a buffer.
  ASSERT_TRUE(waitForText(log, "open /dev/sensor\n", milliseconds(5000))) << p.err();
  EXPECT_TRUE(p.running());

  // read:-1 never ends, so the 100 ms wait times out and the runner kills the probe. The log can
  // hold only what was written before the kill.
  const ExitStatus status = p.wait(milliseconds(100));
  EXPECT_TRUE(status.timedOut);
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"init", "enumerate 0483 a26a 1", "open /dev/sensor"}));
}

TEST_F(Preloaded, AWrongScenarioEndsTheProcessBeforeMain) {
  auto started = Process::start(probe({"init"}, "0 add /dev/sensor\n5 bogus\n"));
  ASSERT_TRUE(started.ok()) << started.error().text();
  Process& p = started.value();
  const ExitStatus status = p.wait(milliseconds(5000));
  EXPECT_EQ(status.code, 86) << describe(status);
  EXPECT_EQ(p.out(), "");
  EXPECT_EQ(p.err(),
            "ferolt-sim: scenario " + scenario.string() + ": line 2: unknown step \"bogus\"\n");
}

TEST_F(Preloaded, OnlyTheProcessThatLinksHidapiTakesTheScenario) {
  // env, which does not link hidapi, wraps the probe: it passes the variables on, and
  // the probe takes them out of its environment so that its own children cannot.
  ProcessOptions options = probe({}, "0 add /dev/sensor\n");
  // env runs the probe as its first argument, and passes the rest on as the probe's calls.
  options.program = "env";
  options.args = {SIM_HID_PROBE, "getenv:FEROLT_SIM_SCENARIO", "getenv:LD_PRELOAD", "init"};
  auto started = Process::start(options);
  ASSERT_TRUE(started.ok()) << started.error().text();
  Process& p = started.value();
  const ExitStatus status = p.wait(milliseconds(5000));
  ASSERT_EQ(status.code, 0) << describe(status) << "\n" << p.err();
  EXPECT_EQ(lines(p.out()), (std::vector<std::string>{
                                "getenv FEROLT_SIM_SCENARIO unset",
                                std::string("getenv LD_PRELOAD=") + FEROLT_SIM_LIBRARY, "init 0"}));
  // One step and one init: the scenario ran once, in the probe. The getenv calls are not hidapi
  // calls and leave no line. With no exit call, no counters line is expected.
  EXPECT_EQ(lines(readFile(log)), (std::vector<std::string>{"step add /dev/sensor", "init"}));
}

}  // namespace
