// Every end of a window run goes through the shutdown sequence, at whatever moment it
// comes: interrupt and terminate requests during start-up and during shutdown, and a
// display that goes away while the window is being built. A display that is gone before
// Qt has a window makes the window a failed build (console mode behind the message box);
// one that goes later ends the run. Either way: status 0 (1 when Qt crashed while building
// the window, and the log names the signal), "Приложение закрыто" last, the sensor closed
// and its library shut down once.
//
// Each end is brought at a stage the run is seen to have reached: its log set up (the
// window not begun), the display probe or Qt's connection held by a compositor stand-in
// that does not answer, the window built (the reading loop's first call to the sensor
// library). A sweep of fixed moments after the start adds the moments inside Qt's own
// build on X, where the test cannot hold the run.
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
    if (!started) SKIP_WITHOUT_COMPONENT() << started.error().text();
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

  bool stopXServer(int signal = SIGTERM) { return xserver_->stop(signal); }

  // The reading loop has made its first call to the sensor library: the window is built.
  bool windowBuilt() const { return countOf(sim.eventLines(), "init") > 0; }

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
// the shutdown sequence. Fixed moments after the start land inside Qt's build on X, which
// no stage the test can see or hold marks.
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

// Status 0 (or 1 after a named fault of the builder), the closing line last and once, in
// the log file as on standard output, and the sensor's handles all closed, its library
// shut down once. A run that fell back to console mode is ended by a reset announcement
// once its reading loop runs.
// `fellBack`, when given, says which it was.
void expectEndedEitherWay(Process& p, const SimFiles& sim, const fs::path& logDir,
                          bool* fellBack = nullptr) {
  ASSERT_TRUE(waitUntil(
      [&] { return !p.running() || p.out().find(kFallbackLine) != std::string::npos; }, kWait))
      << p.out() << p.err();
  const bool consoleMode = p.out().find(kFallbackLine) != std::string::npos;
  if (fellBack != nullptr) *fellBack = consoleMode;
  if (consoleMode) {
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
  const std::vector<std::string> msgs = messages(p.out());
  // Qt may also crash on a reply that the display took with it: a fault on the window's
  // builder, named before the closing line, and status 1.
  const bool builderFault = !consoleMode && msgs.size() >= 2 &&
                            msgs[msgs.size() - 2].starts_with("Ошибка создания UI: сигнал SIG");
  if (builderFault) ::testing::Test::RecordProperty("outcome", "fault: " + msgs[msgs.size() - 2]);
  ASSERT_EQ(status.code, builderFault ? 1 : 0) << describe(status) << "\n" << p.out() << p.err();
  expectClosingLineLast(msgs);
  const std::vector<fs::path> logs = filesIn(logDir);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(readFile(logs.front()), p.out());
  sim.expectHandlesClosed();
}

enum class Stage { LogSetUp, WindowBuilt };
enum class Act { Sigterm, XServerEnded, XServerKilled };

struct StageCase {
  const char* name;
  Stage stage;
  Act act;
};

void PrintTo(const StageCase& c, std::ostream* out) {
  *out << c.name;
}

class EndAtAStage : public WindowRunEnd, public ::testing::WithParamInterface<StageCase> {};

// A request at either stage, or a display that goes once the window is built (Qt ends the
// process), ends the run through the shutdown sequence in window mode. A display that
// goes before the window is begun fails the build or ends the run, as the probe finds it.
TEST_P(EndAtAStage, EndsTheRunThroughTheShutdownSequence) {
  const StageCase& c = GetParam();
  sim.sensorReportingEvery(100);
  Process p = startMonitor();
  const auto reached = [&] { return c.stage == Stage::LogSetUp ? logSetUp() : windowBuilt(); };
  ASSERT_TRUE(waitUntil([&] { return reached() || !p.running(); }, kWait)) << p.out() << p.err();
  ASSERT_TRUE(p.running()) << describe(p.wait(kWait)) << p.out() << p.err();
  // The reading loop also runs after a failed build; its line is in the file by then.
  if (c.stage == Stage::WindowBuilt) {
    ASSERT_EQ(readFile(filesIn(logDir()).at(0)).find(kFallbackLine), std::string::npos)
        << "the window was not built:\n"
        << p.out() << p.err();
  }
  switch (c.act) {
    case Act::Sigterm:
      ASSERT_TRUE(p.sendSignal(SIGTERM));
      break;
    case Act::XServerEnded:
      ASSERT_TRUE(stopXServer(SIGTERM));
      break;
    case Act::XServerKilled:
      ASSERT_TRUE(stopXServer(SIGKILL));
      break;
  }
  if (c.act == Act::Sigterm || c.stage == Stage::WindowBuilt) {
    expectWindowRunShutDown(p, sim, logDir());
  } else {
    expectEndedEitherWay(p, sim, logDir());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, EndAtAStage,
    ::testing::Values(
        StageCase{"RequestAtLogSetUp", Stage::LogSetUp, Act::Sigterm},
        StageCase{"XServerEndedAtLogSetUp", Stage::LogSetUp, Act::XServerEnded},
        StageCase{"XServerKilledAtLogSetUp", Stage::LogSetUp, Act::XServerKilled},
        StageCase{"RequestOnceTheWindowIsBuilt", Stage::WindowBuilt, Act::Sigterm},
        StageCase{"XServerEndedOnceTheWindowIsBuilt", Stage::WindowBuilt, Act::XServerEnded},
        StageCase{"XServerKilledOnceTheWindowIsBuilt", Stage::WindowBuilt, Act::XServerKilled}),
    [](const ::testing::TestParamInfo<StageCase>& test) { return std::string(test.param.name); });

class XServerGoneDuringStartUp : public WindowRunEnd,
                                 public ::testing::WithParamInterface<milliseconds> {};

// Before the probe (a failed build), between the probe and Qt's connection (Qt falls back
// to a stand-in platform: a failed build), or after Qt connected (Qt ends the process:
// the shutdown sequence). Fixed moments after the start, as for requests above: on X
// only they reach the moments inside Qt's build.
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

// A window run on a Wayland socket served by a compositor stand-in, with no X display.
class OnFakeCompositor : public ::testing::Test {
 protected:
  using Reply = support::FakeCompositor::Reply;

  void SetUp() override {
    useZone();
    fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
    sim.sensorReportingEvery(100);
  }

  Process startMonitor() {
    ProcessOptions options = windowRun(sim, logDir());
    options.env.emplace_back("XDG_RUNTIME_DIR", runtime.path().string());
    options.env.emplace_back("WAYLAND_DISPLAY", std::string(kSocket));
    options.env.emplace_back("PATH", emptyBin.path().string());
    return start(options);
  }

  std::string socketPath() const { return runtime.file(kSocket).string(); }
  fs::path logDir() const { return dir.file("logs"); }

  // The run found no Qt platform plugin for Wayland: it never tried the socket.
  static bool pluginMissing(const Process& p) {
    return p.out().find("модуль платформы \"wayland\" не установлен") != std::string::npos;
  }
  static constexpr std::string_view kNoPlugin =
      "no Qt Wayland platform plugin (package qt6-wayland)";

  static constexpr std::string_view kSocket = "wayland-stand-in";
  TempDir dir;
  TempDir runtime;
  TempDir emptyBin;
  SimFiles sim{dir};
};

TEST_F(OnFakeCompositor, ASocketThatClosesEachConnectionFailsTheWindowBuild) {
  support::FakeCompositor compositor(socketPath(), Reply::Close, Reply::Close);
  ASSERT_TRUE(compositor.ok());
  Process p = startMonitor();
  bool fellBack = false;
  ASSERT_NO_FATAL_FAILURE(expectEndedEitherWay(p, sim, logDir(), &fellBack));
  if (pluginMissing(p)) SKIP_WITHOUT_COMPONENT() << kNoPlugin;
  EXPECT_TRUE(fellBack);
  EXPECT_NE(p.out().find("Wayland-сервер"), std::string::npos) << p.out();
  EXPECT_GE(compositor.connections.load(), 1);
}

enum class Outcome { Shutdown, ConsoleMode, EitherWay };

struct HeldCase {
  const char* name;
  // The probe's connection is the first, Qt's the second: the one held is the last
  // whose request has come in.
  int heldRequest;
  bool compositorGoes;  // else a terminate request comes
  Outcome outcome;
};

void PrintTo(const HeldCase& c, std::ostream* out) {
  *out << c.name;
}

class HeldByTheCompositor : public OnFakeCompositor,
                            public ::testing::WithParamInterface<HeldCase> {};

// A request while the probe or Qt waits for an answer that does not come ends the run at
// once through the shutdown sequence, in window mode. A compositor that goes away
// meanwhile fails the build when the probe waited (console mode), and either fails it or
// ends the run when Qt did.
TEST_P(HeldByTheCompositor, EndsTheRunThroughTheShutdownSequence) {
  const HeldCase& c = GetParam();
  support::FakeCompositor compositor(
      socketPath(), c.heldRequest == 1 ? Reply::Withhold : Reply::Echo, Reply::Withhold);
  ASSERT_TRUE(compositor.ok());
  Process p = startMonitor();
  ASSERT_TRUE(waitUntil(
      [&] {
        return compositor.requests.load() >= c.heldRequest || !p.running() ||
               p.out().find(kFallbackLine) != std::string::npos;
      },
      kWait))
      << p.out() << p.err();
  if (pluginMissing(p)) SKIP_WITHOUT_COMPONENT() << kNoPlugin;
  ASSERT_GE(compositor.requests.load(), c.heldRequest) << p.out() << p.err();
  ASSERT_TRUE(p.running()) << describe(p.wait(kWait)) << p.out() << p.err();
  if (c.compositorGoes) {
    compositor.goAway();
  } else {
    ASSERT_TRUE(p.sendSignal(SIGTERM));
  }
  bool fellBack = false;
  switch (c.outcome) {
    case Outcome::Shutdown:
      expectWindowRunShutDown(p, sim, logDir());
      break;
    case Outcome::ConsoleMode:
      ASSERT_NO_FATAL_FAILURE(expectEndedEitherWay(p, sim, logDir(), &fellBack));
      // Unless the probe had given up waiting (5 s) and left the socket to Qt by then.
      if (compositor.connections.load() == 1) {
        EXPECT_TRUE(fellBack) << p.out();
        EXPECT_NE(p.out().find("Wayland-сервер"), std::string::npos) << p.out();
      }
      break;
    case Outcome::EitherWay:
      expectEndedEitherWay(p, sim, logDir());
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, HeldByTheCompositor,
    ::testing::Values(HeldCase{"RequestWhileTheProbeWaits", 1, false, Outcome::Shutdown},
                      HeldCase{"RequestWhileQtConnects", 2, false, Outcome::Shutdown},
                      HeldCase{"CompositorGoneWhileTheProbeWaits", 1, true, Outcome::ConsoleMode},
                      HeldCase{"CompositorGoneWhileQtConnects", 2, true, Outcome::EitherWay}),
    [](const ::testing::TestParamInfo<HeldCase>& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace ferolt::e2e
