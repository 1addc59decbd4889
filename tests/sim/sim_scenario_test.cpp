// Scenario steps, scenario files, the control FIFO and the event log of the simulated
// sensor, all in process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hidapi.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ferolt_sim.h"
#include "sim/sim_test_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using fsim::support::errorOf;
using fsim::support::lines;
using fsim::support::listed;
using Bytes = fsim::Bytes;
using ferolt::support::readFile;
using ferolt::support::TempDir;
using ferolt::support::waitForText;
using ferolt::support::waitUntil;
using ferolt::support::writeFile;
using std::chrono::milliseconds;

// The next read of a new handle on /dev/s: its bytes, or its error text.
struct Read {
  // Holds hid_read_timeout's result, or -2 when hid_open_path gave no handle, so a failed open
  // does not look like a read error (-1) or an empty read (0).
  int count;
  Bytes bytes;
  std::optional<std::wstring> error;
};
// Opens a new handle on each call, so each call takes the next queued item for /dev/s. The zero
// timeout makes the read return at once instead of waiting. The error text is taken before
// hid_close, while the handle it belongs to still exists.
Read readS() {
  hid_device* dev = hid_open_path("/dev/s");
  if (dev == nullptr) return {-2, {}, {}};
  unsigned char buf[64];
  const int n = hid_read_timeout(dev, buf, sizeof buf, 0);
  // Only a positive count copies bytes, so a timeout (0) or a failure (-1) gives empty bytes and
  // never a negative range.
  Read r{n, Bytes(buf, buf + (n > 0 ? n : 0)), errorOf(dev)};
  hid_close(dev);
  return r;
}

class SimScenario : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  // A clean state with one sensor, /dev/s.
  void fresh() {
    // Each fresh state starts from reset, then adds /dev/s with no ids. The first case shows the
    // default ids are 0483:A26A, because listing those ids gives /dev/s.
    fsim::reset();
    ASSERT_EQ(fsim::runScenarioLine("add /dev/s"), std::nullopt);
    id = fsim::findDevice("/dev/s");
  }
  // Resetting here means no device, queued read or failure setting carries over into the next
  // test.
  void TearDown() override { fsim::reset(); }
  int id = -1;
};

