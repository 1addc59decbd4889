// Window mode of the real binary under a private Wayland compositor (weston, headless,
// software renderer, in a runtime directory of its own): the window opens in a
// Wayland-only session and when Wayland is asked for, and the run ends through the
// shutdown sequence on SIGTERM and when the compositor goes away, while the window is
// being shown or once it is drawn. The compositor logs its clients' requests, which show
// the window's stages: its title, then its content.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>

#include "e2e/e2e_support.h"

namespace ferolt::e2e {
namespace {

using support::waitUntil;

constexpr std::string_view kSocket = "ferolt-wayland";

class WaylandWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    useZone();
    fs::permissions(runtime_.path(), fs::perms::owner_all, fs::perm_options::replace);
    ProcessOptions server;
    server.program = "weston";
    server.args = {"--backend=headless-backend.so",
                   "--use-pixman",
                   "--shell=kiosk-shell.so",
                   "--no-config",
                   "--idle-time=0",
                   "--socket=" + std::string(kSocket),
                   "--debug",
                   "--logger-scopes=log,proto",
                   "--log=" + compositorLog().string()};
    server.env.emplace_back("XDG_RUNTIME_DIR", runtime_.path().string());
    server.unsetEnv = {"WAYLAND_DISPLAY", "WAYLAND_SOCKET", "DISPLAY"};
    server.preloadSim = false;
    auto started = Process::start(server);
    if (!started.ok())
      SKIP_WITHOUT_COMPONENT() << "no weston (package weston): " << started.error().text();
    weston_.emplace(std::move(started).value());
    const fs::path socket = runtime_.file(kSocket);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(socket) || !weston_->running(); }, kWait));
    if (!weston_->running()) {
      SKIP_WITHOUT_COMPONENT() << "weston did not start:\n"
                               << weston_->err() << readFile(compositorLog());
    }
  }

  void TearDown() override {
    if (weston_ && weston_->sendSignal(SIGTERM)) weston_->wait(kWait);
  }

  Process startMonitor(bool platformAskedFor) {
    ProcessOptions options = windowRun(sim, dir.file("logs"));
    options.env.emplace_back("XDG_RUNTIME_DIR", runtime_.path().string());
    options.env.emplace_back("WAYLAND_DISPLAY", std::string(kSocket));
    if (platformAskedFor) options.env.emplace_back("QT_QPA_PLATFORM", "wayland");
    return start(options);
  }

  // The window is up with a reading to show: titled, drawn, and two records logged.
  void waitForWindowWithReadings(Process& p) {
    ASSERT_TRUE(waitUntil([&] { return windowDrawn() || !p.running(); }, kWait))
        << p.out() << p.err();
    ASSERT_TRUE(p.running()) << p.out() << p.err();
    ASSERT_TRUE(waitUntil([&] { return occurrences(p.out(), kReadingLine) >= 2; }, kWait))
        << p.out() << p.err();
  }

  // The window has its title: Qt has its connection and is showing the window.
  void waitForWindowTitle(Process& p) {
    ASSERT_TRUE(waitUntil([&] { return titleAt() != std::string::npos || !p.running(); }, kWait))
        << p.out() << p.err();
    ASSERT_TRUE(p.running()) << p.out() << p.err();
  }

  void stopCompositor() {
    ASSERT_TRUE(weston_->sendSignal(SIGKILL));
    weston_->wait(kWait);
  }

  void expectShutDown(Process& p) { expectWindowRunShutDown(p, sim, dir.file("logs")); }

  TempDir dir;
  SimFiles sim{dir};

 private:
  fs::path compositorLog() const { return runtime_.file("weston.log"); }

  // Where the window's title is in the compositor's log, or npos.
  std::size_t titleAt() const {
    return readFile(compositorLog()).find("set_title(\"Монитор FEROLT-1\")");
  }

  bool windowDrawn() const {
    const std::size_t titled = titleAt();
    return titled != std::string::npos &&
           readFile(compositorLog()).find(".attach(wl_buffer@", titled) != std::string::npos;
  }

  TempDir runtime_;
  std::optional<Process> weston_;
};

// A Wayland-only session (WAYLAND_DISPLAY set, DISPLAY unset), or QT_QPA_PLATFORM=wayland.
class WaylandWindowOpens : public WaylandWindow, public ::testing::WithParamInterface<bool> {};

TEST_P(WaylandWindowOpens, AndTheRunEndsThroughTheShutdownSequenceOnSigterm) {
  sim.sensorReportingEvery(100);
  Process p = startMonitor(GetParam());
  ASSERT_NO_FATAL_FAILURE(waitForWindowWithReadings(p));
  ASSERT_TRUE(p.sendSignal(SIGTERM));
  expectShutDown(p);
}

INSTANTIATE_TEST_SUITE_P(Sessions, WaylandWindowOpens, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& test) {
                           return test.param ? "PlatformAskedFor" : "WaylandOnlySession";
                         });

// Once Qt has its connection, a compositor that goes away ends the run (Qt ends the
// process), while the window is being shown as after it has been drawn.
class CompositorGoingAway : public WaylandWindow, public ::testing::WithParamInterface<bool> {};

TEST_P(CompositorGoingAway, EndsTheRunThroughTheShutdownSequence) {
  const bool drawn = GetParam();
  sim.sensorReportingEvery(100);
  Process p = startMonitor(false);
  if (drawn) {
    ASSERT_NO_FATAL_FAILURE(waitForWindowWithReadings(p));
  } else {
    ASSERT_NO_FATAL_FAILURE(waitForWindowTitle(p));
  }
  stopCompositor();
  expectShutDown(p);
}

INSTANTIATE_TEST_SUITE_P(Stages, CompositorGoingAway, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& test) {
                           return test.param ? "OnceTheWindowIsDrawn" : "AtTheWindowsTitle";
                         });

}  // namespace
}  // namespace ferolt::e2e
