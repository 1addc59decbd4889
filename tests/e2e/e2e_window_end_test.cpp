// Every end of a window run goes through the shutdown sequence, at whatever moment it
// comes: interrupt and terminate requests during start-up and during shutdown, and a
// display that goes away while the window is being built. A display that is gone before
// Qt has a window makes the window a failed build (console mode behind the message box);
// one that goes later ends the run. Either way: status 0, "Приложение закрыто" last, the
// sensor closed and its library shut down once.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <thread>

#include "e2e/e2e_support.h"
#include "support/fake_compositor.h"

namespace ferolt::e2e {
namespace {

using support::describe;
using support::ExitStatus;
using support::waitUntil;

constexpr std::string_view kFallbackLine = ", переключение в CLI режим";
constexpr std::string_view kReadingLoopLine = "Запуск цикла чтения данных с устройства";

class WindowRunEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    useZone();
    auto started = XServer::start();
    if (!started) GTEST_SKIP() << started.error().text();
    xserver_.emplace(std::move(started).value());
  }

  // A window run on the test's X server; no message box program can be found.
  Process startMonitor() {
    ProcessOptions options = windowRun(sim, logDir());
    xserver_->addTo(options);
    options.env.emplace_back("PATH", emptyBin.path().string());
    return start(options);
  }

  fs::path logDir() const { return dir.file("logs"); }

  // Log set-up is over once the first line is in the log file.
  bool logSetUp() const {
    const std::vector<fs::path> logs = filesIn(logDir());
    return !logs.empty() && !readFile(logs.front()).empty();
  }

  // Sends `signal` at `delay` after the start, but not before log set-up: only from
  // then on is a request the run's to handle.
  void signalAt(Process& p, int signal, milliseconds delay) {
    ASSERT_TRUE(waitUntil([&] { return logSetUp() || !p.running(); }, kWait)) << p.err();
    std::this_thread::sleep_until(p.startedAt() + delay);
    ASSERT_TRUE(p.sendSignal(signal)) << describe(p.wait(kWait)) << p.err();
  }

  bool stopXServer() { return xserver_->stop(); }

  TempDir dir;
  TempDir emptyBin;
  SimFiles sim{dir};

 private:
  std::optional<XServer> xserver_;
};

struct RequestPair {
  const char* name;
  int first;
  int second;
};

void PrintTo(const RequestPair& pair, std::ostream* out) {
  *out << pair.name;
}

class RepeatedRequests : public WindowRunEnd, public ::testing::WithParamInterface<RequestPair> {};

// A silent sensor keeps shutdown in the reading loop's one-second read for a while: the
// second request comes while shutdown waits for it.
TEST_P(RepeatedRequests, ASecondRequestDuringShutdownChangesNothing) {
  sim.setScenario("0 add " + std::string(kSensor) + "\n");
  Process p = startMonitor();
  ASSERT_TRUE(waitUntil([&] { return p.out().find(kReadingLoopLine) != std::string::npos; }, kWait))
      << p.out() << p.err();
  ASSERT_TRUE(p.sendSignal(GetParam().first));
  std::this_thread::sleep_for(milliseconds(100));
  // It may have ended already on a fast machine; a request then has no process to reach.
  (void)p.sendSignal(GetParam().second);
  expectWindowRunShutDown(p, sim, logDir());
}

INSTANTIATE_TEST_SUITE_P(Pairs, RepeatedRequests,
                         ::testing::Values(RequestPair{"TwoSigterms", SIGTERM, SIGTERM},
                                           RequestPair{"TwoSigints", SIGINT, SIGINT},
                                           RequestPair{"SigtermThenSighup", SIGTERM, SIGHUP}),
                         [](const ::testing::TestParamInfo<RequestPair>& test) {
                           return std::string(test.param.name);
                         });

class RequestDuringStartUp : public WindowRunEnd,
                             public ::testing::WithParamInterface<milliseconds> {};

// While the window is being built, or before its loop runs: the run ends at once, through
// the shutdown sequence.
TEST_P(RequestDuringStartUp, EndsTheRunThroughTheShutdownSequence) {
  sim.sensorReportingEvery(100);
  Process p = startMonitor();
  ASSERT_NO_FATAL_FAILURE(signalAt(p, SIGTERM, GetParam()));
  expectWindowRunShutDown(p, sim, logDir());
}