// Each case starts from fresh(), runs its steps in order, then checks the result through the hid
// functions or the fsim getters. The joined steps go into the trace because the check lambdas
// carry no name of their own.
TEST_F(SimScenario, StepsDriveWhatTheFunctionsReturn) {
  struct Case {
    std::vector<std::string> steps;
    std::function<void(int device)> check;
  };
  // Some cases show how steps combine. After "periodic" with a 60000 ms interval and then
  // "stop-periodic", one read is queued: one report is queued when the periodic step runs, and
  // stopping does not remove it.
  const Case cases[] = {
      {{"add /dev/mouse 046d C52B"},
       [](int) {
         // Hex ids match regardless of case, and the new device does not show up under the
         // sensor's ids.
         EXPECT_EQ(listed(0x046D, 0xC52B), std::vector<std::string>{"/dev/mouse"});
         EXPECT_EQ(listed(0x0483, 0xA26A), std::vector<std::string>{"/dev/s"});
       }},
      {{"add /dev/t 0x0483 0xa26a"},
       [](int) {
         // The 0x prefix and lower-case digits are accepted. Enumeration lists /dev/s before
         // /dev/t.
         EXPECT_EQ(listed(0x0483, 0xA26A), (std::vector<std::string>{"/dev/s", "/dev/t"}));
       }},
      {{"  report   /dev/s   01 29 09  "},
       [](int) {
         // Leading, trailing and repeated blanks are ignored around the path and the byte groups.
         EXPECT_EQ(readS().bytes, (Bytes{1, 0x29, 9}));
       }},
      {{"report /dev/s 012909 1017"},
       [](int) {
         // A group may hold several bytes: "012909" and "1017" make one five-byte report, not two
         // reports.
         EXPECT_EQ(readS().bytes, (Bytes{1, 0x29, 9, 0x10, 0x17}));
       }},
      {{"timeout /dev/s 3"}, [](int device) { EXPECT_EQ(fsim::queuedReads(device), 3); }},
      {{"timeout /dev/s"},
       [](int device) {
         // With no count, timeout queues one empty read. readS gets 0 from it, and the read uses
         // it up.
         EXPECT_EQ(readS().count, 0);
         EXPECT_EQ(fsim::queuedReads(device), 0);
       }},
      {{"read-error /dev/s нет связи с датчиком"},
       [](int) { EXPECT_EQ(readS().error, std::wstring(L"нет связи с датчиком")); }},
      {{"read-error /dev/s null"},
       [](int) {
         const Read r = readS();
         // "null" is a keyword here: the read fails with -1, but hid_error gives a null pointer
         // instead of text.
         EXPECT_EQ(r.count, -1);
         EXPECT_EQ(r.error, std::nullopt);
       }},
      {{"read-error /dev/s empty"},
       [](int) {
         const Read r = readS();
         EXPECT_EQ(r.count, -1);
         // "empty" gives a non-null text of length zero, unlike "null" above.
         EXPECT_EQ(r.error, std::wstring());
       }},
      {{"read-error /dev/s"}, [](int) { EXPECT_EQ(readS().error, std::wstring(L"read failed")); }},
      {{"feature /dev/s 04 10 27 00 00 aa BB"},
       [](int device) {
         // Mixed-case hex digits are accepted, and the bytes come back from featureReport exactly
         // as given.
         EXPECT_EQ(fsim::featureReport(device), (Bytes{4, 0x10, 0x27, 0, 0, 0xAA, 0xBB}));
       }},
      {{"fail-open /dev/s занято"},
       [](int) {
         // When the open fails there is no handle, so the text is read through hid_error with a
         // null device.
         EXPECT_EQ(hid_open_path("/dev/s"), nullptr);
         EXPECT_EQ(errorOf(nullptr), std::wstring(L"занято"));
       }},
      {{"fail-open /dev/s null", "unfail-open /dev/s", "report /dev/s 02"},
       [](int) { EXPECT_EQ(readS().bytes, Bytes{2}); }},
      {{"fail-init null"},
       [](int) {
         // "fail-init null" makes hid_init fail with -1 and leaves no global error text.
         EXPECT_EQ(hid_init(), -1);
         EXPECT_EQ(errorOf(nullptr), std::nullopt);
       }},
      {{"fail-init", "unfail-init"}, [](int) { EXPECT_EQ(hid_init(), 0); }},
      {{"unplug /dev/s"}, [](int) { EXPECT_TRUE(listed(0, 0).empty()); }},
      {{"unplug /dev/s", "replug /dev/s"},
       [](int) { EXPECT_EQ(listed(0, 0), std::vector<std::string>{"/dev/s"}); }},
      {{"periodic /dev/s 60000 01 02", "stop-periodic /dev/s"},
       [](int device) { EXPECT_EQ(fsim::queuedReads(device), 1); }},
      {{"# a comment", "", "   "}, [](int device) { EXPECT_EQ(fsim::queuedReads(device), 0); }},
  };
  for (const Case& c : cases) {
    // Resetting for each case means a case sees only its own steps, never those of earlier cases.
    fresh();
    std::string all;
    for (const std::string& step : c.steps) {
      all += step + "; ";
      // Every step in these cases must be accepted; the streamed step names the one that was
      // refused.
      EXPECT_EQ(fsim::runScenarioLine(step), std::nullopt) << step;
    }
    // The trace is set after the steps run, so it labels failures in the check.
    SCOPED_TRACE(all);
    c.check(id);
  }
}

