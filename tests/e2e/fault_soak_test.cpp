// Hundreds of disconnects in one run of the real monitor: unplugging and replugging, read
// errors, silences and (with a window) reset announcements, in turn. The monitor must come
// back after each one and, at the end, have closed every handle it opened exactly once,
// run no more threads than after warming up, and hold no more than 1 MiB more memory.
//
// Each reconnection waits the monitor's 500 ms settling pause, so these runs are long:
// about 5 minutes for the console run and 1 minute for the window run. Sanitizer builds
// run 100 and 40 cycles (about 1 minute and 25 s): there they look for memory errors and
// races on every path, and resident size means nothing.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "fault_support.h"

namespace ferolt::support {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSensor = "/dev/hidraw0";

enum class Fault { UnplugWhileReading, UnplugWhileSettingUp, ReadError, Silence, Reset };

struct FaultKind {
  Fault fault;
  bool whileSettingUp;                // injected right after the open, in the 500 ms settling pause
  const char* steps;                  // control lines; {0} stands for the sensor's path
  std::vector<const char*> logLines;  // what the monitor logs for it, once each
};

const FaultKind kFaults[] = {
    // The read that waits wakes up failing; the search may run before the replug and
    // then tries again a second later.
    {Fault::UnplugWhileReading,
     false,
     "unplug {0}\nreplug {0}\n",
     {"Ошибка чтения: device disconnected"}},
    // Gone and back before the interval is set: the dead handle fails the feature
    // report, then the read.
    {Fault::UnplugWhileSettingUp,
     true,
     "unplug {0}\nreplug {0}\n",
     {"ошибка при чтении feature report: device disconnected",
      "Ошибка чтения: device disconnected"}},
    {Fault::ReadError, false, "read-error {0}\n", {"Ошибка чтения: read failed"}},
    // Ten empty reads in a row, queued together so that no report comes between them.
    {Fault::Silence, false, "timeout {0} 10\n", {"Устройство не отвечает – превышен таймаут"}},
    {Fault::Reset,
     false,
     "report {0} 04 f0\n",
     {"Устройство переходит в режим сброса/DFU. Закрытие устройства."}},
};

const FaultKind& kindOf(Fault fault) {
  return *std::find_if(std::begin(kFaults), std::end(kFaults),
                       [&](const FaultKind& k) { return k.fault == fault; });
}

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

struct SoakPlan {
  bool window = false;
  std::string display;  // window only
  int cycles = 0;
  std::vector<Fault> rotation;
  int warmUpCycles = 20;
};

// Runs the plan against one monitor process and checks everything at the end.
void soak(const SoakPlan& plan) {
  TempDir dir;
  const auto scenario = dir.file("scenario");
  ASSERT_TRUE(
      writeFile(scenario, fmt::format("0 add {0}\n0 periodic {0} 100 01 29 09 10 17\n", kSensor)));
  const auto runtimeDir = dir.file("runtime");
  ASSERT_EQ(::mkdir(runtimeDir.c_str(), 0700), 0);

  ProcessOptions options;
  options.args = {"-period", "1", "-path", dir.file("logs").string()};
  if (!plan.window) options.args.insert(options.args.begin(), "-cli");
  options.env = {{"FEROLT_SIM_SCENARIO", scenario.string()},
                 {"FEROLT_SIM_CONTROL", dir.file("control").string()},
                 {"FEROLT_SIM_LOG", dir.file("events").string()},
                 {"XDG_RUNTIME_DIR", runtimeDir.string()}};
  options.unsetEnv = {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"};
  if (plan.window) options.env.emplace_back("DISPLAY", plan.display);
  Process monitor = startProcess(options);
  SimControl control(dir.file("control"));
  SimEvents events(dir.file("events"));

  // Connection n (counted from 1) is open, and set up once its interval has been set and
  // read back (or tried to).
  auto waitForOpen = [&](int n) { return events.waitForCount("open", n, 15s); };
  auto waitForSetUp = [&](int n) {
    return waitUntil(
        [&] {
          return events.count("open") >= n &&
                 events.count("feature-get") + events.count("feature-get-failed") >= 2 * n;
        },
        15s);
  };

  std::map<Fault, int> injected;
  long threadsAfterWarmUp = 0;
  long rssAfterWarmUp = 0;
  auto slowest = std::chrono::steady_clock::duration::zero();
  const auto started = std::chrono::steady_clock::now();
  auto lastBack = started;
  // Cycle n strikes connection n; the monitor comes back with connection n + 1.
  for (int cycle = 1; cycle <= plan.cycles; ++cycle) {
    const FaultKind& kind =
        kindOf(plan.rotation[static_cast<std::size_t>(cycle) % plan.rotation.size()]);
    ASSERT_TRUE(kind.whileSettingUp ? waitForOpen(cycle) : waitForSetUp(cycle))
        << "connection " << cycle << " did not come\n"
        << monitor.out().substr(monitor.out().size() > 2000 ? monitor.out().size() - 2000 : 0)
        << monitor.err();
    const auto now = std::chrono::steady_clock::now();
    if (cycle > 1) slowest = std::max(slowest, now - lastBack);
    lastBack = now;
    if (cycle == plan.warmUpCycles + 1) {
      threadsAfterWarmUp = procStatus(monitor.pid(), "Threads").value_or(-1);
      rssAfterWarmUp = procStatus(monitor.pid(), "VmRSS").value_or(-1);
    }
    ASSERT_TRUE(control.send(fmt::format(fmt::runtime(kind.steps), kSensor)));
    ++injected[kind.fault];
  }
  ASSERT_TRUE(waitForSetUp(plan.cycles + 1)) << monitor.out() << monitor.err();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const long threadsAtEnd = procStatus(monitor.pid(), "Threads").value_or(-1);
  const long rssAtEnd = procStatus(monitor.pid(), "VmRSS").value_or(-1);

  // The end: a reset stops a console run, a terminate request a window run.
  if (plan.window) {
    ASSERT_TRUE(monitor.sendSignal(SIGTERM));
  } else {
    ASSERT_TRUE(control.send(fmt::format("stop-periodic {0}\nreport {0} 04 f0\n", kSensor)));
  }
  const ExitStatus status = monitor.wait(20s);
  const std::string out = monitor.out();
  const std::string err = monitor.err();
  EXPECT_EQ(status.code, 0) << describe(status) << "\n" << err;

  // A search that ran before the replug retried a second later.
  fmt::print(
      "{} run: {} cycles in {:.1f} s (slowest {} ms, {} searches retried); threads {} -> {}, "
      "VmRSS {} kB -> {} kB ({:+} kB)\n",
      plan.window ? "window" : "console", plan.cycles,
      std::chrono::duration<double>(elapsed).count(),
      std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count(),
      countOf(out, "устройства не найдены"), threadsAfterWarmUp, threadsAtEnd, rssAfterWarmUp,
      rssAtEnd, rssAtEnd - rssAfterWarmUp);

  // Every handle opened was closed exactly once, each before the next open.
  ASSERT_EQ(events.countersLines(), 1) << "no counters line at the library's shutdown";
  const long connections = plan.cycles + 1;
  EXPECT_EQ(events.counter("opens"), connections);
  EXPECT_EQ(events.counter("closes"), connections);
  EXPECT_EQ(events.counter("openHandles"), 0);
  EXPECT_EQ(events.counter("badCloses"), 0);
  EXPECT_EQ(events.counter("badCalls"), 0);
  EXPECT_EQ(events.counter("exits"), 1);
  EXPECT_EQ(events.counter("enumerations"), events.counter("freedEnumerations"));
  std::string openClose;
  for (const std::string& word : events.sequence()) {
    if (word == "open") openClose += 'o';
    if (word == "close") openClose += 'c';
  }
  std::string alternating;
  for (long i = 0; i < connections; ++i) alternating += "oc";
  EXPECT_EQ(openClose, alternating);
  EXPECT_EQ(events.count("step-error"), 0);

  // Each fault was seen once and recovered from.
  std::map<std::string, std::size_t> expectedLines;
  for (const auto& [fault, n] : injected) {
    for (const char* line : kindOf(fault).logLines) expectedLines[line] += n;
  }
  for (const auto& [line, n] : expectedLines) EXPECT_EQ(countOf(out, line), n) << line;
  EXPECT_EQ(events.count("feature-get-failed"), 2 * injected[Fault::UnplugWhileSettingUp])
      << "an unplug meant for the settling pause came too late";
  EXPECT_EQ(countOf(out, "Устройство успешно открыто"), static_cast<std::size_t>(connections));
  EXPECT_TRUE(out.ends_with("Приложение закрыто\n")) << out.substr(out.size() - 300);
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;

  EXPECT_GT(threadsAfterWarmUp, 0);
  EXPECT_EQ(threadsAtEnd, threadsAfterWarmUp) << "threads were left behind";
  EXPECT_GT(rssAfterWarmUp, 0);
  if (!kSanitizedBuild) {
    EXPECT_LE(rssAtEnd - rssAfterWarmUp, 1024) << "resident memory grew by more than 1 MiB";
  }
}

TEST(FaultSoak, SoakConsoleRunComesBackFromFiveHundredDisconnectsWithoutLeaks) {
  soak({.window = false,
        .display = {},
        .cycles = kSanitizedBuild ? 100 : 500,
        .rotation = {Fault::UnplugWhileReading, Fault::ReadError, Fault::UnplugWhileSettingUp,
                     Fault::Silence},
        .warmUpCycles = 20});
}

TEST(FaultSoak, SoakWindowRunComesBackFromResetsAndDisconnectsWithoutLeaks) {
  Result<e2e::XServer> x = e2e::XServer::start();
  if (!x) SKIP_WITHOUT_COMPONENT() << "no X server for the window: " << x.error().text();
  soak({.window = true,
        .display = x.value().display(),
        .cycles = kSanitizedBuild ? 40 : 100,
        .rotation = {Fault::UnplugWhileReading, Fault::Reset, Fault::ReadError,
                     Fault::UnplugWhileSettingUp, Fault::Silence},
        .warmUpCycles = 20});
}

}  // namespace
}  // namespace ferolt::support