INSTANTIATE_TEST_SUITE_P(Moments, RequestDuringStartUp,
                         ::testing::Values(milliseconds(50), milliseconds(150), milliseconds(300)),
                         [](const ::testing::TestParamInfo<milliseconds>& test) {
                           return "At" + std::to_string(test.param.count()) + "ms";
                         });

// Status 0, the closing line last and once, in the log file as on standard output, and
// the sensor's handles all closed, its library shut down once. A run that fell back to
// console mode is ended by a reset announcement once its reading loop runs.
void expectEndedEitherWay(Process& p, const SimFiles& sim, const fs::path& logDir) {
  ASSERT_TRUE(waitUntil(
      [&] { return !p.running() || p.out().find(kFallbackLine) != std::string::npos; }, kWait))
      << p.out() << p.err();
  const bool fellBack = p.out().find(kFallbackLine) != std::string::npos;
  if (fellBack) {
    const std::vector<std::string> msgs = messages(p.out());
    const auto failure = std::find_if(msgs.begin(), msgs.end(), [](const std::string& m) {
      return m.starts_with("Ошибка создания UI: не удалось инициализировать GUI: ");
    });
    ASSERT_NE(failure, msgs.end()) << p.out();
    ::testing::Test::RecordProperty("outcome", "console mode: " + *failure);
    ASSERT_TRUE(
        waitUntil([&] { return p.out().find(kReadingLoopLine) != std::string::npos; }, kWait))
        << p.out() << p.err();
    ASSERT_TRUE(sim.announceReset());
  } else {
    ::testing::Test::RecordProperty("outcome", "shutdown: " + p.err());
  }
  const ExitStatus status = p.wait(kWait);
  ASSERT_EQ(status.code, 0) << describe(status) << "\n" << p.err();
  const std::vector<std::string> msgs = messages(p.out());
  expectClosingLineLast(msgs);
  const std::vector<fs::path> logs = filesIn(logDir);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(readFile(logs.front()), p.out());
  sim.expectHandlesClosed();
}

class XServerGoneDuringStartUp : public WindowRunEnd,
                                 public ::testing::WithParamInterface<milliseconds> {};

// Before the probe (a failed build), between the probe and Qt's connection (Qt falls back
// to a stand-in platform: a failed build), or after Qt connected (Qt ends the process:
// the shutdown sequence).
TEST_P(XServerGoneDuringStartUp, EndsThroughTheShutdownSequenceWithOrWithoutConsoleMode) {
  sim.sensorReportingEvery(100);
  Process p = startMonitor();
  std::this_thread::sleep_until(p.startedAt() + GetParam());
  ASSERT_TRUE(stopXServer());
  expectEndedEitherWay(p, sim, logDir());
}

INSTANTIATE_TEST_SUITE_P(Moments, XServerGoneDuringStartUp,
                         ::testing::Values(milliseconds(30), milliseconds(100), milliseconds(200),
                                           milliseconds(300), milliseconds(500)),
                         [](const ::testing::TestParamInfo<milliseconds>& test) {
                           return "At" + std::to_string(test.param.count()) + "ms";
                         });

TEST(WaylandGoneDuringStartUp, ASocketThatClosesEachConnectionFailsTheWindowBuild) {
  useZone();
  TempDir dir;
  TempDir runtime;
  TempDir emptyBin;
  fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
  support::FakeCompositor compositor(runtime.file("wayland-closing").string(), false);
  ASSERT_TRUE(compositor.ok());
  SimFiles sim(dir);
  sim.sensorReportingEvery(100);
  ProcessOptions options = windowRun(sim, dir.file("logs"));
  options.env.emplace_back("XDG_RUNTIME_DIR", runtime.path().string());
  options.env.emplace_back("WAYLAND_DISPLAY", "wayland-closing");
  options.env.emplace_back("PATH", emptyBin.path().string());
  Process p = start(options);
  ASSERT_NO_FATAL_FAILURE(expectEndedEitherWay(p, sim, dir.file("logs")));
  EXPECT_NE(p.out().find("Wayland-сервер"), std::string::npos) << p.out();
  EXPECT_GE(compositor.connections.load(), 1);
}

}  // namespace
}  // namespace ferolt::e2e