// A failure text runs to the end of the line, blanks and colon included. With no text, fail-send
// gives "send failed". With "null", hid_error gives a null pointer.
TEST_F(SimScenario, FailGetSendAndWriteStepsTakeTextsWithBlanks) {
  ASSERT_EQ(fsim::runScenarioLine("fail-get /dev/s get: broken pipe"), std::nullopt);
  ASSERT_EQ(fsim::runScenarioLine("fail-send /dev/s"), std::nullopt);
  ASSERT_EQ(fsim::runScenarioLine("fail-write /dev/s null"), std::nullopt);
  hid_device* dev = hid_open_path("/dev/s");
  ASSERT_NE(dev, nullptr);
  // Only the report id 4 is set; the other 63 bytes are zero.
  unsigned char buf[64] = {4};
  EXPECT_EQ(hid_get_feature_report(dev, buf, sizeof buf), -1);
  EXPECT_EQ(errorOf(dev), std::wstring(L"get: broken pipe"));
  EXPECT_EQ(hid_send_feature_report(dev, buf, 5), -1);
  EXPECT_EQ(errorOf(dev), std::wstring(L"send failed"));
  EXPECT_EQ(hid_write(dev, buf, 7), -1);
  EXPECT_EQ(errorOf(dev), std::nullopt);

  for (const char* step : {"unfail-get /dev/s", "unfail-send /dev/s", "unfail-write /dev/s"}) {
    ASSERT_EQ(fsim::runScenarioLine(step), std::nullopt) << step;
  }
  // Once the failures are cleared, get returns 8, the length of the default feature report (the
  // event-log test logs it as 04e8030000000000), and not the 64-byte buffer size. Send and write
  // return the counts they were given.
  EXPECT_EQ(hid_get_feature_report(dev, buf, sizeof buf), 8);
  EXPECT_EQ(hid_send_feature_report(dev, buf, 5), 5);
  EXPECT_EQ(hid_write(dev, buf, 7), 7);
  hid_close(dev);
}

TEST_F(SimScenario, WrongStepsAreRefusedWithAReasonAndChangeNothing) {
  // 65 * 2 hex digits make 65 bytes, one past the 64-byte limit.
  const std::string tooLong = "report /dev/s " + std::string(65 * 2, 'a');
  struct Case {
    std::string step;
    std::string error;
  };
  const Case cases[] = {
      {"bogus /dev/s", "unknown step \"bogus\""},
      {"report", "expected a device path after \"report\""},
      {"report /dev/s", "a report has 1 to 64 bytes, not 0"},
      {tooLong, "a report has 1 to 64 bytes, not 65"},
      {"report /dev/s 0", "odd number of hex digits in \"0\""},
      {"report /dev/s 01 zz", "not hex: \"zz\""},
      {"report /dev/nope 01", "no device /dev/nope"},
      {"add /dev/s", "device /dev/s already added"},
      {"add /dev/z 0483", "expected a vendor id and a product id in hex"},
      {"add /dev/z 0483 10000", "expected a vendor id and a product id in hex"},
      {"periodic /dev/s 0 01", "expected an interval in ms (1 or more), then the report"},
      {"periodic /dev/s 1.5 01", "expected an interval in ms (1 or more), then the report"},
      {"timeout /dev/s 0", "expected a count (1 or more)"},
      {"unplug /dev/s now", "unexpected \"now\""},
      {"dump all", "unexpected \"all\""},
  };
  // A refused step returns its reason; nullopt means the step was accepted.
  for (const Case& c : cases) {
    EXPECT_EQ(fsim::runScenarioLine(c.step), c.error) << c.step;
  }
  // No read is queued and only /dev/s is listed, so none of the refused steps took effect even in
  // part; for example "add /dev/z 0483" added no device.
  EXPECT_EQ(fsim::queuedReads(id), 0);
  EXPECT_EQ(listed(0, 0), std::vector<std::string>{"/dev/s"});
}

