// Bootloader mode of the real binary: one command attempt, its lines on standard error
// whatever the other options say, no log file and no shutdown of the HID library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"

namespace ferolt::e2e {
namespace {

using support::describe;
using support::ExitStatus;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

// The write event the simulator records for the command: the device path and the same seven bytes
// the unit test checks, in hex.
const std::string kCommandWritten = "write /dev/hidraw0 04f10000000000";

TEST(BootloaderMode, SendsTheCommandOnceAndEnds) {
  useZone();
  struct Case {
    const char* name;
    const char* scenario;
    std::vector<std::string> extraArgs;
    int status;
    std::vector<std::string> stderrMessages;
    bool written;
  };
  // The three lines a sent command prints, in this order.
  const std::vector<std::string> sent = {"Найдено устройство по пути: /dev/hidraw0",
                                         "Открываем устройство...",
                                         "Команда перехода в загрузчик отправлена"};
  const std::vector<Case> cases = {
      {"plain", "0 add /dev/hidraw0\n", {}, 0, sent, true},
      // The other options have no effect: no log, no period test, nothing on stdout.
      {"with the log options",
       "0 add /dev/hidraw0\n",
       {"-silent", "-period", "0", "-cli", "-path", "never/made"},
       0,
       sent,
       true},
      {"no sensor listed",
       "0 add /dev/other 1234 5678\n",
       {},
       1,
       {"Ошибка: устройства не найдены"},
       false},
      {"the write fails",
       "0 add /dev/hidraw0\n0 fail-write /dev/hidraw0 pipe broken\n",
       {},
       1,
       {"Найдено устройство по пути: /dev/hidraw0", "Открываем устройство...",
        "Ошибка: ошибка отправки команды: pipe broken"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The run works in its own empty directory, so any file it made there, a log among them, would
    // show up in filesIn(work).
    TempDir work;
    SimFiles sim(dir);
    sim.setScenario(c.scenario);
    std::vector<std::string> args = {"-bootloader"};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    ProcessOptions options = monitor(sim, args);
    options.workingDir = work.path();
    // Taken before the start so every line prefix must fall between from and the time after the
    // exit.
    const std::time_t from = nowSeconds();
    Process p = start(options);
    const ExitStatus status = p.wait(kWait);
    EXPECT_EQ(status.code, c.status) << describe(status);

    // Nothing reaches standard output, even with -cli given.
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(messages(p.err()), c.stderrMessages) << p.err();
    expectLocalPrefixes(p.err(), from, nowSeconds());
    EXPECT_THAT(filesIn(work.path()), IsEmpty());
    const std::vector<std::string> events = sim.eventLines();
    std::vector<std::string> writes;
    for (const std::string& e : events) {
      if (e.starts_with("write")) writes.push_back(e);
    }
    // Only checked when the command was sent; the failing cases expect no write line here.
    if (c.written) {
      EXPECT_EQ(writes, std::vector<std::string>{kCommandWritten});
    }
    // Not one "feature-" event: this mode sends the sensor no feature report.
    EXPECT_THAT(events, Not(Contains(::testing::StartsWith("feature-"))));
    sim.expectHandlesClosed(/*libraryShutDown=*/false);
  }
}

}  // namespace
}  // namespace ferolt::e2e