// Each scenario line is a time in ms, then a step. Comment and blank lines are skipped.
TEST(SimScenarioFile, StepsRunAtTheirTimesAfterLoading) {
  fsim::reset();
  TempDir dir;
  const auto file = dir.file("scenario");
  ASSERT_TRUE(writeFile(file,
                        "# a sensor with one reading, gone after 500 ms\n"
                        "0 add /dev/s\n"
                        "0 feature /dev/s 04 e8 03 00 00\n"
                        "\n"
                        "0 report /dev/s 01 29 09\n"
                        "500 report /dev/s 02\n"
                        "500 unplug /dev/s\n"));
  // The start time is taken before loading, so the 500 ms lower bound below covers the whole run.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(fsim::loadScenario(file.string()), std::nullopt);

  const int id = fsim::findDevice("/dev/s");  // steps at 0 ran before the load returned
  ASSERT_GE(id, 0);
  EXPECT_EQ(fsim::featureReport(id), (Bytes{4, 0xE8, 3, 0, 0}));
  // Only the 0 ms report is queued; the 500 ms report has not run yet.
  EXPECT_EQ(fsim::queuedReads(id), 1);
  // The two 500 ms steps are still waiting.
  EXPECT_EQ(fsim::pendingScenarioSteps(), 2);

  // Polls for up to 3 s until the timed steps have run.
  ASSERT_TRUE(waitUntil([] { return fsim::pendingScenarioSteps() == 0; }, milliseconds(3000)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(500));
  EXPECT_TRUE(listed(0, 0).empty());
  EXPECT_EQ(fsim::deviceCounters(id).reportsDropped, 2);  // in order: the report, then the unplug
}

// Loading checks the whole file before any step runs. A bad line gives "line N: reason", and not
// even the 0 ms steps before it run.
TEST(SimScenarioFile, AWrongLineIsNamedAndNothingRuns) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Line numbers count comment and blank lines too (the third case). Devices are checked in file
  // order, so an add on a later line does not help an earlier report.
  const Case cases[] = {
      {"0 add /dev/s\n0 bogus\n", "line 2: unknown step \"bogus\""},
      {"0 add /dev/s\n# note\nsoon report /dev/s 01\n",
       "line 3: expected a time in ms, then a step"},
      {"0 add /dev/s\n-5 report /dev/s 01\n", "line 2: expected a time in ms, then a step"},
      {"100 add /dev/s\n50 report /dev/s 01\n", "line 2: times must not go back"},
      {"0 report /dev/s 01\n0 add /dev/s\n", "line 1: no device /dev/s added before"},
      {"0 add /dev/s\n10 add /dev/s\n", "line 2: device /dev/s already added"},
      {"0 add /dev/s\n10\n", "line 2: expected a step after the time"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // Reset for each case so that a device left by an earlier case cannot hide a step that ran.
    fsim::reset();
    const auto file = dir.file("scenario");
    ASSERT_TRUE(writeFile(file, c.text));
    EXPECT_EQ(fsim::loadScenario(file.string()), c.error) << c.text;
    // Nothing ran: /dev/s was never added and no step waits.
    EXPECT_EQ(fsim::findDevice("/dev/s"), -1) << c.text;
    EXPECT_EQ(fsim::pendingScenarioSteps(), 0) << c.text;
  }
  const std::string missing = dir.file("missing").string();
  // A file that cannot be read is refused with its path.
  EXPECT_EQ(fsim::loadScenario(missing), "cannot read " + missing);
}

// The scenario the README offers for trying the monitor without a sensor: every line is
// valid, and a sensor that reports is there at once.
TEST(SimScenarioFile, TheTryItScenarioLoads) {
  fsim::reset();
  ASSERT_EQ(fsim::loadScenario(FEROLT_TRY_IT_SCENARIO), std::nullopt);
  const int id = fsim::findDevice("/dev/hidraw0");
  ASSERT_GE(id, 0);
  EXPECT_GE(fsim::queuedReads(id), 2);  // the firmware version and the first reading
  // Steps are still waiting after the load, so the scenario goes on after loading.
  EXPECT_GT(fsim::pendingScenarioSteps(), 0);
}

// The steps, refused steps, dumps and hid calls done here each add one line to the log. Reading a
// report adds none, but a failed read does.
TEST(SimEventLog, EachEventIsOneLine) {
  fsim::reset();
  TempDir dir;
  const auto log = dir.file("events");
  ASSERT_EQ(fsim::openEventLog(log.string()), std::nullopt);

  ASSERT_EQ(fsim::runScenarioLine("add /dev/s"), std::nullopt);
  ASSERT_EQ(fsim::runScenarioLine("add /dev/other 1234 5678"), std::nullopt);
  ASSERT_EQ(fsim::runScenarioLine("fail-open /dev/other"), std::nullopt);
  // Logged as "init", and enumerate logs the ids and how many devices it found.
  hid_init();
  hid_free_enumeration(hid_enumerate(0x0483, 0xA26A));
  hid_device* dev = hid_open_path("/dev/s");
  // The open failed by fail-open logs "open-failed" and is not counted in opens, which stays 1.
  EXPECT_EQ(hid_open_path("/dev/other"), nullptr);
  const unsigned char boot[7] = {0x04, 0xF1, 0, 0, 0, 0, 0};
  hid_write(dev, boot, sizeof boot);
  unsigned char feature[64] = {4};
  hid_get_feature_report(dev, feature, sizeof feature);
  const unsigned char sent[5] = {0x04, 0xF4, 0x01, 0, 0};
  hid_send_feature_report(dev, sent, sizeof sent);
  ASSERT_EQ(fsim::runScenarioLine("report /dev/s 01 29 09"), std::nullopt);
  ASSERT_EQ(fsim::runScenarioLine("read-error /dev/s"), std::nullopt);
  unsigned char buf[64];
  hid_read_timeout(dev, buf, sizeof buf, 0);  // a report read is no event
  hid_read_timeout(dev, buf, sizeof buf, 0);
  // A refused step is logged as "step-error", with the step and its reason.
  EXPECT_NE(fsim::runScenarioLine("bogus"), std::nullopt);
  // dump writes the counters: two reads for the report and the failed read, one open handle, and
  // per-device generated, delivered and dropped counts.
  ASSERT_EQ(fsim::runScenarioLine("dump"), std::nullopt);
  hid_close(dev);
  // The second close of the same handle is counted in badCloses and logged as "bad-close".
  hid_close(dev);
  // exit writes the counters again, now with the closes and no open handle.
  hid_exit();

  // One line per event, in the order the calls were made.
  const std::vector<std::string> expected = {
      "step add /dev/s",
      "step add /dev/other 1234 5678",
      "step fail-open /dev/other",
      "init",
      "enumerate 0483 a26a 1",
      "open /dev/s",
      "open-failed /dev/other",
      "write /dev/s 04f10000000000",
      "feature-get /dev/s 04e8030000000000",
      "feature-send /dev/s 04f4010000",
      "step report /dev/s 01 29 09",
      "step read-error /dev/s",
      "read-failed /dev/s",
      "step-error bogus: unknown step \"bogus\"",
      "step dump",
      "counters inits=1 exits=0 enumerations=1 freedEnumerations=1 opens=1 closes=0 badCloses=0 "
      "openHandles=1 reads=2 badCalls=0 /dev/s:generated=1 /dev/s:delivered=1 /dev/s:dropped=0 "
      "/dev/other:generated=0 /dev/other:delivered=0 /dev/other:dropped=0",
      "close /dev/s",
      "bad-close",
      "exit",
      "counters inits=1 exits=1 enumerations=1 freedEnumerations=1 opens=1 closes=1 badCloses=1 "
      "openHandles=0 reads=2 badCalls=0 /dev/s:generated=1 /dev/s:delivered=1 /dev/s:dropped=0 "
      "/dev/other:generated=0 /dev/other:delivered=0 /dev/other:dropped=0",
  };
  EXPECT_EQ(lines(readFile(log)), expected);
}

TEST(SimControl, LinesWrittenToTheFifoRunAsSteps) {
  fsim::reset();
  TempDir dir;
  const auto log = dir.file("events");
  ASSERT_EQ(fsim::openEventLog(log.string()), std::nullopt);
  const auto fifo = dir.file("control");
  // Starts reading the FIFO; every line written to it runs as one step.
  ASSERT_EQ(fsim::startControl(fifo.string()), std::nullopt);

  // Two writers in turn: the reader goes on after the first one closes.
  for (const char* text : {"add /dev/f\nreport /dev/f 01", "02\nbogus\n", "timeout /dev/f 2\n"}) {
    // Opening a FIFO for writing blocks until a reader has it open, so this also waits for the
    // control reader.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string bytes(text);
    // The first writer leaves "report /dev/f 01" without a newline and the second begins with
    // "02", so a step ends at a newline, not when a writer closes. The log shows the joined
    // "0102".
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  // Waits until the last step is in the log, since the steps run in the reader's own time.
  ASSERT_TRUE(waitForText(log, "step timeout /dev/f 2\n", milliseconds(3000)));
  EXPECT_EQ(lines(readFile(log)),
            (std::vector<std::string>{"step add /dev/f", "step report /dev/f 0102",
                                      "step-error bogus: unknown step \"bogus\"",
                                      "step timeout /dev/f 2"}));
  // 3 is the one report plus the two reads queued by "timeout /dev/f 2".
  EXPECT_EQ(fsim::queuedReads(fsim::findDevice("/dev/f")), 3);
}

}  // namespace
